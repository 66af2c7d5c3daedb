/*
 * Checks the plain records that describe folder entries: the metadata kept in a folder index,
 * single folder items and the contents list that holds them. In the metadata a flag word says
 * which groups of fields are valid, and equality consults it together with the type before it
 * looks at the fields. The contents list owns its items by value and sums the sizes of files
 * alone. The tests fix the default values, the meaning of each flag bit and the independence of
 * copies.
 */
#include <gtest/gtest.h>

#include "strx/FolderIndexMetaInfo.h"
#include "strx/FolderItem.h"

namespace strx {
namespace {

using basq::CTime;
using basq::IFileInfoBase;

// Unknown numbers start as -1 and unknown times as invalid, so that 0 remains usable as a real
// size or ID. The flags start at 0.
TEST(FolderIndexMetaInfoTest, Defaults) {
  CFolderIndexMetaInfo m;
  EXPECT_EQ(m.getType(), IFileInfoBase::typeUnknown);
  EXPECT_EQ(m.getSize(), -1);
  EXPECT_FALSE(m.getCreatedTime().isValid());
  EXPECT_FALSE(m.getDataModifiedTime().isValid());
  EXPECT_EQ(m.getPersistentVolumeID(), -1);
  EXPECT_EQ(m.getIDOnVolume(), -1);
  EXPECT_FALSE(m.getBackupStartTime().isValid());
  EXPECT_FALSE(m.getBackupEndTime().isValid());
  EXPECT_FALSE(m.getHadError());
  EXPECT_EQ(m.getFlags(), 0u);
  EXPECT_EQ(m.getSymLinkTargetPath(), u"");
  EXPECT_EQ(m.getUnixMode(), 0u);
  // Indexable holds with no flag set, because its bit works in reverse: setting it turns indexing
  // off.
  EXPECT_TRUE(m.isIndexable());
  EXPECT_FALSE(m.isHidden() || m.isReadOnly() || m.hasWindowsInfo() || m.hasUnixInfo());
}

TEST(FolderIndexMetaInfoTest, FlagTests) {
  struct Case {
    uint32_t flags;
    bool hidden, readOnly, windows, unix, indexable;
  };
  // One bit is set at a time, so a query that reads a wrong bit shows up. 0x80 is the reversed one
  // and clears indexable. 0x1c sets three further bits at once, and none of the five queries may
  // react to them.
  for (Case c : {Case{0x01, true, false, false, false, true}, Case{0x02, false, true, false, false, true},
                 Case{0x20, false, false, true, false, true}, Case{0x40, false, false, false, true, true},
                 Case{0x80, false, false, false, false, false}, Case{0x1c, false, false, false, false, true}}) {
    CFolderIndexMetaInfo m;
    m.setFlags(c.flags);
    EXPECT_EQ(m.isHidden(), c.hidden) << c.flags;
    EXPECT_EQ(m.isReadOnly(), c.readOnly) << c.flags;
    EXPECT_EQ(m.hasWindowsInfo(), c.windows) << c.flags;
    EXPECT_EQ(m.hasUnixInfo(), c.unix) << c.flags;
    EXPECT_EQ(m.isIndexable(), c.indexable) << c.flags;
  }
}

// Fields that type or flags mark invalid take no part in the comparison.
TEST(FolderIndexMetaInfoTest, EqualityLooksOnlyAtValidFields) {
  struct Case {
    const char* what;
    IFileInfoBase::Type type;
    uint32_t flags;
    // A plain function pointer is enough, since the lambdas in the table capture nothing.
    void (*change)(CFolderIndexMetaInfo&);
    bool equal;
  };
  // Fields come in pairs of rows, one where type or flags make the field valid and one where they
  // do not. Windows attributes count only with flag 0x20, Unix fields only with 0x40, and the link
  // target only for a symbolic link. Flags, the error mark, the end time and the volume have no
  // such condition, so a change to them makes the records differ.
  const Case cases[] = {
      {"link target of a folder", IFileInfoBase::typeFolder, 0,
       [](CFolderIndexMetaInfo& m) { m.setSymLinkTargetPath(u"x"); }, true},
      {"link target of a link", IFileInfoBase::typeSymLink, 0,
       [](CFolderIndexMetaInfo& m) { m.setSymLinkTargetPath(u"x"); }, false},
      {"link flavor of a link", IFileInfoBase::typeSymLink, 0,
       [](CFolderIndexMetaInfo& m) { m.setSymLinkFlavor(IFileInfoBase::flavorJunction); }, false},
      {"attributes without windows info", IFileInfoBase::typeFile, 0,
       [](CFolderIndexMetaInfo& m) { m.setWindowsAttributes(1); }, true},
      {"attributes with windows info", IFileInfoBase::typeFile, 0x20,
       [](CFolderIndexMetaInfo& m) { m.setWindowsAttributes(1); }, false},
      {"unix group without unix info", IFileInfoBase::typeFile, 0,
       [](CFolderIndexMetaInfo& m) { m.setUnixGroupID(5); }, true},
      {"unix mode with unix info", IFileInfoBase::typeFile, 0x40,
       [](CFolderIndexMetaInfo& m) { m.setUnixMode(5); }, false},
      {"flags", IFileInfoBase::typeFile, 0, [](CFolderIndexMetaInfo& m) { m.setFlags(1); }, false},
      {"had error", IFileInfoBase::typeFile, 0, [](CFolderIndexMetaInfo& m) { m.setHadError(true); }, false},
      {"backup end", IFileInfoBase::typeFile, 0,
       [](CFolderIndexMetaInfo& m) { m.setBackupEndTime(CTime::fromMicros(1)); }, false},
      {"volume", IFileInfoBase::typeFile, 0, [](CFolderIndexMetaInfo& m) { m.setPersistentVolumeID(1); }, false},
  };
  for (const Case& c : cases) {
    CFolderIndexMetaInfo a;
    a.setType(c.type);
    a.setFlags(c.flags);
    // The copy starts equal to a and then receives exactly one change, so the result depends on
    // that field alone.
    CFolderIndexMetaInfo b(a);
    c.change(b);
    EXPECT_EQ(a == b, c.equal) << c.what;
    // Both operators are checked, so that they cannot drift apart when a field is added to one of
    // them.
    EXPECT_EQ(a != b, !c.equal) << c.what;
  }
}

TEST(FolderItemTest, DefaultsAndConstructor) {
  CFolderItem d;
  EXPECT_EQ(d.getType(), IFileInfoBase::typeUnknown);
  EXPECT_EQ(d.getName(), u"");
  EXPECT_EQ(d.getSize(), -1);
  EXPECT_FALSE(d.getDataModifiedTime().isValid());
  EXPECT_FALSE(d.isFaulty());
  // This time is not a constructor argument and begins invalid.
  EXPECT_FALSE(d.getLastBackupStartTime_NonPersistent().isValid());
  // The constructor fills type, name, size and time; the faulty mark stays off.
  CFolderItem f(IFileInfoBase::typeFile, u"a", 3, CTime::fromMicros(4));
  EXPECT_EQ(f.getType(), IFileInfoBase::typeFile);
  EXPECT_EQ(f.getName(), u"a");
  EXPECT_EQ(f.getSize(), 3);
  EXPECT_EQ(f.getDataModifiedTime(), CTime::fromMicros(4));
  EXPECT_FALSE(f.isFaulty());
}

TEST(FolderContentsTest, FileSizeSumCountsFilesOnly) {
  CFolderContents c;
  // The sum of an empty list is 0, not the -1 used for an unknown size.
  EXPECT_EQ(c.getFileSizeSum(), 0);
  c.getItems().add(CFolderItem(IFileInfoBase::typeFile, u"f", 10));
  // The folder's 4096 and the link's 5 bytes must not be added, so the sum stays at the file's 10.
  c.getItems().add(CFolderItem(IFileInfoBase::typeFolder, u"d", 4096));
  c.getItems().add(CFolderItem(IFileInfoBase::typeSymLink, u"l", 5));
  EXPECT_EQ(c.getFileSizeSum(), 10);
  // A copy holds its own items.
  CFolderContents copy(c);
  // Resizing the file in the copy gives 20 there and leaves the sum of the original at 10, so the
  // items are not shared.
  copy.getItems()[0].setSize(20);
  EXPECT_EQ(c.getFileSizeSum(), 10);
  EXPECT_EQ(copy.getFileSizeSum(), 20);
}

}  // namespace
}  // namespace strx
