// Our structures against disks and checks of the outside qemu-img tool.

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "ExtentFixture.h"
#include "diskform/VMDKDataPreparer.h"
#include "basq/LocalFileSystem.h"
#include "diskform/VMDKDescriptorAccessor.h"
#include "diskform/VMDKDisk.h"
#include "diskform/VMDKGrainAllocator.h"
#include "diskform/VMDKNewExtentFile.h"

using namespace diskform;
using basq::String;
using difftest::CPosixFileStream;
using difftest::loadHeaderFrom;
using difftest::readFileBytes;
using difftest::runCommand;
using difftest::TempDir;

using difftest::kRead;
using difftest::kReadWrite;
namespace {


// Common ground for the tests that run the outside tool. gtest builds a new fixture object for
// each test, so files made in dir are never shared between tests, and the same names can be used
// again.
class QemuCompat : public ::testing::Test {
 protected:
  void SetUp() override {
    difftest::requireTool("qemu-img");
  }
  // Lets the tool make a disk in the temporary directory. The path goes into the shell command
  // between single quotes, so it may hold spaces but no single quote; subformat and size go in
  // unquoted. A failed run is only recorded, and the path is returned all the same, so the steps
  // that follow in the test fail too.
  std::string create(const std::string& name, const std::string& subformat, const std::string& size) {
    const std::string path = dir.file(name);
    auto r = runCommand("qemu-img create -q -f vmdk -o subformat=" + subformat + " '" + path + "' " + size);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    return path;
  }
  // Asks for both the zero exit code and the tool's own words. Tests that change a file do so in
  // an inner block or helper that ends first, so the tool reads what has reached the disk.
  void expectCheckClean(const std::string& path) {
    auto r = runCommand("qemu-img check -f vmdk '" + path + "'");
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("No errors were found"), std::string::npos) << r.out;
  }
  std::string info(const std::string& path) {
    auto r = runCommand("qemu-img info -f vmdk '" + path + "'");
    EXPECT_EQ(r.exitCode, 0) << r.out;
    return r.out;
  }

  // The header of an extent file, stored back, equals its first sector.
  void expectHeaderRoundTrip(const std::string& path) {
    // With false the stream opens the file that is already there; the tests use the one-argument
    // form to make a new file.
    basq::P<CPosixFileStream> s = new CPosixFileStream(path, false);
    CVMDKSparseExtentHeader h = loadHeaderFrom(*s);
    basq::CBufferStream out;
    basq::CDataOutStream data(out);
    h.store(data);
    const auto bytes = readFileBytes(path);
    // Guards the 512-byte comparison below against a shorter file. An ASSERT leaves only this
    // helper, so the calling test goes on after it.
    ASSERT_GE(bytes.size(), 512u);
    EXPECT_EQ(0, std::memcmp(out.getBuffer().getData(), bytes.data(), 512)) << path;
  }

  // Parsing and writing the text gives it back unchanged; storing it into
  // its area adds only the encoding line, and the tool still reads it.
  void expectDescriptorRoundTrip(const std::string& path, bool embedded) {
    // This helper changes the file: afterwards its descriptor holds the encoding line. Checks that
    // need the file as the tool wrote it have to come before the call.
    basq::P<CPosixFileStream> s = new CPosixFileStream(path, false);
    const int64_t length = s->getLength();
    basq::P<CVMDKDescriptorAccessor> a = new CVMDKDescriptorAccessor(s, kReadWrite);
    EXPECT_EQ(a->getEmbeddedInSparseExtentFile(), embedded);
    const auto bytes = readFileBytes(path);
    const char* area = reinterpret_cast<const char*>(bytes.data()) + a->getDescriptorOffsetBytes();
    // The text ends at the first zero byte of its area. The bound matters when the text fills the
    // whole area and no zero follows, as in a descriptor file that is all text.
    const std::string original(area, strnlen(area, size_t(a->getDescriptorSizeBytes())));
    ASSERT_FALSE(original.empty());
    EXPECT_EQ(a->getDescriptor()->toString().toUTF8(), original);
    // Kept for the last check: storing the descriptor must not count as a change of the disk's
    // content.
    const uint32_t cid = a->getDescriptor()->getContentID();
    if (!embedded) {
      // A descriptor file keeps its length, and the tool leaves no room for
      // the encoding line: the store fails and changes nothing. With slack
      // at the end it goes through.
      EXPECT_THROW(a->storeDescriptor(true), basq::CError);
      EXPECT_TRUE(readFileBytes(path) == bytes);
      // Appends one sector of zeros at the old end. The accessor is then made anew, because the
      // one above was built on the shorter file.
      s->seek(length);
      const std::vector<unsigned char> slack(512, 0);
      s->write(slack.data(), 512);
      a = new CVMDKDescriptorAccessor(s, kReadWrite);
    }
    // Measured after any slack was added, so the next check holds for both kinds: a store stays
    // inside its area and never changes the file's length.
    const int64_t areaLength = s->getLength();
    a->storeDescriptor(true);
    EXPECT_EQ(s->getLength(), areaLength);
    if (embedded) {
      EXPECT_EQ(areaLength, length);
    }
    // Drops this function's own reference to the stream. The accessor is still needed below for
    // the offset and size of the area.
    s = nullptr;
    const auto after = readFileBytes(path);
    const char* newArea = reinterpret_cast<const char*>(after.data()) + a->getDescriptorOffsetBytes();
    std::string expected = original;
    // The match starts at the newline that ends the last header line, so headerEnd + 1 is the
    // start of the blank line. Inserting there turns 'createType="x"', blank line, '# Extent
    // description' into 'createType="x"', 'encoding="UTF-8"', blank line, '# Extent description'.
    const size_t headerEnd = expected.find("\n\n# Extent description");
    ASSERT_NE(headerEnd, std::string::npos);
    expected.insert(headerEnd + 1, "encoding=\"UTF-8\"\n");
    EXPECT_EQ(std::string(newArea, strnlen(newArea, size_t(a->getDescriptorSizeBytes()))), expected);
    // Reads the content ID through a new stream and accessor, so the value comes from the file and
    // not from the object that stored it.
    basq::P<CPosixFileStream> again = new CPosixFileStream(path, false);
    EXPECT_EQ(CVMDKDescriptorAccessor(again, kRead).getDescriptor()->getContentID(), cid);
  }

  TempDir dir;
};

// Builds the descriptor of a disk without a parent, which is what a parent content ID of
// 0xFFFFFFFF says. Every extent gets the same sector count. The geometry is a fixed 1 x 255 x 63
// whatever the extents hold; the virtual sizes the tests expect follow from the sector counts.
basq::P<CVMDKDescriptor> descriptorFor(const std::string& createType, const std::vector<std::string>& extents,
                                       int64_t sectorsPerExtent) {
  basq::P<CVMDKDescriptor> d = new CVMDKDescriptor;
  d->addGenericLine("# Disk DescriptorFile", true);
  d->setVersion(1);
  d->setEncodingUTF8();
  d->setContentID(0x1234abcd);
  d->setParentContentID(0xFFFFFFFF);
  d->setCreateType(String(createType));
  d->addGenericLine("", true);
  d->addGenericLine("# Extent description", false);
  for (const auto& e : extents)
    d->addExtentEntry(new CVMDKExtentInfo(String("RW"), sectorsPerExtent, String("SPARSE"), String(e), -1));
  d->addGenericLine("", false);
  d->addGenericLine("# The Disk Data Base", false);
  d->addGenericLine("#DDB", false);
  d->setAdapterType("lsilogic");
  d->setGeometrySectors(63);
  d->setGeometryHeads(255);
  d->setGeometryCylinders(1);
  return d;
}

// Makes an unencrypted extent with grains of 128 sectors, which is 65536 bytes. With a descriptor,
// 20 sectors are set aside for it; with null the extent has none, as in a split disk whose
// descriptor is a file of its own. The empty last buffer stands where an encrypted extent has its
// key hash.
void writeExtentFile(const std::string& path, bool compressed, int64_t grains, CVMDKDescriptor* descriptor) {
  basq::P<CPosixFileStream> s = new CPosixFileStream(path);
  basq::TBuffer<unsigned char> zeros(65536);
  writeEmptyVMDKSparseExtent(*s, compressed, grains, 128, zeros, descriptor, descriptor ? 20 : 0,
                             basq::TBuffer<unsigned char>());
}

}  // namespace

TEST_F(QemuCompat, MonolithicSparseRoundTrip) {
  const std::string path = create("mono.vmdk", "monolithicSparse", "100M");
  // The header is compared first, while the file is still just as the tool made it; the descriptor
  // round trip then writes to it.
  expectHeaderRoundTrip(path);
  expectDescriptorRoundTrip(path, true);
  expectCheckClean(path);
  EXPECT_NE(info(path).find("virtual size: 100 MiB"), std::string::npos);
  basq::P<CPosixFileStream> s = new CPosixFileStream(path, false);
  basq::P<CVMDKGrainTableCache> cache = new CVMDKGrainTableCache;
  auto d = difftest::openDirectory(s, cache, kRead);
  // 100 MiB in grains of 64 KiB makes 104857600 / 65536 = 1600, so 1599 is the last valid index. A
  // position of 0 means that the grain has no place in the file yet.
  EXPECT_EQ(d->getGrainCount(), 1600);
  int64_t pos, slot;
  d->getGrainInfo(1599, pos, slot);
  EXPECT_EQ(pos, 0);
}

TEST_F(QemuCompat, TwoGbMaxExtentSparseRoundTrip) {
  const std::string path = create("split.vmdk", "twoGbMaxExtentSparse", "5G");
  expectDescriptorRoundTrip(path, false);
  basq::P<CPosixFileStream> s = new CPosixFileStream(path, false);
  CVMDKDescriptorAccessor a(s, kRead);
  VMDKExtentInfos extents;
  a.getDescriptor()->getExtentEntries(extents);
  // 5 GiB cut into extents of at most 2 GiB gives 2 + 2 + 1. Their names in the descriptor are
  // relative, so each is resolved against the directory before its header is read.
  ASSERT_EQ(extents.size(), 3u);
  for (const auto& e : extents) {
    const basq::CURI uri = vmdkFileReferenceToURI(basq::CURI(String(dir.str())), e->getFilename());
    expectHeaderRoundTrip(uri.toString(true).toUTF8());
  }
  expectCheckClean(path);
}

TEST_F(QemuCompat, StreamOptimizedRoundTrip) {
  const std::string path = create("stream.vmdk", "streamOptimized", "100M");
  expectHeaderRoundTrip(path);
  expectDescriptorRoundTrip(path, true);
  // Comes after our descriptor was stored, so it also shows that the tool can still read the
  // rewritten file.
  EXPECT_NE(info(path).find("virtual size: 100 MiB"), std::string::npos);
}

TEST_F(QemuCompat, OurEmptyExtentsPassTheToolsChecks) {
  struct Case {
    const char* name;
    bool compressed;
    const char* createType;
  } cases[] = {{"plain.vmdk", false, "monolithicSparse"}, {"packed.vmdk", true, "streamOptimized"}};
  for (const auto& c : cases) {
    const std::string path = dir.file(c.name);
    const int64_t grains = 1000;  // two grain tables, the last one partly used
    // The descriptor is a temporary counted pointer that lives until the call returns, which is
    // long enough for the raw pointer that writeExtentFile takes. 1000 grains fill one table of
    // 512 entries and 488 of the next.
    writeExtentFile(path, c.compressed, grains, descriptorFor(c.createType, {c.name}, grains * 128));
    expectCheckClean(path);
    const std::string text = info(path);
    // 1000 grains of 65536 bytes are 65536000 bytes, or 62.5 MiB.
    EXPECT_NE(text.find("virtual size: 62.5 MiB (65536000 bytes)"), std::string::npos) << text;
    // Compares two truth values, so a plain extent that the tool reports as compressed fails as
    // well.
    EXPECT_EQ(text.find("compressed: true") != std::string::npos, c.compressed) << text;
  }
}

TEST_F(QemuCompat, OurSplitDiskPassesTheToolsChecks) {
  const std::string main = dir.file("split.vmdk");
  std::vector<std::string> names = {"split-s001.vmdk", "split-s002.vmdk"};
  auto d = descriptorFor("twoGbMaxExtentSparse", names, 700 * 128);
  // The extents carry no descriptor of their own; the main file written below names them.
  for (const auto& n : names) writeExtentFile(dir.file(n), false, 700, nullptr);
  {
    basq::P<CPosixFileStream> s = new CPosixFileStream(main);
    basq::TBuffer<unsigned char> zeros(4096);
    const std::string text = d->toString().toUTF8();
    // The area is exactly as long as the text, so the descriptor file ends with its last character
    // and has no padding.
    d->store(*s, int(text.size()), zeros);
  }
  expectCheckClean(main);
  // Two extents of 700 grains: 1400 x 64 KiB = 87.5 MiB.
  EXPECT_NE(info(main).find("virtual size: 87.5 MiB"), std::string::npos);
}

TEST_F(QemuCompat, GrainsPlacedByOurAllocatorReadBackThroughTheTool) {
  const std::string path = dir.file("data.vmdk");
  const int64_t grains = 600;
  writeExtentFile(path, false, grains, descriptorFor("monolithicSparse", {"data.vmdk"}, grains * 128));
  const int64_t grainBytes = 65536;
  // The whole disk as a raw image. Grains that are never placed stay zero here, so the comparison
  // also covers how unallocated grains read.
  std::vector<unsigned char> expected(size_t(grains * grainBytes), 0);
  {
    basq::P<CPosixFileStream> s = new CPosixFileStream(path, false);
    basq::P<CVMDKGrainTableCache> cache = new CVMDKGrainTableCache(1);  // every table change is an eviction
    auto d = difftest::openDirectory(s, cache);
    basq::P<CVMDKGrainAllocator> a =
        new CVMDKGrainAllocator(s, kReadWrite, 128, 128, d, basq::TBuffer<unsigned char>());
    std::vector<unsigned char> grain(static_cast<size_t>(grainBytes));
    // With 512 entries in a table, 511 is the last of table 0, 512 the first of table 1 and 599
    // the last grain of the disk. 300 then goes back to table 0, which has left the one-table
    // cache by now, so the entries for 0, 7 and 511 must survive being written out and loaded
    // again.
    for (int64_t g : {int64_t(0), int64_t(7), int64_t(511), int64_t(512), int64_t(599), int64_t(300)}) {
      // Every sector is filled with one value that grows by 1 from sector to sector, so sectors
      // out of order show up. Grain 7 starts with 217 and wraps from 255 to 0 at its sector 39.
      for (size_t i = 0; i < grain.size(); ++i) grain[i] = static_cast<unsigned char>((g * 31 + int64_t(i) / 512) & 0xFF);
      a->allocNewGrain(g, grain.data(), int(grainBytes), 128);
      std::memcpy(expected.data() + g * grainBytes, grain.data(), grain.size());
    }
    // The allocator is flushed first, then the directory, both before the block ends and the tool
    // opens the file.
    a->flushChangesToStream();
    d->flushChangesToStream();
  }
  expectCheckClean(path);
  const std::string raw = dir.file("data.raw");
  auto r = runCommand("qemu-img convert -f vmdk -O raw '" + path + "' '" + raw + "'");
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(readFileBytes(raw) == expected);
  // The redundant tables carry the same entries.
  basq::P<CPosixFileStream> s = new CPosixFileStream(path, false);
  auto h = loadHeaderFrom(*s);
  const auto bytes = readFileBytes(path);
  // Offsets in the header and entries in the directory count sectors, hence the factor 512.
  // Reading the entries in place as uint32_t needs a little-endian host, since the format stores
  // them that way.
  const uint32_t* gd = reinterpret_cast<const uint32_t*>(bytes.data() + h.getGrainDirectoryOffsetSectors() * 512);
  const uint32_t* rgd =
      reinterpret_cast<const uint32_t*>(bytes.data() + h.getRedundantGrainDirectoryOffsetSectors() * 512);
  // 600 grains need two tables, 512 + 88 entries. A table takes 512 x 4 = 2048 bytes on disk, used
  // or not, and the copies must agree over the full length.
  for (int t = 0; t < 2; ++t)
    EXPECT_EQ(0, std::memcmp(bytes.data() + size_t(gd[t]) * 512, bytes.data() + size_t(rgd[t]) * 512, 2048)) << t;
}

TEST_F(QemuCompat, CompressedGrainRecordsReadBackThroughTheTool) {
  const std::string path = dir.file("packed.vmdk");
  const int64_t grains = 40;
  writeExtentFile(path, true, grains, descriptorFor("streamOptimized", {"packed.vmdk"}, grains * 128));
  const int64_t grainBytes = 65536;
  std::vector<unsigned char> expected(size_t(grains * grainBytes), 0);
  {
    basq::P<CPosixFileStream> s = new CPosixFileStream(path, false);
    const std::vector<unsigned char> all = readFileBytes(path);
    // The last three sectors of the still empty file go to the allocator as its trailer. They have
    // to be taken before the first grain is placed, while they are still at the end of the file.
    basq::TBuffer<unsigned char> trailer(all.data() + all.size() - 1536, 1536);
    basq::P<CVMDKGrainTableCache> cache = new CVMDKGrainTableCache;
    auto d = difftest::openDirectory(s, cache);
    // Space is handed out by the sector here, not by 128 sectors as for plain grains, because
    // compressed records differ in length.
    basq::P<CVMDKGrainAllocator> a = new CVMDKGrainAllocator(s, kReadWrite, 128, 1, d, trailer);
    basq::P<CVMDKDataPreparer> p = new CVMDKDataPreparer(128, true, 6);
    basq::P<basq::TBuffer<unsigned char>> grain = new basq::TBuffer<unsigned char>(size_t(grainBytes));
    basq::P<basq::TBuffer<unsigned char>> aux = new basq::TBuffer<unsigned char>;
    std::mt19937 rng(5);
    // 17 is placed after 39, so the order of the records in the file differs from the order of the
    // grains on the disk. Grain 3 holds random bytes, which do not compress; the others have runs
    // of 300 equal bytes, which do. The fixed seed gives the same bytes in every run.
    for (int64_t g : {int64_t(0), int64_t(3), int64_t(39), int64_t(17)}) {
      for (size_t i = 0; i < size_t(grainBytes); ++i)
        (*grain)[i] = g == 3 ? static_cast<unsigned char>(rng()) : static_cast<unsigned char>((i / 300 + g) & 0x7F);
      basq::TBuffer<unsigned char>* rec = p->prepareGrainData(grain, g, aux);
      // The byte length is the true one, while the sector count is rounded up: a record of 1000
      // bytes takes (1000 + 511) / 512 = 2 sectors, one of 512 bytes takes 1.
      a->allocNewGrain(g, rec->getData(), int(rec->getUsed()), int((rec->getUsed() + 511) / 512));
      // Copied after the preparation, so the comparison at the end also relies on the preparer
      // leaving the source grain as it was.
      std::memcpy(expected.data() + g * grainBytes, grain->getData(), size_t(grainBytes));
    }
    a->flushChangesToStream();
    d->flushChangesToStream();
  }
  expectCheckClean(path);
  const std::string raw = dir.file("packed.raw");
  auto r = runCommand("qemu-img convert -f vmdk -O raw '" + path + "' '" + raw + "'");
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(readFileBytes(raw) == expected);
}

// Grain table entries of 1, as the tool writes for zeroed grains: they read
// as zeros over the parent's data, and a partial write into one keeps the
// rest of the grain zero.
TEST_F(QemuCompat, ZeroedGrainsReadAsZerosOverTheirParent) {
  difftest::requireTool("qemu-io");
  const int64_t grainBytes = 65536;
  const std::string parent = create("parent.vmdk", "monolithicSparse", "8M");
  // Fills grains 0 to 3 of the parent with 0x5a.
  auto r = runCommand("qemu-io -f vmdk -c 'write -P 0x5a 0 256k' '" + parent + "'");
  ASSERT_EQ(r.exitCode, 0) << r.out;
  const std::string child = dir.file("child.vmdk");
  // Runs inside the directory so that the child can name its parent by a bare relative name. The
  // two zero writes cover grain 1, where the parent has data, and grain 16, where it has none.
  r = runCommand("cd '" + dir.str() + "' && qemu-img create -q -f vmdk -o zeroed_grain=on -b parent.vmdk -F vmdk " +
                 "child.vmdk 8M && qemu-io -f vmdk -c 'write -z 64k 64k' -c 'write -z 1M 64k' child.vmdk");
  ASSERT_EQ(r.exitCode, 0) << r.out;
  {
    basq::P<CPosixFileStream> s = new CPosixFileStream(child, false);
    basq::P<CVMDKGrainTableCache> cache = new CVMDKGrainTableCache;
    auto d = difftest::openDirectory(s, cache, kRead);
    int64_t pos = 0, slot = 0;
    // Makes sure of the premise: if the entry of grain 1 were not the special one, the rest of the
    // test would prove nothing about zeroed grains.
    d->getGrainInfo(1, pos, slot);
    ASSERT_EQ(pos, kVMDKZeroedGrainEntry) << "the tool no longer writes zeroed grains this way";
  }
  std::vector<unsigned char> expected(size_t(8 << 20), 0);
  // The parent's data shows through in grains 0, 2 and 3, while grain 1 is hidden by the child's
  // zeros. Grain 16 is zero from the start.
  std::fill(expected.begin(), expected.begin() + 256 * 1024, 0x5a);
  std::fill(expected.begin() + grainBytes, expected.begin() + 2 * grainBytes, 0);

  const basq::CURI uri(String("C:" + child));
  auto readAll = [](CVMDKDisk& disk) {
    std::vector<unsigned char> out(size_t(disk.getSizeBytes()));
    disk.seek(0);
    disk.read(out.data(), int(out.size()));
    return out;
  };
  {
    basq::P<CVMDKDisk> disk = new CVMDKDisk(basq::CFileSystem::getDefault(), uri, kRead, String(), -1);
    EXPECT_TRUE(readAll(*disk) == expected);
    // The two questions are about the grain at the current position, hence the seek. A zeroed
    // grain counts as written and as independent although it has no data in the file, for
    // otherwise the parent's 0x5a would come through.
    disk->seek(grainBytes);
    EXPECT_TRUE(disk->isGrainWritten());
    EXPECT_TRUE(disk->isGrainWrittenAndIndependentOfParent());
  }
  {
    basq::P<CVMDKDisk> disk = new CVMDKDisk(basq::CFileSystem::getDefault(), uri, kReadWrite, String(), -1);
    const unsigned char b = 0x77;
    // One byte at offset 10 of grain 1. The grain has to get real space now, and its other 65535
    // bytes must become zeros, not a copy of the parent's grain.
    disk->seek(grainBytes + 10);
    disk->write(&b, 1);
    disk->flushChanges();
    expected[size_t(grainBytes + 10)] = b;
    EXPECT_TRUE(readAll(*disk) == expected);
  }
  expectCheckClean(child);
  const std::string raw = dir.file("child.raw");
  // The conversion follows the link to the parent, so the raw file is the merged view of both
  // disks.
  r = runCommand("qemu-img convert -f vmdk -O raw '" + child + "' '" + raw + "'");
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(readFileBytes(raw) == expected);
}
