// The garbage collector: its counting rules as tables over marker trees
// (which volume revisions and revisions go, for maxima, wished full counts,
// incomplete ones, volumes that left the plan, revisions of auto-added
// volumes only), and collections after each of ten real runs, after which
// every disk's parent still exists and every kept revision reads as saved.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ImageBackupTestFolder.h"
#include "basq/Error.h"
#include "basq/Log.h"
#include "strx/ImageBackupGarbageCollector.h"
#include "strx/ImageBackupVolumeDataAccessor.h"
#include "strxtest/TempDir.h"

using basq::CURI;
using basq::P;
using basq::String;
using imagetest::CMemoryVolume;
using imagetest::CTestBackupFolder;
using imagetest::fileURI;
using imagetest::localFS;
using namespace strx;
namespace fs = std::filesystem;

namespace {

const String kX = u"\\\\?\\Volume{00000058-0000-0000-0000-00000000000a}\\";
const String kY = u"\\\\?\\Volume{00000058-0000-0000-0000-00000000000b}\\";
const String kDM = u"dm:1234abcd";

// A tree of markers only. Each volume's history is one letter per revision:
// F full, R reverse incremental (lower case: not complete), '.' absent.
class MarkerTree {
 public:
  explicit MarkerTree(const std::string& root) : m_root(root) { fs::create_directories(root); }

  // finished: one '1' or '0' per revision.
  void revisions(const std::string& finished) {
    m_count = int(finished.size());
    for (int i = 0; i < m_count; ++i) {
      fs::create_directories(revision(i));
      if (finished[size_t(i)] == '1') std::ofstream(revision(i) + "/Finished").close();
    }
  }
  void volume(const String& id, const std::string& history, bool autoAdded = false) {
    for (int i = 0; i < m_count; ++i) {
      const char c = history[size_t(i)];
      if (c == '.') continue;
      const std::string folder = volumeFolder(i, id);
      fs::create_directories(folder);
      std::ofstream(folder + (std::toupper(c) == 'F' ? "/TypeFull" : "/TypeReverseIncremental")).close();
      if (std::isupper(c)) std::ofstream(folder + "/Complete").close();
      if (autoAdded) std::ofstream(folder + "/AutoAdded").close();
    }
  }
  // The history as it stands now, deleted ones as '-'.
  std::string remaining(const String& id, const std::string& history) const {
    std::string out = history;
    for (int i = 0; i < m_count; ++i)
      if (out[size_t(i)] != '.' && !fs::exists(volumeFolder(i, id))) out[size_t(i)] = fs::exists(revision(i)) ? '-' : 'x';
    return out;
  }
  std::string revisionsLeft() const {
    std::string out;
    for (int i = 0; i < m_count; ++i) out += fs::exists(revision(i)) ? '1' : '-';
    return out;
  }
  CURI folder() const { return fileURI(m_root); }
  std::string revision(int i) const { return m_root + "/" + CTestBackupFolder::revisionName(i); }
  std::string volumeFolder(int i, const String& id) const {
    return revision(i) + "/" + CImageBackupRevisionVolumeInfo::makeFolderNameForCreation(u"V", id).toUTF8();
  }

 private:
  std::string m_root;
  int m_count = 0;
};

TEST(ImageBackupGarbageCollector, OneVolumesRevisionsGoByTheCounts) {
  const struct {
    int max, desired;
    const char* history;
    const char* expected;
  } cases[] = {
      {3, -1, "RRRRF", "--RRF"},
      {3, 2, "FRFRF", "--FRF"},          // the oldest full, then the next one
      {2, 2, "FFFFF", "---FF"},
      {1, -1, "RRFf", "--Ff"},           // the newest incomplete stays and is not counted
      {1, -1, "Rr", "Rr"},
      {2, -1, "rRF", "-RF"},             // an incomplete one older than a complete one goes first
      {3, -1, "rRF", "rRF"},             // unless the counts already hold
      {2, -1, "RrF", "RrF"},             // the walk stops at a complete one first
      {2, 1, "FRFRF", "---RF"},
      {4, 2, "FRRRFRRF", "----FRRF"},
      {3, 2, "FRRRF", "F--RF"},          // a full one kept for the wish does not stop the walk
      {1, -1, "R.RF", "-.-F"},
      {5, -1, "RRRRF", "RRRRF"},
      {2, -1, "rrrr", "rrrr"},           // nothing complete: nothing is a candidate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.history) + " max " + std::to_string(c.max) + " desired " + std::to_string(c.desired));
    strxtest::TempDir dir;
    MarkerTree tree(dir.file("backup"));
    tree.revisions(std::string(std::strlen(c.history), '1'));
    tree.volume(kX, c.history);
    CImageBackupInfo info(localFS(), tree.folder(), true);
    CImageBackupGarbageCollector(localFS(), c.max, c.desired, {kX}).garbageCollectVolume(tree.folder(), info, kX);
    EXPECT_EQ(tree.remaining(kX, c.history), c.expected);
  }
}

TEST(ImageBackupGarbageCollector, TheCollectionLogsItsCountsAndDeletions) {
  strxtest::TempDir dir;
  MarkerTree tree(dir.file("backup"));
  tree.revisions("1111");
  tree.volume(kX, "RrRF");
  basq::CLogCapture log;
  CImageBackupGarbageCollector(localFS(), 1, -1, {kX}).garbageCollectBackup(tree.folder());
  EXPECT_TRUE(log.contains("Starting image backup garbage collection in '" + tree.folder().toString() +
                           "' (maxRevisions: 1, desiredFull: -1).", basq::LogInfo));
  EXPECT_TRUE(log.contains("Found 1 volumes in image backup."));
  EXPECT_TRUE(log.contains("Starting garbage collection for volume '" + kX + "'."));
  EXPECT_TRUE(log.contains("') with at least one complete one following it.", basq::LogWarning));
  EXPECT_TRUE(log.contains("Found 4 revisions for volume, 3 of them complete and 1 of them complete and full."));
  EXPECT_TRUE(log.contains("Deleting volume revision '" + fileURI(tree.volumeFolder(0, kX)).toString() + "'"));
  EXPECT_TRUE(log.contains("Finished garbage collection for volume '" + kX + "'."));
  EXPECT_TRUE(log.contains("Found empty backup revision: '" + fileURI(tree.revision(0)).toString() + "'. Deleting it."));
  EXPECT_TRUE(log.contains("Deleting backup revision '" + fileURI(tree.revision(0)).toString() + "'"));
  EXPECT_TRUE(log.contains("Finished image backup garbage collection."));
  EXPECT_EQ(tree.revisionsLeft(), "---1");
}

TEST(ImageBackupGarbageCollector, RevisionsOfAutoAddedVolumesOnlyGoOnceNothingOlderReadsThroughThem) {
  struct Case {
    const char* finished;
    const char* x;   // the plan's volume
    const char* dm;  // disk metadata, chained like a volume
    int max;
    const char* revisionsLeft;
  };
  const Case cases[] = {
      // Only "dm:" left in the older ones: they go; the newest finished
      // revision and anything newer never do.
      {"11110", "..F..", "FRRFR", 5, "--111"},
      {"1110", "F...", "RRRF", 5, "1111"},   // the older kept revision's child reads through all of them
      {"1111", "F..F", "RRRF", 1, "---1"},   // once its volume went, the chain goes in one collection
      {"0000", "....", "FFFF", 5, "1111"},   // no finished revision: nothing goes
      {"1111", ".F..", "FFRF", 5, "-1-1"},   // a kept full "dm:" reads through nothing newer
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.finished) + " x " + c.x + " dm " + c.dm);
    strxtest::TempDir dir;
    MarkerTree tree(dir.file("backup"));
    tree.revisions(c.finished);
    tree.volume(kX, c.x);
    tree.volume(kDM, c.dm);
    CImageBackupGarbageCollector(localFS(), c.max, -1, {kX}).garbageCollectBackup(tree.folder());
    EXPECT_EQ(tree.revisionsLeft(), c.revisionsLeft);
  }
}

TEST(ImageBackupGarbageCollector, AVolumeThatLeftThePlanKeepsItsNewestFinishedRevisionsOnly) {
  for (bool inPlan : {false, true}) {
    SCOPED_TRACE(inPlan);
    strxtest::TempDir dir;
    MarkerTree tree(dir.file("backup"));
    tree.revisions("111110");
    tree.volume(kX, "RRRRFf");
    // In its own count Y keeps both; left out of the plan it keeps only the
    // revisions from the second-newest finished one on.
    tree.volume(kY, "R...Fr");
    CImageBackupGarbageCollector(localFS(), 2, -1, inPlan ? basq::TArray<String>{kX, kY} : basq::TArray<String>{kX})
        .garbageCollectBackup(tree.folder());
    EXPECT_EQ(tree.remaining(kX, "RRRRFf"), inPlan ? "-xxRFf" : "xxxRFf");
    EXPECT_EQ(tree.remaining(kY, "R...Fr"), inPlan ? "R...Fr" : "x...Fr");
  }
  strxtest::TempDir dir;
  MarkerTree tree(dir.file("backup"));
  tree.revisions("11111");
  tree.volume(kX, "RRRRF");
  tree.volume(kY, "RR...");
  basq::CLogCapture log;
  CImageBackupGarbageCollector(localFS(), 2, -1, {kX}).garbageCollectBackup(tree.folder());
  EXPECT_TRUE(log.contains("Doing special garbage collection for volume that was removed from the plan: '" + kY + "'."));
  EXPECT_EQ(tree.remaining(kY, "RR..."), "xx...");
  EXPECT_EQ(tree.revisionsLeft(), "---11") << "the revisions it left empty go too";
}

TEST(ImageBackupGarbageCollector, TheConstructorRefusesBadCountsBeforeReadingAnything) {
  const struct {
    int max, desired;
    const char* message;
  } cases[] = {
      {0, -1, "maxRevisions must be >=1 (maxRevisions: 0)"},
      {3, 0, "desiredFullRevisions must be >=1 or -1 (desiredFullRevisions: 0)"},
      {3, -2, "desiredFullRevisions must be >=1 or -1 (desiredFullRevisions: -2)"},
      {3, 4, "desiredFullRevisions must be <=maxRevisions (desiredFullRevisions: 4, maxRevisions: 3)"},
      {0, 0, "maxRevisions must be >=1 (maxRevisions: 0)"},
  };
  for (const auto& c : cases) {
    try {
      CImageBackupGarbageCollector(localFS(), c.max, c.desired, {});
      FAIL() << c.message;
    } catch (const basq::CInvalidArgError& e) {
      EXPECT_NE(e.getMessage().find(String::fromUTF8(c.message)), String::npos) << e.getMessage().toUTF8();
      EXPECT_EQ(e.getLocation(), u"CImageBackupGarbageCollector constructor");
    }
  }
  CImageBackupGarbageCollector(localFS(), 3, 3, {});
  CImageBackupGarbageCollector(localFS(), 1, -1, {});
}

TEST(ImageBackupGarbageCollector, VolumeFoldersThatDoNotLoadAreNeverDeleted) {
  strxtest::TempDir dir;
  MarkerTree tree(dir.file("backup"));
  tree.revisions("11111");
  tree.volume(kX, "RRRRF");
  // Both type files: the readers leave it out, so it is no candidate, and
  // its revision is not empty.
  std::ofstream(tree.volumeFolder(0, kX) + "/TypeFull").close();
  fs::create_directories(tree.revision(1) + "/tmp");
  basq::CLogCapture log;
  CImageBackupGarbageCollector(localFS(), 1, -1, {kX}).garbageCollectBackup(tree.folder());
  EXPECT_EQ(tree.remaining(kX, "RRRRF"), "RxxxF");
  EXPECT_EQ(tree.revisionsLeft(), "1---1") << "a foreign folder keeps no revision";
  EXPECT_TRUE(log.contains("it holds volume folders that cannot be read", basq::LogWarning));
  // An unreadable folder may be a child reading through the newer "dm:"
  // disks: with one in the revision before, they stay.
  strxtest::TempDir dir2;
  MarkerTree chain(dir2.file("backup"));
  chain.revisions("11111");
  chain.volume(kX, "RRRRF");
  chain.volume(kDM, "RRRRF", true);
  std::ofstream(chain.volumeFolder(1, kDM) + "/TypeFull").close();
  CImageBackupGarbageCollector(localFS(), 1, -1, {kX}).garbageCollectBackup(chain.folder());
  EXPECT_EQ(chain.revisionsLeft(), "-1111");
}

// A reverse incremental add that ended before it moved the full folder
// left a temporary folder that is to take that folder's name. When the
// collector deletes the volume folder, that one goes with it: the next
// reader would put it into the deleted folder's place (a child of a later
// full one, not what the revision saved). Another volume's stays.
TEST(ImageBackupGarbageCollector, ATemporaryFolderLeftToTakeADeletedVolumeFoldersNameGoesWithIt) {
  strxtest::TempDir dir;
  MarkerTree tree(dir.file("backup"));
  tree.revisions("11111");
  tree.volume(kX, "RRRRF");
  tree.volume(kY, "RRRRF");
  const auto leave = [&](const std::string& temp, const String& id) {
    const std::string folder = tree.revision(0) + "/" + temp;
    fs::create_directories(folder);
    std::ofstream(folder + "/TypeReverseIncremental").close();
    std::ofstream(folder + "/Complete").close();
    std::ofstream(folder + "/PendingName")
        << fs::path(tree.volumeFolder(0, id)).filename().string();
  };
  leave("tmp", kX);
  leave("tmp1", kY);
  CImageBackupInfo info(localFS(), tree.folder(), true);
  CImageBackupGarbageCollector(localFS(), 3, -1, {kX, kY}).garbageCollectVolume(tree.folder(), info, kX);
  EXPECT_FALSE(fs::exists(tree.revision(0) + "/tmp"));
  EXPECT_TRUE(fs::exists(tree.revision(0) + "/tmp1"));
  P<CImageBackupRevisionInfo> first =
      CImageBackupRevisionInfo::fromFolder(localFS(), fileURI(tree.revision(0)), true, false, false);
  EXPECT_FALSE(first->findVolumeInfo(kX)) << "a left temporary folder took the collected folder's place";
  EXPECT_TRUE(first->findVolumeInfo(kY));
  EXPECT_EQ(tree.remaining(kX, "RRRRF"), "--RRF");
}

// A temporary folder that a run killed before it named what it was to take
// (an empty one in the oldest revision, a partly made full one) goes with
// the next collection; one that names its folder is left to the reader
// that puts it into place.
TEST(ImageBackupGarbageCollector, TemporaryFoldersAKilledRunLeftUnnamedGo) {
  strxtest::TempDir dir;
  MarkerTree tree(dir.file("backup"));
  tree.revisions("111");
  tree.volume(kX, "RRF");
  fs::create_directories(tree.revision(0) + "/tmp");
  fs::create_directories(tree.revision(2) + "/tmp1");
  std::ofstream(tree.revision(2) + "/tmp1/disk.vmdk") << "part of a new full disk";
  fs::create_directories(tree.revision(1) + "/tmp2");
  std::ofstream(tree.revision(1) + "/tmp2/PendingName") << fs::path(tree.volumeFolder(1, kX)).filename().string();
  CImageBackupGarbageCollector(localFS(), 3, -1, {kX}).garbageCollectBackup(tree.folder());
  EXPECT_FALSE(fs::exists(tree.revision(0) + "/tmp"));
  EXPECT_FALSE(fs::exists(tree.revision(2) + "/tmp1"));
  EXPECT_TRUE(fs::exists(tree.revision(1) + "/tmp2"));
  EXPECT_EQ(tree.remaining(kX, "RRF"), "RRF");
}

// ---- Collections over folders made by real runs

class GarbageCollectionOverRuns : public ::testing::TestWithParam<BackupFormat> {
 protected:
  // Every disk's parent exists, and every volume folder a run made and the
  // collector kept reads as it was saved.
  void expectKeptRevisionsReadBack(CTestBackupFolder& backup, const std::vector<CMemoryVolume*>& volumes, int runs) {
    for (int n = 0; n < runs; ++n) {
      for (CMemoryVolume* v : volumes) {
        const CURI folder = backup.volumeFolder(n, v);
        if (!localFS()->folderExists(folder) || !backup.hasSaved(folder)) continue;
        SCOPED_TRACE(folder.toString().toUTF8());
        if (backup.format() != backupFormatImageGrist) {
          P<diskform::CVMDKDisk> disk = new diskform::CVMDKDisk(localFS(), backup.diskFile(n, v),
                                                                basq::IIOStream::accessRead, String(), -1, nullptr,
                                                                nullptr, backup.folder());
          const CURI parent = disk->getParentDiskMainURI();
          EXPECT_TRUE(parent.isEmpty() || localFS()->fileExists(parent)) << "its parent exists";
        }
        P<basq::IInStream> s =
            CImageBackupVolumeDataAccessor(localFS(), folder, backup.format(), String()).createInStream(true);
        std::string got(size_t(s->getLength()), '\0');
        s->read(got.data(), int64_t(got.size()));
        EXPECT_TRUE(got == backup.saved(folder)) << "reads as saved";
      }
    }
  }
};

TEST_P(GarbageCollectionOverRuns, EveryCollectionKeepsWholeChainsThatReadAsSaved) {
  strxtest::TempDir dir;
  CTestBackupFolder backup(dir.file("backup"), GetParam());
  // X is backed up every run; Y leaves the plan after run 5; Z stays in the
  // plan but is not backed up after run 1 (a disk that went away), so the
  // old revisions holding it keep the "dm:" chain of every newer revision.
  P<CMemoryVolume> x = new CMemoryVolume(kX, 2 << 20, false, u"X");
  P<CMemoryVolume> y = new CMemoryVolume(kY, 1 << 20, false, u"Y");
  P<CMemoryVolume> z = new CMemoryVolume(u"\\\\?\\Volume{00000058-0000-0000-0000-00000000000c}\\", 1 << 20, false, u"Z");
  P<CMemoryVolume> dm = new CMemoryVolume(kDM, 1 << 20, true, u"dm");
  for (CMemoryVolume* v : {x.get(), y.get(), z.get(), dm.get()}) v->fill(0, int64_t(v->bytes.size()), 1);
  const std::vector<CMemoryVolume*> all = {x.get(), y.get(), z.get(), dm.get()};
  for (int run = 0; run < 10; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    x->change(3, 10 + run);
    y->change(2, 20 + run);
    dm->change(1, 30 + run);
    std::vector<CMemoryVolume*> volumes = {x.get(), dm.get()};
    if (run < 6) volumes.push_back(y.get());
    if (run < 2) volumes.push_back(z.get());
    backup.run(run, volumes);
    basq::TArray<String> plan{kX, z->getID()};
    if (run < 6) plan.add(kY);
    CImageBackupGarbageCollector(localFS(), 3, -1, plan).garbageCollectBackup(backup.folder());
    expectKeptRevisionsReadBack(backup, all, run + 1);
  }
  // X keeps its newest three; Y its folders from the third-newest finished
  // revision on (none: it left before); Z both, and with them every revision
  // whose "dm:" disk an older kept one reads through.
  for (int run = 0; run < 10; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    EXPECT_EQ(localFS()->folderExists(backup.volumeFolder(run, x)), run >= 7);
    EXPECT_FALSE(localFS()->folderExists(backup.volumeFolder(run, y)));
    EXPECT_EQ(localFS()->folderExists(backup.volumeFolder(run, z)), run < 2);
    if (GetParam() != backupFormatImageGrist)
      EXPECT_TRUE(localFS()->folderExists(backup.revision(run))) << "the dm: chain from run 1 holds every revision";
    else
      EXPECT_EQ(localFS()->folderExists(backup.revision(run)), run < 2 || run >= 7) << "no revision reads through another";
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, GarbageCollectionOverRuns,
                         ::testing::Values(backupFormatImage, backupFormatImageGrist),
                         [](const auto& info) { return info.param == backupFormatImage ? "VMDK" : "HashFile"; });

}  // namespace
