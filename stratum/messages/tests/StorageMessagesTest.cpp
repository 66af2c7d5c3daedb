/*
 * Checks the storage messages at three levels: exact bytes, field values after a round trip, and
 * refusal of damaged input. framedBytes and reread are the two halves, writing a message to memory
 * and reading one from it, and storedRoundTrip joins them and narrows the result to its class.
 * hexOf and unhex let the layout test state its expected bytes as text written by hand. Error
 * answers are tested along two paths, as objects in the process and through bytes, because they
 * keep their class in different ways.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "basq/Error.h"
#include "basq/Stream.h"
#include "strx/EngineErrors.h"
#include "strx/ImageBackupErrors.h"
#include "strx/StorageMessages.h"

using basq::P;
using basq::String;
using namespace strx;

namespace {

// The result is a copy of the buffer, so a test can alter it without touching the stream it was
// written through.
basq::TBuffer<unsigned char> framedBytes(const CBackupMessage& m) {
  P<basq::TBuffer<unsigned char>> bytes(new basq::TBuffer<unsigned char>());
  basq::CBufferStream stream(bytes);
  basq::CDataOutStream out(stream);
  CBackupMessage::writeMessage(out, m);
  return *bytes;
}

// The stream works on its own copy, which leaves the caller's bytes as they were. After a
// successful read nothing may remain: a reader that stopped early would leave the next message on
// a real stream misaligned. Exceptions go straight to the caller, past that check.
P<CBackupMessage> reread(const basq::TBuffer<unsigned char>& bytes) {
  P<basq::TBuffer<unsigned char>> copy(new basq::TBuffer<unsigned char>(bytes));
  basq::CBufferStream stream(copy);
  basq::CDataInStream in(stream);
  P<CBackupMessage> m = CBackupMessage::readMessage(in);
  EXPECT_EQ(in.getRemaining(), 0);
  return m;
}

// The type number is compared before the cast, so a mismatch is reported as such.
template <class T>
P<T> storedRoundTrip(const T& m) {
  P<CBackupMessage> back = reread(framedBytes(m));
  EXPECT_EQ(back->getType(), m.getType());
  return basq::castTo<T>(back);
}

// Contains a zero, 0xFF and 0x80, which would suffer from code that stops at a terminator or
// treats bytes as signed. The tests take prefixes of it by giving a shorter length.
const unsigned char kBytes[] = {0, 1, 2, 0xFF, 0x80};

// Two digits for each byte, high half first, so 0x0A becomes "0a". A failed comparison then prints
// text that can be held against the layout.
std::string hexOf(const basq::TBuffer<unsigned char>& b) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < b.getUsed(); ++i) s += {kDigits[b[i] >> 4], kDigits[b[i] & 15]};
  return s;
}

// Reads two digits at a time; the loop condition leaves out a single digit at the end.
basq::TBuffer<unsigned char> unhex(const std::string& s) {
  basq::TBuffer<unsigned char> b;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    const unsigned char byte = static_cast<unsigned char>(std::stoi(s.substr(i, 2), nullptr, 16));
    b.append(&byte, 1);
  }
  return b;
}

// Bytes written out by hand from the wire layout (little-endian; a type
// byte and an int32 body length; strings an uint32 count of UTF-16 units;
// byte buffers an int32 length; optional buffers a bool first), not by the
// code under test: each message must write exactly these and read them
// back to the same bytes.
TEST(StorageMessages, EveryBodyHasItsWireLayout) {
  // The first two bytes, 00 01, appear as 02000000 0001 wherever this buffer is written with its
  // length.
  P<basq::TBuffer<unsigned char>> two(new basq::TBuffer<unsigned char>(kBytes, 2));
  P<CBackupMessage_ListFolderBasedFilesResponse> page(new CBackupMessage_ListFolderBasedFilesResponse());
  page->setHasMoreData(true);
  page->getResumeData() = basq::TBuffer<unsigned char>(kBytes, 2);
  struct Case {
    const char* what;
    P<CBackupMessage> message;
    const char* bytes;
  };
  // The first case traced: 7a is the type 122 and 4b000000 the body length 75. That is 8 for the
  // slot ID, 10 each for "exp" and "act", 14 for "rev-1", 12 for "base", 4 for the part number, 8
  // for the offset and 9 for five bytes with their length. Run files need care: begin run puts its
  // optional file before the legacy file, while end run puts it after.
  const Case cases[] = {
      {"upload data item part",
       new CBackupMessage_UploadDataItemPart(9, "exp", "act", "rev-1", "base", 3, 1 << 20, kBytes, 5),
       "7a4b0000000900000000000000030000006500780070000300000061006300740005000000720065007600"
       "2d00310004000000620061007300650003000000000010000000000005000000000102ff80"},
      {"download data item part", new CBackupMessage_DownloadDataItemPart("di", 7, 2, 100, 50),
       "7b24000000020000006400690007000000000000000200000064000000000000003200000000000000"},
      {"begin data item upload", new CBackupMessage_BeginDataItemUpload("e", "b", "r"),
       "7812000000010000006500010000006200010000007200"},
      {"upload data batch", new CBackupMessage_UploadDataBatch("rev", 4, kBytes, 2),
       "7c140000000300000072006500760004000000020000000001"},
      {"upload folder index part",
       new CBackupMessage_UploadFolderIndexPart("rev-2", 4, kBytes, 2, true, 77, folderIndexFileTypeDiff),
       "7e25000000050000007200650076002d00320004000000020000000001014d0000000000000002000000"},
      {"upload link", new CBackupMessage_UploadLink(CBackupMessage_UploadLink::folderRevisionToDataBatch, "s", "t"),
       "801000000003000000010000007300010000007400"},
      {"list folder-based files", new CBackupMessage_ListFolderBasedFiles("enc", two.get()),
       "81100000000300000065006e006300020000000001"},
      {"begin run", new CBackupMessage_BeginRun(runTypePartial, kBytes, 1, nullptr, 0),
       "870e0000000200000001010000000000000000"},
      {"begin run without a run file", new CBackupMessage_BeginRun(runTypeFull, nullptr, 0, kBytes, 3),
       "870c000000010000000003000000000102"},
      {"end run", new CBackupMessage_EndRun(5, nullptr, 0, kBytes, 2), "8f0f000000050000000000000002000000000100"},
      {"download begin run file", new CBackupMessage_DownloadBeginRunFile(6, runTypePartial),
       "910c000000060000000000000002000000"},
      {"post folder revision maintenance",
       new CBackupMessage_PostFolderRevisionMaintenance(basq::CTimeSpan::fromMicros(86400000000), "rev",
                                                        folderIndexFileTypeFull),
       "90160000000060d71d140000000300000072006500760001000000"},
      {"upload plan file", new CBackupMessage_UploadBackupPlanFile(kBytes, 4), "8a0800000004000000000102ff"},
      {"list last runs", new CBackupMessage_ListLastRuns(3, true, basq::CTime::fromMicros(1000000)),
       "930d000000030000000140420f0000000000"},
      {"list runs", new CBackupMessage_ListRuns(1, 9), "951000000001000000000000000900000000000000"},
      {"begin run answer", new CBackupMessage_BeginRunResponse(42), "88080000002a00000000000000"},
      {"download data batch", new CBackupMessage_DownloadDataBatch("b1"), "7d080000000200000062003100"},
      {"ok", new CBackupMessage_OKResponse(), "6500000000"},
      {"download answer", new CBackupMessage_DownloadResponse(two), "660700000001020000000001"},
      {"empty download answer", new CBackupMessage_DownloadResponse(), "660100000000"},
      {"free space answer", new CBackupMessage_HasReasonableFreeSpaceResponse(true), "860100000001"},
      {"folder-based files answer", page, "820b0000000000000001020000000001"},
      {"error answer", new CBackupMessage_ErrorResponse(basq::CError("boom", "dom", 3)),
       "6426000000010000000400000062006f006f006d000300000064006f006d00030000000000000000000000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hexOf(framedBytes(*c.message)), c.bytes) << c.what;
    // Reads the hand-written bytes and not the output of the line above. Writing the result again
    // then shows that no field was lost or changed, without a getter for each one.
    P<CBackupMessage> back = reread(unhex(c.bytes));
    EXPECT_EQ(back->getType(), c.message->getType()) << c.what;
    EXPECT_EQ(hexOf(framedBytes(*back)), c.bytes) << c.what;
  }
}

TEST(StorageMessages, EveryRequestKeepsItsFieldsThroughItsFraming) {
  // The numbers and IDs all differ, so two fields of the same type that changed places would be
  // noticed.
  auto part = storedRoundTrip(CBackupMessage_UploadDataItemPart(9, "exp", "act", "rev-1", "base", 3, 1 << 20, kBytes, 5));
  EXPECT_EQ(part->getUploadSlotID(), 9);
  EXPECT_EQ(part->getExpectedDataItemID(), String("exp"));
  EXPECT_EQ(part->getActualDataItemID(), String("act"));
  EXPECT_EQ(part->getFolderRevisionID(), String("rev-1"));
  EXPECT_EQ(part->getBaseDataItemID(), String("base"));
  EXPECT_EQ(part->getPartNum(), 3);
  EXPECT_EQ(part->getStartOffset(), 1 << 20);
  // An assertion, because the next line indexes into the data.
  ASSERT_EQ(part->getData().getUsed(), 5u);
  EXPECT_EQ(part->getData()[3], 0xFF);

  auto index = storedRoundTrip(CBackupMessage_UploadFolderIndexPart("rev-2", 4, kBytes, 2, true, 77, folderIndexFileTypeDiff));
  EXPECT_EQ(index->getNum(), 4);
  EXPECT_TRUE(index->getLast());
  EXPECT_EQ(index->getLastPartTotalFolderDataSize(), 77);
  EXPECT_EQ(index->getFolderIndexType(), folderIndexFileTypeDiff);
  EXPECT_EQ(index->getData().getUsed(), 2u);

  // The null pointer stands for a run file that was not given, and must come back as null.
  auto begin = storedRoundTrip(CBackupMessage_BeginRun(runTypePartial, nullptr, 0, kBytes, 3));
  EXPECT_EQ(begin->getRunType(), runTypePartial);
  EXPECT_FALSE(begin->getBeginRunFileData());
  EXPECT_EQ(begin->getLegacyRunFileData().getUsed(), 3u);
  // Here the pointer is valid and the length is 0. Together with the case above this pins the
  // difference between absent and empty, which the wire carries as a bool before the buffer.
  auto beginWith = storedRoundTrip(CBackupMessage_BeginRun(runTypeFull, kBytes, 0, nullptr, 0));
  ASSERT_TRUE(beginWith->getBeginRunFileData());  // present though empty
  EXPECT_EQ(beginWith->getBeginRunFileData()->getUsed(), 0u);

  auto end = storedRoundTrip(CBackupMessage_EndRun(12, kBytes, 4, nullptr, 0));
  EXPECT_EQ(end->getRunID(), 12);
  ASSERT_TRUE(end->getEndRunFileData());
  EXPECT_EQ(end->getEndRunFileData()->getUsed(), 4u);

  auto link = storedRoundTrip(CBackupMessage_UploadLink(CBackupMessage_UploadLink::folderRevisionToDataBatch, "a", "b"));
  EXPECT_EQ(link->getLinkType(), CBackupMessage_UploadLink::folderRevisionToDataBatch);
  EXPECT_EQ(link->getTargetID(), String("b"));

  // A length of -1 must keep its sign and not come back as a large positive number.
  auto download = storedRoundTrip(CBackupMessage_DownloadDataItemPart("id", 0, 0, 5, -1));
  EXPECT_EQ(download->getLength(), -1);
  EXPECT_EQ(download->getStartOffset(), 5);

  // An invalid time span is a value of its own and must not turn into a period of zero.
  auto maintenance = storedRoundTrip(CBackupMessage_PostFolderRevisionMaintenance(basq::CTimeSpan::invalid(), "r-1",
                                                                            folderIndexFileTypeDeleted));
  EXPECT_FALSE(maintenance->getDataRetentionPeriod().isValid());
  EXPECT_EQ(maintenance->getFolderRevisionType(), folderIndexFileTypeDeleted);

  // The count of -1 is passed on unchanged; the message itself does not interpret it.
  auto last = storedRoundTrip(CBackupMessage_ListLastRuns(-1, true, basq::CTime::fromMicros(42)));
  EXPECT_EQ(last->getMaxEntryCount(), -1);
  EXPECT_TRUE(last->getAlwaysIncludeLastFullFinished());
  EXPECT_EQ(last->getIgnoreStartTime().toMicros(), 42);

  basq::TBuffer<unsigned char> resume(kBytes, 5);
  auto list = storedRoundTrip(CBackupMessage_ListFolderBasedFiles("path", &resume));
  EXPECT_EQ(list->getResumeData().getUsed(), 5u);
  // These messages are checked on one field each. The pointer returned by storedRoundTrip lives
  // until the end of the full statement, so calling a getter on it directly is fine.
  EXPECT_EQ(storedRoundTrip(CBackupMessage_DownloadBeginRunFile(5, runTypePartial))->getRunType(), runTypePartial);
  EXPECT_EQ(storedRoundTrip(CBackupMessage_ListRuns(3, 9))->getMaxRunID(), 9);
  EXPECT_EQ(storedRoundTrip(CBackupMessage_UploadDataBatch("rev", 2, kBytes, 5))->getNum(), 2);
  EXPECT_EQ(storedRoundTrip(CBackupMessage_UploadBackupPlanFile(kBytes, 5))->getData().getUsed(), 5u);
  // An empty ID in the middle must still take up its length field, or the revision ID after it
  // would be read in its place.
  EXPECT_EQ(storedRoundTrip(CBackupMessage_BeginDataItemUpload("e", "", "r"))->getBaseID(), String(""));
  EXPECT_EQ(storedRoundTrip(CBackupMessage_DownloadEndRunFile(8))->getRunID(), 8);
  EXPECT_EQ(storedRoundTrip(CBackupMessage_MakeChangesCrashSafe())->getType(), msgMakeChangesCrashSafe);
}

TEST(StorageMessages, AnswersKeepTheirFields) {
  P<CBackupMessage_ListFolderBasedFilesResponse> page(new CBackupMessage_ListFolderBasedFilesResponse());
  page->getDescs()->add(new CFolderBasedFileDesc(CFolderBasedFileID("F-p-1-B-0"), basq::CTime::fromMicros(5)));
  page->setHasMoreData(true);
  // getResumeData gives a reference to the message's own buffer, so this assignment fills the
  // message.
  page->getResumeData() = basq::TBuffer<unsigned char>(kBytes, 2);
  auto back = storedRoundTrip(*page);
  // Stops before the element access below if the descriptor was lost.
  ASSERT_EQ(back->getDescs()->size(), 1u);
  EXPECT_EQ((*back->getDescs())[0]->getID().toString(), String("F-p-1-B-0"));
  EXPECT_TRUE(back->getHasMoreData());
  EXPECT_EQ(back->getResumeData().getUsed(), 2u);
  // A copy shares the descriptor array.
  CBackupMessage_ListFolderBasedFilesResponse copy(*page);
  // Compares addresses, not contents. Because of this sharing, loadBody has to put a new array in
  // place instead of filling the present one.
  EXPECT_EQ(copy.getDescs().get(), page->getDescs().get());

  P<CRunList> runs(new CRunList());
  runs->getEntries().add(new CRunListEntry(3, runTypeFull, basq::CTime(), basq::CTime::fromMicros(1), basq::CTime()));
  // The list read back is a different object, so the comparison is by value.
  EXPECT_EQ(*storedRoundTrip(CBackupMessage_ListRunsResponse(runs))->getList(), *runs);

  P<basq::TBuffer<unsigned char>> data(new basq::TBuffer<unsigned char>(kBytes, 5));
  EXPECT_EQ(storedRoundTrip(CBackupMessage_DownloadResponse(data))->getData()->getUsed(), 5u);
  // An answer without data reads back as null, distinct from an answer with an empty buffer.
  EXPECT_FALSE(storedRoundTrip(CBackupMessage_DownloadResponse())->getData());
  EXPECT_EQ(storedRoundTrip(CBackupMessage_BeginDataItemUploadResponse(44))->getUploadSlotID(), 44);
  EXPECT_TRUE(storedRoundTrip(CBackupMessage_HasReasonableFreeSpaceResponse(true))->getHasSpace());
}

// Within the process the answer holds a clone of the error, so its class is kept directly. Through
// bytes the class has to be rebuilt from what was written.
TEST(StorageMessages, AnErrorAnswerKeepsItsClassInProcessAndItsTypeThroughBytes) {
  CStorageLostError lost(basq::CURI("file:///x"), CStorageLostError::storageUnavailable);
  // No bytes are involved here: the constructor gets a reference to an error of a derived class
  // and must not cut it down to CError.
  CBackupMessage_ErrorResponse answer(lost);
  EXPECT_EQ(answer.getErrorCodeDomain(), String("STORLOST"));
  EXPECT_EQ(answer.getErrorCode(), 1);
  EXPECT_THROW(answer.throwError(), CStorageLostError);

  basq::CError cause("inner", "dom", 3);
  // The property value has an equals sign in it, which must come back as part of the value and not
  // as a separator.
  CSpaceExceededError outer(basq::CProps{{"k", "v=1"}});
  outer.setCause(&cause);
  auto back = storedRoundTrip(CBackupMessage_ErrorResponse(outer));
  try {
    // Has to throw; if it returned, the next line would fail the test. An error of another class
    // would pass by the catch below and fail it too.
    back->throwError();
    FAIL();
  } catch (const CSpaceExceededError& e) {
    EXPECT_EQ(e.getMessage(), outer.getMessage());
    EXPECT_EQ(e.getProp("k"), String("v=1"));
    // The cause is a separate level of the written chain, so it must be there before its domain is
    // read.
    ASSERT_TRUE(e.getCause());
    EXPECT_EQ(e.getCause()->getDomain(), String("dom"));
  }
  // A plain exception travels as a plain error with its text.
  CBackupMessage_ErrorResponse plain(std::runtime_error("boom"));
  EXPECT_EQ(plain.getMessage(), String("boom"));
  EXPECT_EQ(plain.getErrorCode(), -1);
}

TEST(StorageMessages, TheChestPasswordHasNoByteForm) {
  CBackupMessage_GetChestEncryptPasswordResponse answer(basq::TCryptBuffer<char>::fromString("secret"));
  // Six characters with no terminator counted.
  EXPECT_EQ(answer.getPassword().getUsed(), 6u);
  EXPECT_THROW(framedBytes(answer), basq::CError);
  // A well-formed frame: type 132, body length 4 and exactly four body bytes. The header gives no
  // ground for refusal, so the exception has to come from the message's own loadBody.
  const unsigned char bytes[] = {132, 4, 0, 0, 0, 's', 'e', 'c', 'r'};
  EXPECT_THROW(reread(basq::TBuffer<unsigned char>(bytes, sizeof bytes)), CStreamFormatError);
}

TEST(StorageMessages, DamagedFramingIsRefusedBeforeAnythingIsSized) {
  // The body has 23 bytes: 10 for "rev", 4 for the number, and 4 + 5 for the data. With the 5-byte
  // header that makes 28, and the offsets in the cases below count on this layout.
  basq::TBuffer<unsigned char> good = framedBytes(CBackupMessage_UploadDataBatch("rev", 1, kBytes, 5));
  struct Case {
    const char* what;
    std::function<void(basq::TBuffer<unsigned char>&)> damage;
  };
  // b[4] is the top byte of the body length, so 0x7F there claims over 2 billion bytes. The index
  // 9 from the end is the low byte of the data length, which goes from 5 to 127. For trailing
  // bytes the buffer and the header grow together, so the frame is consistent and just the check
  // for unread body bytes can catch it.
  const Case cases[] = {
      {"unknown type", [](auto& b) { b[0] = 99; }},
      {"negative body length", [](auto& b) { b[1] = 0xFF, b[2] = 0xFF, b[3] = 0xFF, b[4] = 0xFF; }},
      {"body longer than the data", [](auto& b) { b[1] = static_cast<unsigned char>(b[1] + 1); }},
      {"body beyond the cap", [](auto& b) { b[4] = 0x7F; }},
      {"trailing bytes in the body", [](auto& b) {
         b.setUsed(b.getUsed() + 1);
         b[1] = static_cast<unsigned char>(b[1] + 1);
       }},
      {"inner buffer longer than the body", [](auto& b) { b[b.getUsed() - 9] = 0x7F; }},
      {"cut after the header", [](auto& b) { b.setUsed(5); }},
  };
  for (const Case& c : cases) {
    // Each case starts from a new copy, so that one kind of damage does not carry over into the
    // next.
    basq::TBuffer<unsigned char> bytes = good;
    c.damage(bytes);
    try {
      reread(bytes);
      ADD_FAILURE() << c.what;
    } catch (const CStreamFormatError& e) {
      // The code separates damaged content from an unsupported version, which is reported with the
      // same exception class.
      EXPECT_EQ(e.getCode(), CStreamFormatError::invalidContent) << c.what;
    } catch (const basq::CIOError&) {
      // a header cut short reads past the end
      EXPECT_STREQ(c.what, "cut after the header");
    }
  }
}

}  // namespace
