/*
 * Checks how a flat enumeration of file IDs is cut into one group per folder, and how the grouper,
 * its descriptors and folder listings are written to and read from streams. ListEnum stands in for
 * the storage: the grouper pulls IDs from it, and the tests read the groups back as texts.
 * Enumerator and grouper save their states separately, so a resume has to restore both, in the
 * order they were stored. The refusal tests write streams by hand, with wrong versions or counts
 * larger than the data behind them.
 */
#include <gtest/gtest.h>

#include <vector>

#include "basq/Buffer.h"
#include "strx/EngineErrors.h"
#include "strx/FolderBasedFileGrouper.h"
#include "strx/FolderItem.h"

using basq::String;
using strx::CFolderBasedFileDesc;
using strx::CFolderBasedFileGrouper;
using strx::CFolderBasedFileID;

namespace {

// A list of IDs; its stored state is the position.
class ListEnum : public basq::CBase, public strx::IFolderBasedFileEnum {
 public:
  explicit ListEnum(std::vector<const char*> ids) {
    for (const char* id : ids) m_ids.emplace_back(String(id));
  }
  // The position starts at -1, before the first ID, and is pinned to the list's size at the end,
  // so further calls keep returning false. With an empty list the first call moves it from -1 to 0
  // and returns false.
  bool next() override {
    if (m_pos + 1 >= static_cast<int>(m_ids.size())) {
      m_pos = static_cast<int>(m_ids.size());
      return false;
    }
    ++m_pos;
    return true;
  }
  // Before the first next() and after the end the position is no valid index, and at() throws
  // instead of reading outside the list.
  const CFolderBasedFileID& getCurrFileID() override { return m_ids.at(static_cast<size_t>(m_pos)); }
  // The time is derived from the position, so a descriptor's time shows which ID it was taken
  // with: the second ID gets 1001.
  basq::CTime getCurrFileStoreTime() override { return basq::CTime::fromMicros(1000 + m_pos); }
  void storeState(basq::CDataOutStream& out) const override { out.writeInt32(m_pos); }
  // Reads back the one number that storeState writes. The ID list isn't part of the state, so the
  // new enumerator must be built from the same list.
  void restore(basq::CDataInStream& in) { m_pos = in.readInt32(); }

 private:
  std::vector<CFolderBasedFileID> m_ids;
  int m_pos = -1;
};

// Copies the IDs out as texts, because the grouper's own list changes with the next call of
// nextFolder.
std::vector<String> groupTexts(const CFolderBasedFileGrouper& g) {
  std::vector<String> v;
  for (const CFolderBasedFileDesc& d : g.getCurrDescs()) v.push_back(d.getID().toString());
  return v;
}

// The groups have 2, 5 and 2 files. The large one in the middle makes the descriptor list grow
// before it has to shrink again.
const std::vector<const char*> kThreeFolders = {"F-a-1-B-1",   "F-a-1-I-0-F", "F-b-1-B-1",   "F-b-1-B-2",
                                                "F-b-1-B-3",   "F-b-1-B-4",   "F-b-1-I-0-F", "F-c-1-B-1",
                                                "F-c-1-I-0-F"};

TEST(FolderBasedFileGrouper, HandsOutRunsOfOneFolder) {
  basq::P<ListEnum> e(new ListEnum({"F-a-1-B-1", "F-a-1-I-0-F", "F-b-1-B-1"}));
  CFolderBasedFileGrouper g(e);
  ASSERT_TRUE(g.nextFolder());
  EXPECT_EQ(g.getCurrEncryptedFolderPath(), String("a"));
  EXPECT_EQ(groupTexts(g), (std::vector<String>{"F-a-1-B-1", "F-a-1-I-0-F"}));
  EXPECT_EQ(g.getCurrDescs()[1].getStoreTime().toMicros(), 1001);
  ASSERT_TRUE(g.nextFolder());
  EXPECT_EQ(g.getCurrEncryptedFolderPath(), String("b"));
  EXPECT_EQ(groupTexts(g), (std::vector<String>{"F-b-1-B-1"}));
  // The end also empties the current group, so the files of folder "b" are not seen twice.
  EXPECT_FALSE(g.nextFolder());
  EXPECT_EQ(g.getCurrDescs().getCount(), 0u);
  EXPECT_EQ(g.getEnum().get(), e.get());
}

TEST(FolderBasedFileGrouper, EmptyEnumeration) {
  CFolderBasedFileGrouper g(new ListEnum({}));
  EXPECT_FALSE(g.nextFolder());
  EXPECT_EQ(g.getCurrDescs().getCount(), 0u);
}

TEST(FolderBasedFileGrouper, KeepsSpareDescriptorsButStoresOnlyTheCounted) {
  CFolderBasedFileGrouper g(new ListEnum(kThreeFolders));
  ASSERT_TRUE(g.nextFolder());
  ASSERT_TRUE(g.nextFolder());
  EXPECT_EQ(g.getCurrDescs().getCount(), 5u);
  ASSERT_TRUE(g.nextFolder());
  EXPECT_EQ(g.getCurrDescs().getCount(), 2u);
  // The capacity stays at the 5 of the folder before, so code that walks the descriptors must go
  // by the count.
  EXPECT_EQ(g.getCurrDescs().getCapacity(), 5u);

  basq::TBuffer<unsigned char> buf;
  basq::CBufferStream s(&buf);
  basq::CDataOutStream out(&s);
  g.storeState(out);
  s.seek(0);
  basq::CDataInStream in(&s);
  // The state is read field by field here: a version byte, a flag, a 64-bit number, the folder
  // path and then the number of descriptors.
  EXPECT_EQ(in.readUInt8(), 1);
  EXPECT_FALSE(in.readBool());
  in.readInt64();
  EXPECT_EQ(in.readString(), String("c"));
  // The count stored is 2 and not the capacity of 5, so leftovers from folder "b" don't get into
  // the state.
  EXPECT_EQ(in.readInt32(), 2);
}

// Stores grouper and enumerator after every folder, resumes from each state
// and checks that the rest of the groups come out the same.
TEST(FolderBasedFileGrouper, ResumedAfterAnyFolderGivesTheSameGroups) {
  std::vector<std::vector<String>> expected;
  {
    CFolderBasedFileGrouper g(new ListEnum(kThreeFolders));
    while (g.nextFolder()) expected.push_back(groupTexts(g));
  }
  ASSERT_EQ(expected.size(), 3u);
  // Stopping after 0 folders tests a state with no group yet, and stopping after 3 one where the
  // last group is out but the end hasn't been reported.
  for (size_t stopAfter = 0; stopAfter <= expected.size(); ++stopAfter) {
    SCOPED_TRACE(stopAfter);
    basq::TBuffer<unsigned char> buf;
    basq::CBufferStream s(&buf);
    {
      basq::P<ListEnum> e(new ListEnum(kThreeFolders));
      CFolderBasedFileGrouper g(e);
      for (size_t i = 0; i < stopAfter; ++i) ASSERT_TRUE(g.nextFolder());
      basq::CDataOutStream out(&s);
      // The enumerator goes first and the grouper second. The reading side below must keep this
      // order, since both share one stream.
      e->storeState(out);
      g.storeState(out);
    }
    s.seek(0);
    basq::CDataInStream in(&s);
    basq::P<ListEnum> e(new ListEnum(kThreeFolders));
    e->restore(in);
    // The grouper had to read one ID past its group to see that the folder changed, unless the
    // list ended. That ID must come out of the stored state, because the restored enumerator has
    // already passed it.
    CFolderBasedFileGrouper g(e, &in);
    // After 0 folders there is no earlier group to compare with.
    if (stopAfter > 0) {
      EXPECT_EQ(groupTexts(g), expected[stopAfter - 1]);
    }
    std::vector<std::vector<String>> rest;
    while (g.nextFolder()) rest.push_back(groupTexts(g));
    EXPECT_EQ(rest, std::vector<std::vector<String>>(expected.begin() + static_cast<std::ptrdiff_t>(stopAfter),
                                                     expected.end()));
  }
}

// Runs fn and checks message, code and domain of the format error it must throw. Another type of
// exception isn't caught here and fails the calling test.
template <class Fn>
void expectFormatError(Fn fn, const char* message, int code) {
  try {
    fn();
    FAIL() << "no error";
  } catch (const strx::CStreamFormatError& e) {
    EXPECT_EQ(e.getMessage(), String(message));
    EXPECT_EQ(e.getCode(), code);
    EXPECT_EQ(e.getDomain(), String("streamformat"));
  }
}

TEST(FolderBasedFileGrouper, RefusesBadStates) {
  basq::TBuffer<unsigned char> buf;
  basq::CBufferStream s(&buf);
  basq::CDataOutStream out(&s);
  // Version 1 is what storeState writes, so 2 is an unknown version.
  out.writeUInt8(2);
  s.seek(0);
  basq::CDataInStream in(&s);
  expectFormatError([&] { CFolderBasedFileGrouper g(new ListEnum({}), &in); },
                    "Invalid state data version for CFolderBasedFileGrouper", 1);

  // A count far beyond the data is refused before anything is allocated.
  basq::TBuffer<unsigned char> buf2;
  basq::CBufferStream s2(&buf2);
  basq::CDataOutStream out2(&s2);
  // A correct head up to the folder path, then a count of 0x7fffffff with no descriptor behind it.
  out2.writeUInt8(1).writeBool(false).writeInt64(0).writeString("a").writeInt32(0x7fffffff);
  s2.seek(0);
  basq::CDataInStream in2(&s2);
  EXPECT_THROW(CFolderBasedFileGrouper(new ListEnum({}), &in2), strx::CStreamFormatError);

  basq::TBuffer<unsigned char> buf3;
  basq::CBufferStream s3(&buf3);
  basq::CDataOutStream out3(&s3);
  // This head is correct as well and announces one descriptor, whose own version byte 7 is what
  // gets refused.
  out3.writeUInt8(1).writeBool(false).writeInt64(0).writeString("a").writeInt32(1).writeUInt8(7);
  out3.writeString("F-a-1-B-1").writeInt64(0);
  s3.seek(0);
  basq::CDataInStream in3(&s3);
  expectFormatError([&] { CFolderBasedFileGrouper g(new ListEnum({}), &in3); },
                    "Invalid version number for CFolderBasedFileDesc data.", 1);
}

// Two descriptors that differ in time alone are unequal, yet neither sorts before the other. Code
// that sorts or searches with < must not take "neither is less" to mean equal.
TEST(FolderBasedFileDesc, EqualityUsesTimeOrderDoesNot) {
  CFolderBasedFileID id{String("F-a-1-B-1")};
  CFolderBasedFileDesc a(id, basq::CTime::fromMicros(1)), b(id, basq::CTime::fromMicros(2));
  EXPECT_NE(a, b);
  EXPECT_FALSE(a < b);
  EXPECT_FALSE(b < a);
  EXPECT_TRUE(a <= b && a >= b);
  EXPECT_EQ(a, CFolderBasedFileDesc(id, basq::CTime::fromMicros(1)));

  basq::TBuffer<unsigned char> buf;
  basq::CBufferStream s(&buf);
  basq::CDataOutStream out(&s);
  b.store(out);
  s.seek(0);
  basq::CDataInStream in(&s);
  CFolderBasedFileDesc back;
  back.load(in);
  // Since equality includes the time, this also proves that the time went through the stream.
  EXPECT_EQ(back, b);
}

TEST(FolderContents, RoundTripSizeSumAndRefusals) {
  // The sizes 10, 100, 1000 and 3 are chosen so that each wrongly counted entry would show in the
  // sum. Files alone count, the faulty one included: 10 + 3 = 13.
  strx::CFolderContents c;
  EXPECT_EQ(c.getFileSizeSum(), 0);
  c.getItems().add(strx::CFolderItem(basq::IFileInfoBase::typeFile, "a", 10, basq::CTime::fromMicros(5)));
  c.getItems().add(strx::CFolderItem(basq::IFileInfoBase::typeFolder, "d", 100, basq::CTime::fromMicros(6)));
  c.getItems().add(strx::CFolderItem(basq::IFileInfoBase::typeSymLink, "l", 1000, basq::CTime::fromMicros(7)));
  c.getItems().add(strx::CFolderItem(basq::IFileInfoBase::typeFile, "b", 3, basq::CTime::fromMicros(8)));
  c.getItems()[3].setFaulty(true);
  EXPECT_EQ(c.getFileSizeSum(), 13);

  basq::TBuffer<unsigned char> buf;
  basq::CBufferStream s(&buf);
  basq::CDataOutStream out(&s);
  c.store(out);
  s.seek(0);
  basq::CDataInStream in(&s);
  strx::CFolderContents back;
  // An entry is put in beforehand to show that load replaces the listing: 4 entries come out, not
  // 5.
  back.getItems().add(strx::CFolderItem());
  back.load(in);
  ASSERT_EQ(back.getItems().getCount(), 4u);
  EXPECT_EQ(back.getItems()[2].getName(), String("l"));
  EXPECT_EQ(back.getItems()[2].getType(), basq::IFileInfoBase::typeSymLink);
  EXPECT_EQ(back.getItems()[3].getDataModifiedTime().toMicros(), 8);
  EXPECT_TRUE(back.getItems()[3].isFaulty());
  EXPECT_FALSE(back.getItems()[3].getLastBackupStartTime_NonPersistent().isValid());

  basq::TBuffer<unsigned char> bad;
  basq::CBufferStream bs(&bad);
  basq::CDataOutStream bo(&bs);
  bo.writeUInt8(4);
  bs.seek(0);
  basq::CDataInStream bi(&bs);
  expectFormatError([&] { back.load(bi); }, "Invalid folder contents data version 4", 1);
  EXPECT_EQ(back.getItems().getCount(), 4u) << "a refused stream keeps the listing it would have replaced";

  basq::TBuffer<unsigned char> big;
  basq::CBufferStream gs(&big);
  basq::CDataOutStream go(&gs);
  // A valid version followed by a count of a million entries and no data.
  go.writeUInt8(1).writeInt32(1000000);
  gs.seek(0);
  basq::CDataInStream gi(&gs);
  EXPECT_THROW(back.load(gi), strx::CStreamFormatError);

  // Cut in the middle of the second item: nothing of the partial read shows.
  basq::CBufferStream cut;
  cut.write(buf.getData(), static_cast<int64_t>(buf.getUsed()) - 20);
  cut.seek(0);
  basq::CDataInStream ci(&cut);
  EXPECT_THROW(back.load(ci), basq::CError);
  // Three refused loads lie between the first load and this point, and its four entries are still
  // in place. A change to load must keep this: the old listing may go only once the new one has
  // been read in full.
  ASSERT_EQ(back.getItems().getCount(), 4u);
  EXPECT_EQ(back.getItems()[2].getName(), String("l"));
}

}  // namespace
