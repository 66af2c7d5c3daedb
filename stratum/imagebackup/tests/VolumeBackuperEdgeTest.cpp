// The volume backuper's choices and sizes over a source volume held in
// memory: pass types from what the folder holds, the logged branches, the
// defaults, calcBytesToProcess, errors of stages reaching waitFinished, and
// stops.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "basq/Error.h"
#include "basq/LocalFileSystem.h"
#include "basq/Log.h"
#include "diskform/VMDKDisk.h"
#include "strx/ImageBackupRevisionInfo.h"
#include "strx/VolumeBackuper.h"
#include "strxtest/HostPaths.h"
#include "strxtest/TempDir.h"

using basq::CURI;
using basq::P;
using basq::String;
using namespace strx;
namespace fs = std::filesystem;

using strxtest::fileURI;
using strxtest::localFS;
namespace {

// Ties the pieces together: the fixture derives each volume folder's name from this ID, and
// CalcBytesToProcess looks the volume's record up by it.
const char* kVolumeID = "\\\\?\\Volume{00000055-0000-0000-0000-0000000000ed}\\";

// A volume of the test's bytes; its stream may fail after some reads.
class MemoryVolume : public basq::CBase, public virtual IImageBackupSourceVolume {
 public:
  explicit MemoryVolume(int64_t size) : m_bytes(size_t(size), '\0') {
    // The quotient is the index of the 64 KiB grain, so neighbouring grains hold different bytes.
    // It reaches 100 and the remainder at most 12, so the sum stays at 112 or less and fits a
    // signed char.
    for (size_t i = 0; i < m_bytes.size(); ++i) m_bytes[i] = char(i / 65536 + i % 13);
  }
  void getPointersToIncludedVolumes(basq::TArray<basq::CVolumePointer>&) const override {}
  String getID() const override { return String::fromUTF8(kVolumeID); }
  bool getAutoAdded() const override { return false; }
  String getFriendlyNameForPathComponent() const override { return u"M"; }
  String getShadowCopyID() const override { return u"{m}"; }
  int64_t getVolumeSize() const override { return int64_t(m_bytes.size()); }
  int64_t getVolumeLogicalSectorSize() const override { return 512; }
  // An arbitrary figure that PassesFromWhatTheFolderHolds expects back through getBytesProcessed's
  // out argument.
  int64_t tryGetVolumeFreeSpace() const override { return 1000; }
  // Each call hands out a new stream with its own copy of the bytes. It takes m_failAt as it
  // stands now, so a test must set that before the stream is created; a later change does not
  // reach it. The write leaves the position at the end, hence the seek back to 0.
  P<basq::IInStream> createStream() override {
    P<FailingStream> s = new FailingStream(m_failAt);
    s->write(m_bytes.data(), int64_t(m_bytes.size()));
    s->seek(0);
    return s;
  }
  P<IVolumeFreeSpaceAnalyzer> tryCreateFreeSpaceAnalyzer() override { return nullptr; }
  P<IVolumeBadClusterAnalyzer> tryCreateBadClusterAnalyzer() override { return nullptr; }

  std::string m_bytes;
  int64_t m_failAt = -1;  // a read past this fails (-1: none)

 private:
  class FailingStream : public basq::CBufferStream {
   public:
    explicit FailingStream(int64_t failAt) : m_failAt(failAt) {}
    void read(void* buffer, int64_t count) override {
      // Checks the end of the whole request before copying anything, so a failing read delivers no
      // bytes. A read that ends exactly at m_failAt still succeeds: with 1310720, 65536 bytes from
      // 1245184 pass and the next byte fails.
      if (m_failAt >= 0 && getPosition() + count > m_failAt)
        throw basq::CIOError(basq::CIOError::readError, "the test's read error");
      CBufferStream::read(buffer, count);
    }
    int64_t m_failAt;
  };
};

// Lays out revision folders by hand, with empty marker files, a disk and a hash file of the wanted
// length, then constructs a backuper over them to see what it decides.
class VolumeBackuperChoices : public ::testing::Test {
 protected:
  // Holds for n from 1 to 9 only, as the day's leading zero is fixed.
  std::string rev(int n) { return dir.str() + "/2026-02-0" + std::to_string(n) + " 08-00-00"; }
  std::string folder(int n) {
    return rev(n) + "/" + CImageBackupRevisionVolumeInfo::makeFolderNameForCreation(u"M", volume->getID()).toUTF8();
  }
  void addFull(int n, bool compressed) {
    // Must come before the marker: an ofstream that cannot open its file reports nothing here, and
    // the marker would just be absent.
    fs::create_directories(folder(n));
    std::ofstream(folder(n) + "/TypeFull").close();
    diskform::CVMDKDisk::create(
        localFS(), fileURI(folder(n) + "/disk.vmdk"),
        {.minSizeBytes = volume->getVolumeSize(), .compressed = compressed, .containingFolder = fileURI(dir.str())});
  }
  // A child of disk `parentRev`'s disk (or of another file) in revision n.
  void addChild(int n, const std::string& parentRelPath, bool complete) {
    fs::create_directories(folder(n));
    std::ofstream(folder(n) + "/TypeReverseIncremental").close();
    if (complete) std::ofstream(folder(n) + "/Complete").close();
    diskform::CVMDKDisk::create(localFS(), fileURI(folder(n) + "/disk.vmdk"),
                                {.minSizeBytes = volume->getVolumeSize(),
                                 .parentRelPath = String::fromUTF8(parentRelPath),
                                 .parentContentID = 1u,
                                 .containingFolder = fileURI(dir.str())});
  }
  // Reads the folder afresh on each call, so files must be in place before backuper() is called,
  // and changes made between two calls are seen by the second.
  P<CImageBackupRevisionInfo> info(int n) {
    return CImageBackupRevisionInfo::fromFolder(localFS(), fileURI(rev(n)), true, false, false);
  }
  // A previous of 0 means no previous revision. The -1 values leave the grain count and queue size
  // to the backuper's defaults.
  P<CVolumeBackuper> backuper(int n, int previous = 0, int grainCount = -1, int queueSize = -1) {
    return new CVolumeBackuper(backupFormatImage, volume, localFS(), info(n), previous ? info(previous) : nullptr,
                               String(), nullptr, grainCount, queueSize, nullptr);
  }
  void writeHashes(int n, int64_t count) {
    // Sixteen bytes per grain. The content is filler, since the tests using it depend on how many
    // hashes are stored. Opening truncates, so a second call replaces the earlier count.
    std::ofstream(folder(n) + "/GrainHashes", std::ios::binary) << std::string(size_t(count) * 16, '\x5');
  }

  strxtest::TempDir dir;
  // 100 whole grains and one of 4096 bytes: 6557696 bytes, so a complete hash file has 101
  // entries.
  P<MemoryVolume> volume = new MemoryVolume(100 * 65536 + 4096);
};

TEST_F(VolumeBackuperChoices, DefaultsAndSizes) {
  // For the image format, 170 grains of 65536 and 2730 of 4096 both make a block of a little under
  // 11 MiB, and a 16 MiB grain still gets a block of one. For grist the block is always one grain
  // and the queue shrinks instead: 63 grains of 1 MiB and 15 of 4 MiB each come one grain short of
  // 64 MiB.
  const struct {
    BackupFormat format;
    int32_t grain, blocks, queue;
  } cases[] = {
      {backupFormatImage, 65536, 170, 5},       {backupFormatImage, 4096, 2730, 5},
      {backupFormatImage, 16777216, 1, 5},      {backupFormatImageGrist, 4096, 1, 128},
      {backupFormatImageGrist, 4194304, 1, 15}, {backupFormatImageGrist, 16777216, 1, 5},
      {backupFormatImageGrist, 1048576, 1, 63},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CVolumeBackuper::getDefaultGrainCountPerBlock(c.format, c.grain), c.blocks) << c.grain;
    EXPECT_EQ(CVolumeBackuper::getDefaultQueueSize(c.format, c.grain), c.queue) << c.grain;
  }
  addFull(1, false);
  // The capture has to exist before the backuper, because the lines checked below are logged
  // during construction; start() is never called here.
  basq::CLogCapture log;
  P<CVolumeBackuper> b = backuper(1);
  EXPECT_EQ(b->getGrainSize(), 65536);
  EXPECT_EQ(b->getGrainCountPerBlock(), 170);
  EXPECT_EQ(b->getQueueSize(), 5);
  EXPECT_EQ(b->getMaxRecyclePoolSize(), 29);
  EXPECT_FALSE(b->hasPreparer()) << "an uncompressed disk runs without preparer";
  EXPECT_TRUE(log.contains("Volume backuper parameters determined (grainSize: 65536, grainCountPerBlock: 170, "
                           "queueSize: 5, maxRecyclePoolSize: 29)"));
  EXPECT_TRUE(log.contains("Starting initial pass of full VMDK backup to '"));
  EXPECT_EQ(b->getPassType(), CVolumeBackuper::PassTypeFullInitial);
  EXPECT_FALSE(b->getNeedAnotherPass());
  addFull(2, true);
  EXPECT_TRUE(backuper(2)->hasPreparer());

  // Both cases pass a grain count of 2. It is wrong for grist, while for the unknown format 5 the
  // complaint about the format is the one expected.
  for (BackupFormat f : {backupFormatImageGrist, BackupFormat(5)}) {
    try {
      new CVolumeBackuper(f, volume, localFS(), info(1), nullptr, String(), nullptr, 2, -1, nullptr);
      FAIL();
    } catch (const basq::CInvalidArgError& e) {
      EXPECT_NE(e.getMessage().find(f == 5 ? u"Invalid backup format: 5" : u"grainCountPerBlock must be 1 for grist format"),
                String::npos);
    }
  }
}

TEST_F(VolumeBackuperChoices, PassesFromWhatTheFolderHolds) {
  addFull(1, false);
  // 10 of 101 grains have hashes, so the initial pass resumes at 10 * 65536 = 655360.
  writeHashes(1, 10);
  {
    basq::CLogCapture log;
    P<CVolumeBackuper> b = backuper(1);
    EXPECT_EQ(b->getPassType(), CVolumeBackuper::PassTypeFullInitial);
    EXPECT_TRUE(b->getNeedAnotherPass()) << "a resumed initial pass asks for another";
    EXPECT_TRUE(log.contains("(655360 bytes initialized)"));
    EXPECT_EQ(b->getBytesProcessed(), 655360) << "the stream was sought past what is stored";
  }
  // Now the last, short grain is covered too, which turns the next pass into a secondary one.
  writeHashes(1, 101);
  {
    P<CVolumeBackuper> b = backuper(1);
    EXPECT_EQ(b->getPassType(), CVolumeBackuper::PassTypeFullSecondary);
    EXPECT_FALSE(b->getNeedAnotherPass());
    int64_t free = 0;
    EXPECT_EQ(b->getBytesProcessed(&free), volume->getVolumeSize()) << "progress offset: the stream length";
    EXPECT_EQ(free, 1000);
    EXPECT_EQ(b->getDiskURIForSpaceInfo().getName(), String(u"disk.vmdk"));
  }
  // A previous revision of type full is not touched; one that is reverse
  // incremental and names this disk is updated (logged when incomplete);
  // one that names another disk is corruption, and the pass is full.
  const std::string name = fs::path(folder(2)).filename().string();
  addFull(2, false);
  EXPECT_EQ(backuper(2, 1)->getPassType(), CVolumeBackuper::PassTypeFullInitial);
  // Revision 1 is rebuilt as a reverse incremental one, so its full marker, disk and hashes must
  // go first.
  fs::remove_all(rev(1));
  // The path starts at the child's volume folder: one step up is revision 1, two steps up the
  // backup folder that holds revision 2. Both revisions use the same volume folder name.
  addChild(1, "../../" + fs::path(rev(2)).filename().string() + "/" + name + "/disk.vmdk", false);
  {
    basq::CLogCapture log;
    P<CVolumeBackuper> b = backuper(2, 1);
    EXPECT_EQ(b->getPassType(), CVolumeBackuper::PassTypeReverseIncremental);
    EXPECT_TRUE(log.contains("CVolumeBackuper found an incomplete reverse incremental revision in '", basq::LogError));
    // Two parents up from disk.vmdk is the revision folder, so space is asked about for the
    // previous revision's disk, not the current one.
    EXPECT_EQ(b->getDiskURIForSpaceInfo().getParent().getParent().getName(), String::fromUTF8(fs::path(rev(1)).filename().string()));
  }
  // Revision 1 still names revision 2's disk as its parent, so it does not fit as the previous
  // revision of 3.
  addFull(3, false);
  {
    basq::CLogCapture log;
    P<CVolumeBackuper> b = backuper(3, 1);
    EXPECT_EQ(b->getPassType(), CVolumeBackuper::PassTypeFullInitial);
    EXPECT_TRUE(log.contains("CORRUPTION detected: image backup previous revision is reverse incremental but does not "
                             "have the current revision as its parent.",
                             basq::LogError));
    EXPECT_EQ(b->getDiskURIForSpaceInfo().getParent().getParent().getName(), String::fromUTF8(fs::path(rev(3)).filename().string()));
  }
  // The revision's own record must be full.
  EXPECT_THROW(backuper(1), basq::CError);
}

TEST_F(VolumeBackuperChoices, CalcBytesToProcess) {
  addFull(1, false);
  writeHashes(1, 10);
  auto calc = [&](BackupFormat f, CImageBackupRevisionVolumeInfo* v, CImageBackupRevisionVolumeInfo* prev,
                  int64_t size) {
    // Starting at -1 makes an output that was left unset show up in the comparison.
    int64_t todo = -1, done = -1;
    CVolumeBackuper::calcBytesToProcess(localFS(), f, v, prev, nullptr, size, todo, done);
    return std::pair<int64_t, int64_t>(todo, done);
  };
  P<CImageBackupRevisionVolumeInfo> v = info(1)->getVolumeInfo(volume->getID());
  using R = std::pair<int64_t, int64_t>;
  // With grain hashes present the total is twice the volume, room for an initial and a secondary
  // pass; done is the 10 stored grains.
  EXPECT_EQ(calc(backupFormatImage, v, nullptr, 1073741824), (R{2147483648LL, 655360}));
  EXPECT_EQ(calc(backupFormatImage, nullptr, nullptr, 5000), (R{5000, 0}));
  // Ten grains would be 655360 bytes, more than this volume, so done is cut to 100000.
  EXPECT_EQ(calc(backupFormatImage, v, nullptr, 100000), (R{200000, 100000})) << "done at most the volume";
  fs::remove(folder(1) + "/GrainHashes");
  EXPECT_EQ(calc(backupFormatImageVDKE, v, nullptr, 5000), (R{5000, 0}));
  EXPECT_THROW(calc(BackupFormat(7), v, nullptr, 1), basq::CInvalidArgError);
}

TEST_F(VolumeBackuperChoices, AStageErrorReachesWaitFinishedAndAStopEndsEveryStage) {
  addFull(1, false);
  {
    // Three grains a block split the 101 grains into 34 blocks, passed on with a queue size of 1.
    P<CVolumeBackuper> b = backuper(1, 0, 3, 1);
    b->start();
    b->stop();
    EXPECT_FALSE(b->waitFinished(0)) << "stopped, not finished, and no error";
  }
  // Set before the backuper is built, so that whichever stream it creates carries the limit.
  volume->m_failAt = 20 * 65536;
  P<CVolumeBackuper> b = backuper(1, 0, 3, 1);
  b->start();
  try {
    // False means still running, so the loop goes on until the reader's error is thrown here, on
    // the test's own thread. A normal finish would fall through to FAIL.
    while (!b->waitFinished(1000)) {
    }
    FAIL() << "the reader's error comes through";
  } catch (const basq::CError& e) {
    EXPECT_NE(e.getMessage().find(u"the test's read error"), String::npos);
  }
  b = nullptr;  // releases the disk
  // What the writer took before the error is stored: the next pass resumes.
  volume->m_failAt = -1;
  P<CVolumeBackuper> c = backuper(1);
  EXPECT_EQ(c->getPassType(), CVolumeBackuper::PassTypeFullInitial);
  c->start();
  while (!c->waitFinished(1000)) {
  }
  c->stop();
  // Rounds up to 101 grains, 1616 bytes. A resume that skipped grains or appended some twice would
  // give another length.
  EXPECT_EQ(int64_t(fs::file_size(folder(1) + "/GrainHashes")), (volume->getVolumeSize() + 65535) / 65536 * 16);
}

}  // namespace
