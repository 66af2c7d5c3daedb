/*
 * Builds chains of disks in which a child holds only its own grains and reads the rest through its
 * parent, in real files in a temporary folder. Each write also goes to an in-memory image, which
 * at the end must equal what the disk reads as. A child stores its parent's relative path and
 * content ID, so the tests depend on order: a parent must be finished before its ID is taken, and
 * disks are released so that later opens start from the files.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "TestSupport.h"
#include "basq/LocalFileSystem.h"
#include "basq/Log.h"
#include "diskform/VMDKDisk.h"

using namespace diskform;
using basq::String;
using difftest::readFileBytes;
using difftest::runCommand;
using difftest::TempDir;

using difftest::kRead;
using difftest::kReadWrite;
using difftest::uriOf;
namespace {

constexpr int64_t kMiB = 1 << 20;

basq::P<basq::IFileSystem> fileSystem() { return basq::CFileSystem::getDefault(); }

// Writes the same bytes to the disk and to the expected image. The seed makes them repeatable. The
// range must lie within the image, as std::copy does not check it.
void writeAt(CVMDKDisk& d, std::vector<unsigned char>& image, int64_t at, int64_t length, unsigned seed) {
  std::vector<unsigned char> data(static_cast<size_t>(length));
  std::mt19937 rng(seed);
  for (auto& b : data) b = static_cast<unsigned char>(rng());
  d.seek(at);
  d.write(data.data(), int(length));
  std::copy(data.begin(), data.end(), image.begin() + at);
}

// The size goes through int, which is ample for the 8 and 16 MiB disks used here.
std::vector<unsigned char> readAll(CVMDKDisk& disk) {
  std::vector<unsigned char> out(size_t(disk.getSizeBytes()));
  disk.seek(0);
  disk.read(out.data(), int(out.size()));
  return out;
}

// A chain base <- mid <- top in one folder, each writing its own ranges.
struct CChain {
  TempDir dir;
  std::vector<unsigned char> image = std::vector<unsigned char>(size_t(16 * kMiB), 0);
  std::string path(const char* name) { return dir.file(name); }

  // Call it from the base upwards: the child records the content ID its parent has at this moment.
  // All disks write to the one shared image, so a later child overwrites its parents' bytes there
  // just as it hides them in the chain.
  void make(const char* name, const char* parent, std::initializer_list<std::pair<int64_t, int64_t>> ranges,
            bool compressed, unsigned seed) {
    // This content ID is the VMDK value for a disk without a parent.
    uint32_t parentCID = 0xFFFFFFFFu;
    if (parent) {
      basq::P<CVMDKDisk> p = new CVMDKDisk(fileSystem(), uriOf(path(parent)), kRead, String(), -1);
      parentCID = p->getDescriptor()->getContentID();
    }
    basq::P<CVMDKDisk> d = CVMDKDisk::create(fileSystem(), uriOf(path(name)),
                                             {.minSizeBytes = 16 * kMiB,
                                              .compressed = compressed,
                                              .fileSizeLimit = -1,
                                              .parentRelPath = parent ? String(parent) : String(),
                                              .parentContentID = parentCID});
    for (const auto& [at, length] : ranges) writeAt(*d, image, at, length, seed++);
    d->flushChanges();
  }
};

}  // namespace

// The ranges overlap on purpose and start or end inside grains. The 70000 bytes at 1 MiB + 5 touch
// two grains, and the 10 bytes at 10 MiB + 50 fall within the base's 100, so a stored grain must
// combine bytes from several disks.
TEST(ParentChain, ChildrenReadThroughTheirParents) {
  for (bool compressed : {false, true}) {
    CChain c;
    c.make("base.vmdk", nullptr, {{0, 3 * kMiB}, {10 * kMiB, 100}}, compressed, 1);
    c.make("mid.vmdk", "base.vmdk", {{kMiB + 5, 70000}, {15 * kMiB, kMiB}}, compressed, 10);
    c.make("top.vmdk", "mid.vmdk", {{2 * kMiB, 1000}, {10 * kMiB + 50, 10}}, compressed, 20);
    basq::P<CVMDKDisk> top = new CVMDKDisk(fileSystem(), uriOf(c.path("top.vmdk")), kRead, String(), -1);
    EXPECT_EQ(top->getParentDiskMainURI(), uriOf(c.path("mid.vmdk")).toNormalized());
    EXPECT_TRUE(readAll(*top) == c.image) << compressed;
    // Grain 0 was written only in the base, so it counts as written but depends on the parent. At
    // 8 MiB no disk wrote anything.
    top->seek(0);
    EXPECT_TRUE(top->isGrainWritten());
    EXPECT_FALSE(top->isGrainWrittenAndIndependentOfParent());
    top->seek(8 * kMiB);
    EXPECT_FALSE(top->isGrainWritten());
    if (!compressed) {
      const std::string raw = c.path("top.raw");
      // qemu-img follows the parent references by itself, so this checks the files and not just
      // our own reader.
      auto r = runCommand("qemu-img convert -f vmdk -O raw '" + c.path("top.vmdk") + "' '" + raw + "'");
      ASSERT_EQ(r.exitCode, 0) << r.out;
      EXPECT_TRUE(readFileBytes(raw) == c.image);
    }
  }
}

TEST(ParentChain, ChangedParentIsDetected) {
  CChain c;
  c.make("base.vmdk", nullptr, {{0, 100}}, false, 1);
  c.make("child.vmdk", "base.vmdk", {{kMiB, 100}}, false, 2);
  {
    // The block releases the base before the child is opened, so the child meets the changed file.
    basq::P<CVMDKDisk> base = new CVMDKDisk(fileSystem(), uriOf(c.path("base.vmdk")), kReadWrite, String(), -1);
    base->write("x", 1);  // a new content ID for the base
  }
  basq::P<CVMDKDisk> child = new CVMDKDisk(fileSystem(), uriOf(c.path("child.vmdk")), kRead, String(), -1);
  std::vector<unsigned char> buf(10);
  // Must exist before the reads, because the parent is opened, and the failure logged, only when a
  // read needs it; constructing the child succeeds.
  basq::P<basq::CLogCapture> log = new basq::CLogCapture;
  // The second round makes sure that a failed attempt is not remembered as an opened parent.
  for (int attempt = 0; attempt < 2; ++attempt) {
    child->seek(0);
    try {
      child->read(buf.data(), 10);
      FAIL();
    } catch (const basq::CIOError& e) {
      EXPECT_EQ(e.getCode(), 5);
      EXPECT_EQ(e.getMessage(), "VMDK parent disk has changed, but a child disk depended on it.");
      EXPECT_FALSE(e.getProp("expectedContentID").isEmpty());
      EXPECT_NE(e.getProp("expectedContentID"), e.getProp("actualContentID"));
    }
  }
  EXPECT_TRUE(log->contains("Error while opening VMDK parent disk (parent URI: '"));
  // A parent handed in is taken as it is.
  child = nullptr;
  basq::P<CVMDKDisk> base = new CVMDKDisk(fileSystem(), uriOf(c.path("base.vmdk")), kRead, String(), -1);
  basq::P<CVMDKDisk> trusting =
      new CVMDKDisk(fileSystem(), uriOf(c.path("child.vmdk")), kRead, String(), -1, base->getGrainTableCache(), base);
  // Reads from the start, where the child holds nothing, so the changed byte 'x' of the base comes
  // through without a content ID check.
  trusting->read(buf.data(), 10);
  EXPECT_EQ(buf[0], 'x');
}

TEST(ParentChain, ReverseIncrementalRevisionsReadBack) {
  TempDir dir;
  const int64_t size = 8 * kMiB;
  const int64_t grains = size / 65536;
  std::vector<unsigned char> old(size_t(size), 0);
  {
    basq::P<CVMDKDisk> r1 = CVMDKDisk::create(fileSystem(), uriOf(dir.file("r1.vmdk")),
                                              {.minSizeBytes = size, .compressed = true, .fileSizeLimit = -1});
    writeAt(*r1, old, 0, 3 * kMiB, 1);
  }
  std::vector<unsigned char> now = old;
  std::mt19937 rng(9);
  // One changed grain of each kind: grain 1, which r1 holds itself, and grain 80, which lies past
  // its 3 MiB and read as zeros.
  for (int64_t at : {int64_t(65536), int64_t(5 * kMiB)})
    for (int64_t i = 0; i < 65536; ++i) now[size_t(at + i)] = static_cast<unsigned char>(rng());
  // The new revision is a full disk; the previous one becomes its child and
  // keeps its own content by copying what it lacks before it is overwritten.
  basq::P<CVMDKDisk> r2 = CVMDKDisk::create(fileSystem(), uriOf(dir.file("r2.vmdk")),
                                            {.minSizeBytes = size, .compressed = true, .fileSizeLimit = -1});
  {
    // Stores the link to r2 in r1's descriptor and closes the disk, so that the next open finds r1
    // to be a child.
    basq::P<CVMDKDisk> r1 = new CVMDKDisk(fileSystem(), uriOf(dir.file("r1.vmdk")), kReadWrite, String(), -1);
    r1->getDescriptor()->setParentFileNameHint("r2.vmdk");
    r1->getDescriptor()->setParentContentID(r2->getDescriptor()->getContentID());
    r1->storeDescriptor();
  }
  basq::P<CVMDKDisk> r1 =
      new CVMDKDisk(fileSystem(), uriOf(dir.file("r1.vmdk")), kReadWrite, String(), -1, r2->getGrainTableCache(), r2);
  // Copying grains down leaves what r1 reads as unchanged, so its content ID should stay too.
  r1->setContentIDUpdatesEnabled(false);
  int64_t copied = 0;
  for (int64_t g = 0; g < grains; ++g) {
    // Has to come before the write to r2. With the two swapped, r1 would take the new random bytes
    // of grain 80 where its old content was zeros.
    const int64_t result = r1->makeGrainIndependentOfParent(g);
    // 65536 means that r1 already held the grain; any other result counts as one it lacked. That
    // makes 128 - 48 = 80.
    if (result != 65536) ++copied;
    r2->seek(g * 65536);
    r2->write(now.data() + g * 65536, 65536);
  }
  EXPECT_EQ(copied, grains - 48);  // r1 held its first 3 MiB itself
  r2->flushChanges();
  r1->flushChanges();
  r1 = nullptr;
  {
    basq::P<CVMDKDisk> link =
        new CVMDKDisk(fileSystem(), uriOf(dir.file("r1.vmdk")), kReadWrite, String(), -1, r2->getGrainTableCache(), r2);
    // The writes gave r2 a new content ID, so the one stored in r1 before the loop is out of date.
    // It is set again after r2's last write; otherwise opening r1 from its file would report a
    // changed parent.
    link->getDescriptor()->setParentContentID(r2->getDescriptor()->getContentID());
    link->storeDescriptor();
  }
  r2 = nullptr;
  // No parent is handed in this time: r1 must find r2 through the stored name and pass the content
  // ID check.
  basq::P<CVMDKDisk> previous = new CVMDKDisk(fileSystem(), uriOf(dir.file("r1.vmdk")), kRead, String(), -1);
  EXPECT_TRUE(readAll(*previous) == old);
  basq::P<CVMDKDisk> full = new CVMDKDisk(fileSystem(), uriOf(dir.file("r2.vmdk")), kRead, String(), -1);
  EXPECT_TRUE(readAll(*full) == now);
}

// The reverse incremental layout: each revision's disk in its own folder,
// its parent in a sibling revision folder of the backup folder.
TEST(ParentChain, ParentInASiblingFolderOfTheNamedContainingFolder) {
  TempDir dir;
  const std::string backup = dir.file("backup");
  std::filesystem::create_directories(backup + "/rev2/vol");
  std::filesystem::create_directories(backup + "/rev3/vol");
  const basq::CURI container = uriOf(backup);
  const basq::CURI parentURI = uriOf(backup + "/rev2/vol/disk.vmdk");
  const basq::CURI childURI = uriOf(backup + "/rev3/vol/disk.vmdk");
  // From rev3/vol two steps up lead to the backup folder, so the reference leaves the child's own
  // folder but stays within the container.
  const String parentRef("../../rev2/vol/disk.vmdk");
  std::vector<unsigned char> image(size_t(8 * kMiB), 0);
  uint32_t parentCID = 0;
  {
    basq::P<CVMDKDisk> parent =
        CVMDKDisk::create(fileSystem(), parentURI, {.minSizeBytes = 8 * kMiB, .fileSizeLimit = -1});
    writeAt(*parent, image, 0, 2 * kMiB, 3);
    parentCID = parent->getDescriptor()->getContentID();
  }
  // Without the containing folder the parent lies outside the child's own
  // folder: refused before any file of the child is written.
  EXPECT_THROW(
      CVMDKDisk::create(
          fileSystem(), childURI,
          {.minSizeBytes = 8 * kMiB, .fileSizeLimit = -1, .parentRelPath = parentRef, .parentContentID = parentCID}),
      basq::CBadPathError);
  EXPECT_TRUE(std::filesystem::is_empty(backup + "/rev3/vol"));
  {
    basq::P<CVMDKDisk> child = CVMDKDisk::create(fileSystem(), childURI,
                                                 {.minSizeBytes = 8 * kMiB,
                                                  .fileSizeLimit = -1,
                                                  .parentRelPath = parentRef,
                                                  .parentContentID = parentCID,
                                                  .containingFolder = container});
    writeAt(*child, image, kMiB, 1000, 4);
    // Three steps up from rev3/vol leave the backup folder. The refused change must not alter the
    // stored reference, as the next line checks.
    EXPECT_THROW(child->changeParentRelPath("../../../elsewhere/disk.vmdk"), basq::CBadPathError);
    EXPECT_EQ(child->getDescriptor()->getParentFileNameHint(), parentRef);
  }
  // The containing folder is not taken from the file; whoever opens the disk has to name it again.
  basq::P<CVMDKDisk> child = new CVMDKDisk(fileSystem(), childURI, kRead, String(), -1, nullptr, nullptr, container);
  EXPECT_EQ(child->getParentDiskMainURI(), parentURI.toNormalized());
  EXPECT_TRUE(readAll(*child) == image);
  child = nullptr;
  // Without the container the open itself fails, whereas a changed content ID shows up only at the
  // first read. The basq::P would release the object if the constructor did not throw.
  EXPECT_THROW(basq::P<CVMDKDisk>(new CVMDKDisk(fileSystem(), childURI, kRead, String(), -1)), basq::CBadPathError);
}
