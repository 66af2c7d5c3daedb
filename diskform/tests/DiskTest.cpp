/*
 * Checks whole virtual disks on the local file system: sizes, division into extents, contents,
 * passwords, access rules and locking. The common pattern is to create a disk, write pieces while
 * keeping the expected image in memory, release the disk, open it again and compare. Where the
 * format allows it, qemu-img reads the same files as an independent judge. A disk has to be
 * released before it is opened a second time, as an open writer locks it, and this is why many
 * tests use inner blocks or set the pointer to null.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "TestSupport.h"
#include "basq/LocalFileSystem.h"
#include "diskform/VMDKDisk.h"

using namespace diskform;
using basq::String;
using Buffer = basq::TBuffer<unsigned char>;
using difftest::readFileBytes;
using difftest::runCommand;
using difftest::TempDir;

using difftest::uriOf;
namespace {

constexpr int64_t kMiB = 1 << 20;


basq::P<basq::IFileSystem> fileSystem() { return basq::CFileSystem::getDefault(); }

// A third zeros, a third random, a third text, in 4 KiB stripes.
std::vector<unsigned char> mixed(size_t n, unsigned seed) {
  std::vector<unsigned char> v(n);
  std::mt19937 rng(seed);
  for (size_t i = 0; i < n; ++i) {
    // Bytes 0 to 4095 are zero, 4096 to 8191 random and 8192 to 12287 the letters a to w, then it
    // starts over. This gives the compressor easy and hard input within one grain of 65536 bytes.
    const size_t stripe = (i / 4096) % 3;
    v[i] = stripe == 0 ? 0 : stripe == 1 ? static_cast<unsigned char>(rng()) : static_cast<unsigned char>('a' + i % 23);
  }
  return v;
}

// Writes pieces (crossing grains and extents) and returns the image.
std::vector<unsigned char> fill(CVMDKDisk& disk) {
  // Starts as zeros because parts of a disk that were not written must read as zero.
  std::vector<unsigned char> image(size_t(disk.getSizeBytes()), 0);
  const int64_t size = disk.getSizeBytes();
  // The first piece is longer than a grain. The second runs from just below 3 MiB to 200 bytes
  // above 5 MiB and so crosses a 4 MiB extent border. The third ends with the last byte of the
  // disk, and the fourth starts 17 bytes into a grain. On a disk of 9 MiB the second and fourth
  // overlap; disk and image get them in the same order, so the later one wins in both.
  struct Piece {
    int64_t at, length;
  } pieces[] = {{0, 70000}, {3 * kMiB - 100, 2 * kMiB + 300}, {size - 5000, 5000}, {size / 2 + 17, 65536}};
  unsigned seed = 3;
  for (const auto& p : pieces) {
    // A new seed for each piece makes data at the wrong place differ from what is expected there.
    auto data = mixed(size_t(p.length), seed++);
    disk.seek(p.at);
    disk.write(data.data(), int(p.length));
    EXPECT_EQ(disk.getPosition(), p.at + p.length);
    std::copy(data.begin(), data.end(), image.begin() + p.at);
  }
  // Everything has to be in the files before another reader looks at them.
  disk.flushChanges();
  return image;
}

std::vector<unsigned char> readAll(CVMDKDisk& disk) {
  std::vector<unsigned char> out(size_t(disk.getSizeBytes()));
  disk.seek(0);
  // The length is passed as an int, so this helper suits disks below 2 GiB.
  disk.read(out.data(), int(out.size()));
  return out;
}

std::vector<unsigned char> qemuRaw(const std::string& path, const TempDir& dir) {
  const std::string raw = dir.file("out.raw");
  auto r = runCommand("qemu-img convert -f vmdk -O raw '" + path + "' '" + raw + "'");
  EXPECT_EQ(r.exitCode, 0) << r.out;
  return readFileBytes(raw);
}

}  // namespace

TEST(VMDKDisk, VirtualSizes) {
  // Zero and negative requests get the minimum of 8 MiB too.
  for (int64_t v : {int64_t(0), int64_t(1), int64_t(8388608), int64_t(-5)})
    EXPECT_EQ(CVMDKDisk::getVirtualDiskSizeBytesFromMinSizeBytes(v), 8388608);
  // Above the minimum, sizes go up to whole grains: one byte more than 8388608 costs a full 65536.
  // The 10000000 below needs 152.6 grains and gets 153.
  EXPECT_EQ(CVMDKDisk::getVirtualDiskSizeBytesFromMinSizeBytes(8388609), 8454144);
  EXPECT_EQ(CVMDKDisk::getVirtualDiskSizeBytesFromMinSizeBytes(10000000), 10027008);
}

TEST(VMDKDisk, WrittenDisksReadBackHereAndThroughTheTool) {
  difftest::requireTool("qemu-img");
  struct Case {
    const char* name;
    bool compressed;
    int64_t limit;
    bool qemuReads;
  } cases[] = {
      {"mono.vmdk", false, -1, true},
      {"split.vmdk", false, 4 * kMiB, true},
      {"packed.vmdk", true, -1, true},
      {"packedsplit.vmdk", true, 8 * kMiB, false},  // the tool takes streamOptimized as one extent only
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir.file(c.name);
    std::vector<unsigned char> image;
    {
      basq::P<CVMDKDisk> disk = CVMDKDisk::create(
          fileSystem(), uriOf(path), {.minSizeBytes = 12 * kMiB, .compressed = c.compressed, .fileSizeLimit = c.limit});
      EXPECT_EQ(disk->getSizeBytes(), 12 * kMiB);
      // Makes sure that the limit really split the disk, or the split cases would repeat the
      // single-file ones.
      if (c.limit != -1) {
        EXPECT_GT(disk->getExtentCount(), 1) << c.name;
      }
      image = fill(*disk);
      EXPECT_TRUE(readAll(*disk) == image) << c.name;
    }
    {
      // The creating disk is gone by now, so this reads what the files hold and nothing kept in
      // memory.
      basq::P<CVMDKDisk> again =
          new CVMDKDisk(fileSystem(), uriOf(path), basq::IIOStream::accessRead, String(), -1);
      EXPECT_TRUE(readAll(*again) == image) << c.name;
    }
    if (!c.qemuReads) continue;
    // The check looks at the structure of the file, the conversion below at its contents; a disk
    // could pass one and fail the other.
    auto check = runCommand("qemu-img check -f vmdk '" + path + "'");
    EXPECT_EQ(check.exitCode, 0) << c.name << check.out;
    EXPECT_TRUE(qemuRaw(path, dir) == image) << c.name;
  }
}

TEST(VMDKDisk, ExtentPlans) {
  TempDir dir;
  {
    basq::P<CVMDKDisk> d =
        CVMDKDisk::create(fileSystem(), uriOf(dir.file("disk.vmdk")), {.minSizeBytes = 107374182400});
    EXPECT_EQ(d->getDescriptor()->getCreateType(), "twoGbMaxExtentSparse");
    VMDKExtentInfos extents;
    d->getDescriptor()->getExtentEntries(extents);
    // 100 GiB are 1638400 grains. Fifty extents of 32762 grains take 1638100, and the last one
    // gets the remaining 300. A full extent stays just below 2 GiB.
    ASSERT_EQ(extents.size(), 51u);
    EXPECT_EQ(extents[0]->getFilename(), "disk-s00000.vmdk");
    EXPECT_EQ(extents[50]->getFilename(), "disk-s00050.vmdk");
    EXPECT_EQ(extents[0]->getSizeSectors(), 32762 * 128);
    EXPECT_EQ(extents[50]->getSizeSectors(), 300 * 128);
    // When the extents have files of their own, the main file holds the descriptor text alone,
    // padded to 70 sectors.
    EXPECT_EQ(std::filesystem::file_size(dir.file("disk.vmdk")), 70u * 512);
  }
  {
    basq::P<CVMDKDisk> d = CVMDKDisk::create(fileSystem(), uriOf(dir.file("one.vmdk")),
                                             {.minSizeBytes = 107374182400, .fileSizeLimit = -1});
    VMDKExtentInfos extents;
    d->getDescriptor()->getExtentEntries(extents);
    ASSERT_EQ(extents.size(), 1u);
    EXPECT_EQ(extents[0]->getSizeSectors(), 1638400 * 128);
    EXPECT_EQ(d->getDescriptor()->getCreateType(), "monolithicSparse");
  }
  try {
    // At 64 TiB the extent list makes the text one sector longer than the estimated worst case,
    // and creation ends with an error.
    CVMDKDisk::create(fileSystem(), uriOf(dir.file("huge.vmdk")), {.minSizeBytes = 70368744177664});
    FAIL();
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getMessage(), "Internal error: calculated VMDK descriptor size exceeds estimated worst case "
                              "descriptor size (calculated: 1901056, worstCase: 1900544)");
  }
  EXPECT_THROW(CVMDKDisk::create(fileSystem(), uriOf(dir.file("x.vmdk")),
                                 {.minSizeBytes = 3 * CVMDKDisk::kMaxFileSizeBytes, .fileSizeLimit = -1}),
               basq::CInvalidArgError);
  EXPECT_THROW(CVMDKDisk::create(fileSystem(), uriOf(dir.file("y.vmdk")),
                                 {.minSizeBytes = kMiB, .fileSizeLimit = -1, .parentRelPath = String("parent.vmdk")}),
               basq::CInvalidArgError);
  // The arguments are checked before anything is created, so a refused call leaves no file behind.
  EXPECT_FALSE(std::filesystem::exists(dir.file("y.vmdk")));
}

// Extent sizes of a descriptor from a storage: their sum in bytes must stay
// a 64-bit number, whatever the text says.
TEST(VMDKDisk, ExtentSizesBeyondSixtyFourBitsAreRefused) {
  TempDir dir;
  const std::string path = dir.file("disk.vmdk");
  // The temporary releases the disk at once. Three times the default limit guarantees several
  // extents and thus a main file that is pure text.
  basq::P<CVMDKDisk>(
      CVMDKDisk::create(fileSystem(), uriOf(path), {.minSizeBytes = 3 * CVMDKDisk::getDefaultFileSizeLimit()}));
  const auto bytes = readFileBytes(path);
  const std::string original(bytes.begin(), bytes.end());
  VMDKExtentInfos extents;
  {
    basq::P<CVMDKDisk> d = new CVMDKDisk(fileSystem(), uriOf(path), basq::IIOStream::accessRead, String(), -1);
    d->getDescriptor()->getExtentEntries(extents);
  }
  ASSERT_GE(extents.size(), 2u);
  auto withSizes = [&](const std::vector<std::string>& sizes) {
    // Starts from the untouched text in each call, so sizes from an earlier case do not remain.
    std::string text = original;
    for (size_t i = 0; i < sizes.size(); ++i) {
      // Rebuilds the line exactly as it was stored; if the format differed, the search would fail
      // and the case would test nothing.
      const std::string from = "RW " + std::to_string(extents[i]->getSizeSectors()) + " SPARSE \"" +
                               extents[i]->getFilename().toUTF8() + "\"";
      const size_t at = text.find(from);
      EXPECT_NE(at, std::string::npos) << from;
      text.replace(at, from.size(), "RW " + sizes[i] + " SPARSE \"" + extents[i]->getFilename().toUTF8() + "\"");
    }
    difftest::writeFileBytes(path, text.data(), text.size());
  };
  // The second case is 2^55 sectors, which is 2^64 bytes and overflows by itself. In the third,
  // 2^54 - 1 sectors are 2^63 - 512 bytes and still fit, but the 2048 bytes of the first extent
  // push the sum past the largest signed value. So both the product and the running sum must be
  // checked.
  const std::vector<std::vector<std::string>> cases = {
      {"9223372036854775807", "9223372036854775807"}, {"36028797018963968"}, {"4", "18014398509481983"}};
  for (const auto& sizes : cases) {
    SCOPED_TRACE(sizes[0]);
    withSizes(sizes);
    try {
      basq::P<CVMDKDisk>(new CVMDKDisk(fileSystem(), uriOf(path), basq::IIOStream::accessRead, String(), -1));
      ADD_FAILURE() << "opened";
    } catch (const basq::CIOError& e) {
      // Searching backwards from position 0 can match at the start alone, so this tests for a
      // prefix.
      EXPECT_EQ(e.getMessage().toUTF8().rfind("VMDK disk has an extent of invalid size: ", 0), 0u)
          << e.getMessage().toUTF8();
    }
  }
}

TEST(VMDKDisk, CompressedExtentPlan) {
  TempDir dir;
  basq::P<CVMDKDisk> d =
      CVMDKDisk::create(fileSystem(), uriOf(dir.file("disk.vmdk")),
                        {.minSizeBytes = 107374182400, .compressed = true, .createExtentFilesOnDemand = true});
  VMDKExtentInfos extents;
  d->getDescriptor()->getExtentEntries(extents);
  // A hundred extents of 16222 grains take 1622200 of the 1638400, leaving 16200 for the last.
  // Unlike the uncompressed plan, the main file is itself the first extent, and numbered names
  // begin at 1.
  ASSERT_EQ(extents.size(), 101u);
  EXPECT_EQ(extents[0]->getFilename(), "disk.vmdk");
  EXPECT_EQ(extents[1]->getFilename(), "disk-s00001.vmdk");
  EXPECT_EQ(extents[0]->getSizeSectors(), 16222 * 128);
  EXPECT_EQ(extents[100]->getSizeSectors(), 16200 * 128);
  EXPECT_EQ(d->getDescriptor()->getCreateType(), "streamOptimized");
  // On demand: only the first file exists until an extent is written.
  EXPECT_FALSE(std::filesystem::exists(dir.file("disk-s00001.vmdk")));
  // The sixth byte of the second extent, whose file does not exist yet. Reading there must give
  // zero without creating it.
  d->seek(16222 * 65536 + 5);
  unsigned char b = 1;
  d->read(&b, 1);
  EXPECT_EQ(b, 0);
  EXPECT_FALSE(d->isGrainWritten());
  EXPECT_FALSE(std::filesystem::exists(dir.file("disk-s00001.vmdk")));
  // The read moved the position on by one, which is still inside the second extent.
  d->write("z", 1);
  d->flushChanges();
  EXPECT_TRUE(std::filesystem::exists(dir.file("disk-s00001.vmdk")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("disk-s00002.vmdk")));
}

TEST(VMDKDisk, Passwords) {
  TempDir dir;
  const std::string path = dir.file("secret.vmdk");
  std::vector<unsigned char> image;
  {
    basq::P<CVMDKDisk> d = CVMDKDisk::create(
        fileSystem(), uriOf(path),
        {.minSizeBytes = 9 * kMiB, .password = String("pass word"), .compressed = true, .fileSizeLimit = -1});
    image = fill(*d);
  }
  auto open = [&](const char* password) {
    return basq::P<CVMDKDisk>(new CVMDKDisk(fileSystem(), uriOf(path), basq::IIOStream::accessRead, String(password), -1));
  };
  EXPECT_TRUE(readAll(*open("pass word")) == image);
  for (const char* bad : {"", "wrong"}) {
    try {
      open(bad);
      ADD_FAILURE() << bad;
    } catch (const basq::CError& e) {
      EXPECT_EQ(e.getMessage(), *bad ? "Specified VMDK encryption password is not correct."
                                     : "VMDK is encrypted but no password provided");
    }
  }
  // The plain data is nowhere in the file.
  const auto bytes = readFileBytes(path);
  // Offset 8192 is the start of the first text stripe. Its letters form a pattern that would be
  // found if the data were stored as is.
  const std::string text(image.begin() + 8192, image.begin() + 8192 + 64);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()).find(text), std::string::npos);
}

TEST(VMDKDisk, KeyDerivationChecks) {
  basq::TCryptBuffer<unsigned char> key;
  Buffer salt(8), small(7);
  // A count of 1000 and a salt of 8 bytes are the smallest accepted; 999 and 7 are refused below.
  EXPECT_NO_THROW(CVMDKDisk::deriveEncryptKey(key, 32, "pw", "pkcs5-pbkdf2-hmac-sha1:1000", salt));
  EXPECT_EQ(key.getUsed(), 32u);
  auto message = [&](const char* algorithm, const Buffer& s) {
    try {
      CVMDKDisk::deriveEncryptKey(key, 32, "pw", algorithm, s);
    } catch (const basq::CInvalidArgError& e) {
      return e.getMessage().toUTF8();
    }
    return std::string("(none)");
  };
  EXPECT_EQ(message("pkcs5-pbkdf2-hmac-sha1:999", salt), "Key derivation iterations are too small: 999");
  // A stored count: one that would keep a reader busy for an hour is refused.
  EXPECT_EQ(message("pkcs5-pbkdf2-hmac-sha1:2147483647", salt), "Key derivation iterations are too large: 2147483647");
  EXPECT_EQ(message("pkcs5-pbkdf2-hmac-sha1:10000001", salt), "Key derivation iterations are too large: 10000001");
  // The count of 10 is too small as well, but the salt is reported, so it is checked first.
  EXPECT_EQ(message("pkcs5-pbkdf2-hmac-sha1:10", small), "Key derivation salt is too small: 7 bytes");
  EXPECT_EQ(message("scrypt:1000", salt), "Unknown encryption key derivation algorithm: scrypt:1000");
}

TEST(VMDKDisk, PositionsAndAccess) {
  TempDir dir;
  const std::string path = dir.file("d.vmdk");
  basq::P<CVMDKDisk> d = CVMDKDisk::create(fileSystem(), uriOf(path), {.minSizeBytes = 1, .fileSizeLimit = -1});
  EXPECT_EQ(d->getSizeBytes(), 8388608);
  d->seek(d->getSizeBytes());
  unsigned char b;
  // At the very end a transfer of no bytes is fine, while one byte fails and there is no grain to
  // ask about.
  d->read(&b, 0);
  d->write(&b, 0);
  EXPECT_EQ(difftest::ioErrorCode([&] { d->read(&b, 1); }), 4);
  EXPECT_THROW(d->isGrainWritten(), basq::CError);
  EXPECT_EQ(difftest::ioErrorCode([&] { d->seek(-1); }), 7);
  // Prepared grains are moved whole, so a position inside a grain is refused.
  d->seek(512);
  Buffer g;
  EXPECT_EQ(difftest::ioErrorCode([&] { d->writePreparedGrainData(g); }), 11);
  d->seek(d->getSizeBytes() - 65536);
  // Reads the last grain and moves to the end of the disk, which is why the same call fails right
  // after it.
  EXPECT_NO_THROW(d->readPreparedGrainData(g));
  EXPECT_EQ(difftest::ioErrorCode([&] { d->readPreparedGrainData(g); }), 3);
  // A disk of 8 MiB has 128 grains, numbered from 0.
  EXPECT_EQ(difftest::ioErrorCode([&] { d->makeGrainIndependentOfParent(1000); }), 7);
  auto info = d->gatherSpaceInfo();
  EXPECT_EQ(info->getPayloadSize(), 0);  // reading a grain allocates nothing
  EXPECT_EQ(d->getPosition(), d->getSizeBytes() - 65536 + 65536);
  d = nullptr;
  basq::P<CVMDKDisk> ro = new CVMDKDisk(fileSystem(), uriOf(path), basq::IIOStream::accessRead, String(), -1);
  // Access is checked before the length, so even an empty write is refused.
  EXPECT_THROW(ro->write(&b, 0), basq::CError);
  EXPECT_THROW(ro->storeDescriptor(), basq::CError);
}

TEST(VMDKDisk, NewContentIDAtTheFirstChangeOnly) {
  TempDir dir;
  const std::string path = dir.file("c.vmdk");
  // The 4 MiB limit splits the 8 MiB disk, so the write at 6 MiB below reaches a different extent
  // file than the first one.
  basq::P<CVMDKDisk> d = CVMDKDisk::create(fileSystem(), uriOf(path), {.minSizeBytes = 1, .fileSizeLimit = 4 * kMiB});
  const uint32_t created = d->getDescriptor()->getContentID();
  EXPECT_NE(created, 0u);
  EXPECT_NE(created, 0xFFFFFFFFu);
  d->write("a", 1);
  const uint32_t changed = d->getDescriptor()->getContentID();
  EXPECT_NE(changed, created);
  d->seek(6 * kMiB);
  d->write("b", 1);
  // The ID changes once for an open disk, not once per write or per extent.
  EXPECT_EQ(d->getDescriptor()->getContentID(), changed);
  d->getDescriptor()->setValue("basq_size", "42", false, true);
  d->storeDescriptor();
  d = nullptr;
  basq::P<CVMDKDisk> again = new CVMDKDisk(fileSystem(), uriOf(path), basq::IIOStream::accessRead, String(), -1);
  EXPECT_EQ(again->getDescriptor()->getContentID(), changed);
  EXPECT_EQ(again->getDescriptor()->getValue("basq_size"), "42");
}

TEST(VMDKDisk, LockExcludesAWriterInAnotherProcess) {
  TempDir dir;
  const std::string path = dir.file("l.vmdk");
  CVMDKDisk::create(fileSystem(), uriOf(path), {.minSizeBytes = 1, .fileSizeLimit = -1});
  // The child reports on the first pipe that it holds the disk, and the parent tells it on the
  // second to let go. This fixes the order without any waiting times.
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t child = fork();
  if (child == 0) {
    int code = 0;
    try {
      basq::P<CVMDKDisk> d =
          new CVMDKDisk(fileSystem(), uriOf(path), basq::IIOStream::accessReadWrite, String(), -1);
      char c = 1;
      if (::write(ready[1], &c, 1) != 1) code = 2;
      // Blocks with the disk still open, so the lock lasts until the parent has made its attempt.
      if (::read(done[0], &c, 1) != 1) code = 3;
    } catch (...) {
      code = 1;
    }
    // Leaves without running the exit handlers and test framework code inherited from the parent.
    // The disk was already released at the end of the try block.
    _exit(code);
  }
  char c;
  // Returns once the child has the disk open; an earlier attempt could win the lock itself.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_THROW(CVMDKDisk(fileSystem(), uriOf(path), basq::IIOStream::accessReadWrite, String(), -1), basq::CError);
  c = 1;
  ASSERT_EQ(::write(done[1], &c, 1), 1);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // With the child gone the same call works, so the refusal above came from the lock and not from
  // the files.
  EXPECT_NO_THROW(CVMDKDisk(fileSystem(), uriOf(path), basq::IIOStream::accessReadWrite, String(), -1));
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}
