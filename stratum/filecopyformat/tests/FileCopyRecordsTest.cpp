// Revisions and timelines of the file-copy format: stored records of every
// version, ordering, the revision current at a time and garbage collection.

#include <gtest/gtest.h>

#include <string>

#include "basq/Stream.h"
#include "strx/EngineErrors.h"
#include "strx/FileRevision.h"
#include "strx/FileTimeline.h"

namespace strx {
namespace {

using basq::CTime;
using basq::P;
using basq::String;

// Callers pass strings ending in Z, so each one is a fixed UTC instant and the expectations do not
// depend on the machine's time zone.
CTime at(const char* iso) { return basq::CTimeFields::parseISODateTime(String(iso)).toTimeUTC(); }

// Runs a store function against a memory stream and returns what it wrote. The tests then cut or
// patch this string to make older, broken or cut-off records.
std::string bytesOf(const std::function<void(basq::CDataOutStream&)>& write) {
  basq::CBufferStream stream;
  basq::CDataOutStream out(stream);
  write(out);
  const auto& buf = stream.getBuffer();
  return std::string(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(stream.getLength()));
}

// Builds a T from raw bytes through its stream constructor. The seek back to 0 is needed because
// writing leaves the position behind the data. A record that loads must also use up its last byte,
// or the end-of-stream check fails; if the constructor throws, that check is not reached.
template <class T>
P<T> loadFrom(const std::string& bytes) {
  basq::CBufferStream stream;
  stream.write(bytes.data(), static_cast<int64_t>(bytes.size()));
  stream.seek(0);
  basq::CDataInStream in(stream);
  P<T> result = basq::makeP<T>(in);
  EXPECT_TRUE(in.isEndOfStream());
  return result;
}

// Stored size and stored time are fixed, so only the name and the times passed in tell revisions
// apart. Without a superseded time the revision stands for the newest one. Its source size stays
// unset, which reads as -1.
P<CFileRevision> rev(const String& name, const CTime& nameTime = CTime(), const CTime& superseded = CTime(),
                     const CTime& modified = CTime()) {
  P<CFileRevision> r = basq::makeP<CFileRevision>(name, 10, CTime::fromMicros(5), nameTime, superseded);
  r->setModifiedTime(modified);
  return r;
}

TEST(FileRevisionRecordTest, VersionsOneToThreeReadAndOthersAreRefused) {
  // The fields get different values, so a store or load that swaps two of them cannot pass the
  // comparison.
  CFileRevision sample(u"a-[x].txt", 77, CTime::fromMicros(10), CTime::fromMicros(20), CTime::fromMicros(30));
  sample.setModifiedTime(CTime::fromMicros(40));
  sample.setSourceSize(70);
  const std::string v3 = bytesOf([&](basq::CDataOutStream& o) { sample.store(o); });
  EXPECT_EQ(*loadFrom<CFileRevision>(v3), sample);
  // Version 1 stops after the three times, version 2 after the modified time.
  std::string v1 = v3.substr(0, v3.size() - 16), v2 = v3.substr(0, v3.size() - 8);
  // Byte 0 holds the version and has to be patched along with the cut. The two trailing fields
  // take 8 bytes each, and a shortened record still marked 3 would be read past its end and throw.
  v1[0] = 1;
  v2[0] = 2;
  const P<CFileRevision> r1 = loadFrom<CFileRevision>(v1), r2 = loadFrom<CFileRevision>(v2);
  EXPECT_FALSE(r1->getModifiedTime().isValid());
  EXPECT_EQ(r1->getSourceSize(), -1);
  EXPECT_EQ(r1->getSupersededTime(), CTime::fromMicros(30));
  EXPECT_EQ(r2->getModifiedTime(), CTime::fromMicros(40));
  EXPECT_EQ(r2->getSourceSize(), -1);
  // 0 and 4 lie just outside the range 1 to 3. 255 also shows that the byte is read as unsigned,
  // since the message must say 255 and not -1.
  for (unsigned char version : {0, 4, 255}) {
    std::string bad = v3;
    bad[0] = static_cast<char>(version);
    try {
      loadFrom<CFileRevision>(bad);
      ADD_FAILURE() << "version " << int(version) << " accepted";
    } catch (const CStreamFormatError& e) {
      EXPECT_EQ(e.getCode(), CStreamFormatError::unsupportedVersion);
      EXPECT_EQ(e.getMessage(), u"Invalid file revision data version " + basq::toString(unsigned(version)));
    }
  }
  // Starts at length 0, where even the version byte is missing. The cut 8 bytes before the end has
  // the length of a valid version 2 record but must fail too: the version byte decides what is
  // read, not the length.
  for (size_t len = 0; len < v3.size(); ++len)
    EXPECT_THROW(loadFrom<CFileRevision>(v3.substr(0, len)), basq::CIOError) << "cut at " << len;
}

TEST(FileTimelineRecordTest, RoundTripsAndReadsVersionOne) {
  CFileTimeline t(u"a.txt", u"a.txt");
  t.getRevisions().add(rev(u"a.txt"));
  t.getRevisions().add(rev(u"a-old.txt", CTime::fromMicros(1), CTime::fromMicros(2)));
  t.setFinished(true);
  const std::string v2 = bytesOf([&](basq::CDataOutStream& o) { t.store(o); });
  const P<CFileTimeline> back = loadFrom<CFileTimeline>(v2);
  EXPECT_EQ(back->getName(), u"a.txt");
  EXPECT_TRUE(back->isFinished());
  ASSERT_EQ(back->getRevisions().size(), 2u);
  EXPECT_EQ(*back->getRevisions()[1], *t.getRevisions()[1]);
  // The finished flag is the last byte and the one thing version 1 lacks. Although t was finished,
  // its version 1 form loads as unfinished.
  std::string v1 = v2.substr(0, v2.size() - 1);
  v1[0] = 1;
  EXPECT_FALSE(loadFrom<CFileTimeline>(v1)->isFinished());
  for (unsigned char version : {0, 3}) {
    std::string bad = v2;
    bad[0] = static_cast<char>(version);
    try {
      loadFrom<CFileTimeline>(bad);
      ADD_FAILURE() << "version " << int(version) << " accepted";
    } catch (const CStreamFormatError& e) {
      EXPECT_EQ(e.getMessage(), u"Invalid file timeline data version " + basq::toString(unsigned(version)));
    }
  }
  // A count of zero or less reads no revisions; one the stream cannot hold
  // is refused before anything is made.
  for (int32_t count : {0, -5}) {
    // With a count of -5 the flag must still be read right after the count, or loadFrom reports
    // leftover bytes.
    const std::string bytes = bytesOf([&](basq::CDataOutStream& o) {
      o.writeUInt8(2).writeString(u"n").writeString(u"n").writeInt32(count).writeBool(false);
    });
    EXPECT_TRUE(loadFrom<CFileTimeline>(bytes)->getRevisions().empty());
  }
  // The count claims 2147483647 revisions while a single byte follows it. Trusting it could mean
  // reserving memory for all of them before the data runs out.
  const std::string huge = bytesOf([&](basq::CDataOutStream& o) {
    o.writeUInt8(2).writeString(u"n").writeString(u"n").writeInt32(0x7fffffff).writeBool(false);
  });
  EXPECT_THROW(loadFrom<CFileTimeline>(huge), CStreamFormatError);
}

// The revision list holds pointers, so both the copy constructor and the assignment have to clone
// the revisions. If they shared them, the 42 or the 7 set through a copy would show up in t, which
// must keep -1.
TEST(FileTimelineTest, CopiesAreIndependent) {
  P<CFileTimeline> t = basq::makeP<CFileTimeline>(u"f", u"f");
  t->getRevisions().add(rev(u"f"));
  CFileTimeline copy(*t);
  copy.getRevisions()[0]->setSourceSize(42);
  copy.getRevisions().add(rev(u"g"));
  EXPECT_EQ(t->getRevisions()[0]->getSourceSize(), -1);
  EXPECT_EQ(t->getRevisions().size(), 1u);
  CFileTimeline assigned(u"x", u"y");
  assigned = *t;
  assigned.getRevisions()[0]->setSourceSize(7);
  EXPECT_EQ(t->getRevisions()[0]->getSourceSize(), -1);
}

TEST(FileTimelineTest, SortingPutsMarkerNewestThenOldFromRecent) {
  CFileTimeline t(u"f", u"f");
  const CTime march = at("2024-03-01T00:00:00Z"), april = at("2024-04-01T00:00:00Z");
  t.getRevisions().add(rev(u"o-march-early", march, at("2024-03-02T00:00:00Z")));
  t.getRevisions().add(rev(u"f"));
  t.getRevisions().add(rev(u"o-april", april, at("2024-04-02T00:00:00Z")));
  t.getRevisions().add(rev(u"o-march-late", march, at("2024-03-03T00:00:00Z")));
  t.getRevisions().add(CFileRevision::makeDeletionMarker());
  // The revision without a superseded time follows the marker, whatever its name time. The others
  // go by name time, latest first; the two of 1 March tie there, so the later superseded time, 3
  // March, comes before 2 March.
  t.sortRevisions();
  std::vector<String> names;
  for (const auto& r : t.getRevisions()) names.push_back(r->getNameInStorageFolder());
  EXPECT_EQ(names, (std::vector<String>{u"", u"f", u"o-april", u"o-march-late", u"o-march-early"}));
}

TEST(FileTimelineTest, RevisionActiveAtTime) {
  // The worked example: a deleted file with D, N and O1.
  CFileTimeline t(u"f", u"f");
  t.getRevisions().add(CFileRevision::makeDeletionMarker());
  t.getRevisions().add(rev(u"N", at("2024-05-10T00:00:00Z"), at("2024-06-01T10:00:00Z")));
  t.getRevisions().add(rev(u"O1", at("2024-04-20T00:00:00Z"), at("2024-05-10T00:00:00Z")));
  EXPECT_EQ(t.findActiveRevisionAtTime(at("2024-05-15T00:00:00Z"))->getNameInStorageFolder(), u"N");
  EXPECT_EQ(t.findActiveRevisionAtTime(at("2024-04-25T00:00:00Z"))->getNameInStorageFolder(), u"O1");
  EXPECT_TRUE(t.findActiveRevisionAtTime(at("2024-06-02T00:00:00Z"))->isDeletionMarker());
  // A revision stops being current at the very moment it is superseded: at 10:00:00 the marker
  // already applies, one second earlier N still does.
  EXPECT_TRUE(t.findActiveRevisionAtTime(at("2024-06-01T10:00:00Z"))->isDeletionMarker());
  EXPECT_EQ(t.findActiveRevisionAtTime(at("2024-06-01T09:59:59Z"))->getNameInStorageFolder(), u"N");
  // Before the oldest revision's time there is no current revision, so the result is null. An
  // invalid time asks for the latest state instead, and an empty timeline has nothing to give even
  // then.
  EXPECT_FALSE(t.findActiveRevisionAtTime(at("2024-01-01T00:00:00Z")));
  EXPECT_TRUE(t.findActiveRevisionAtTime(CTime())->isDeletionMarker());
  EXPECT_FALSE(CFileTimeline(u"e", u"e").findActiveRevisionAtTime(CTime()));
  // The exact time outranks the name's.
  t.getRevisions()[1]->setModifiedTime(at("2024-05-20T00:00:00Z"));
  // N now starts on 20 May, so 15 May falls before it. O1 is expected although its own superseded
  // time, 10 May, has passed.
  EXPECT_EQ(t.findActiveRevisionAtTime(at("2024-05-15T00:00:00Z"))->getNameInStorageFolder(), u"O1");
}

// Names of the revisions the analyzer would remove, in the order it reports them. With keep false,
// keepFrom no longer protects superseded revisions.
std::vector<String> toDelete(const P<CFileTimeline>& t, const CTime& keepFrom, bool keep) {
  std::vector<String> names;
  const CFileTimelineGCAnalyzer analyzer(t, keepFrom, keep);
  for (const auto& r : analyzer.getRevisionsToDelete())
    names.push_back(r->getNameInStorageFolder());
  return names;
}

TEST(FileTimelineGCAnalyzerTest, WorkedExamples) {
  P<CFileTimeline> t = basq::makeP<CFileTimeline>(u"N", u"N");
  P<CFileRevision> newest = rev(u"N", CTime(), CTime(), at("2024-05-10T00:00:00Z"));
  t->getRevisions().add(newest);
  t->getRevisions().add(rev(u"O1", at("2024-04-20T00:00:00Z"), at("2024-05-10T00:00:00Z")));
  t->getRevisions().add(rev(u"O2", at("2024-03-01T00:00:00Z"), at("2024-04-20T00:00:00Z")));
  t->getRevisions().add(rev(u"O3", at("2024-01-15T00:00:00Z"), at("2024-03-01T00:00:00Z")));
  // On 20 March O2 was current (1 March to 20 April), so it stays along with everything later. O3
  // was superseded on 1 March and goes.
  EXPECT_EQ(toDelete(t, at("2024-03-20T00:00:00Z"), true), std::vector<String>{u"O3"});
  EXPECT_TRUE(toDelete(t, at("2023-12-01T00:00:00Z"), true).empty());
  EXPECT_EQ(toDelete(t, at("2024-03-20T00:00:00Z"), false), (std::vector<String>{u"O1", u"O2", u"O3"}));

  // Deleted at 10:00: kept until an hour has passed.
  t->getRevisions().insert(0, CFileRevision::makeDeletionMarker());
  // The former newest revision becomes an old one behind the marker, so it needs the two times
  // that an old revision carries.
  newest->setNameModifiedTime(at("2024-05-10T00:00:00Z"));
  newest->setSupersededTime(at("2024-06-01T10:00:00Z"));
  EXPECT_EQ(toDelete(t, at("2024-06-01T11:30:00Z"), true), (std::vector<String>{u"N", u"O1", u"O2", u"O3"}));
  EXPECT_EQ(toDelete(t, at("2024-06-01T11:00:00Z"), true), (std::vector<String>{u"N", u"O1", u"O2", u"O3"}));
  // The hour ends at 11:00:00 and that moment already counts as passed; one second before, N is
  // still held back. O1 to O3 were superseded long before and go in all three calls. The marker
  // itself is not reported.
  EXPECT_EQ(toDelete(t, at("2024-06-01T10:59:59Z"), true), (std::vector<String>{u"O1", u"O2", u"O3"}));

  // A lone revision is never touched.
  P<CFileTimeline> lone = basq::makeP<CFileTimeline>(u"L", u"L");
  lone->getRevisions().add(rev(u"L"));
  EXPECT_TRUE(toDelete(lone, at("2030-01-01T00:00:00Z"), true).empty());
  EXPECT_TRUE(toDelete(lone, at("2030-01-01T00:00:00Z"), false).empty());
}

}  // namespace
}  // namespace strx
