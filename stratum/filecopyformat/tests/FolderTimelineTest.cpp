// Folder timelines from folder listings and meta files: classification,
// recovery of an interrupted replace, collisions, duplicates and which meta
// information applies.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "strx/FolderTimeline.h"

namespace strx {
namespace {

using basq::CTime;
using basq::P;
using basq::String;
using basq::TSet;
using Type = basq::IFileInfoBase::Type;

// 2024-03-05 14:07:33.25 local time and a run of the next day.
CTime modifiedAt33() { return basq::CTimeFields::parseISODateTime(u"2024-03-05T14:07:33.25+01:00").toTimeUTC(); }
// This is the time the old-revision names carry as their superseded time. It lies after
// modifiedAt33, as a run can only replace what was modified before it.
CTime runTime() { return basq::CTimeFields::parseISODateTime(u"2024-03-06T09:15:00Z").toTimeUTC(); }

// The defaults let a listing name just the file: {u"a.txt"} is a regular file of 3 bytes.
struct Entry {
  String name;
  Type type = basq::IFileInfoBase::typeFile;
  int64_t size = 3;
};

// All items get the same stored time of 1000 microseconds, which matches no time used in the meta
// items. Tests in which the stored time matters build their items themselves.
CFolderContents contentsOf(const std::vector<Entry>& entries) {
  CFolderContents c;
  for (const Entry& e : entries) c.getItems().add(CFolderItem(e.type, e.name, e.size, CTime::fromMicros(1000)));
  return c;
}

// Makes the matching step callable on its own, so MatchingRules can check its result without going
// through a whole listing.
class TestableFolderTimeline : public CFolderTimeline {
 public:
  using CFolderTimeline::checkMetaMatches;
};

// Keeps the map's iteration order. The callers compare with sorted lists, so they also rely on the
// map being ordered by name.
std::vector<String> keys(const CFolderTimeline::TimelineMap& map) {
  std::vector<String> out;
  for (const auto& entry : map) out.push_back(entry.first);
  return out;
}

class FolderTimelineTest : public ::testing::Test {
 protected:
  // Old-revision names carry local wall-clock time, so the zone has to be fixed: 13:07:33 UTC
  // appears as 14-07 in Berlin in March. The old value is copied into a string because setenv may
  // invalidate the pointer from getenv, and tzset makes the C library take up the change.
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) m_oldTZ = tz, m_hadTZ = true;
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
  }
  // A variable that was unset before is removed again rather than set to an empty string, which
  // the C library would treat differently. This keeps the zone from leaking into other tests in
  // the process.
  void TearDown() override {
    if (m_hadTZ)
      ::setenv("TZ", m_oldTZ.c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  // The name under which a run at runTime would move aside a revision modified at modifiedAt33.
  // The tests need not know how the name is built, only that it can be read back.
  String oldName(const String& newest) { return names.getOldRevisionDestName(newest, modifiedAt33(), runTime()); }

  CFileCopyNameManager names{247, String()};
  bool m_hadTZ = false;
  std::string m_oldTZ;
};

TEST_F(FolderTimelineTest, ClassifiesTheListing) {
  // An old revision of the meta file has the same form as one of a user's file, so it must be told
  // apart by the name it belongs to. Otherwise it would show up as a deleted file.
  const String metaOld = oldName(u"[[meta]]");
  CFolderTimeline t;
  // The first six entries must produce no timeline at all. Of the rest, alone.txt and kept.txt
  // exist under their own names, while gone.txt and gone2.txt are known only from old revisions
  // and so count as deleted.
  t.initFromFolderContents(contentsOf({{u"[[meta]]"},
                                       {u"[[meta-new]]"},
                                       {CFileCopyNameManager::makeTempFileName()},
                                       {u"sub", basq::IFileInfoBase::typeFolder},
                                       {u"link", basq::IFileInfoBase::typeSymLink},
                                       {metaOld},
                                       {u"alone.txt"},
                                       {u"gone.txt-[2024-03-05--14-07 [01b2cdab]]"},
                                       {oldName(u"gone2.txt")},
                                       {u"kept.txt"},
                                       {oldName(u"kept.txt")}}),
                           CFileCopyFolderMetaInfo(), nullptr, names, TSet<String>());
  EXPECT_EQ(keys(t.getFileTimelineMap()), (std::vector<String>{u"alone.txt", u"kept.txt"}));
  EXPECT_EQ(keys(t.getDeletedFileTimelineMap()), (std::vector<String>{u"gone.txt", u"gone2.txt"}));
  EXPECT_EQ(t.getFileTimeline(u"alone.txt")->getRevisions().size(), 1u);
  const P<CFileTimeline> kept = t.getFileTimeline(u"kept.txt");
  ASSERT_EQ(kept->getRevisions().size(), 2u);
  EXPECT_EQ(kept->getRevisions()[1]->getNameInStorageFolder(), oldName(u"kept.txt"));
  // The superseded time comes out of the file name alone, as no meta information is given here.
  EXPECT_EQ(kept->getRevisions()[1]->getSupersededTime(), runTime());
  const P<CFileTimeline> gone = t.getDeletedFileTimeline(u"gone2.txt");
  // One stored file gives two revisions: a deletion marker is added in front of the old one.
  ASSERT_EQ(gone->getRevisions().size(), 2u);
  EXPECT_TRUE(gone->isDeleted());
  EXPECT_EQ(gone->getName(), u"gone2.txt");

  CFolderTimeline empty;
  empty.initFromFolderContents(contentsOf({{u"[[meta]]"}, {u"[[meta-new]]"}, {u"d", basq::IFileInfoBase::typeFolder}}),
                               CFileCopyFolderMetaInfo(), nullptr, names, TSet<String>());
  EXPECT_TRUE(empty.getFileTimelineMap().empty());
  EXPECT_TRUE(empty.getDeletedFileTimelineMap().empty());
}

TEST_F(FolderTimelineTest, CollisionsAndDuplicates) {
  // The name has 104 characters and the limit is 60, so its association ID has to be a shortened
  // form. The assertion below guards the setup: were both equal, the listing would hold one name
  // twice instead of two colliding ones.
  CFileCopyNameManager limited(60, String());
  const String longName = String(100, u'n') + u".txt";
  String assocID;
  CTime m, s;
  limited.parseDestName(longName, assocID, m, s);
  ASSERT_NE(assocID, longName);
  // Both newest names carry the same association ID; the old revision
  // stays with the first in sort order.
  const String oldRev = limited.getOldRevisionDestName(longName, modifiedAt33(), runTime());
  CFolderTimeline t;
  t.initFromFolderContents(contentsOf({{longName}, {assocID}, {oldRev}, {u"dup.txt"}, {u"dup.txt"}}),
                           CFileCopyFolderMetaInfo(), nullptr, limited, TSet<String>());
  std::vector<String> expected{assocID, longName, u"dup.txt"};
  std::sort(expected.begin(), expected.end());
  ASSERT_EQ(keys(t.getFileTimelineMap()), expected);
  // Which of the two sorts first depends on the shortened form, so it is computed here rather than
  // assumed.
  const String first = std::min(longName, assocID);
  const String second = std::max(longName, assocID);
  EXPECT_EQ(t.getFileTimeline(first)->getRevisions().size(), 2u);
  EXPECT_EQ(t.getFileTimeline(second)->getRevisions().size(), 1u);
  // A name listed twice adds one revision, not two.
  EXPECT_EQ(t.getFileTimeline(u"dup.txt")->getRevisions().size(), 1u);
}

TEST_F(FolderTimelineTest, RecoversTheNewestRevisionOfAnInterruptedReplace) {
  // The run renamed a.txt to its old-revision name and stopped before the
  // new copy was in place; its in-progress meta describes the new state.
  CFileCopyFolderMetaInfo inProgress;
  // The values read: new time and size (9), then previous time and size (3). The previous pair
  // describes the revision that was moved aside.
  inProgress.addItem(u"a.txt", runTime(), 9, modifiedAt33(), 3);
  for (bool vouched : {true, false}) {
    CFileCopyFolderMetaInfo progress = inProgress;
    // Relies on a second item for the same name taking the place of the first. Its previous time
    // is 14:08:33, which does not fit the 14:07 in the file name, so the meta information no
    // longer vouches for the stored revision.
    if (!vouched) progress.addItem(u"a.txt", runTime(), 9, modifiedAt33() + basq::CTimeSpan::fromMinutes(1), 3);
    CFolderTimeline t;
    t.initFromFolderContents(contentsOf({{oldName(u"a.txt")}}), CFileCopyFolderMetaInfo(), &progress, names,
                             TSet<String>());
    if (!vouched) {
      // Without that proof the lone old revision means what it normally means: the file was
      // deleted.
      EXPECT_TRUE(t.getDeletedFileTimeline(u"a.txt"));
      continue;
    }
    const P<CFileTimeline> a = t.getFileTimeline(u"a.txt");
    ASSERT_TRUE(a);
    // A single revision means that no deletion marker was added. The superseded time read from the
    // name is cleared, since that is what makes the revision the newest, but the storage name must
    // stay: the file still lies under it.
    ASSERT_EQ(a->getRevisions().size(), 1u);
    const P<CFileRevision> r = a->getRevisions()[0];
    EXPECT_TRUE(r->isNewestRevision());
    EXPECT_FALSE(r->getSupersededTime().isValid());
    EXPECT_EQ(r->getNameInStorageFolder(), oldName(u"a.txt"));
    // Time and size come from the item's previous pair. The new pair, runTime and 9, describes
    // content that never arrived.
    EXPECT_EQ(r->getModifiedTime(), modifiedAt33());
    EXPECT_EQ(r->getSourceSize(), 3);
    // Its new content is not stored yet: the file is not finished.
    EXPECT_FALSE(a->isFinished());
  }
}

TEST_F(FolderTimelineTest, WhichMetaInformationApplies) {
  const CTime newTime = runTime();
  using Item = CFileCopyFolderMetaInfo::Item;
  // The last three fields are the expected outcome. The two applies flags are never both true, and
  // a file counts as finished just where the in-progress item applies.
  struct Case {
    const char* what;
    bool finished;
    bool withProgress;
    Item folder, progress;
    bool appliesFolder, appliesProgress, markedFinished;
  };
  // The file f.txt was modified at 14:07:33 and has one old revision.
  const Item agrees{newTime, 9, modifiedAt33(), 3};
  // The items differ in source size (9, 8, 7 and 6), which later shows whose values were taken.
  // This one puts the previous revision at 14:02:33, against 14:07 in the old file's name, so it
  // contradicts the listing.
  const Item otherPrev{newTime, 8, modifiedAt33() - basq::CTimeSpan::fromMinutes(5), 2};
  // Without a previous time there is nothing to hold against the old revision, so such an item
  // fits only weakly and yields to a full match.
  const Item currentOnly{newTime, 7, CTime(), -1};
  const Item currentOnly2{newTime, 6, CTime(), -1};
  // Has a previous revision but no current one, as for a deleted file. That contradicts a listing
  // in which f.txt exists.
  const Item deletedSays{CTime(), -1, modifiedAt33(), 3};
  // The finished rows show the stricter rule: if the in-progress meta has no item for the file,
  // even a fully agreeing folder item is left unused.
  const Case cases[] = {
      {"folder agrees at the minute", false, true, agrees, Item(), true, false, false},
      {"only in-progress agrees", false, true, otherPrev, agrees, false, true, true},
      {"folder current only", false, true, currentOnly, currentOnly2, true, false, false},
      {"in-progress current only", false, true, otherPrev, currentOnly, false, true, true},
      {"nothing agrees", false, true, otherPrev, deletedSays, false, false, false},
      {"no in-progress meta", false, false, otherPrev, agrees, false, false, false},
      {"finished, in-progress agrees", true, true, agrees, currentOnly, false, true, true},
      {"finished, in-progress disagrees, folder full", true, true, agrees, otherPrev, true, false, false},
      {"finished, neither agrees", true, true, currentOnly, otherPrev, false, false, false},
      {"finished, no in-progress item", true, true, agrees, Item(), false, false, false},
  };
  for (const Case& c : cases) {
    CFileCopyFolderMetaInfo folder, progress;
    // A default Item stands for no entry at all. Adding it would turn a missing item into one that
    // disagrees, and those two lead to different results.
    if (c.folder != Item()) folder.addItem(u"f.txt", c.folder.modifiedTime, c.folder.sourceSize,
                                           c.folder.prevModifiedTime, c.folder.prevSourceSize);
    if (c.progress != Item()) progress.addItem(u"f.txt", c.progress.modifiedTime, c.progress.sourceSize,
                                               c.progress.prevModifiedTime, c.progress.prevSourceSize);
    TSet<String> finished;
    if (c.finished) finished.add(u"f.txt");
    CFolderTimeline t;
    t.initFromFolderContents(contentsOf({{u"f.txt"}, {oldName(u"f.txt")}}), folder,
                             c.withProgress ? &progress : nullptr, names, finished);
    const P<CFileTimeline> f = t.getFileTimeline(u"f.txt");
    ASSERT_TRUE(f) << c.what;
    // The newest revision's source size tells which item was applied, and -1 means neither. The
    // extra test against -1 is needed for items without a size: in "nothing agrees" the size
    // equals the -1 of deletedSays although nothing was taken from it.
    const int64_t size = f->getRevisions()[0]->getSourceSize();
    EXPECT_EQ(size == c.folder.sourceSize && c.folder.sourceSize != -1, c.appliesFolder) << c.what;
    EXPECT_EQ(size == c.progress.sourceSize && c.progress.sourceSize != -1, c.appliesProgress) << c.what;
    if (!c.appliesFolder && !c.appliesProgress) {
      EXPECT_EQ(size, -1) << c.what;
    }
    EXPECT_EQ(f->isFinished(), c.markedFinished) << c.what;
  }
}

// Two revisions of one minute: a run stored f.txt again in the minute it
// was last changed, then the next run's change of it was killed. Both meta
// files match at the minute; the stored newest revision's time (the run sets
// it to the source's) tells which of them describes it.
TEST_F(FolderTimelineTest, TwoRevisionsOfOneMinuteTakeTheMetaFileWhoseTimeTheStoredFileBears) {
  using Item = CFileCopyFolderMetaInfo::Item;
  // The times are 13:47:33, 14:07:13, 14:07:33 and 14:57:33. Only early and late share a minute,
  // and file names cannot tell these two apart.
  const CTime first = modifiedAt33() - basq::CTimeSpan::fromMinutes(20), early = modifiedAt33() - basq::CTimeSpan::fromSeconds(20),
              late = modifiedAt33(), next = modifiedAt33() + basq::CTimeSpan::fromMinutes(50);
  // Run 2 superseded both first and early, run 3 supersedes late. The old names below have to
  // carry these times.
  const CTime run2 = runTime(), run3 = runTime() + basq::CTimeSpan::fromHours(1);
  // After run 2: its own old revision of the same minute, and run 1's.
  const Item folder{late, 30, early, 30};
  // Run 3 at its start: the change it is about to store.
  const Item progress{next, 6, late, 30};
  // With the old name's 14-07, both previous times fit: early from the folder item and late from
  // the in-progress one. Only the stored time decides: 14:57:33 is the in-progress item's new
  // time, 14:07:33 the folder item's. The 1000 microseconds of the last row fit neither, so the
  // folder item is taken even though run 3 did replace the file.
  const struct {
    const char* what;
    CTime stored;
    bool replaced;  // run 3 moved the newest aside and its new revision into place
    bool takesProgress;
  } cases[] = {
      {"run 3 stored its revision", next, true, true},
      {"run 3 stored nothing yet", late, false, false},
      {"a storage that keeps no times", CTime::fromMicros(1000), true, false},
  };
  for (const auto& c : cases) {
    CFolderContents contents;
    // Size and old names follow the state: after the replace f.txt has 6 bytes and the 30-byte
    // revision lies under run 3's old name; before it, f.txt itself is the 30-byte one and that
    // old name is absent.
    contents.getItems().add(CFolderItem(basq::IFileInfoBase::typeFile, u"f.txt", c.replaced ? 6 : 30, c.stored));
    if (c.replaced)
      contents.getItems().add(CFolderItem(basq::IFileInfoBase::typeFile,
                                          names.getOldRevisionDestName(u"f.txt", late, run3), 30, late));
    contents.getItems().add(
        CFolderItem(basq::IFileInfoBase::typeFile, names.getOldRevisionDestName(u"f.txt", early, run2), 30, early));
    contents.getItems().add(
        CFolderItem(basq::IFileInfoBase::typeFile, names.getOldRevisionDestName(u"f.txt", first, run2), 5, first));
    CFileCopyFolderMetaInfo folderMeta, progressMeta;
    folderMeta.addItem(u"f.txt", folder.modifiedTime, folder.sourceSize, folder.prevModifiedTime, folder.prevSourceSize);
    progressMeta.addItem(u"f.txt", progress.modifiedTime, progress.sourceSize, progress.prevModifiedTime,
                         progress.prevSourceSize);
    CFolderTimeline t;
    t.initFromFolderContents(contents, folderMeta, &progressMeta, names, TSet<String>());
    const P<CFileTimeline> f = t.getFileTimeline(u"f.txt");
    ASSERT_TRUE(f) << c.what;
    // The modified time is checked instead of the size because it also shows which item won in the
    // last row, where the stored time belongs to neither.
    EXPECT_EQ(f->getRevisions()[0]->getModifiedTime(), c.takesProgress ? next : late) << c.what;
    EXPECT_EQ(f->isFinished(), c.takesProgress) << c.what;
  }
}

TEST_F(FolderTimelineTest, MatchingRules) {
  P<CFileTimeline> t = basq::makeP<CFileTimeline>(u"f.txt", u"f.txt");
  // A newest revision with no old one behind it, so an item's previous time has nothing to be
  // compared with.
  t->getRevisions().add(basq::makeP<CFileRevision>(u"f.txt", 1, CTime(), CTime(), CTime()));
  CFileCopyFolderMetaInfo meta;
  EXPECT_EQ(TestableFolderTimeline::checkMetaMatches(*t, nullptr, names), CFolderTimeline::MetaMatchNone);
  // A meta file without an item for this name counts the same as having no meta file.
  EXPECT_EQ(TestableFolderTimeline::checkMetaMatches(*t, &meta, names), CFolderTimeline::MetaMatchNone);
  meta.addItem(u"f.txt", runTime(), 5, modifiedAt33(), 4);
  // The item does carry a previous time, but the timeline has no old revision to confirm it, so
  // the match is not a full one.
  EXPECT_EQ(TestableFolderTimeline::checkMetaMatches(*t, &meta, names), CFolderTimeline::MetaMatchCurrentOnly);
  CFileTimeline empty(u"f.txt", u"f.txt");
  // An item that claims a current revision contradicts a timeline that has none.
  EXPECT_EQ(TestableFolderTimeline::checkMetaMatches(empty, &meta, names), CFolderTimeline::MetaMatchMismatch);
  // A negative size in the item keeps the revision's.
  CFileCopyFolderMetaInfo noSize;
  noSize.addItem(u"f.txt", runTime(), -1, CTime(), -1);
  CFolderTimeline folder;
  folder.initFromFolderContents(contentsOf({{u"f.txt"}}), noSize, nullptr, names, TSet<String>());
  // The item is still applied: its time is taken over, only the size is left as it was.
  EXPECT_EQ(folder.getFileTimeline(u"f.txt")->getRevisions()[0]->getModifiedTime(), runTime());
  EXPECT_EQ(folder.getFileTimeline(u"f.txt")->getRevisions()[0]->getSourceSize(), -1);
}

TEST_F(FolderTimelineTest, SettingAndDeletingTimelinesAndTheRecord) {
  CFolderTimeline t;
  t.initFromFolderContents(contentsOf({{u"a.txt"}, {oldName(u"b.txt")}}), CFileCopyFolderMetaInfo(), nullptr, names,
                           TSet<String>());
  P<CFileTimeline> a = t.getFileTimeline(u"a.txt");
  // The marker turns the timeline into a deleted one, but the folder timeline only files it as
  // such once it is set again.
  a->getRevisions().insert(0, CFileRevision::makeDeletionMarker());
  t.setFileTimeline(a);
  EXPECT_FALSE(t.getFileTimeline(u"a.txt"));
  // After the move the name remains as a key in the map of existing files, while the getter
  // returns null for it. Code that walks the map must expect such entries.
  EXPECT_TRUE(t.getFileTimelineMap().contains(u"a.txt"));
  EXPECT_EQ(t.getDeletedFileTimeline(u"a.txt"), a);

  basq::CBufferStream stream;
  basq::CDataOutStream out(stream);
  t.store(out);
  stream.seek(0);
  basq::CDataInStream in(stream);
  CFolderTimeline back;
  back.load(in);
  EXPECT_TRUE(in.isEndOfStream());
  // The leftover key does not survive storing and loading, whereas the deleted timelines of both
  // files do.
  EXPECT_FALSE(back.getFileTimelineMap().contains(u"a.txt"));
  EXPECT_EQ(keys(back.getDeletedFileTimelineMap()), (std::vector<String>{u"a.txt", u"b.txt"}));

  t.deleteFileTimeline(u"a.txt", u"a.txt");
  // Deleting an unknown name has no effect and does not throw. For a.txt the call above clears
  // both the leftover key and the deleted timeline.
  t.deleteFileTimeline(u"absent", u"absent");
  EXPECT_FALSE(t.getFileTimelineMap().contains(u"a.txt"));
  EXPECT_FALSE(t.getDeletedFileTimeline(u"a.txt"));

  basq::CBufferStream bad;
  basq::CDataOutStream badOut(bad);
  // The version byte is the whole record, so the refusal must come before anything else is read.
  badOut.writeUInt8(2);
  bad.seek(0);
  basq::CDataInStream badIn(bad);
  try {
    back.load(badIn);
    ADD_FAILURE() << "version 2 accepted";
  } catch (const CStreamFormatError& e) {
    EXPECT_EQ(e.getMessage(), u"Invalid folder timeline data version 2");
  }
  // A refused load leaves the earlier contents in place, so the version has to be checked before
  // the maps are cleared.
  EXPECT_EQ(keys(back.getDeletedFileTimelineMap()), (std::vector<String>{u"a.txt", u"b.txt"}));
}

// Checks the choice as a table of match results, with no listing or meta file involved. The stored
// file's time is not an input, so two full matches on a file not known as finished go to the
// folder's information.
TEST(FolderTimelineMeta, HowTheTwoMetaInfosMatchDecidesWhichOneAFileTakes) {
  using Use = CFolderTimeline::CMetaUse;
  constexpr auto none = CFolderTimeline::MetaMatchNone, full = CFolderTimeline::MetaMatchFull,
                 current = CFolderTimeline::MetaMatchCurrentOnly, mismatch = CFolderTimeline::MetaMatchMismatch;
  // finishedName is the input, whether the run listed the file as finished; finished is the
  // result, whether its timeline gets marked so. The two can differ, as when a listed file has to
  // fall back on the folder's information.
  struct Case {
    bool finishedName;
    CFolderTimeline::MetaMatch folder, inProgress;
    Use::Source source;
    bool finished;
    Use::Complaint complaint;
  };
  // For a listed file the folder's information must match fully to serve as fallback; a
  // current-only match leaves it with none. Both cases raise a complaint, but a missing
  // in-progress item does not. For other files only a folder mismatch with no usable in-progress
  // match is complained about.
  const std::vector<Case> cases{
      // A file the run finished: the in-progress information wherever it fits.
      {true, full, full, Use::inProgress, true, Use::noComplaint},
      {true, full, current, Use::inProgress, true, Use::noComplaint},
      {true, full, mismatch, Use::folder, false, Use::finishedTakesFolder},
      {true, current, mismatch, Use::none, false, Use::finishedTakesNone},
      {true, full, none, Use::none, false, Use::noComplaint},
      // Any other: a full match before a current-only one, the folder's first.
      {false, full, full, Use::folder, false, Use::noComplaint},
      {false, current, full, Use::inProgress, true, Use::noComplaint},
      {false, current, current, Use::folder, false, Use::noComplaint},
      {false, mismatch, current, Use::inProgress, true, Use::noComplaint},
      {false, none, current, Use::inProgress, true, Use::noComplaint},
      {false, mismatch, mismatch, Use::none, false, Use::folderMismatch},
      {false, mismatch, none, Use::none, false, Use::folderMismatch},
      {false, none, mismatch, Use::none, false, Use::noComplaint},
      {false, none, none, Use::none, false, Use::noComplaint},
  };
  for (const Case& c : cases) {
    // The rows have no text of their own, so the trace names the failing one by its three inputs,
    // with the match values printed as numbers.
    SCOPED_TRACE(std::string(c.finishedName ? "finished, " : "") + "folder " + std::to_string(c.folder) +
                 ", in progress " + std::to_string(c.inProgress));
    const Use use = CFolderTimeline::decideMetaUse(c.finishedName, c.folder, c.inProgress);
    EXPECT_EQ(use.source, c.source);
    EXPECT_EQ(use.finished, c.finished);
    EXPECT_EQ(use.complaint, c.complaint);
  }
}

}  // namespace
}  // namespace strx
