// The restore selection tree: every level read and written, and a tree from
// a local request refused past its depth bound before it can exhaust the
// stack.

#include <gtest/gtest.h>

#include <string>

#include "hgwy/RestoreSelectionRecords.h"
#include "ModelTestSupport.h"

namespace {

using hgwytest::errorText;
using hgwytest::textOf;

std::string selectionTree(const std::string& shape, int count) {
  strxtest::TempDir dir;
  strxtest::mustRunTool("python3 model/tests/make_selection_tree.py " + strxtest::shellQuote(dir / "tree.json") + " " +
                        shape + " " + std::to_string(count));
  return strxtest::readFile(dir / "tree.json");
}

TEST(RestoreSelection, ThreeLevelsKeepEveryItemSelectionAndOrder) {
  const std::string text =
      R"({"childrenIfPartial":[)"
      R"({"childrenIfPartial":[{"childrenIfPartial":[],"itemId":"c","selection":"fullySelected"},)"
      R"({"childrenIfPartial":[],"itemId":"d","selection":"unselected"}],"itemId":"b","selection":"partiallySelected"},)"
      R"({"childrenIfPartial":[],"itemId":"e","selection":"fullySelected"}],)"
      R"("itemId":"a","selection":"partiallySelected"})";
  const Ziza::FileRestoreSelectionEntry root(text);
  EXPECT_EQ(textOf(root), text);
  const auto children = root.getChildrenIfPartial();
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(children[0].getItemId(), "b");
  EXPECT_TRUE(children[0].getSelection().EqualTo(Ziza::FileRestoreSelectionType::PartiallySelected()));
  const auto grandchildren = children[0].getChildrenIfPartial();
  ASSERT_EQ(grandchildren.size(), 2u);
  EXPECT_EQ(grandchildren[1].getItemId(), "d");
  EXPECT_TRUE(grandchildren[1].getSelection().EqualTo(Ziza::FileRestoreSelectionType::Unselected()));

  // A child read without "childrenIfPartial" writes it as an empty array; a
  // default child, never changed or marked, as null.
  Ziza::FileRestoreSelectionEntry parent(
      R"({"itemId":"x","selection":"partiallySelected","childrenIfPartial":[{"itemId":"y","selection":"fullySelected"}]})");
  EXPECT_EQ(textOf(parent), R"({"childrenIfPartial":[{"childrenIfPartial":[],"itemId":"y","selection":"fullySelected"}],)"
                            R"("itemId":"x","selection":"partiallySelected"})");
  auto list = parent.getChildrenIfPartial();
  list.AddLast(Ziza::FileRestoreSelectionEntry());
  parent.setChildrenIfPartial(list);
  EXPECT_NE(textOf(parent).find(R"("selection":"fullySelected"},null])"), std::string::npos);

  // A copy is the whole subtree, apart from its source.
  Ziza::FileRestoreSelectionEntry copy = root;
  Ziza::FileRestoreSelectionEntry changed = root;
  changed.setChildrenIfPartial({});
  EXPECT_EQ(textOf(copy), text);
}

TEST(RestoreSelection, DepthIsBounded) {
  ASSERT_EQ(Ziza::kMaxSelectionDepth, 1024);
  const Ziza::FileRestoreSelectionEntry deepest(selectionTree("deep", 1024));
  int levels = 1;
  Ziza::FileRestoreSelectionEntry entry = deepest;
  while (!entry.getChildrenIfPartial().empty()) {
    Ziza::FileRestoreSelectionEntry child = entry.getChildrenIfPartial()[0];
    entry = child;
    ++levels;
  }
  EXPECT_EQ(levels, 1024);
  EXPECT_EQ(entry.getItemId(), "i1024");

  const std::string tooDeep = selectionTree("deep", 1025);
  Ziza::FileRestoreSelectionEntry refused;
  EXPECT_EQ(errorText([&] { refused.fromJson(tooDeep); }),
            "[json.exception.out_of_range.408] records nested deeper than 1024 levels");
  // The bound counts levels of one read: the next read starts afresh, and
  // reads as deep again.
  EXPECT_EQ(textOf(Ziza::FileRestoreSelectionEntry(textOf(deepest))), textOf(deepest));
  EXPECT_TRUE(errorText([&] { Ziza::FileRestoreSelectionEntry again(tooDeep); }).starts_with("[json.exception."));

  // Far deeper still is refused as soon as the bound is passed.
  std::string hostile;
  for (int i = 0; i < 100000; ++i) hostile += R"({"childrenIfPartial":[)";
  hostile += "{}";
  for (int i = 0; i < 100000; ++i) hostile += "]}";
  EXPECT_TRUE(errorText([&] { Ziza::FileRestoreSelectionEntry e(hostile); }).starts_with("[json.exception."));
}

TEST(RestoreSelection, AFlatListOfManyEntriesReads) {
  const Ziza::FileRestoreSelectionEntry root(selectionTree("flat", 100000));
  const auto children = root.getChildrenIfPartial();
  ASSERT_EQ(children.size(), 100000u);
  EXPECT_EQ(children[99999].getItemId(), "c99999");
}

TEST(RestoreSelection, FolderItemsAndMappings) {
  Ziza::FolderItem item;
  EXPECT_EQ(textOf(item), "null");
  item.setKnownToBeNotNull(true);
  EXPECT_EQ(textOf(item), R"({"displayName":"","itemId":"","itemType":null,"modifiedTime":0,"size":0})");
  const Ziza::ImageRestoreDiskMapping disk(R"({"sourceDiskSignature":"0x1234abcd","destStorageDeviceId":"disk1"})");
  EXPECT_EQ(textOf(disk), R"({"destStorageDeviceId":"disk1","sourceDiskSignature":"0x1234abcd"})");
  const Ziza::ImageRestoreVolumeMapping volume(R"({"volumeIdInBackup":"v1","destStorageVolumeId":"vol2"})");
  EXPECT_EQ(textOf(volume), R"({"destStorageVolumeId":"vol2","volumeIdInBackup":"v1"})");
}

}  // namespace
