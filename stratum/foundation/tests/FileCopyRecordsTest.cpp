/*
 * Checks the in-memory records behind file copies: revisions of a file, the timelines that hold
 * them, the per-folder table of times and sizes, and the settings of the name manager. A revision
 * picks its modified time from up to three sources, and a timeline judges deletion by the
 * revisions it holds. Timelines hold revisions through shared pointers, so assigning and
 * copy-constructing differ in who sees a later change. The tests pin down these rules and the
 * values that stand for "unknown", an invalid time and a size of -1.
 */
#include <gtest/gtest.h>

#include "strx/FileCopyFolderMetaInfo.h"
#include "strx/FileCopyNameManager.h"
#include "strx/FileRevision.h"
#include "strx/FileTimeline.h"

namespace strx {
namespace {

using basq::CTime;

// The three sources of a modified time get different values, so a result shows which source it
// came from.
const CTime kFs = CTime::fromMicros(100);
const CTime kName = CTime::fromMicros(200);
const CTime kOverride = CTime::fromMicros(300);

TEST(FileRevisionTest, ConstructorDefaults) {
  CFileRevision r(u"a.txt", 5, kFs, kName, CTime::fromMicros(7));
  EXPECT_EQ(r.getNameInStorageFolder(), u"a.txt");
  EXPECT_EQ(r.getSizeInStorageFolder(), 5);
  // The source size is not a constructor argument; -1 means that nobody has set it yet.
  EXPECT_EQ(r.getSourceFileSizeIfKnown(), -1);
  EXPECT_EQ(r.getReplacedTime(), CTime::fromMicros(7));
  EXPECT_EQ(r.getModifiedTimeFromFileSystem(), kFs);
  EXPECT_EQ(r.getModifiedTimeFromName(), kName);
  EXPECT_FALSE(r.getOverrideModifiedTime().isValid());
}

// Covers the order in which the sources of the modified time win and what makes a revision
// current.
TEST(FileRevisionTest, ModifiedTimeAndStates) {
  struct Case {
    const char* what;
    CTime fromName;
    CTime override;
    bool head;
    CTime modified;
    bool current;
  };
  // An override wins in every state. Without one, the time from the name counts, and then the file
  // system time. A valid time in the name also makes a revision old, until it is treated as head:
  // with name time 200 and file system time 100, the modified time goes from 200 back to 100.
  const Case cases[] = {
      {"current", CTime(), CTime(), false, kFs, true},
      {"old", kName, CTime(), false, kName, false},
      {"old with override", kName, kOverride, false, kOverride, false},
      {"current with override", CTime(), kOverride, false, kOverride, true},
      {"old made head", kName, CTime(), true, kFs, true},
      {"old with override made head", kName, kOverride, true, kOverride, true},
  };
  for (const Case& c : cases) {
    CFileRevision r(u"n", 1, kFs, c.fromName, CTime::fromMicros(9));
    r.setOverrideModifiedTime(c.override);
    if (c.head) r.treatAsHeadRevision();
    EXPECT_EQ(r.getModifiedTime(), c.modified) << c.what;
    EXPECT_EQ(r.isCurrentRevision(), c.current) << c.what;
    EXPECT_EQ(r.isOldRevision(), !c.current) << c.what;
    // Becoming head also clears the replaced time, which the constructor set to 9 here, since a
    // head revision has not been replaced.
    if (c.head) {
      EXPECT_FALSE(r.getReplacedTime().isValid()) << c.what;
    }
  }
  // The empty storage name marks a deletion. A size of 0 does not, as the next line shows with a
  // named empty file.
  EXPECT_TRUE(CFileRevision(u"", 0, kFs, CTime(), CTime()).isDeletedRevision());
  EXPECT_FALSE(CFileRevision(u"n", 0, kFs, CTime(), CTime()).isDeletedRevision());
}

TEST(FileTimelineTest, EmptyAndDeletedStates) {
  CFileTimeline t(u"f", u"assoc");
  EXPECT_EQ(t.getFilename(), u"f");
  EXPECT_EQ(t.getOldRevAssocID(), u"assoc");
  EXPECT_FALSE(t.getCurrentRunBackupFinished());
  EXPECT_TRUE(t.isEmpty());
  // Without revisions there is no current one, so an empty timeline does not count as deleted.
  EXPECT_FALSE(t.isCurrRevDeleted());
  // A deletion is itself a revision, so the timeline is no longer empty although the file is gone.
  t.getRevisions().add(basq::makeP<CFileRevision>(u"", 0, kFs, CTime(), CTime()));
  EXPECT_FALSE(t.isEmpty());
  EXPECT_TRUE(t.isCurrRevDeleted());
  t.getRevisions()[0] = basq::makeP<CFileRevision>(u"f", 0, kFs, CTime(), CTime());
  EXPECT_FALSE(t.isCurrRevDeleted());
}

// An assignment shares the revision objects; a copy gets its own.
TEST(FileTimelineTest, AssignmentSharesRevisionsCopyClonesThem) {
  CFileTimeline source(u"f", u"a");
  source.getRevisions().add(basq::makeP<CFileRevision>(u"f", 1, kFs, CTime(), CTime()));
  source.setCurrentRunBackupFinished(true);

  CFileTimeline assigned(u"x", u"y");
  // From here assigned and source point to the same revision object, while copied gets a clone
  // taken before any size is set.
  assigned = source;
  CFileTimeline copied(source);
  EXPECT_EQ(assigned.getFilename(), u"f");
  EXPECT_TRUE(copied.getCurrentRunBackupFinished());
  EXPECT_EQ(copied.getOldRevAssocID(), u"a");

  // Setting 42 through assigned is visible in source; the clone keeps -1, and its own later change
  // to 7 leaves source at 42.
  assigned.getRevisions()[0]->setSourceFileSizeIfKnown(42);
  EXPECT_EQ(source.getRevisions()[0]->getSourceFileSizeIfKnown(), 42);
  EXPECT_EQ(copied.getRevisions()[0]->getSourceFileSizeIfKnown(), -1);
  copied.getRevisions()[0]->setSourceFileSizeIfKnown(7);
  EXPECT_EQ(source.getRevisions()[0]->getSourceFileSizeIfKnown(), 42);

  // Only the revisions are shared. The file name is a separate value in each timeline, so a rename
  // stays local.
  assigned.setFilename(u"renamed");
  EXPECT_EQ(source.getFilename(), u"f");
}

TEST(FolderTimelineTest, StartsEmpty) {
  CFolderTimeline t;
  EXPECT_TRUE(t.getFileTimelineMap().empty());
  EXPECT_TRUE(t.getDeletedFileTimelineMap().empty());
}

TEST(FileCopyFolderMetaInfoTest, AddAndLookUpItems) {
  CFileCopyFolderMetaInfo meta;
  // Looking up an unknown name yields an item of invalid times and sizes of -1, not an error.
  const auto missing = meta.getItem(u"a");
  EXPECT_FALSE(missing.modifiedTime.isValid());
  EXPECT_FALSE(missing.previousModifiedTime.isValid());
  EXPECT_EQ(missing.size, -1);
  EXPECT_EQ(missing.previousSize, -1);

  meta.addItem(u"File.txt", kFs, 1, kName, 2);
  // Adding the same name again replaces the whole item. The old previous values, time 200 and size
  // 2, become invalid and -1 and are not merged in.
  meta.addItem(u"File.txt", kName, 3, CTime(), -1);
  EXPECT_EQ(meta.getItemMap().size(), 1u);
  const auto item = meta.getItem(u"File.txt");
  EXPECT_EQ(item.modifiedTime, kName);
  EXPECT_EQ(item.size, 3);
  EXPECT_FALSE(item.previousModifiedTime.isValid());
  EXPECT_EQ(item.previousSize, -1);
  // Names are matched with their letter case, so "file.txt" does not find "File.txt" and gives the
  // default item.
  EXPECT_EQ(meta.getItem(u"file.txt"), CFileCopyFolderMetaInfo::Item());

  CFileCopyFolderMetaInfo copy(meta);
  copy.addItem(u"other", kFs, 1, kFs, 1);
  EXPECT_EQ(meta.getItemMap().size(), 1u);
  EXPECT_EQ(copy.getItemMap().size(), 2u);
}

}  // namespace
}  // namespace strx

namespace strx {
namespace {

// Opens two inherited members to the test, which are not part of the public interface it uses, and
// takes over the base constructors unchanged.
class InspectableNameManager : public CFileCopyNameManager {
 public:
  using CFileCopyNameManager::CFileCopyNameManager;
  basq::String escaped() const { return m_charsToEscapeWithEscapeChar; }
  basq::String digestType() const { return m_digest->getTypeID(); }
};

TEST(FileCopyNameManagerTest, Fields) {
  InspectableNameManager m(255, u"<>:");
  EXPECT_EQ(m.getMaxNameLength(), 255);
  // The escape character "!" is itself added to the characters to escape, as a literal "!" in a
  // name would otherwise be ambiguous. With nothing to escape, the set stays empty and no "!" is
  // added.
  EXPECT_EQ(m.escaped(), u"<>:!");
  EXPECT_EQ(m.digestType(), u"md5");
  EXPECT_EQ(InspectableNameManager(100, u"").escaped(), u"");
}

}  // namespace
}  // namespace strx
