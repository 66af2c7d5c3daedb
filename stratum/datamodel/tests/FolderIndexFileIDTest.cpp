#include <gtest/gtest.h>

#include <functional>

#include "basq/Error.h"
#include "strx/DataBatchID.h"
#include "strx/FolderIndexFileID.h"

using basq::String;
using strx::CDataBatchID;
using strx::CFolderIndexFileID;

namespace {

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
  id.setLastPart(true);
  EXPECT_THROW(id.toString(), basq::CBadStateError);
}

TEST(DataBatchID, ComparesByTextAndSplitsAtTheLastMarker) {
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

}  // namespace
