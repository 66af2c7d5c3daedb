// Hash-file volume backups end to end: a changing volume backed up run
// after run into one base disk, each revision's child read back against
// the volume as it was saved, also after kills, failed stores and sweeps.
// The backup folder is laid out here as the image backup manager lays it
// out (base volume folder with "TypeFull", revision volume folders with
// "TypeReverseIncremental", a child made when the revision is finalized).

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <thread>

#include "basq/LocalFileSystem.h"
#include "basq/Path.h"
#include "basq/Thread.h"
#include "grist/GristDisk.h"
#include "grist/GristDiskStream.h"
#include "strx/GristHashFiles.h"
#include "strx/ImageBackupRevisionInfo.h"
#include "strx/VolumeBackuper.h"
#include "strxtest/CrashDuring.h"
#include "strxtest/ForwardingFileSystem.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"

using namespace strx;
using basq::CURI;
using basq::P;
using basq::String;
using Bytes = basq::TBuffer<unsigned char>;

namespace {

constexpr int kGrain = 4096;
constexpr int kGrains = 70;  // 9 windows of 8 grains, the last one short
constexpr int64_t kSize = int64_t(kGrain) * kGrains - 1000;  // a short last grain

CURI fileURI(const std::string& hostPath) {
  return CURI(basq::TPathImpl<basq::CUnixPathTraits>(String::fromUTF8(hostPath), true), true);
}
basq::IFileSystem* localFS() { return basq::CFileSystem::getDefault().get(); }

// A volume as a backup sees it: bytes, free grains and the shadow copy it
// is read from.
struct Volume {
  Bytes bytes{static_cast<size_t>(kSize)};
  std::set<int64_t> freeGrains;
  String shadowCopy = "{copy-1}";
  // What a revision must read: free grains as zeros.
  Bytes saved() const {
    Bytes out(bytes);
    for (int64_t g : freeGrains)
      std::memset(out.getData() + g * kGrain, 0, size_t(std::min<int64_t>(kGrain, kSize - g * kGrain)));
    return out;
  }
  void fill(int64_t g, unsigned seed) {
    std::mt19937 rng(seed);
    const int64_t n = std::min<int64_t>(kGrain, kSize - g * kGrain);
    for (int64_t i = 0; i < n; ++i) bytes[size_t(g * kGrain + i)] = static_cast<unsigned char>(rng());
  }
  void fillPattern(int64_t g, unsigned char value) {
    std::memset(bytes.getData() + g * kGrain, value, size_t(std::min<int64_t>(kGrain, kSize - g * kGrain)));
  }
};

class CFreeGrains : public basq::CBase, public virtual IVolumeFreeSpaceAnalyzer {
 public:
  explicit CFreeGrains(const std::set<int64_t>& grains) : m_grains(grains) {}
  bool isRangeFree(int64_t position, int64_t length) override {
    for (int64_t g = position / kGrain; g * kGrain < position + length; ++g)
      if (!m_grains.count(g)) return false;
    return length > 0;
  }
  int64_t zeroOutFreeParts(int64_t position, int64_t length, uint8_t* data) override {
    int64_t n = 0;
    for (int64_t p = position; p < position + length; ++p)
      if (m_grains.count(p / kGrain)) {
        if (data) data[p - position] = 0;
        ++n;
      }
    return n;
  }

 private:
  std::set<int64_t> m_grains;
};

class CTestSourceVolume : public basq::CBase, public virtual IImageBackupSourceVolume {
 public:
  explicit CTestSourceVolume(const Volume& v) : m_volume(v) {}
  void getPointersToIncludedVolumes(basq::TArray<basq::CVolumePointer>&) const override {}
  String getID() const override { return "{11111111-2222-3333-4444-555555555555}"; }
  bool getAutoAdded() const override { return false; }
  String getFriendlyNameForPathComponent() const override { return "Data"; }
  String getShadowCopyID() const override { return m_volume.shadowCopy; }
  int64_t getVolumeSize() const override { return kSize; }
  int64_t getVolumeLogicalSectorSize() const override { return 512; }
  int64_t tryGetVolumeFreeSpace() const override { return int64_t(m_volume.freeGrains.size()) * kGrain; }
  P<basq::IInStream> createStream() override {
    P<Bytes> copy = new Bytes(m_volume.bytes);
    return new basq::CBufferStream(copy.get());
  }
  P<IVolumeFreeSpaceAnalyzer> tryCreateFreeSpaceAnalyzer() override { return new CFreeGrains(m_volume.freeGrains); }
  P<IVolumeBadClusterAnalyzer> tryCreateBadClusterAnalyzer() override { return nullptr; }

 private:
  Volume m_volume;
};

// Performs grain moves but, for the grains named, reports them failed: a
// reply lost after the storage had done the work.
class CLostReplyFileSystem : public strxtest::CForwardingFileSystem {
 public:
  using CForwardingFileSystem::CForwardingFileSystem;
  P<basq::IBackgroundOp> backgroundMoveFileOrFolder(const CURI& from, const CURI& to, bool overwrite,
                                                    basq::IDoneListener* listener) override {
    int64_t index;
    uint64_t version;
    if (grist::detail::parseGrainObjectName(to.getName(), index, version) && failOnce.erase(index)) {
      CForwardingFileSystem::moveFileOrFolder(from, to, overwrite);
      return new basq::CErrorBackgroundOp(
          basq::CFileSystemError(basq::CFileSystemError::networkFailure, "reply lost for " + to.getName()), listener);
    }
    return CForwardingFileSystem::backgroundMoveFileOrFolder(from, to, overwrite, listener);
  }
  std::set<int64_t> failOnce;
};

struct GristBackup : ::testing::Test {
  strxtest::TempDir root;
  CURI backupFolder() { return fileURI(root.file("backup")); }
  CURI baseVolume() {
    return CImageBackupRevisionInfo::makeVolumeFolderURIForCreation(backupFolder() << "base", "Data",
                                                                    CTestSourceVolume(Volume()).getID());
  }
  std::vector<std::pair<CURI, Bytes>> revisions;  // volume folder, what it must read
  int revisionCount = 0;

  void SetUp() override {
    localFS()->ensureFolderExists(baseVolume(), 511);
    grist::CGristDisk::create(localFS(), baseVolume(), kSize, 512, "", "lz4", kGrain);
    CGristDiskHashHeader header;
    header.m_hashesPerFile = 8;
    header.store(localFS(), baseVolume());
    localFS()->ensureFileExists(baseVolume() << "TypeFull");
  }
  P<CImageBackupRevisionInfo> newRevision(CURI& volumeFolder) {
    char name[32];
    std::snprintf(name, sizeof name, "2024-01-%02d 10-00-00", ++revisionCount);
    const CURI folder = backupFolder() << name;
    volumeFolder = CImageBackupRevisionInfo::makeVolumeFolderURIForCreation(folder, "Data",
                                                                            CTestSourceVolume(Volume()).getID());
    localFS()->ensureFolderExists(volumeFolder, 511);
    localFS()->ensureFileExists(volumeFolder << "TypeReverseIncremental");
    return CImageBackupRevisionInfo::fromFolder(localFS(), folder, true, false, false);
  }
  // The passes' test hooks.
  P<strx::CRunHooks> hooks = new strx::CRunHooks();
  // One pass; its error comes out.
  bool runPass(basq::IFileSystem* fs, const Volume& v, CImageBackupRevisionInfo* revision,
               CImageBackupRevisionInfo* previous) {
    P<CTestSourceVolume> source = new CTestSourceVolume(v);
    P<CVolumeBackuper> b = new CVolumeBackuper(backupFormatImageGrist, source, fs, revision, previous, "", nullptr, -1,
                                               -1, nullptr, {}, hooks);
    b->start();
    while (!b->waitFinished(1000)) b->getBytesProcessed();
    b->stop();
    return b->getNeedAnotherPass();
  }
  // Passes until no other is needed, then the revision's child.
  void backUp(const Volume& v, basq::IFileSystem* fs = localFS()) {
    CURI volumeFolder;
    P<CImageBackupRevisionInfo> revision = newRevision(volumeFolder);
    while (runPass(fs, v, revision, nullptr)) {
    }
    finalize(volumeFolder, v);
  }
  void finalize(const CURI& volumeFolder, const Volume& v) {
    grist::CGristDisk::createChild(localFS(), volumeFolder, baseVolume(), grist::CGristDisk::childTypeFrozenMap);
    localFS()->ensureFileExists(volumeFolder << "Complete");
    revisions.push_back({volumeFolder, v.saved()});
  }
  static Bytes readDisk(const CURI& folder) {
    P<grist::CGristDisk> disk = new grist::CGristDisk(localFS(), folder, "", basq::IIOStream::accessRead, 10);
    grist::CGristDiskStreamWithParallelReadAhead s(disk.get(), 10);
    Bytes out(static_cast<size_t>(s.getLength()));
    s.read(out.getData(), int64_t(out.getUsed()));
    return out;
  }
  void expectEveryRevisionReadsBack() {
    for (size_t r = 0; r < revisions.size(); ++r) {
      if (!localFS()->folderExists(revisions[r].first)) continue;
      const Bytes got = readDisk(revisions[r].first);
      ASSERT_EQ(revisions[r].second.getUsed(), got.getUsed());
      for (int64_t g = 0; g < kGrains; ++g) {
        const size_t at = size_t(g * kGrain), n = size_t(std::min<int64_t>(kGrain, kSize - g * kGrain));
        ASSERT_EQ(0, std::memcmp(got.getData() + at, revisions[r].second.getData() + at, n))
            << "revision " << r << ", grain " << g;
      }
    }
  }
  P<CVolumeBackupState> state() { return new CVolumeBackupState(localFS(), baseVolume()); }
};

Volume firstVolume() {
  Volume v;
  for (int64_t g = 0; g < kGrains; ++g) v.fill(g, unsigned(g + 1));
  v.fillPattern(7, 0);
  v.freeGrains = {20, 21, 40};
  return v;
}

}  // namespace

TEST_F(GristBackup, EveryRevisionReadsItsVolumeAfterLaterRunsAndSweeps) {
  Volume v = firstVolume();
  backUp(v);
  EXPECT_EQ(CVolumeBackupState::kResumePositionFinished, state()->getResumePosition());
  for (int run = 2; run <= 5; ++run) {
    for (int64_t g = run; g < kGrains; g += 7) v.fill(g, unsigned(run * 1000 + g));
    v.freeGrains = {int64_t(run), 21, int64_t(30 + run)};  // grain 21 stays free, 20 is used again
    v.freeGrains.erase(20);
    if (run == 4) v.fillPattern(50, 0);
    v.shadowCopy = "{copy-" + basq::toString(run) + "}";
    backUp(v);
    expectEveryRevisionReadsBack();
  }
  // The first revisions go; a sweep at the next child drops what only they held.
  const size_t objectsBefore = std::distance(std::filesystem::recursive_directory_iterator(root.file("backup/base")),
                                             std::filesystem::recursive_directory_iterator());
  localFS()->unlinkFolder(revisions[0].first.getParent());
  localFS()->unlinkFolder(revisions[1].first.getParent());
  v.fill(3, 99);
  v.shadowCopy = "{copy-6}";
  backUp(v);
  const size_t objectsAfter = std::distance(std::filesystem::recursive_directory_iterator(root.file("backup/base")),
                                            std::filesystem::recursive_directory_iterator());
  EXPECT_LT(objectsAfter, objectsBefore);
  expectEveryRevisionReadsBack();
  // An unchanged volume from the same shadow copy is not read again.
  CURI folder;
  P<CImageBackupRevisionInfo> again = newRevision(folder);
  EXPECT_FALSE(runPass(localFS(), v, again, nullptr));
}

TEST_F(GristBackup, ResumedPassesCompareEachGrainWithItsOwnHash) {
  // Repeated and all-zero grains: a differ that compared grain j with the
  // hash of grain j - R / grainSize would find them equal and skip them.
  for (unsigned char pattern : {0x5a, 0x00}) {
    SCOPED_TRACE(int(pattern));
    revisions.clear();
    Volume v;
    for (int64_t g = 0; g < kGrains; ++g) v.fillPattern(g, 0x11);
    backUp(v);
    for (int64_t g = 0; g < kGrains; ++g) v.fillPattern(g, pattern);
    v.shadowCopy = "{copy-2-" + basq::toString(int(pattern)) + "}";
    CURI volumeFolder;
    P<CImageBackupRevisionInfo> revision = newRevision(volumeFolder);
    // The first pass stops once a few windows are durable.
    static CURI s_base;
    static int s_closed;
    s_base = baseVolume();
    s_closed = 0;
    hooks->step = [](const char* step) {
      // Window 3 is closed: windows 0 to 2 can become durable meanwhile.
      if (std::string(step) != "stores" || ++s_closed < 4) return;
      for (int i = 0; i < 12000; ++i) {  // up to two minutes on a loaded machine
        P<CVolumeBackupState> s = new CVolumeBackupState(localFS(), s_base);
        if (s->getResumePosition() >= 3 * 8 * kGrain) {
          strxtest::crashPointReached();
          for (;;) basq::CThread::sleep(1000);
        }
        basq::CThread::sleep(10);
      }
    };
    const strxtest::CrashOutcome outcome = strxtest::crashDuring([&] { runPass(localFS(), v, revision, nullptr); });
    hooks->step = nullptr;
    ASSERT_TRUE(outcome.killed);
    const int64_t r = state()->getResumePosition();
    ASSERT_GT(r, 0);
    ASSERT_LT(r, kSize / 2);
    while (runPass(localFS(), v, revision, nullptr)) {
    }
    finalize(volumeFolder, v);
    expectEveryRevisionReadsBack();
  }
}

TEST_F(GristBackup, KilledRunsResumeUntilEveryRevisionReadsBack) {
  Volume v = firstVolume();
  backUp(v);
  std::mt19937 rng(7);
  for (int run = 2; run <= 4; ++run) {
    for (int64_t g = 0; g < kGrains; g += run) v.fill(g, unsigned(run * 100 + g));
    v.freeGrains = {int64_t(run * 3), int64_t(run * 3 + 1)};
    v.shadowCopy = "{copy-" + basq::toString(run) + "}";
    CURI volumeFolder;
    P<CImageBackupRevisionInfo> revision = newRevision(volumeFolder);
    // Kills at random moments, and at the moment a window's stores were
    // handed over before its finalizer is known to have run.
    for (int kill = 0; kill < 4; ++kill) {
      static int s_windows;
      s_windows = int(rng() % 6) + 1;
      hooks->step = kill % 2 ? +[](const char* step) {
        if (std::string(step) == "stores" && --s_windows == 0) {
          strxtest::crashPointReached();
          for (;;) basq::CThread::sleep(1000);
        }
      }
                              : nullptr;
      strxtest::crashDuringAtRandom(
          [&] {
            if (kill % 2 == 0) strxtest::crashPointReached();
            while (runPass(localFS(), v, revision, nullptr)) {
            }
          },
          std::chrono::microseconds(40000), unsigned(run * 10 + kill));
      hooks->step = nullptr;
    }
    while (runPass(localFS(), v, revision, nullptr)) {
    }
    finalize(volumeFolder, v);
    expectEveryRevisionReadsBack();
  }
}

TEST_F(GristBackup, AStoreWhoseReplyIsLostFailsThePassAndTheGrainIsRewrittenNextTime) {
  Volume v = firstVolume();
  backUp(v);
  const Volume old = v;
  v.fill(5, 555);
  v.fill(12, 1212);
  v.shadowCopy = "{copy-2}";
  P<CLostReplyFileSystem> fs = new CLostReplyFileSystem(localFS());
  fs->failOnce = {5};
  CURI volumeFolder;
  P<CImageBackupRevisionInfo> revision = newRevision(volumeFolder);
  const int64_t before = state()->getResumePosition();
  try {
    runPass(fs.get(), v, revision, nullptr);
    ADD_FAILURE() << "the pass did not fail";
  } catch (const basq::CError& e) {
    EXPECT_EQ("1 grist storage operations failed.", e.getMessage().toUTF8());
    EXPECT_EQ("reply lost for 5-" , e.getProp("subErrorMessage_grist5").toUTF8().substr(0, 17));
  }
  P<CVolumeBackupState> s = state();
  EXPECT_EQ(before == CVolumeBackupState::kResumePositionFinished ? 0 : before, s->getResumePosition());
  EXPECT_TRUE(s->isGrainDirty(5));
  // The volume is back to what the base held before; the grain the lost
  // reply left behind is rewritten all the same.
  Volume back = old;
  back.shadowCopy = "{copy-3}";
  while (runPass(localFS(), back, revision, nullptr)) {
  }
  finalize(volumeFolder, back);
  expectEveryRevisionReadsBack();
  EXPECT_FALSE(state()->isGrainDirty(5));
}

TEST_F(GristBackup, AVolumeTheHashFilesCannotNameIsRefused) {
  CGristDiskHashHeader header;
  header.m_hashesPerFile = 1;
  header.m_fanOut = 2;
  header.m_levels = 3;  // 8 hash files of one grain each, for 70 grains
  header.store(localFS(), baseVolume());
  CURI volumeFolder;
  P<CImageBackupRevisionInfo> revision = newRevision(volumeFolder);
  EXPECT_THROW(runPass(localFS(), firstVolume(), revision, nullptr), basq::CError);
}

TEST_F(GristBackup, ANewShadowCopyDuringAPassSchedulesAnotherAndTheWorkLeftIsCounted) {
  Volume v = firstVolume();
  P<CImageBackupRevisionVolumeInfo> baseInfo = CImageBackupRevisionVolumeInfo::fromFolder(localFS(), baseVolume());
  int64_t toProcess = -1, done = -1;
  CVolumeBackuper::calcBytesToProcess(localFS(), backupFormatImageGrist, baseInfo, nullptr, baseInfo, kSize,
                                      toProcess, done);
  EXPECT_EQ(kSize, toProcess);  // a fresh state
  EXPECT_EQ(0, done);
  {
    P<CVolumeBackupState> s = state();
    s->setResumePosition(16 * kGrain);
    s->setShadowCopyID("{old}");
    s->store();
  }
  CVolumeBackuper::calcBytesToProcess(localFS(), backupFormatImageGrist, baseInfo, nullptr, baseInfo, kSize,
                                      toProcess, done);
  EXPECT_EQ(kSize, toProcess);
  EXPECT_EQ(16 * kGrain, done);
  CURI volumeFolder;
  P<CImageBackupRevisionInfo> revision = newRevision(volumeFolder);
  v.shadowCopy = "{new}";
  EXPECT_TRUE(runPass(localFS(), v, revision, nullptr));  // resumed at 16 grains from another copy
  EXPECT_TRUE(state()->getNeedAnotherPass());  // finished, but from another copy than its start
  CVolumeBackuper::calcBytesToProcess(localFS(), backupFormatImageGrist, baseInfo, nullptr, baseInfo, kSize,
                                      toProcess, done);
  EXPECT_EQ(kSize, done);
  EXPECT_EQ(2 * kSize, toProcess);
  EXPECT_FALSE(runPass(localFS(), v, revision, nullptr));  // the whole volume again, from the same copy
  finalize(volumeFolder, v);
  expectEveryRevisionReadsBack();
  CVolumeBackuper::calcBytesToProcess(localFS(), backupFormatImageGrist, baseInfo, nullptr, baseInfo, kSize,
                                      toProcess, done);
  EXPECT_EQ(kSize, toProcess);
  EXPECT_EQ(kSize, done);
}
