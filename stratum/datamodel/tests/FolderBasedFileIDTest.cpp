/*
 * Checks the text form of folder based storage file IDs in both directions: text parsed into
 * fields, and fields or other IDs turned back into text. One table of well-formed IDs drives the
 * getter checks, a list of broken ones drives the exceptions, and a third table shows that isValid
 * asks for more than the parser does. The later tests build IDs from batch, revision and index
 * file IDs, then check the argument rules and the ordering. The tests share no mutable state, so
 * their order doesn't matter.
 */
#include <gtest/gtest.h>

#include "basq/Error.h"
#include "strx/FolderBasedFileID.h"

using basq::String;
using strx::CFolderBasedFileID;

namespace {

// One ID text and what the getters must return for it. Numeric fields that a kind of ID doesn't
// have hold -1, and a missing link source is an empty text.
struct ParsedCase {
  const char* text;
  CFolderBasedFileID::Type type;
  const char* path;
  int64_t runID;
  int64_t partNum;
  const char* linkSource;
  int32_t indexType;
  bool last;
  int64_t size;
};

// Numbers in the text are hexadecimal: run "1f" is 31, part "a" is 10 and the size in "FL-10" is
// 16. The L after a type letter marks the last index part and brings a size with it, while "X" has
// neither and still reads as last with size 0. The final row has an empty folder path, which the
// parser accepts.
const ParsedCase kParsed[] = {
    {"F-abc-1-B-2", CFolderBasedFileID::typeDataBatch, "abc", 1, 2, "", -1, false, -1},
    {"F-abc-1f-B-a", CFolderBasedFileID::typeDataBatch, "abc", 31, 10, "", -1, false, -1},
    {"F-abc-1-B-2-LF-xyz-5", CFolderBasedFileID::typeDataBatchLink, "abc", 1, 2, "xyz-5", -1, false, -1},
    {"F-abc-1-LF-xyz-5", CFolderBasedFileID::typeFolderRevisionLink, "abc", 1, -1, "xyz-5", -1, false, -1},
    {"F-abc-1-I-0-F", CFolderBasedFileID::typeFolderIndexPart, "abc", 1, 0, "", 1, false, -1},
    {"F-abc-1-I-3-D", CFolderBasedFileID::typeFolderIndexPart, "abc", 1, 3, "", 2, false, -1},
    {"F-abc-1-I-0-FL-10", CFolderBasedFileID::typeFolderIndexPart, "abc", 1, 0, "", 1, true, 16},
    {"F-abc-1-I-0-DL-0", CFolderBasedFileID::typeFolderIndexPart, "abc", 1, 0, "", 2, true, 0},
    {"F-abc-1-I-0-X", CFolderBasedFileID::typeFolderIndexPart, "abc", 1, 0, "", 3, true, 0},
    {"F--1-B-2", CFolderBasedFileID::typeDataBatch, "", 1, 2, "", -1, false, -1},
};

TEST(FolderBasedFileID, ParsesEveryKind) {
  for (const ParsedCase& c : kParsed) {
    SCOPED_TRACE(c.text);
    CFolderBasedFileID id{String(c.text)};
    EXPECT_EQ(id.toString(), String(c.text));
    // The short form is the same text without its first two characters, "F-".
    EXPECT_EQ(id.toString_NoMasterPrefix(), String(c.text).mid(2));
    EXPECT_EQ(id.getType(), c.type);
    EXPECT_EQ(id.getEncryptedFolderPath(), String(c.path));
    EXPECT_EQ(id.getRunID(), c.runID);
    EXPECT_EQ(id.getPartNum(), c.partNum);
    EXPECT_EQ(id.getLinkSourceID(), String(c.linkSource));
    // The cast allows a comparison with -1, which stands for no index type.
    EXPECT_EQ(static_cast<int32_t>(id.getFolderIndexType()), c.indexType);
    EXPECT_EQ(id.isLastFolderIndexPart(), c.last);
    EXPECT_EQ(id.getFolderIndexLastPartTotalFolderDataSize(), c.size);
  }
}

TEST(FolderBasedFileID, RefusesMalformedIDs) {
  // The list mixes texts that end too early, unknown kind or type letters, a type letter followed
  // by something other than L, digits that aren't hexadecimal ("zz", "q", "g") and a size of
  // sixteen f digits, too large for a positive int64_t. "XL-0" is refused because a deleted part
  // takes no L.
  const char* bad[] = {"F-",           "F-abc",        "F-abc-1",          "F-abc-1-B-2-LF", "F-abc-1-B-2-XY-z",
                       "F-abc-1-LF",   "F-abc-1-I-0",  "F-abc-1-I-0-",     "F-abc-1-I-0-FL", "F-abc-1-I-0-XL-0",
                       "F-abc-1-I-0-Q", "F-abc-1-Q-0", "F-abc-1-I-0-FX-1", "F-abc-1-I-0-FL-ffffffffffffffff",
                       "F-abc-zz-B-1", "F-abc-1-B-q", "F-abc-1-I-0-FL-g"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    try {
      CFolderBasedFileID id{String(text)};
      // FAIL returns from the whole test, so texts after the first one wrongly accepted are not
      // tried.
      FAIL() << "parsed";
    } catch (const basq::CError& e) {
      EXPECT_EQ(e.getMessage(), String("Internal error: bad ID for folder based storage file (id: '") + text + "')");
      EXPECT_EQ(e.getDomain(), String());
      EXPECT_EQ(e.getCode(), -1);
    }
    // For the same text isValid must answer false and not let the parser's exception out.
    EXPECT_FALSE(CFolderBasedFileID::isValid(text));
  }
  try {
    // A wrong prefix has its own message, so it can't be part of the list above.
    CFolderBasedFileID id{String("G-abc-1-B-2")};
    FAIL() << "parsed";
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getMessage(), String("Internal error: ID of folder based file does not start with F- (id: 'G-abc-1-B-2')"));
  }
}

TEST(FolderBasedFileID, DefaultIsUnset) {
  // An ID that was never given a text holds the same -1 values that parsing leaves in fields its
  // kind lacks.
  CFolderBasedFileID id;
  EXPECT_EQ(id.getType(), CFolderBasedFileID::typeUnset);
  EXPECT_TRUE(id.toString().isEmpty());
  EXPECT_EQ(id.getRunID(), -1);
  EXPECT_EQ(id.getPartNum(), -1);
  EXPECT_EQ(static_cast<int32_t>(id.getFolderIndexType()), -1);
  EXPECT_FALSE(id.isLastFolderIndexPart());
  EXPECT_EQ(id.getFolderIndexLastPartTotalFolderDataSize(), -1);
}

// A text that parses need not be valid: "F--1-B-2" parses in the first test but fails here for its
// empty path. Run 0 fails too, and a link source is held to the same rules, so "eHl6-0", "eHl6"
// and "-5" are refused as sources.
TEST(FolderBasedFileID, Validity) {
  // "YWJj" and "eHl6" are Base64 texts; "abc" decodes to nothing usable.
  struct {
    const char* text;
    bool valid;
  } cases[] = {
      {"F-YWJj-1-B-2", true},
      {"F-YWJj-1-I-0-FL-10", true},
      {"F-YWJj-1-B-2-LF-eHl6-5", true},
      {"F-YWJj-1-LF-eHl6-5", true},
      {"F--1-B-2", false},
      {"F-YWJj-0-B-2", false},
      {"F-YWJj-1-B-2-LF-eHl6-0", false},
      {"F-YWJj-1-LF-eHl6", false},
      {"F-YWJj-1-LF--5", false},
      {"garbage", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CFolderBasedFileID::isValid(c.text), c.valid) << c.text;
  // CDataBatchID takes the text without "F-", and it refuses an index part even when that is well
  // formed.
  EXPECT_TRUE(strx::CDataBatchID::isValid("YWJj-1-B-2"));
  EXPECT_FALSE(strx::CDataBatchID::isValid("YWJj-1-I-0-F"));
}

TEST(FolderBasedFileID, BuiltFromOtherIDs) {
  // The part number goes in as 10 and comes out as "a", while the revision text is taken over as
  // it stands.
  strx::CDataBatchID batch(String("abc-1f"), 10);
  EXPECT_EQ(batch.toString(), String("abc-1f-B-a"));
  CFolderBasedFileID fromBatch(batch);
  EXPECT_EQ(fromBatch.getType(), CFolderBasedFileID::typeDataBatch);
  EXPECT_EQ(fromBatch.getPartNum(), 10);
  EXPECT_EQ(fromBatch.getFolderRevisionID().toString(), String("abc-1f"));

  // The link's text is the batch file's ID followed by "LF" and the source revision.
  CFolderBasedFileID link =
      CFolderBasedFileID::createDataBatchLinkFromFolderRevision(batch, strx::CFolderRevisionID(String("xyz-5")));
  EXPECT_EQ(link.toString(), String("F-abc-1f-B-a-LF-xyz-5"));
  EXPECT_EQ(link.getType(), CFolderBasedFileID::typeDataBatchLink);

  // A part that isn't the last has to pass -1 as size, and its text ends with the bare type
  // letter.
  CFolderBasedFileID part = CFolderBasedFileID::createFolderIndexPartID(strx::CFolderRevisionID(String("abc-1f")), 2,
                                                                        strx::folderIndexFileTypeFull, false, -1);
  EXPECT_EQ(part.toString(), String("F-abc-1f-I-2-F"));
  // The last part gets an L and the total size in hexadecimal, so 255 becomes "ff".
  CFolderBasedFileID last = CFolderBasedFileID::createFolderIndexPartID(strx::CFolderRevisionID(String("abc-1f")), 2,
                                                                        strx::folderIndexFileTypeDiff, true, 255);
  EXPECT_EQ(last.toString(), String("F-abc-1f-I-2-DL-ff"));
  // A deleted index must be passed as last with size 0, yet its text shows neither: "X" implies
  // both.
  CFolderBasedFileID deleted = CFolderBasedFileID::createFolderIndexPartID(
      strx::CFolderRevisionID(String("abc-1f")), 0, strx::folderIndexFileTypeDeleted, true, 0);
  EXPECT_EQ(deleted.toString(), String("F-abc-1f-I-0-X"));
  EXPECT_EQ(CFolderBasedFileID(strx::CFolderIndexFileID(String("p"), 1, 1, strx::folderIndexFileTypeDeleted, true, 0))
                .getFolderIndexType(),
            strx::folderIndexFileTypeDeleted);
}

TEST(FolderBasedFileID, FolderIndexPartArgumentsAreChecked) {
  // The rows cover the rules that tie type, last flag and size together: a size of at least 0 with
  // the flag, exactly -1 without it, and for a deleted index the flag set and the size 0.
  struct {
    strx::FolderIndexFileType type;
    bool last;
    int64_t size;
    const char* message;
  } cases[] = {
      {strx::folderIndexFileTypeFull, true, -1, "lastPartTotalFolderDataSize must be >=0 if bLast is true"},
      {strx::folderIndexFileTypeFull, false, 0, "lastPartTotalFolderDataSize must be -1 if bLast is false"},
      {strx::folderIndexFileTypeDeleted, false, -1, "lastPart must be true if the type is 'deleted'"},
      {strx::folderIndexFileTypeDeleted, true, 5, "lastPartTotalFolderDataSize must be 0 if the type is 'deleted'"},
  };
  for (const auto& c : cases) {
    try {
      CFolderBasedFileID::createFolderIndexPartID(strx::CFolderRevisionID(String("abc-1")), 0, c.type, c.last, c.size);
      FAIL() << c.message;
    } catch (const basq::CInvalidArgError& e) {
      EXPECT_EQ(e.getMessage(), String(c.message));
      EXPECT_EQ(e.getProp("location"), String("CFolderBasedFileID::createFolderIndexPartID"));
    }
  }
  // The other arguments are valid here, so the exception comes from the revision text, which has
  // no dash to separate a path from a run.
  EXPECT_THROW(CFolderBasedFileID::createFolderIndexPartID(strx::CFolderRevisionID(String("nodash")), 0,
                                                           strx::folderIndexFileTypeFull, false, -1),
               basq::CError);
}

TEST(FolderBasedFileID, OrdersByCodeUnits) {
  // 'B' sorts before 'I', which puts the batch before the index, and 'A' before 'a', so the
  // comparison is case-sensitive.
  CFolderBasedFileID batch{String("F-a-1-B-2")}, index{String("F-a-1-I-0-F")}, upper{String("F-A-1-B-2")};
  EXPECT_LT(batch, index);
  EXPECT_LT(upper, batch);
  EXPECT_LE(batch, batch);
  EXPECT_GT(index, batch);
  EXPECT_GE(index, index);
  EXPECT_EQ(batch, CFolderBasedFileID(String("F-a-1-B-2")));
  EXPECT_NE(batch, index);
  // U+E000 sorts after U+10000 (a surrogate pair) by code units, though not by code points.
  CFolderBasedFileID priv{String(u"F-\uE000-1-B-2")}, astral{String(u"F-\U00010000-1-B-2")};
  // The surrogate pair starts with 0xD800, which is below 0xE000.
  EXPECT_LT(astral, priv);
}

}  // namespace
