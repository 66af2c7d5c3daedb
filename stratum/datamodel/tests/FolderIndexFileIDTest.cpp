/*
 * Pins down the text forms of the strx identifiers: folder index files, data batches, folder
 * revisions and the folder-based IDs that wrap them. lastFullPart() supplies one known record,
 * which the tests copy, change or write out. The parsing tests rest on a round trip: a text counts
 * as an ID only if the fields read from it would write the same text again, so two spellings of
 * one number cannot both name a file. Tables carry the expected outcome beside each text.
 */
#include <gtest/gtest.h>

#include <functional>

#include "basq/Error.h"
#include "strx/DataBatchID.h"
#include "strx/CompressEncrypt.h"
#include "strx/FolderBasedFileID.h"
#include "strx/FolderIndexFileID.h"
#include "strx/FolderRevisionID.h"
#include "reliq/CipherManager.h"

using basq::String;
using strx::CDataBatchID;
using strx::CFolderIndexFileID;

namespace {

// Written out, this is P-1a-I-0-FL-3e8: numbers in lowercase hex, F for the full kind, L for the
// last part, then the size. The flag and the size belong together, so a test that changes just one
// of them gets a record toString() refuses.
CFolderIndexFileID lastFullPart() {
  CFolderIndexFileID id;
  id.setEncryptedFolderPath(String("P"));
  id.setRunID(0x1a);
  id.setPartNum(0);
  id.setType(strx::folderIndexFileTypeFull);
  id.setLastPart(true);
  id.setLastPartTotalFolderDataSize(0x3e8);
  return id;
}

TEST(FolderIndexFileID, DefaultIsEmptyWithTypeNone) {
  CFolderIndexFileID id;
  EXPECT_TRUE(id.getEncryptedFolderPath().isEmpty());
  EXPECT_EQ(id.getRunID(), -1);
  EXPECT_EQ(id.getPartNum(), 0);
  EXPECT_FALSE(id.getLastPart());
  EXPECT_EQ(id.getLastPartTotalFolderDataSize(), -1);
  EXPECT_EQ(id.getType(), strx::folderIndexFileTypeNone);
  EXPECT_EQ(static_cast<int32_t>(id.getType()), 0);
  // A record without a kind has no text.
  EXPECT_THROW(id.toString(), basq::CError);
}

TEST(FolderIndexFileID, SettersMakeTheSameIDAsTheConstructor) {
  CFolderIndexFileID set = lastFullPart();
  CFolderIndexFileID built(String("P"), 0x1a, 0, strx::folderIndexFileTypeFull, true, 0x3e8);
  EXPECT_EQ(set, built);
  EXPECT_EQ(set.toString(), built.toString());
  EXPECT_EQ(set.toString().toUTF8(), "P-" + basq::toHexString(int64_t{0x1a}).toUTF8() + "-I-0-FL-" +
                                         basq::toHexString(int64_t{0x3e8}).toUTF8());
}

TEST(FolderIndexFileID, EveryFieldTakesPartInEquality) {
  // Each entry moves one field away from its value in lastFullPart(), so a comparison that skipped
  // the field would still report equality in that row. A new field in the ID needs a row here.
  // Clearing the last-part flag leaves the size 0x3e8 behind, a record whose toString() throws, so
  // comparing must not depend on the text.
  const std::function<void(CFolderIndexFileID&)> changes[] = {
      [](CFolderIndexFileID& id) { id.setEncryptedFolderPath(String("Q")); },
      [](CFolderIndexFileID& id) { id.setRunID(0x1b); },
      [](CFolderIndexFileID& id) { id.setPartNum(1); },
      [](CFolderIndexFileID& id) { id.setType(strx::folderIndexFileTypeDiff); },
      [](CFolderIndexFileID& id) { id.setLastPart(false); },
      [](CFolderIndexFileID& id) { id.setLastPartTotalFolderDataSize(7); },
  };
  const CFolderIndexFileID base = lastFullPart();
  for (size_t i = 0; i < std::size(changes); ++i) {
    SCOPED_TRACE(i);
    CFolderIndexFileID other = base;
    EXPECT_TRUE(other == base);
    EXPECT_FALSE(other != base);
    changes[i](other);
    EXPECT_FALSE(other == base);
    EXPECT_TRUE(other != base);
  }
}

TEST(FolderIndexFileID, TextOfARecordBreakingTheSizeRuleFails) {
  CFolderIndexFileID id = lastFullPart();
  id.setLastPart(false);  // the size 0x3e8 now contradicts the flag
  EXPECT_THROW(id.toString(), basq::CBadStateError);
  id.setLastPartTotalFolderDataSize(-1);
  EXPECT_NO_THROW(id.toString());
  // The rule holds in both directions: a part that is not last must have size -1, and a last part
  // must not have it.
  id.setLastPart(true);
  EXPECT_THROW(id.toString(), basq::CBadStateError);
}

TEST(DataBatchID, ComparesByTextAndSplitsAtTheLastMarker) {
  // The prefix itself contains the marker -B-, and 18 is written in hex, giving a-B-1-B-12.
  // Splitting at the first marker would leave the prefix "a" and an unreadable number; B-13 would
  // be 19.
  CDataBatchID made(String("a-B-1"), 18);
  EXPECT_EQ(made.toString(), String("a-B-1-B-") + basq::toHexString(int32_t{18}));
  EXPECT_TRUE(made == CDataBatchID(made.toString()));
  EXPECT_FALSE(made != CDataBatchID(made.toString()));
  EXPECT_TRUE(made != CDataBatchID(String("a-B-1-B-13")));
  EXPECT_TRUE(CDataBatchID() == CDataBatchID(String()));

  String prefix;
  int32_t num = 0;
  made.extractFields(prefix, num);
  EXPECT_EQ(prefix, String("a-B-1"));
  EXPECT_EQ(num, 18);
}

TEST(FolderIndexFileID, ParsesOnlyTheTextsItsFieldsWrite) {
  // Refused rows give only the text and false, as the defaults after them are not compared. In the
  // X row a deleted record reads as a last part of size 0 although its text carries neither, which
  // makes XL-0 a second spelling and so refused.
  struct Case {
    const char* text;
    bool parses;
    strx::FolderIndexFileType type = strx::folderIndexFileTypeNone;
    int32_t part = 0;
    bool last = false;
    int64_t size = -1;
  } cases[] = {
      {"P-1a-I-0-F", true, strx::folderIndexFileTypeFull, 0, false, -1},
      {"P-1a-I-0-FL-3e8", true, strx::folderIndexFileTypeFull, 0, true, 0x3e8},
      {"P-1a-I-7fffffff-DL-0", true, strx::folderIndexFileTypeDiff, 0x7fffffff, true, 0},
      {"P-1a-I-2-D", true, strx::folderIndexFileTypeDiff, 2, false, -1},
      {"P-1a-I-0-X", true, strx::folderIndexFileTypeDeleted, 0, true, 0},
      {"P-1a-I-0-XL-0", false},
      {"P-1a-I-0-Q", false},
      {"P-1a-I0-F", false},
      {"P-1a-I-0-", false},
      {"P-1a-I-0", false},
      {"P-1a-I-0-FL-", false},
      {"P-1a-I-0-FX-1", false},
      {"P-1a", false},
      // Texts that parse, but would be written otherwise.
      {"P-1A-I-0-F", false},
      {"P-01a-I-0-F", false},
      {"P-0x1a-I-0-F", false},
      {"P-1a-I-00-F", false},
      {"P-1a-I-A-F", false},
      {"P-1a-I-100000000-F", false},  // beyond int32: would be part 0
      {"P-1a-I-ffffffff-F", false},
      {"P-1a-I-0-FL-03e8", false},
      {"P-1a-I-0-FL-ffffffffffffffff", false},
      {"P-ffffffffffffffff-I-0-F", false},
      {"P-1a-I--1-F", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      CFolderIndexFileID id{String(c.text)};
      // A text that parses against expectation ends the whole test here, since ASSERT_TRUE returns
      // from the function; the rows after it are then not run.
      ASSERT_TRUE(c.parses);
      EXPECT_EQ(id.getEncryptedFolderPath(), String("P"));
      EXPECT_EQ(id.getRunID(), 0x1a);
      EXPECT_EQ(id.getType(), c.type);
      EXPECT_EQ(id.getPartNum(), c.part);
      EXPECT_EQ(id.getLastPart(), c.last);
      EXPECT_EQ(id.getLastPartTotalFolderDataSize(), c.size);
      EXPECT_EQ(id.toString(), String(c.text));
      EXPECT_EQ(id.getSuffixAfterEncFolderPath(), String(c.text).mid(2));
    } catch (const basq::CError& e) {
      // A refusal looks the same whatever is wrong with the text: one message, an empty domain and
      // code -1.
      EXPECT_FALSE(c.parses) << e.getMessage().toUTF8();
      EXPECT_EQ(e.getMessage(), String("Invalid folder index file ID"));
      EXPECT_EQ(e.getDomain(), String());
      EXPECT_EQ(e.getCode(), -1);
    }
    // The same texts under a Base64 folder path are valid exactly when they parse.
    String b64 = String("YWJj") + String(c.text).mid(1);
    // Replacing the one-letter path turns P-1a-I-0-F into YWJj-1a-I-0-F. isValid() asks for more
    // than the constructor, namely a Base64 path and a run other than 0, as the checks after the
    // loop show.
    EXPECT_EQ(CFolderIndexFileID::isValid(b64), c.parses);
    EXPECT_EQ(strx::CFolderBasedFileID::isValid(String("F-") + b64), c.parses);
  }
  EXPECT_FALSE(CFolderIndexFileID::isValid("P-1a-I-0-F"));     // "P" is no Base64 path
  EXPECT_FALSE(CFolderIndexFileID::isValid("YWJj-1a-B-0"));    // a batch
  EXPECT_FALSE(CFolderIndexFileID::isValid("YWJj-0-I-0-F"));   // run 0
}

TEST(FolderRevisionID, ValidOnlyWhenItsFieldsWriteItAgain) {
  // Sixteen f digits fill all 64 bits and would read as run -1. "-1a" has an empty path, and the
  // text with -I-0-F belongs to an index file, not to a revision.
  struct {
    const char* text;
    bool valid;
  } cases[] = {
      {"YWJj-1a", true},     {"YWJj-1A", false}, {"YWJj-01a", false}, {"YWJj-0x1a", false},
      {"YWJj-0", false},     {"-1a", false},     {"YWJj", false},     {"YWJj-1a-I-0-F", false},
      {"YWJj-ffffffffffffffff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(strx::CFolderRevisionID::isValid(c.text), c.valid) << c.text;
  // Each link has one number in a spelling the fields would not write, such as 1A for 1a or 02 for
  // 2, placed in a different position each time.
  const char* links[] = {"F-YWJj-1A-B-2", "F-YWJj-1-B-02", "F-YWJj-01-LF-eHl6-5", "F-YWJj-1-LF-eHl6-05",
                         "F-YWJj-1-B-2-LF-eHl6-5A"};
  for (const char* text : links) EXPECT_FALSE(strx::CFolderBasedFileID::isValid(text)) << text;
}

TEST(FolderRevisionID, BuiltFromAPathEncryptsIt) {
  // Cipher and password must be set before the ID is built, because its constructor encrypts the
  // folder path with them.
  basq::P<strx::CBackupParams> params(new strx::CBackupParams());
  params->setIDCipher(reliq::CCipherManager::get().getCipher("aes256cbc").get());
  params->setEncryptPassword(basq::TCryptBuffer<char>::fromString("pw"));
  strx::CBackupPath folder(u"C:\\Users\\ann");
  strx::CFolderRevisionID id(params.get(), folder, 0x2b);
  EXPECT_TRUE(strx::CFolderRevisionID::isValid(id.toString()));
  String path;
  int64_t run = 0;
  id.extractFields(path, run);
  EXPECT_EQ(run, 0x2b);
  EXPECT_EQ(strx::decryptPath(path, *params->getEncryptKeyCache()).getPath(), folder.getPath());
  // Two builds from the same path must be equal, so the encrypted path has to come out the same
  // each time under the same parameters.
  EXPECT_TRUE(id == strx::CFolderRevisionID(params.get(), folder, 0x2b));
  EXPECT_TRUE(id != strx::CFolderRevisionID(params.get(), folder, 0x2c));
}

}  // namespace
