/*
 * Checks the stored form of run files at three levels: the common writer with its envelope, the
 * end-run record and the legacy run record. Bytes written here are read back by the project's own
 * readers and also by a separate Python decoder, so an error made alike in writer and reader still
 * shows. Writers can save their state and be rebuilt from it, and the rebuilt writer must store
 * the same bytes. The remaining tests feed in handmade streams with wrong versions, lengths and
 * counts and expect a format error.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "FormatTestHelpers.h"
#include "basq/Error.h"
#include "strx/EngineErrors.h"
#include "strx/LegacyRunInfo.h"
#include "strx/RunInfoBase.h"
#include "strx/WriterBase.h"

namespace strx {
namespace {

using basq::String;
using basq::TBuffer;
using strxtest::Flat;
using strxtest::InBytes;
using strxtest::pythonDecode;
using strxtest::storedBytes;

// A writer that appends raw text, as the index writer appends entries.
class CTextWriter : public CWriterBase {
 public:
  explicit CTextWriter(const CBackupParams* p) : CWriterBase(p) {}
  CTextWriter(const CBackupParams* p, basq::CDataInStream& state) : CWriterBase(p, state) {}
  // Writes straight to the content stream without a length or separator, so pieces added one after
  // another are stored as one run of bytes.
  void add(const std::string& s) { getContentStream().write(s.data(), static_cast<int64_t>(s.size())); }
  // The allocated capacity, not the bytes in use; this makes visible whether taking the content
  // left a buffer behind.
  size_t room() const { return getContent().getAllocated(); }
};

// Loads the envelope with the C++ reader first, which also proves that it was not encrypted, then
// returns what Python found inside. That text is in hex, so expected values have to go through
// hexOf.
std::string plainOf(const TBuffer<unsigned char>& envelope) {
  InBytes b(envelope);
  CReaderBase reader;
  reader.load(b.in, strxtest::keyCache().get());
  EXPECT_FALSE(reader.getWasEncrypted());
  return pythonDecode("envelope", envelope)["plain"];
}

std::string hexOf(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string h;
  // The unsigned type matters: with a signed char, a byte from 0x80 up would give a negative index
  // into the digits. For example 'a' is 0x61 and becomes "61".
  for (unsigned char c : s) {
    h += digits[c >> 4];
    h += digits[c & 15];
  }
  return h;
}

// A writer lives on while the parts it handed over wait for their turn:
// room it made for a next part that never comes is held by nobody's count.
TEST(WriterBase, TakingItsContentMakesRoomForTheNextUnlessItWasTheLast) {
  auto params = strxtest::nullCipherParams();
  // Both kinds of take empty the writer. A take that is not the last reserves at least the
  // capacity just handed over, while the last one leaves no allocation at all.
  for (const bool last : {false, true}) {
    SCOPED_TRACE(last);
    CTextWriter writer(params.get());
    writer.add(std::string(300000, 'x'));
    TBuffer<unsigned char> taken;
    writer.takeContent(taken, last);
    EXPECT_EQ(taken.getUsed(), 300000u);
    EXPECT_EQ(writer.getTotalDataSize(), 0);
    if (last)
      EXPECT_EQ(writer.room(), 0u);
    else
      EXPECT_GE(writer.room(), taken.getAllocated());
    // Even after a last take the writer can be used again; its buffer grows anew from nothing and
    // holds none of the earlier bytes.
    writer.add("after");
    TBuffer<unsigned char> again;
    writer.takeContent(again, true);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(again.getData()), again.getUsed()), "after");
  }
}

TEST(WriterBase, StoresTheEnvelopeOfItsContentAndResumesFromItsState) {
  auto params = strxtest::nullCipherParams();
  // Storing without any content still gives a complete envelope, whose plain part is empty.
  CTextWriter empty(params.get());
  EXPECT_EQ(plainOf(storedBytes([&](auto& out) { empty.store(out); })), "");

  // Rebuilt from its state after every piece, the writer ends with the
  // bytes of one that was never interrupted.
  CTextWriter straight(params.get());
  basq::P<CTextWriter> resumed(new CTextWriter(params.get()));
  // The empty piece covers saving and resuming when nothing was added since the last state.
  for (const char* piece : {"alpha ", "", "beta ", "gamma"}) {
    straight.add(piece);
    resumed->add(piece);
    TBuffer<unsigned char> state = storedBytes([&](auto& out) { resumed->storeState(out); });
    InBytes in(state);
    // The old writer is dropped here, so whatever the state failed to carry would be missing from
    // the final bytes.
    resumed = new CTextWriter(params.get(), in.in);
    // Reading must stop exactly at the end of the state; leftover bytes would mean that the
    // storing and loading sides disagree about its layout.
    EXPECT_TRUE(in.in.isEndOfStream());
  }
  // 6 + 0 + 5 + 5 bytes from the four pieces.
  EXPECT_EQ(resumed->getTotalDataSize(), 16);
  TBuffer<unsigned char> a = storedBytes([&](auto& out) { straight.store(out); });
  TBuffer<unsigned char> b = storedBytes([&](auto& out) { resumed->store(out); });
  EXPECT_TRUE(a == b);
  EXPECT_EQ(plainOf(b), hexOf("alpha beta gamma"));
}

// The state is a version byte followed by a 32-bit content length. The huge length has just four
// bytes behind it and has to be refused as invalid content, whereas a stream that ends before the
// length is a plain read error.
TEST(WriterBase, RefusesAForeignOrHostileState) {
  auto params = strxtest::nullCipherParams();
  struct Case {
    const char* name;
    std::function<void(basq::CDataOutStream&)> write;
    int code;  // CStreamFormatError code, or -1 for a short stream
  } cases[] = {
      {"version 2", [](auto& o) { o.writeUInt8(2).writeInt32(0); }, CStreamFormatError::unsupportedVersion},
      {"negative length", [](auto& o) { o.writeUInt8(1).writeInt32(-1); }, CStreamFormatError::invalidContent},
      {"length 2^31-1", [](auto& o) { o.writeUInt8(1).writeInt32(0x7FFFFFFF).writeInt32(0); },
       CStreamFormatError::invalidContent},
      {"cut after the header", [](auto& o) { o.writeUInt8(1); }, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InBytes in(storedBytes(c.write));
    try {
      CTextWriter w(params.get(), in.in);
      ADD_FAILURE() << "accepted";
    } catch (const CStreamFormatError& e) {
      EXPECT_EQ(e.getCode(), c.code);
      if (c.code == 1) {
        EXPECT_EQ(e.getMessage(), String("Invalid writer base state version"));
      }
    } catch (const basq::CIOError& e) {
      // A short stream surfaces as an I/O error and has no format code, hence the -1 in the table.
      EXPECT_EQ(c.code, -1);
    }
  }
}

// The three values differ from one another, so fields swapped in storing or loading would be
// noticed.
CBackupStatistics someStats() {
  CBackupStatistics s;
  s.setStartTime(basq::CTime::fromMicros(1000));
  s.setEndTime(basq::CTime::fromMicros(5000));
  s.addErrorCount(3);
  return s;
}

TEST(EndRunFile, PythonReadsEveryFieldAndOurReaderAgrees) {
  auto params = strxtest::nullCipherParams();
  CEndRunFileWriter writer(params.get());
  writer.getRunInfo().setStats(someStats());
  writer.getRunInfo().addRootFolderPath(CBackupPath(u"C:\\Users"));
  writer.getRunInfo().addRootFolderPath(CBackupPath(u"|:p|/home"));
  writer.getRunInfo().addRootFolderPath(CBackupPath(u"C:\\Users"));  // kept twice
  // Storing twice must not append the record a second time.
  TBuffer<unsigned char> first = storedBytes([&](auto& out) { writer.store(out); });
  TBuffer<unsigned char> second = storedBytes([&](auto& out) { writer.store(out); });
  EXPECT_TRUE(first == second);  // the content is made anew on each store

  Flat f = pythonDecode("endrun", first);
  EXPECT_EQ(f["clean"], "1");
  EXPECT_EQ(f["version"], "1");
  EXPECT_EQ(f["stats.startTime"], "1000");
  EXPECT_EQ(f["stats.endTime"], "5000");
  EXPECT_EQ(f["stats.errorCount"], "3");
  EXPECT_EQ(f["paths.count"], "3");
  EXPECT_EQ(f["paths.0"], "C:\\Users");
  EXPECT_EQ(f["paths.1"], "|:p|/home");
  EXPECT_EQ(f["paths.2"], "C:\\Users");

  InBytes in(first);
  CEndRunFileReader reader;
  reader.load(in.in, strxtest::keyCache().get());
  EXPECT_TRUE(reader.getRunInfo().getStats() == someStats());
  EXPECT_EQ(reader.getRunInfo().getRootFolderPaths().size(), 3u);
  EXPECT_TRUE(reader.getRunInfo().isRootFolderPath(CBackupPath(u"|:p|/home")));
  // A root matches as a whole path; a mere beginning of one does not count.
  EXPECT_FALSE(reader.getRunInfo().isRootFolderPath(CBackupPath(u"|:p|/hom")));
  EXPECT_EQ(reader.getRunInfo().getRootFolderPaths()[1].getPathType().getTypeID(), 2);

  // Resumed from its state, the writer stores the same file.
  TBuffer<unsigned char> state = storedBytes([&](auto& out) { writer.storeState(out); });
  InBytes stateIn(state);
  CEndRunFileWriter resumed(params.get(), stateIn.in);
  // The state has to carry the run info itself, both statistics and paths, since nothing is added
  // to the resumed writer before it stores.
  EXPECT_TRUE(storedBytes([&](auto& out) { resumed.store(out); }) == first);
}

TEST(EndRunFile, EmptyRecordAndRefusedVersion) {
  CEndRunInfo none;
  CEndRunInfo back;
  // Loading must replace the old paths, not add to them; this one would otherwise survive.
  back.addRootFolderPath(CBackupPath(u"C:\\x"));
  back.loadFromBuffer(none.storeToBuffer());
  EXPECT_TRUE(back.getRootFolderPaths().isEmpty());

  // Nothing follows the version, so getting the version error and not a short read shows that the
  // version is judged before the rest is read.
  TBuffer<unsigned char> v2 = storedBytes([](auto& o) { o.writeInt32(2); });
  try {
    back.loadFromBuffer(v2);
    FAIL();
  } catch (const CStreamFormatError& e) {
    EXPECT_EQ(e.getCode(), 1);
    EXPECT_EQ(e.getMessage(), String("Unsupported version in end run info data: 2"));
  }
}

TEST(LegacyRunFile, ReadsBothVersionsAndWritesVersion2) {
  auto params = strxtest::nullCipherParams("null");
  CLegacyRunFileWriter writer(params.get());
  writer.getRunInfo().addRootFolderPath(CBackupPath(u"D:\\data"));
  // D:\data is now given a second time, through the bulk call. The count of 3 below shows that
  // duplicates are kept here too.
  basq::TEnum<CBackupPath> more(std::vector<CBackupPath>{CBackupPath(u"|:p|/srv"), CBackupPath(u"D:\\data")});
  writer.getRunInfo().addRootFolderPaths(more);
  TBuffer<unsigned char> stored = storedBytes([&](auto& out) { writer.store(out); });

  Flat f = pythonDecode("legacyrun", stored);
  EXPECT_EQ(f["clean"], "1");
  EXPECT_EQ(f["envelope.compress"], "5");
  EXPECT_EQ(f["version"], "2");
  EXPECT_EQ(f["paths.count"], "3");
  EXPECT_EQ(f["paths.1"], "|:p|/srv");

  InBytes in(stored);
  CLegacyRunFileReader reader;
  reader.load(in.in, strxtest::keyCache().get());
  EXPECT_EQ(reader.getRunInfo().getRootFolderPaths().size(), 3u);

  // Version 1 holds paths of the older form; stored again they are version 2.
  TBuffer<unsigned char> v1 = storedBytes([](auto& o) {
    o.writeInt32(1).writeInt32(2).writeString(u"C:\\old").writeString(u"|:p|/old");
  });
  CLegacyRunInfo old;
  old.loadFromBuffer(v1);
  ASSERT_EQ(old.getRootFolderPaths().size(), 2u);
  EXPECT_EQ(old.getRootFolderPaths()[0].getPath(), String(u"C:\\old"));
  TBuffer<unsigned char> again = old.storeToBuffer();
  InBytes againIn(again);
  EXPECT_EQ(againIn.in.readInt32(), 2);

  CLegacyRunInfo empty;
  TBuffer<unsigned char> emptyBytes = empty.storeToBuffer();
  EXPECT_EQ(emptyBytes.getUsed(), 8u);  // version and count 0

  try {
    // The count of 0 would be acceptable, so the version alone can cause the refusal.
    old.loadFromBuffer(storedBytes([](auto& o) { o.writeInt32(3).writeInt32(0); }));
    FAIL();
  } catch (const CStreamFormatError& e) {
    EXPECT_EQ(e.getCode(), 1);
    EXPECT_EQ(e.getMessage(), String("Unsupported version in run info data: 3"));
  }
}

// Four bytes follow each count. The value 3 matters most: it is neither negative nor large, and is
// refused because three paths cannot fit into what is left. Comparing with a fixed maximum would
// let it through.
TEST(RunFiles, HostilePathCountsFailBeforeAllocating) {
  CLegacyRunInfo legacy;
  CEndRunInfo endRun;
  for (int32_t count : {0x7FFFFFFF, -1, 3}) {
    SCOPED_TRACE(count);
    EXPECT_THROW(legacy.loadFromBuffer(storedBytes([&](auto& o) { o.writeInt32(2).writeInt32(count).writeInt32(0); })),
                 CStreamFormatError);
    EXPECT_THROW(endRun.loadFromBuffer(storedBytes([&](auto& o) {
                   o.writeInt32(1);
                   // In the end-run record the count comes after the statistics, so valid ones
                   // must be written first for the loader to reach it.
                   CBackupStatistics().store(o);
                   o.writeInt32(count).writeInt32(0);
                 })),
                 CStreamFormatError);
  }
}

}  // namespace
}  // namespace strx
