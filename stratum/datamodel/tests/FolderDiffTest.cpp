/*
 * Checks how a current folder listing is compared with a recorded one and how the result is
 * stored. The same rule is tested in two ways: checkItemWasChanged on a single pair of entries,
 * and the CFolderDiff constructor on whole listings, which adds new, deleted and unchanged
 * entries. Small helpers build the entries around one fixed backup start, since the distance
 * between it and a modified time can decide the outcome. The change types appear as plain numbers:
 * 1 for new or changed, 2 for deleted, 3 for unchanged. The last tests cover the sort order and
 * the stream versions.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>

#include "basq/Buffer.h"
#include "strx/EngineErrors.h"
#include "strx/FolderDiff.h"

using basq::CTime;
using basq::String;
using strx::CFolderDiff;
using strx::CFolderItem;

namespace {

const int64_t kStart = 1700000000LL * 1000000;  // the recorded backup's start
// Times are in microseconds, so this is one second.
const int64_t kSec = 1000000;

// Change time, creation time and ID on the volume are left at their defaults, so they don't
// influence tests that don't set them.
CFolderItem item(const char* name, int64_t modifiedUs, int64_t size = 10,
                 basq::IFileInfoBase::Type type = basq::IFileInfoBase::typeFile) {
  return CFolderItem(type, name, size, CTime::fromMicros(modifiedUs));
}

// Adds what a recorded entry has beyond a current one: the start of the backup that saw it.
CFolderItem recordedItem(const char* name, int64_t modifiedUs, CTime lastStart = CTime::fromMicros(kStart)) {
  CFolderItem i = item(name, modifiedUs);
  i.setLastBackupStartTime_NonPersistent(lastStart);
  return i;
}

// Indexes the changes by name so that tests need not rely on their order. A name that occurs twice
// would keep the later type.
std::map<String, int> typesByName(const CFolderDiff& d) {
  std::map<String, int> m;
  for (const CFolderDiff::Change& c : d.getChanges()) m[c.item.getName()] = c.changeType;
  return m;
}

// An entry whose attributes all match still counts as changed if its modified time lies from 2
// seconds before to 32 seconds after the recorded start, both ends included. One microsecond
// outside, at -2 s - 1 or +32 s + 1, it is unchanged. A file written that close to the backup may
// have been read before its last write. The far-past row has a time so low that subtracting it
// from the start would overflow int64_t.
TEST(FolderDiff, WindowAroundTheRecordedBackupStart) {
  struct {
    const char* name;
    int64_t modified;
    bool changed;
  } cases[] = {
      {"ten-minutes-before", kStart - 600 * kSec, false},
      {"two-seconds-before", kStart - 2 * kSec, true},
      {"just-over-two-before", kStart - 2 * kSec - 1, false},
      {"one-second-before", kStart - kSec, true},
      {"at", kStart, true},
      {"thirty-two-after", kStart + 32 * kSec, true},
      {"just-over-thirty-two", kStart + 32 * kSec + 1, false},
      {"thirty-three-after", kStart + 33 * kSec, false},
      {"far-past", std::numeric_limits<int64_t>::min() + 1, false},
  };
  strx::CFolderContents current, recorded;
  for (const auto& c : cases) {
    current.getItems().add(item(c.name, c.modified));
    recorded.getItems().add(recordedItem(c.name, c.modified));
    CFolderItem rec = recordedItem(c.name, c.modified);
    // Both sides have the same name, time, size and type, so the window alone decides.
    EXPECT_EQ(CFolderDiff::checkItemWasChanged(item(c.name, c.modified), &rec), c.changed) << c.name;
  }
  // With true as the last argument unchanged entries are listed as type 3 and not just counted.
  CFolderDiff d(current, &recorded, true);
  auto types = typesByName(d);
  int unchanged = 0;
  for (const auto& c : cases) {
    // A name missing from the diff would read as 0 here, which matches neither expected value.
    EXPECT_EQ(types[c.name], c.changed ? 1 : 3) << c.name;
    // Five of the nine rows are unchanged, and the diff has to arrive at the same count.
    unchanged += c.changed ? 0 : 1;
  }
  EXPECT_EQ(d.getUnchangedCount(), unchanged);
}

TEST(FolderDiff, InvalidTimesCountAsUnchanged) {
  CFolderItem cur = item("a", kStart);
  // Without a valid start there is no window, so a modified time that would otherwise fall right
  // on the start doesn't make the entry changed.
  CFolderItem rec = recordedItem("a", kStart, CTime::invalid());
  EXPECT_FALSE(CFolderDiff::checkItemWasChanged(cur, &rec));
  // Here the start is known but the modified time is invalid on both sides. The two are equal, and
  // an invalid time isn't inside the window.
  CFolderItem noTime(basq::IFileInfoBase::typeFile, "b", 10, CTime::invalid());
  CFolderItem recNoTime = noTime;
  recNoTime.setLastBackupStartTime_NonPersistent(CTime::fromMicros(kStart));
  EXPECT_FALSE(CFolderDiff::checkItemWasChanged(noTime, &recNoTime));
}

// Same type, size and modified time, well outside the window: what else
// the last run saw of a file tells. An ID or creation time that differs is
// another file in its place; a change time that differs, bytes written with
// the old time set back. Unknown IDs and creation times (-1, invalid) are
// not compared; a change time known now but not then reads the file once.
// A folder is held to the same: an entry made or removed in it moves its
// modified time anyway, so a change time that moved alone is a change of
// its own (its mode, owner or attributes).
TEST(FolderDiff, ChangeTimeIDAndCreationTimeTellWhatSizeAndTimeKeep) {
  struct Seen {
    int64_t changeUs, createdUs, id;
  };
  // Taken from a default CTime, so that a row can mark a time as unknown and still go through
  // fromMicros.
  const int64_t unknownTime = CTime().toMicros();
  struct {
    const char* name;
    basq::IFileInfoBase::Type type;
    Seen then, now;
    bool changed;
  } cases[] = {
      {"all the same", basq::IFileInfoBase::typeFile, {5, 3, 7}, {5, 3, 7}, false},
      {"written over in place", basq::IFileInfoBase::typeFile, {5, 3, 7}, {6, 3, 7}, true},
      {"replaced by another file", basq::IFileInfoBase::typeFile, {5, 3, 7}, {5, 3, 8}, true},
      {"made again", basq::IFileInfoBase::typeFile, {5, 3, 7}, {5, 4, 7}, true},
      {"no change time then", basq::IFileInfoBase::typeFile, {unknownTime, 3, 7}, {5, 3, 7}, true},
      {"no change time now", basq::IFileInfoBase::typeFile, {5, 3, 7}, {unknownTime, 3, 7}, false},
      {"IDs unknown", basq::IFileInfoBase::typeFile, {5, 3, -1}, {5, 3, 8}, false},
      {"creation unknown", basq::IFileInfoBase::typeFile, {5, unknownTime, 7}, {5, 4, 7}, false},
      {"a link written over", basq::IFileInfoBase::typeSymLink, {5, 3, 7}, {6, 3, 7}, true},
      {"a folder's mode changed", basq::IFileInfoBase::typeFolder, {5, 3, 7}, {6, 3, 7}, true},
      {"a folder as it was", basq::IFileInfoBase::typeFolder, {5, 3, 7}, {5, 3, 7}, false},
  };
  // The entry comes in by value, so the caller's object stays as it was and the changed copy is
  // returned.
  auto with = [](CFolderItem i, const Seen& s) {
    i.setChangeTime_NonPersistent(CTime::fromMicros(s.changeUs));
    i.setCreatedTime_NonPersistent(CTime::fromMicros(s.createdUs));
    i.setIDOnVolume_NonPersistent(s.id);
    return i;
  };
  for (const auto& c : cases) {
    // The modified time is ten minutes before the start. That is outside the window, so only the
    // values from the row can make a difference.
    const CFolderItem recorded = with(recordedItem("f", kStart - 600 * kSec), c.then);
    CFolderItem current = with(item("f", kStart - 600 * kSec), c.now);
    // The type is set on both sides, because a differing type would count as a change by itself.
    current.setType(c.type);
    CFolderItem recordedOfType = recorded;
    recordedOfType.setType(c.type);
    EXPECT_EQ(CFolderDiff::checkItemWasChanged(current, &recordedOfType), c.changed) << c.name;
  }
}

TEST(FolderDiff, AttributesFaultsAndMissingRecords) {
  // One hour before the start, well outside the window, so that the attributes decide.
  const int64_t old = kStart - 3600 * kSec;
  CFolderItem rec = recordedItem("a", old);
  // Without a record the entry is new, which counts as changed.
  EXPECT_TRUE(CFolderDiff::checkItemWasChanged(item("a", old), nullptr));
  EXPECT_FALSE(CFolderDiff::checkItemWasChanged(item("a", old), &rec));
  // Modified times are compared exactly: one microsecond is enough. The lines below do the same
  // for size and type, one difference at a time.
  EXPECT_TRUE(CFolderDiff::checkItemWasChanged(item("a", old + 1), &rec));
  EXPECT_TRUE(CFolderDiff::checkItemWasChanged(item("a", old, 11), &rec));
  EXPECT_TRUE(CFolderDiff::checkItemWasChanged(item("a", old, 10, basq::IFileInfoBase::typeFolder), &rec));
  CFolderItem faulty = item("a", old);
  faulty.setFaulty(true);
  // A faulty current entry counts as changed even if the rest matches, so it isn't passed over as
  // unchanged.
  EXPECT_TRUE(CFolderDiff::checkItemWasChanged(faulty, &rec));
}

// Names are matched with their case, so "a.txt" turning into "A.txt" gives two changes: the new
// name as type 1 and the old one as type 2.
TEST(FolderDiff, DeletedFaultyAndCaseChangedEntries) {
  const int64_t old = kStart - 3600 * kSec;
  strx::CFolderContents current, recorded;
  recorded.getItems().add(recordedItem("a.txt", old));
  recorded.getItems().add(recordedItem("gone", old));
  recorded.getItems().add(recordedItem("same", old));
  recorded.getItems().add(recordedItem("bad", old));
  // The faulty flag sits on the recorded "gone" and, further down, on the current "bad". The first
  // must travel with the deletion, the second must turn a matching entry into a change.
  recorded.getItems()[1].setFaulty(true);
  current.getItems().add(item("A.txt", old));
  current.getItems().add(item("same", old));
  current.getItems().add(item("bad", old));
  current.getItems()[2].setFaulty(true);
  current.getItems().add(item("new", old));

  // With false the entry "same" is left out of the list, which has 5 changes, but it still counts
  // as 1 unchanged.
  CFolderDiff d(current, &recorded, false);
  // The checks below go by index, so the changes have to be sorted first.
  d.sortChanges();
  ASSERT_EQ(d.getChanges().getCount(), 5u);
  const char* names[] = {"A.txt", "a.txt", "bad", "gone", "new"};
  int types[] = {1, 2, 1, 2, 1};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(d.getChanges()[i].item.getName(), String(names[i]));
    EXPECT_EQ(d.getChanges()[i].changeType, types[i]) << names[i];
  }
  // A deleted change carries the recorded entry, its faulty flag included.
  EXPECT_TRUE(d.getChanges()[3].item.isFaulty());
  EXPECT_EQ(d.getChanges()[3].item.getLastBackupStartTime_NonPersistent().toMicros(), kStart);
  EXPECT_EQ(d.getUnchangedCount(), 1);
  EXPECT_FALSE(d.getIncludeUnchanged());

  // With no recorded listing there is nothing to be unchanged or deleted, so the current entries
  // come out as type 1 although unchanged ones were asked for.
  CFolderDiff nothingRecorded(current, nullptr, true);
  EXPECT_EQ(nothingRecorded.getUnchangedCount(), 0);
  for (const auto& c : nothingRecorded.getChanges()) EXPECT_EQ(c.changeType, 1);
}

// The order of the stored folder indexes: code points, where UTF-16 units
// would put characters beyond U+FFFF before those from U+E000 on.
TEST(FolderDiff, SortsByCodePoints) {
  strx::CFolderContents current;
  // The names are UTF-8 bytes. In UTF-16, U+10000 starts with 0xD800 and U+1F600 with 0xD83D, so a
  // plain comparison of units would put both before U+E000.
  for (const char* name : {"b", "\xee\x80\x80" /* U+E000 */, "\xf0\x9f\x98\x80x" /* U+1F600 x */,
                           "\xef\xbc\x81y" /* U+FF01 y */, "\xf0\x90\x80\x80" /* U+10000 */, "B", "a"})
    current.getItems().add(item(name, 0));
  CFolderDiff d(current, nullptr, false);
  d.sortChanges();
  // By code point U+E000 and U+FF01 come first, then U+10000 and U+1F600. The x and y after the
  // escapes aren't hexadecimal digits, so they end the escape and are characters of the name.
  const char* expected[] = {"B", "a", "b", "\xee\x80\x80", "\xef\xbc\x81y", "\xf0\x90\x80\x80",
                            "\xf0\x9f\x98\x80x"};
  ASSERT_EQ(d.getChanges().size(), 7u);
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(d.getChanges()[i].item.getName(), String(expected[i])) << i;
}

TEST(FolderDiff, StreamVersions) {
  const int64_t old = kStart - 3600 * kSec;
  strx::CFolderContents current, recorded;
  recorded.getItems().add(recordedItem("x", old));
  current.getItems().add(item("x", old));
  current.getItems().add(item("y", 5, 77));
  // "x" is unchanged and "y" is new, so the stored diff holds types 3 and 1.
  CFolderDiff d(current, &recorded, true);

  basq::TBuffer<unsigned char> buf;
  basq::CBufferStream s(&buf);
  basq::CDataOutStream out(&s);
  d.store(out);
  s.seek(0);
  basq::CDataInStream in(&s);
  EXPECT_EQ(in.readUInt8(), 3);
  // The version byte was consumed by the check above, and the constructor needs to read it itself.
  s.seek(0);
  CFolderDiff back(&in);
  EXPECT_TRUE(back.getIncludeUnchanged());
  EXPECT_EQ(back.getUnchangedCount(), 1);
  ASSERT_EQ(back.getChanges().getCount(), 2u);
  EXPECT_EQ(typesByName(back), typesByName(d));
  EXPECT_EQ(back.getChanges()[1].item.getDataModifiedTime().toMicros(), 5);

  basq::TBuffer<unsigned char> v2;
  basq::CBufferStream s2(&v2);
  basq::CDataOutStream o2(&s2);
  // A version 2 stream written by hand: version, the flag for unchanged entries, 4 unchanged and 1
  // change.
  o2.writeUInt8(2).writeBool(false).writeInt32(4).writeInt32(1);
  // The change consists of its type 2 (deleted), the name, the entry type 2 (folder) and the size.
  o2.writeUInt8(2).writeString("old").writeUInt8(2).writeInt64(123);
  s2.seek(0);
  basq::CDataInStream i2(&s2);
  CFolderDiff fromV2(&i2);
  ASSERT_EQ(fromV2.getChanges().getCount(), 1u);
  const CFolderItem& it = fromV2.getChanges()[0].item;
  EXPECT_EQ(fromV2.getChanges()[0].changeType, 2);
  EXPECT_EQ(it.getName(), String("old"));
  EXPECT_EQ(it.getType(), basq::IFileInfoBase::typeFolder);
  EXPECT_EQ(it.getSize(), 123);
  // Version 2 has no modified time, so the loaded entry must report an invalid one and not zero.
  EXPECT_FALSE(it.getDataModifiedTime().isValid());
  EXPECT_EQ(fromV2.getUnchangedCount(), 4);
}

TEST(FolderDiff, RefusesBadStreams) {
  // Each row writes its own stream. Versions 4 and 1 lie just outside the accepted 2 and 3 and
  // give code 1. The third row has a good version but change type 0, which gives code 0.
  struct {
    std::function<void(basq::CDataOutStream&)> write;
    const char* message;
    int code;
  } cases[] = {
      {[](basq::CDataOutStream& o) { o.writeUInt8(4); }, "Invalid folder diff data version 4.", 1},
      {[](basq::CDataOutStream& o) { o.writeUInt8(1); }, "Invalid folder diff data version 1.", 1},
      {[](basq::CDataOutStream& o) {
         o.writeUInt8(2).writeBool(false).writeInt32(0).writeInt32(1).writeUInt8(0).writeString("n").writeUInt8(1).writeInt64(0);
       },
       "Invalid folder diff state data: bad change type", 0},
  };
  for (const auto& c : cases) {
    basq::TBuffer<unsigned char> buf;
    basq::CBufferStream s(&buf);
    basq::CDataOutStream out(&s);
    c.write(out);
    s.seek(0);
    basq::CDataInStream in(&s);
    try {
      CFolderDiff d(&in);
      FAIL() << c.message;
    } catch (const strx::CStreamFormatError& e) {
      EXPECT_EQ(e.getMessage(), String(c.message));
      EXPECT_EQ(e.getCode(), c.code);
    }
  }
  basq::TBuffer<unsigned char> buf;
  basq::CBufferStream s(&buf);
  basq::CDataOutStream out(&s);
  // The head is valid but announces 50 million changes with nothing behind it. The count has to be
  // refused with a format error.
  out.writeUInt8(3).writeBool(false).writeInt32(0).writeInt32(50000000);
  s.seek(0);
  basq::CDataInStream in(&s);
  EXPECT_THROW(CFolderDiff d(&in), strx::CStreamFormatError);
}

}  // namespace
