/*
 * Checks reading, changing and storing a disk descriptor that is either embedded in a sparse
 * extent or a text file of its own. The fixtures build both kinds in memory, and tests corrupt
 * header fields by writing straight into the stream's buffer. An accessor parses on construction,
 * changes are made on the descriptor it returns, and storeDescriptor writes them back into the
 * space already there. Many tests park the stream at an odd position first, because the accessor
 * has to put it back on success as well as on failure.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "TestSupport.h"
#include "diskform/VMDKDescriptorAccessor.h"
#include "diskform/VMDKNewExtentFile.h"
#include "diskform/VMDKSparseExtentHeader.h"

using namespace diskform;
using basq::String;
using difftest::toBuffer;

using difftest::kRead;
using difftest::kReadWrite;
namespace {


// The flag true places a line in the header part, in front of the extents. The extent's 1280
// sectors must agree with the extent built around this descriptor, which has 10 grains of 128
// sectors.
basq::P<CVMDKDescriptor> sampleDescriptor() {
  basq::P<CVMDKDescriptor> d = new CVMDKDescriptor;
  d->addGenericLine("# Disk DescriptorFile", true);
  d->setVersion(1);
  d->setContentID(0xabcdef);
  d->setCreateType("monolithicSparse");
  d->addGenericLine("", true);
  d->addExtentEntry(new CVMDKExtentInfo(String("RW"), 1280, String("SPARSE"), String("a.vmdk"), -1));
  return d;
}

// An empty sparse extent with a 20-sector descriptor, in memory.
basq::P<basq::CBufferStream> sparseWithDescriptor() {
  basq::P<basq::CBufferStream> s = new basq::CBufferStream;
  basq::TBuffer<unsigned char> zeros(65536);
  writeEmptyVMDKSparseExtent(*s, false, 10, 128, zeros, sampleDescriptor(), 20, basq::TBuffer<unsigned char>());
  return s;
}

// The position is left at 3 rather than 0, so that a test can tell a restored position from a
// rewound one.
basq::P<basq::CBufferStream> textStream(const std::string& text) {
  basq::P<basq::CBufferStream> s = new basq::CBufferStream;
  s->write(text.data(), int64_t(text.size()));
  s->seek(3);
  return s;
}

// Both helpers write in host byte order past the stream interface, so the stream position stays
// put. The offset must lie inside the existing buffer.
void patchU32(basq::CBufferStream& s, size_t at, uint32_t v) { std::memcpy(s.getBuffer().getData() + at, &v, 4); }
void patchU64(basq::CBufferStream& s, size_t at, uint64_t v) { std::memcpy(s.getBuffer().getData() + at, &v, 8); }

}  // namespace

TEST(DescriptorAccessor, EmbeddedDescriptorIsFoundAndStoredInItsArea) {
  auto s = sparseWithDescriptor();
  const int64_t length = s->getLength();
  s->seek(777);
  basq::P<CVMDKDescriptorAccessor> a = new CVMDKDescriptorAccessor(s, kReadWrite);
  EXPECT_EQ(s->getPosition(), 777);
  EXPECT_TRUE(a->getEmbeddedInSparseExtentFile());
  // The header fills sector 0 and the descriptor area starts at sector 1.
  EXPECT_EQ(a->getDescriptorOffsetBytes(), 512);
  EXPECT_EQ(a->getDescriptorSizeBytes(), 20 * 512);
  EXPECT_EQ(a->getDescriptor()->getContentID(), 0xabcdefu);

  // This has to be a copy, since getBuffer gives access to the live bytes that storeDescriptor
  // changes.
  const std::vector<unsigned char> before(s->getBuffer().begin(), s->getBuffer().end());
  a->getDescriptor()->setValue("note", "short", false, true);
  a->storeDescriptor(true);
  EXPECT_EQ(s->getPosition(), 777);
  EXPECT_EQ(s->getLength(), length);
  const auto& after = s->getBuffer();
  EXPECT_EQ(0, std::memcmp(after.getData(), before.data(), 512));
  // The area covers sectors 1 to 20, so byte 21 * 512 is the first one behind it. Neither the
  // header nor anything from there on may change.
  EXPECT_EQ(0, std::memcmp(after.getData() + 21 * 512, before.data() + 21 * 512, size_t(length - 21 * 512)));
  basq::P<CVMDKDescriptorAccessor> again = new CVMDKDescriptorAccessor(s, kRead);
  EXPECT_EQ(again->getDescriptor()->getValue("note"), "short");
}

TEST(DescriptorAccessor, TooLongTextLeavesTheFileUnchanged) {
  auto s = sparseWithDescriptor();
  const std::vector<unsigned char> before(s->getBuffer().begin(), s->getBuffer().end());
  s->seek(1234);
  basq::P<CVMDKDescriptorAccessor> a = new CVMDKDescriptorAccessor(s, kReadWrite);
  // The value alone is as long as the whole area of 20 * 512 = 10240 bytes, so together with its
  // key it cannot fit.
  a->getDescriptor()->setValue("big", String(std::string(10240, 'x')), false, true);
  EXPECT_THROW(a->storeDescriptor(true), basq::CError);
  EXPECT_EQ(s->getPosition(), 1234);
  // The size must be checked before the first byte is written, or a failed store would leave a
  // damaged descriptor.
  EXPECT_TRUE(std::equal(before.begin(), before.end(), s->getBuffer().begin()));
}

TEST(DescriptorAccessor, SeparateFileKeepsItsLength) {
  auto s = textStream("CID=5\ncreateType=\"twoGbMaxExtentSparse\"\nRW 8 SPARSE \"a-s001.vmdk\"\n");
  const int64_t length = s->getLength();
  basq::P<CVMDKDescriptorAccessor> a = new CVMDKDescriptorAccessor(s, kReadWrite);
  EXPECT_FALSE(a->getEmbeddedInSparseExtentFile());
  EXPECT_EQ(s->getPosition(), 3);
  a->getDescriptor()->setCreateType("x");
  a->storeDescriptor(false);
  EXPECT_EQ(s->getLength(), length);
  // The new type is 19 characters shorter and the added encoding line takes 17 bytes, so the text
  // shrinks by 2. Zeros fill the gap and keep the file length.
  EXPECT_EQ(s->getBuffer()[size_t(length - 1)], 0);
  basq::P<CVMDKDescriptorAccessor> again = new CVMDKDescriptorAccessor(s, kRead);
  EXPECT_EQ(again->getDescriptor()->getCreateType(), "x");
  EXPECT_EQ(again->getDescriptor()->getValue("encoding"), "UTF-8");
}

// An empty file is a valid descriptor without entries; the error comes when a required value is
// asked for.
TEST(DescriptorAccessor, EmptySeparateFile) {
  auto s = textStream("");
  basq::P<CVMDKDescriptorAccessor> a = new CVMDKDescriptorAccessor(s, kRead);
  EXPECT_TRUE(a->getDescriptor()->getEntries().empty());
  EXPECT_THROW(a->getDescriptor()->getContentID(), basq::CError);
}

TEST(DescriptorAccessor, SizeLimitOfSeparateFile) {
  std::string text(size_t(CVMDKDescriptorAccessor::kMaxDescriptorSizeBytes), 'x');
  // Makes the text one long comment line of exactly the permitted size.
  text[0] = '#';
  auto s = textStream(text);
  EXPECT_NO_THROW(CVMDKDescriptorAccessor(s, kRead));
  s->seek(s->getLength());
  // One more byte brings the length to 5242881, just above the limit.
  s->write("\n", 1);
  s->seek(42);
  try {
    CVMDKDescriptorAccessor a(s, kRead);
    FAIL();
  } catch (const basq::CIOError& e) {
    EXPECT_EQ(e.getCode(), 5);
    EXPECT_EQ(e.getMessage(), "VMDK descriptor is too big (5242881 bytes).");
  }
  EXPECT_EQ(s->getPosition(), 42);
}

TEST(DescriptorAccessor, HeaderChecks) {
  // The patched offsets are 4 for the version, 28 for the start of the descriptor area and 36 for
  // its size, the last two in sectors. A start of 1000 lies behind the end of the file. A size of
  // 2^62 sectors would be 2^71 bytes, which no 64-bit number holds, so it has to be refused before
  // it is multiplied out. A null message means that the code alone is compared.
  struct Case {
    const char* what;
    std::function<void(basq::CBufferStream&)> patch;
    int64_t code;
    const char* message;
  } cases[] = {
      {"version 4", [](basq::CBufferStream& s) { patchU32(s, 4, 4); }, 6,
       "VMDK file has an unsupported version: 4"},
      {"no descriptor", [](basq::CBufferStream& s) { patchU64(s, 28, 0); }, 5,
       "No VMDK descriptor found in VMDK file."},
      {"empty area", [](basq::CBufferStream& s) { patchU64(s, 36, 0); }, 5, "No VMDK descriptor found in VMDK file."},
      {"area past the end", [](basq::CBufferStream& s) { patchU64(s, 28, 1000); }, 4, nullptr},
      {"huge area", [](basq::CBufferStream& s) { patchU64(s, 36, uint64_t(1) << 62); }, 5, nullptr},
  };
  for (const auto& c : cases) {
    // A fresh extent for each case keeps one patch from hiding the next.
    auto s = sparseWithDescriptor();
    c.patch(*s);
    // The error must carry the stream's URI, which a plain memory stream would not show.
    s->setURI(basq::CURI(String("mem:disk.vmdk")));
    s->seek(99);
    try {
      CVMDKDescriptorAccessor a(s, kRead);
      ADD_FAILURE() << c.what;
    } catch (const basq::CIOError& e) {
      EXPECT_EQ(e.getCode(), c.code) << c.what;
      EXPECT_EQ(e.getProp("uri"), "mem:disk.vmdk") << c.what;
      if (c.message) {
        EXPECT_EQ(e.getMessage(), c.message) << c.what;
      }
    }
    EXPECT_EQ(s->getPosition(), 99) << c.what;
  }
  auto s = sparseWithDescriptor();
  // Version 3 is the highest one accepted; the table above shows 4 refused.
  patchU32(*s, 4, 3);
  EXPECT_NO_THROW(CVMDKDescriptorAccessor(s, kRead));
}

TEST(DescriptorAccessor, AnyFileStartingWithAMagicIsASparseExtent) {
  for (uint32_t magic : {kVMDKSparseMagic, kVMDKSparseEncryptedMagic}) {
    basq::P<basq::CBufferStream> s = new basq::CBufferStream;
    s->write(&magic, 4);
    // Magic and text make 18 bytes, far less than a header. An error here proves that the bytes
    // were not taken for descriptor text.
    s->write("rest of a text", 14);
    // The header cannot even be read in full: the stream's own error.
    EXPECT_EQ(difftest::ioErrorCode([&] { CVMDKDescriptorAccessor(s, kRead); }), basq::CIOError::unexpectedEndOfData);
  }
}

TEST(DescriptorAccessor, NewContentIDIsNeverReservedOrTheOldOne) {
  auto s = sparseWithDescriptor();
  basq::P<CVMDKDescriptorAccessor> a = new CVMDKDescriptorAccessor(s, kReadWrite);
  uint32_t old = a->getDescriptor()->getContentID();
  // A single call could miss a forbidden value by luck, so the check is repeated. The old ID moves
  // along, and each new one is compared with its direct predecessor.
  for (int i = 0; i < 2000; ++i) {
    const uint32_t id = a->changeContentID();
    ASSERT_NE(id, 0u);
    ASSERT_NE(id, 0xFFFFFFFFu);
    ASSERT_NE(id, old);
    ASSERT_EQ(a->getDescriptor()->getContentID(), id);
    old = id;
  }
  // Without a CID line there is no old ID to replace, and the change is refused.
  auto noCID = textStream("createType=\"x\"\n");
  basq::P<CVMDKDescriptorAccessor> b = new CVMDKDescriptorAccessor(noCID, kReadWrite);
  EXPECT_THROW(b->changeContentID(), basq::CError);
}

// A read-only accessor refuses both the change in memory and the store, and the message names the
// method that was called.
TEST(DescriptorAccessor, ChangesNeedReadWriteAccess) {
  auto s = sparseWithDescriptor();
  basq::P<CVMDKDescriptorAccessor> a = new CVMDKDescriptorAccessor(s, kRead);
  try {
    a->changeContentID();
    FAIL();
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getMessage(),
              "Internal error: CVMDKDescriptorAccessor::changeContentID was called, but the accessor was not opened "
              "for writing.");
  }
  try {
    a->storeDescriptor(true);
    FAIL();
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getMessage(),
              "Internal error: CVMDKDescriptorAccessor::storeDescriptor was called, but the accessor was not opened "
              "for writing.");
  }
}
