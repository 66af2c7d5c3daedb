/*
 * Tests reading, writing and opening of a sparse extent. The helpers write an empty extent to a
 * file or to memory, open it again, write pieces of data into it and keep the expected image
 * beside it. That image is compared with what the extent reads back and, for unencrypted extents,
 * with what qemu-img converts. Further tests open extents with patched headers or wrong keys and
 * expect exact messages, and check positions, error codes and space figures.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "ExtentFixture.h"
#include "basq/Log.h"
#include "diskform/VMDKDescriptorAccessor.h"
#include "diskform/VMDKSparseExtentFile.h"
#include "reliq/Ciphers.h"
#include "reliq/Digests.h"

using namespace diskform;
using basq::String;
using Buffer = basq::TBuffer<unsigned char>;
using difftest::CPosixFileStream;
using difftest::readFileBytes;
using difftest::runCommand;
using difftest::TempDir;

using difftest::kRead;
using difftest::kReadWrite;
using difftest::kGrain;
namespace {


// Gives 32 bytes, the key length of AES-256, that count up from the seed: 1 to 32 for the default,
// 9 to 40 for seed 9. Different seeds therefore give keys that do not match.
basq::TCryptBuffer<unsigned char> testKey(unsigned char seed = 1) {
  basq::TCryptBuffer<unsigned char> key(32);
  for (size_t i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>(seed + i);
  return key;
}

// The extent gets this SHA-256 hash and not the key itself, and a key that does not fit it is
// refused on opening. The result can be fetched only after finish.
Buffer keyHashOf(const basq::TCryptBuffer<unsigned char>& key) {
  basq::P<reliq::IDigest> d = reliq::CDigestType_SHA256().createDigest();
  d->update(key.getData(), key.getUsed());
  d->finish();
  return Buffer(d->getResult(), size_t(d->getSize()));
}

basq::P<CVMDKDescriptor> descriptorFor(const std::string& file, const char* createType, int64_t sectors) {
  basq::P<CVMDKDescriptor> d = new CVMDKDescriptor;
  d->addGenericLine("# Disk DescriptorFile", true);
  d->setVersion(1);
  d->setContentID(0x1234abcd);
  d->setParentContentID(0xFFFFFFFF);
  d->setCreateType(createType);
  d->addGenericLine("", true);
  d->addExtentEntry(new CVMDKExtentInfo(String("RW"), sectors, String("SPARSE"), String(file), -1));
  d->addGenericLine("", false);
  d->setAdapterType("lsilogic");
  return d;
}

// An extent with its embedded descriptor on a file, opened for writing.
struct CFileExtent {
  std::string path;
  basq::P<CPosixFileStream> stream;
  basq::P<CVMDKGrainTableCache> cache = new CVMDKGrainTableCache;
  basq::P<CVMDKDescriptor> descriptor;
  basq::P<CVMDKSparseExtentFile> extent;

  // Writes the empty extent through a stream of its own, which is gone when the inner block ends,
  // then opens the file anew. Without a cipher both the key hash and the key are empty; with one,
  // the hash is made from the same key that later opens the extent.
  CFileExtent(const TempDir& dir, const std::string& name, bool compressed, int64_t grains,
              reliq::ICipher* cipher = nullptr) {
    path = dir.file(name);
    basq::TCryptBuffer<unsigned char> key = testKey();
    {
      basq::P<CPosixFileStream> s = new CPosixFileStream(path);
      Buffer zeros(65536);
      writeEmptyVMDKSparseExtent(*s, compressed, grains, 128, zeros,
                                 descriptorFor(name, compressed ? "streamOptimized" : "monolithicSparse", grains * 128),
                                 20, cipher ? keyHashOf(key) : Buffer());
    }
    stream = new CPosixFileStream(path, false);
    descriptor = CVMDKDescriptorAccessor(stream, kRead).getDescriptor();
    basq::P<CVMDKContentIDUpdater> updater = new CVMDKContentIDUpdater(stream->getURI(), descriptor);
    // Whoever reads an encrypted extent back has to pass the same 16 bytes, as the encryption test
    // does.
    Buffer iv(16);
    iv.fill(7);
    extent = new CVMDKSparseExtentFile(stream, kReadWrite, 0, 6, cache, nullptr, updater, cipher,
                                       cipher ? key : basq::TCryptBuffer<unsigned char>(), iv);
  }
};

Buffer mixedData(size_t n, unsigned seed) {
  Buffer b(n);
  std::mt19937 rng(seed);
  // Blocks of 4096 bytes take turns: zeros, random bytes, letters. Byte 5000 is in block 1 and
  // random; byte 8192 starts block 2 and is 'a' + 8192 % 26 = 'c'. Compressed extents thus meet
  // data that packs well and data that does not.
  for (size_t i = 0; i < n; ++i) b[i] = (i / 4096) % 3 == 0 ? 0 : (i / 4096) % 3 == 1 ? static_cast<unsigned char>(rng()) : static_cast<unsigned char>('a' + i % 26);
  return b;
}

// Writes pieces across grain boundaries and returns the image expected.
std::vector<unsigned char> writePieces(CVMDKSparseExtentFile& e, int64_t grains) {
  std::vector<unsigned char> expected(size_t(grains * kGrain), 0);
  // The pieces are the start of the disk, a stretch with 10 bytes in grain 0 and 20 in grain 1,
  // the whole grains 5 to 7, the last 777 bytes of the disk, and one byte in the middle of grain
  // 0, which already has data by then.
  struct Piece {
    int64_t at, length;
  } pieces[] = {{0, 100}, {kGrain - 10, 30}, {5 * kGrain, 3 * kGrain}, {grains * kGrain - 777, 777}, {40000, 1}};
  unsigned seed = 1;
  for (const auto& p : pieces) {
    Buffer data = mixedData(size_t(p.length), seed++);
    e.seek(p.at);
    e.write(data.getData(), int(p.length));
    EXPECT_EQ(e.getPosition(), p.at + p.length);
    // Copied in the order of the writes, so where pieces overlap the later one wins, as it must in
    // the extent.
    std::memcpy(expected.data() + p.at, data.getData(), data.getUsed());
  }
  return expected;
}

std::vector<unsigned char> readAll(CVMDKSparseExtentFile& e) {
  std::vector<unsigned char> out(size_t(e.getCapacityBytes()));
  // Starts from 0 wherever the last write left the position, and leaves it at the end of the
  // extent.
  e.seek(0);
  e.read(out.data(), int(out.size()));
  return out;
}

}  // namespace

TEST(SparseExtentFile, WritesReadBackHereAndThroughTheTool) {
  difftest::requireTool("qemu-img");
  TempDir dir;
  for (bool compressed : {false, true}) {
    const int64_t grains = 40;
    CFileExtent f(dir, compressed ? "packed.vmdk" : "plain.vmdk", compressed, grains);
    const auto expected = writePieces(*f.extent, grains);
    f.extent->flushChanges();
    EXPECT_TRUE(readAll(*f.extent) == expected) << compressed;
    // Lets go of the extent before the tool opens the file; the path and the descriptor in f are
    // still needed below.
    f.extent = nullptr;
    auto check = runCommand("qemu-img check -f vmdk '" + f.path + "'");
    EXPECT_EQ(check.exitCode, 0) << check.out;
    const std::string raw = f.path + ".raw";
    auto r = runCommand("qemu-img convert -f vmdk -O raw '" + f.path + "' '" + raw + "'");
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_TRUE(readFileBytes(raw) == expected) << compressed;
    // The first change gave the disk a new content ID, on disk and in memory.
    basq::P<CPosixFileStream> s = new CPosixFileStream(f.path, false);
    const uint32_t cid = CVMDKDescriptorAccessor(s, kRead).getDescriptor()->getContentID();
    EXPECT_NE(cid, 0x1234abcdu);
    EXPECT_EQ(cid, f.descriptor->getContentID());
  }
}

TEST(SparseExtentFile, EncryptedExtentsReadBackOnlyWithTheKey) {
  TempDir dir;
  basq::P<reliq::ICipher> cipher = new reliq::CCipher_AES256CBC;
  for (bool compressed : {false, true}) {
    const int64_t grains = 20;
    std::vector<unsigned char> expected;
    std::string path;
    {
      // There is no flush here: leaving the block has to bring everything that is pending to the
      // file, or the comparison below fails.
      CFileExtent f(dir, compressed ? "enc-packed.vmdk" : "enc-plain.vmdk", compressed, grains, cipher);
      expected = writePieces(*f.extent, grains);
      path = f.path;
    }
    basq::P<CPosixFileStream> s = new CPosixFileStream(path, false);
    basq::P<CVMDKGrainTableCache> cache = new CVMDKGrainTableCache;
    Buffer iv(16);
    iv.fill(7);
    // Opened for reading only, so no content ID updater is passed.
    basq::P<CVMDKSparseExtentFile> e =
        new CVMDKSparseExtentFile(s, kRead, 0, 6, cache, nullptr, nullptr, cipher, testKey(), iv);
    EXPECT_TRUE(readAll(*e) == expected) << compressed;
    e = nullptr;
    try {
      // The reads above moved the shared stream, so it goes back to the start, where the header
      // is, before a second extent is built on it.
      s->seek(0);
      // The constructor itself has to refuse the key, before any grain is read.
      CVMDKSparseExtentFile wrong(s, kRead, 0, 6, cache, nullptr, nullptr, cipher, testKey(9), iv);
      FAIL();
    } catch (const basq::CError& err) {
      EXPECT_EQ(err.getMessage(), "Specified VMDK extent file encryption key is not correct.");
    }
  }
}

TEST(SparseExtentFile, HeaderChecks) {
  basq::P<reliq::ICipher> cipher = new reliq::CCipher_AES256CBC;
  // Each row spoils one valid extent of 10 grains and names the exact message. Whether a key hash
  // is written and whether a cipher is passed are set apart, so the two can disagree. The last row
  // is wrong in both key and version and expects the message about the key, which fixes the order
  // of the checks. The rows with UINT64_MAX need a check that holds although such a sector count
  // times 512 does not fit in 64 bits.
  struct Case {
    const char* what;
    bool encrypted;
    bool giveCipher;
    std::function<void(CVMDKSparseExtentHeader&)> patch;
    basq::TCryptBuffer<unsigned char> key;
    const char* message;
  } cases[] = {
      {"version 4", false, false, [](CVMDKSparseExtentHeader& h) { h.setVersion(4); }, {},
       "VMDK file has an unsupported version: 4"},
      {"version 0", false, false, [](CVMDKSparseExtentHeader& h) { h.setVersion(0); }, {},
       "VMDK file has an unsupported version: 0"},
      {"compressed without markers", false, false, [](CVMDKSparseExtentHeader& h) { h.setFlags(0x10003); }, {},
       "VMDK flags 'compressed' and 'metaMarkers' are different (compressed: true, metaMarkers: false)."},
      {"directory at end", false, false,
       [](CVMDKSparseExtentHeader& h) { h.setGrainDirectoryOffsetSectors(UINT64_MAX); }, {},
       "VMDK file uses an unsupported variant of the 'stream optimized' format."},
      {"zero grain size", false, false, [](CVMDKSparseExtentHeader& h) { h.setGrainSizeSectors(0); }, {},
       "VMDK sparse header has an invalid geometry."},
      {"overhead beyond the file", false, false, [](CVMDKSparseExtentHeader& h) { h.setOverheadSectors(UINT64_MAX); },
       {}, "VMDK sparse header claims more than the file holds."},
      // The directory still fits, but not the 100 tables it points to.
      {"more grains than the file has tables for", false, false,
       [](CVMDKSparseExtentHeader& h) { h.setCapacitySectors(100 * 512 * 128); }, {},
       "VMDK sparse header claims more than the file holds."},
      {"algorithm 0 with a cipher", true, true, [](CVMDKSparseExtentHeader& h) { h.setEncryptionAlgorthm(0); },
       testKey(), "VMDK extent file is NOT encrypted but a cipher object was specified."},
      {"encrypted without cipher", true, false, [](CVMDKSparseExtentHeader&) {}, {},
       "VMDK extent file is encrypted but no cipher object was specified."},
      {"short key", true, true, [](CVMDKSparseExtentHeader&) {}, basq::TCryptBuffer<unsigned char>(16),
       "Specified encryption key has an incorrect size for the cipher"},
      {"wrong key and version", true, true, [](CVMDKSparseExtentHeader& h) { h.setVersion(9); }, testKey(5),
       "Specified VMDK extent file encryption key is not correct."},
  };
  for (auto& c : cases) {
    basq::P<basq::CBufferStream> s = new basq::CBufferStream;
    // The stream is only memory, but it gets a name, because every error must carry it in its uri
    // property.
    s->setURI(basq::CURI(String("mem:x.vmdk")));
    Buffer zeros(65536);
    writeEmptyVMDKSparseExtent(*s, false, 10, 128, zeros, nullptr, 0, c.encrypted ? keyHashOf(testKey()) : Buffer());
    CVMDKSparseExtentHeader h = difftest::loadHeaderFrom(*s);
    c.patch(h);
    // The patched header is written over the old one at the start, and the stream is wound back
    // again for the constructor.
    s->seek(0);
    basq::CDataOutStream out(*s);
    h.store(out);
    s->seek(0);
    basq::P<CVMDKGrainTableCache> cache = new CVMDKGrainTableCache;
    try {
      CVMDKSparseExtentFile e(s, kRead, 0, 6, cache, nullptr, nullptr, c.giveCipher ? cipher.get() : nullptr, c.key,
                              Buffer(16));
      // Records the failure without leaving the test, so the remaining rows still run.
      ADD_FAILURE() << c.what;
    } catch (const basq::CError& e) {
      EXPECT_EQ(e.getMessage(), c.message) << c.what;
      EXPECT_EQ(e.getProp("uri"), "mem:x.vmdk") << c.what;
    }
  }
}

TEST(SparseExtentFile, PositionsAndAccess) {
  basq::P<basq::CBufferStream> s = difftest::makeExtent(true, 10);
  s->seek(0);
  basq::P<CVMDKGrainTableCache> cache = new CVMDKGrainTableCache;
  basq::P<CVMDKSparseExtentFile> e =
      new CVMDKSparseExtentFile(s, kReadWrite, 100, 6, cache, nullptr, nullptr, nullptr, {}, Buffer());
  // The start index of 100 does not shift positions: seeks and the grain index further down count
  // from the start of this extent.
  EXPECT_EQ(e->getStartGrainIndex(), 100);
  EXPECT_TRUE(e->getCompressed());
  // A refused seek must leave the position where it was.
  EXPECT_THROW(e->seek(-1), basq::CInvalidArgError);
  EXPECT_EQ(e->getPosition(), 0);
  // The end, right behind the last of the 10 grains, is a valid position. Reading nothing there is
  // fine; reading a single byte is an error with code 4.
  e->seek(10 * kGrain);
  unsigned char b = 0;
  e->read(&b, 0);
  try {
    e->read(&b, 1);
    FAIL();
  } catch (const basq::CIOError& err) {
    EXPECT_EQ(err.getCode(), 4);
  }
  // No content-ID updater: reading works, changing does not.
  e->seek(0);
  e->read(&b, 1);
  // Even a write of no bytes is refused, so the missing updater is noticed whatever the length.
  EXPECT_THROW(e->write(&b, 0), basq::CError);
  // Position 512 is inside grain 0 and not at its start.
  e->seek(512);
  Buffer prepared;
  try {
    e->writePreparedGrainData(prepared);
    FAIL();
  } catch (const basq::CIOError& err) {
    EXPECT_EQ(err.getCode(), 11);
  }
  // Reading the last grain in prepared form moves the position on by a whole grain, to the end.
  // Another such read there fails with code 3, unlike the plain read with its code 4.
  e->seek(9 * kGrain);
  e->readPreparedGrainData(prepared);
  EXPECT_EQ(e->getPosition(), 10 * kGrain);
  try {
    e->readPreparedGrainData(prepared);
    FAIL();
  } catch (const basq::CIOError& err) {
    EXPECT_EQ(err.getCode(), 3);
  }
  EXPECT_EQ(e->makeGrainIndependentOfParent(3), 0);  // works without an updater
  // The call moves the position to the end of grain 3, whatever it was before, while
  // isGrainWritten below leaves it alone.
  EXPECT_EQ(e->getPosition(), 4 * kGrain);
  EXPECT_FALSE(e->isGrainWritten());
  EXPECT_EQ(e->getPosition(), 4 * kGrain);
}

TEST(SparseExtentFile, SpaceInfoOfANewCompressedFile) {
  basq::P<basq::CBufferStream> s = difftest::makeExtent(true, 10);
  s->seek(0);
  basq::P<CVMDKGrainTableCache> cache = new CVMDKGrainTableCache;
  basq::P<CVMDKSparseExtentFile> e =
      new CVMDKSparseExtentFile(s, kRead, 0, 6, cache, nullptr, nullptr, nullptr, {}, Buffer());
  auto info = e->gatherSpaceInfo();
  EXPECT_EQ(info->getPayloadSize(), 0);
  EXPECT_EQ(info->getPayloadSizeInFile(), 0);
  EXPECT_EQ(info->getHeaderSize(), 65536);
  // Three sectors, as long as the trailer that the compressed test in QemuCompatTest.cpp takes
  // from the end of a new file. With no grain written yet, both payload figures are 0.
  EXPECT_EQ(info->getDeadSpaceSize(), 1536);
  CVMDKSpaceInfo total;
  total.addSpaceInfo(*info);
  // Adding the same figures twice must sum them and not replace them: 2 x 1536 = 3072.
  total.addSpaceInfo(*info);
  EXPECT_EQ(total.getDeadSpaceSize(), 3072);
}
