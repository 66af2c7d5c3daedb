/*
 * Checks three helpers that work on folder entries: one fills a folder's item list from a backup
 * iterator, one puts stored meta data back on a restored file, and one prints a folder as text.
 * Small fakes stand in for the file systems. ListIterator and ListFileSystem feed fixed entries to
 * the first helper, with a null info standing for an entry that cannot be read.
 * RecordingFileSystem serves the other two: it writes each requested meta change into a log, which
 * is compared in order, and lists the plain entries a test puts into m_listing.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "basq/Error.h"
#include "basq/LocalFileSystem.h"
#include "strx/BackupFileInfo.h"
#include "strx/FolderListing.h"

namespace strx {
namespace {

using basq::CTime;
using basq::IFileInfoBase;
using basq::P;

basq::P<CBackupFileInfo> info(IFileInfoBase::Type type, int64_t size, CTime modified, CTime created = CTime()) {
  auto i = basq::makeP<CBackupFileInfo>();
  i->m_type = type;
  i->m_size = size;
  i->m_dataModified = modified;
  i->m_created = created;
  return i;
}

struct Entry {
  basq::String name;
  basq::P<CBackupFileInfo> info;  // null: reading it fails
};

// Walks a fixed list of entries; records what it was asked.
class ListIterator : public basq::CBase, public virtual IBackupFileSystemIterator {
 public:
  explicit ListIterator(std::vector<Entry> entries) : m_entries(std::move(entries)) {}
  // The position starts at -1, so next() has to be called before an entry is read. With three
  // entries it returns true at positions 0, 1 and 2 and false at 3.
  bool next() override { return ++m_pos < static_cast<int>(m_entries.size()); }
  void skipErrorFolder() override {}
  CBackupPath getCurrentFolderPath() override { return m_folder; }
  IFileInfoBase::Type getItemType(bool) override { return IFileInfoBase::typeUnknown; }
  basq::String getItemBackupName() override { return m_entries[m_pos].name; }
  CBackupPath getItemBackupPath() override { return CBackupPath(); }
  basq::P<IBackupFileInfo> getItemInfo(bool followSymLinks) override {
    // Noted before the throw below, so an entry that cannot be read still counts as asked for.
    m_followAsked.push_back(followSymLinks);
    if (!m_entries[m_pos].info) throw basq::CIOError(basq::CIOError::readError, "cannot read");
    return m_entries[m_pos].info;
  }
  void enqueueCurrentFolder() override {}
  // Only remembers the path for the test to look at; the entries are the same whatever folder is
  // queued.
  void enqueueFolder(const CBackupPath& path) override { m_folder = path; }

  std::vector<Entry> m_entries;
  int m_pos = -1;
  CBackupPath m_folder;
  std::vector<bool> m_followAsked;
};

class ListFileSystem : public basq::CBase, public virtual IBackupFileSystem {
 public:
  explicit ListFileSystem(P<ListIterator> it) : m_it(it) {}
  bool waitInitialized(int) override { return true; }
  P<IFileStreamManager> createStreamManager(const CBackupPath&, bool, basq::IFileInfoBase::Type) override {
    return nullptr;
  }
  P<IFileStreamManager> createStreamManagerWithState(basq::CDataInStream&) override { return nullptr; }
  int64_t tryGetTemporaryVolumeID(const CBackupPath&, bool) override { return -1; }
  void tryGetFileIDs(const CBackupPath&, bool, int64_t&, int64_t&) override {}
  P<IBackupFileInfo> getFileInfo(const CBackupPath&, bool) override { return nullptr; }
  // Hands out the one shared iterator without rewinding it, so each ListFileSystem is good for a
  // single listing. The test holds the same iterator and inspects it afterwards.
  P<IBackupFileSystemIterator> createIterator() override { return m_it; }
  P<ListIterator> m_it;
};

TEST(FolderListingTest, FillFolderContentsKeepsGoingPastAFaultyEntry) {
  const CTime t = CTime::fromMicros(1700000000000000);
  auto it = basq::makeP<ListIterator>(std::vector<Entry>{
      {u"a.txt", info(IFileInfoBase::typeFile, 10, t)},
      {u"broken", nullptr},
      {u"sub", info(IFileInfoBase::typeFolder, 4096, CTime())},
  });
  ListFileSystem fs(it);
  CFolderContents contents;
  // An old item that must be gone after the fill: three items are expected below, not four.
  contents.getItems().add(CFolderItem(IFileInfoBase::typeFile, u"stale"));
  fillFolderContents(&fs, CBackupPath(u"C:\\data"), contents, true);

  EXPECT_EQ(it->m_folder, CBackupPath(u"C:\\data"));
  // One request per entry, each carrying the true passed to fillFolderContents, and the failed
  // entry is not asked for a second time.
  EXPECT_EQ(it->m_followAsked, (std::vector<bool>{true, true, true}));
  const auto& items = contents.getItems();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].getName(), u"a.txt");
  EXPECT_EQ(items[0].getType(), IFileInfoBase::typeFile);
  EXPECT_EQ(items[0].getSize(), 10);
  EXPECT_EQ(items[0].getDataModifiedTime(), t);
  EXPECT_FALSE(items[0].isFaulty());
  EXPECT_EQ(items[1].getName(), u"broken");
  // A failed read costs only this entry. Its name is kept, its type, size and time show as
  // unknown, and the walk still goes on to "sub".
  EXPECT_TRUE(items[1].isFaulty());
  EXPECT_EQ(items[1].getType(), IFileInfoBase::typeUnknown);
  EXPECT_EQ(items[1].getSize(), -1);
  EXPECT_FALSE(items[1].getDataModifiedTime().isValid());
  EXPECT_EQ(items[2].getType(), IFileInfoBase::typeFolder);
  // Only the file adds to the sum: the folder's 4096 and the -1 of the faulty entry are left out,
  // which gives 10.
  EXPECT_EQ(contents.getFileSizeSum(), 10);
}

// Records the meta changes asked for, and lists fixed entries.
class RecordingFileSystem : public basq::CFileSystem {
 public:
  class Modifier : public basq::CBase, public virtual basq::IFileMetaModifier {
   public:
    // The log belongs to the file system and is held by reference, so that creating the modifier
    // and calling it end up in one ordered list. The file system therefore has to outlive its
    // modifiers.
    explicit Modifier(std::vector<std::string>& log) : m_log(log) {}
    void applyCachedChanges() override { m_log.push_back("apply"); }
    void setCreatedTime(CTime t) override { m_log.push_back("created " + std::to_string(t.toMicros())); }
    void setDataModifiedTime(CTime t) override { m_log.push_back("modified " + std::to_string(t.toMicros())); }
    void setIndexable(bool on) override { m_log.push_back(std::string("indexable ") + (on ? "1" : "0")); }
    void setHidden(bool on) override { m_log.push_back(std::string("hidden ") + (on ? "1" : "0")); }
    void setReadOnly(bool on) override { m_log.push_back(std::string("readonly ") + (on ? "1" : "0")); }
    void setWindowsAttributes(uint64_t a) override { m_log.push_back("attributes " + std::to_string(a)); }
    void setUnixMode(uint64_t m) override { m_log.push_back("mode " + std::to_string(m)); }
    std::vector<std::string>& m_log;
  };
  class Listing : public basq::CBase, public virtual basq::IFolderContentsIterator {
   public:
    explicit Listing(std::vector<std::pair<basq::String, P<basq::CFileInfoBase>>> e) : m_entries(std::move(e)) {}
    bool nextItem() override { return ++m_pos < static_cast<int>(m_entries.size()); }
    basq::String getItemName() override { return m_entries[m_pos].first; }
    P<IFileInfoBase> getItemInfo() override { return m_entries[m_pos].second; }
    std::vector<std::pair<basq::String, P<basq::CFileInfoBase>>> m_entries;
    int m_pos = -1;
  };

  P<basq::IFileMetaModifier> createMetaModifier(const basq::CURI& uri, bool followSymLinks) override {
    // The suffix is added only when links are followed. RestoreMetaInfo expects the entry without
    // it, so a restore that followed links would fail every case.
    m_log.push_back("modifier " + uri.toString().toUTF8() + (followSymLinks ? " follow" : ""));
    return basq::makeP<Modifier>(m_log);
  }
  P<basq::IFolderContentsIterator> getFolderContents(const basq::CURI& uri) override {
    // With no entries set, this one address goes to the base class, to get its real error for a
    // folder that does not exist. Other addresses give an empty listing instead.
    if (m_listing.empty() && uri.toString() == basq::String("file:///missing"))
      return basq::CFileSystem::getFolderContents(uri);
    return basq::makeP<Listing>(m_listing);
  }

  std::vector<std::string> m_log;
  std::vector<std::pair<basq::String, P<basq::CFileInfoBase>>> m_listing;
};

TEST(FolderListingTest, RestoreMetaInfo) {
  struct Case {
    const char* what;
    IFileInfoBase::Type type;
    uint32_t flags;
    std::vector<std::string> expected;
  };
  // The flags decide which calls are made. With 0x20 the stored attributes are applied and the
  // separate hidden, readonly and indexable calls are dropped, even if 0x01 is set too. Without
  // it, files and folders get all three: 0x01 | 0x80 gives hidden 1, readonly 0 and indexable 0,
  // since 0x80 turns indexing off. Links get none of the three, and no mode even with 0x40.
  const Case cases[] = {
      {"windows info wins", IFileInfoBase::typeFile, 0x20 | 0x01,
       {"attributes 39", "created 5", "modified 6", "apply"}},
      {"plain flags of a file", IFileInfoBase::typeFile, 0x01 | 0x80,
       {"hidden 1", "readonly 0", "indexable 0", "created 5", "modified 6", "apply"}},
      {"plain flags of a folder", IFileInfoBase::typeFolder, 0x02,
       {"hidden 0", "readonly 1", "indexable 1", "created 5", "modified 6", "apply"}},
      {"link without windows info", IFileInfoBase::typeSymLink, 0x03, {"created 5", "modified 6", "apply"}},
      {"link with windows info", IFileInfoBase::typeSymLink, 0x20, {"attributes 39", "created 5", "modified 6", "apply"}},
      {"mode of a folder", IFileInfoBase::typeFolder, 0x20 | 0x40,
       {"attributes 39", "mode 16877", "created 5", "modified 6", "apply"}},
      {"a link keeps no mode", IFileInfoBase::typeSymLink, 0x40, {"created 5", "modified 6", "apply"}},
  };
  for (const Case& c : cases) {
    auto fs = basq::makeP<RecordingFileSystem>();
    CFolderIndexMetaInfo meta;
    meta.setType(c.type);
    meta.setFlags(c.flags);
    // Attributes, mode and times are filled in for every case, so a call absent from the log was
    // held back by the type or the flags and not by a missing value.
    meta.setWindowsAttributes(39);
    // Octal 040755 is 16384 + 493 = 16877, the decimal number the folder case expects in the log.
    meta.setUnixMode(040755);
    meta.setCreatedTime(CTime::fromMicros(5));
    meta.setDataModifiedTime(CTime::fromMicros(6));
    const basq::CURI uri("file:///restored/a.txt");
    restoreMetaInfo(fs, uri, meta);
    std::vector<std::string> expected{"modifier " + uri.toString().toUTF8()};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    // Compares the whole list, so extra calls and a changed order fail as well: the times come
    // after attributes and mode, and apply comes last.
    EXPECT_EQ(fs->m_log, expected) << c.what;
  }
}

P<basq::CFileInfoBase> plainInfo(IFileInfoBase::Type type, int64_t size, CTime created, CTime modified) {
  auto i = basq::makeP<basq::CFileInfoBase>();
  i->m_type = type;
  i->m_size = size;
  i->m_created = created;
  i->m_dataModified = modified;
  return i;
}

TEST(FolderListingTest, FolderContentsToString) {
  auto fs = basq::makeP<RecordingFileSystem>();
  // Nothing is in m_listing yet, so the first nextItem() returns false and the fixed text is given
  // in place of an empty string.
  EXPECT_EQ(folderContentsToString(fs, basq::CURI("file:///empty")), u"[empty]");

  const CTime created = CTime::fromMicros(1700000000123456);  // 2023-11-14T22:13:20.123456Z
  const basq::String longName(40, u'n');
  fs->m_listing = {
      {u"a.txt", plainInfo(IFileInfoBase::typeFile, 10, created, CTime())},
      {u"sub", plainInfo(IFileInfoBase::typeFolder, 0, CTime(), created)},
      {u"link", plainInfo(IFileInfoBase::typeSymLink, 123456789012, CTime(), CTime())},
      {longName, plainInfo(IFileInfoBase::typeOther, 1, CTime(), CTime())},
  };
  const basq::String text = folderContentsToString(fs, basq::CURI("file:///x"));
  const basq::String iso = basq::CTimeFields(created, basq::CTimeFields::kindUTC).toISODateTime(3);
  // Columns are padded but never cut: the twelve-digit size and the forty-letter name are written
  // whole and push the rest of their lines to the right. A time that is not set becomes a dash,
  // and typeOther shows as the digit 4 where the others have a letter.
  const basq::String expected = "F a.txt                                    10 " + iso + " -\n" +
                                "D sub                                       0 - " + iso + "\n" +
                                "L link                             123456789012 - -\n" + "4 " + longName +
                                "          1 - -\n";
  EXPECT_EQ(text, expected);
}

TEST(FolderListingTest, FolderContentsToStringOfAMissingFolder) {
  auto fs = basq::makeP<RecordingFileSystem>();
  const basq::String text = folderContentsToString(fs, basq::CURI("file:///missing"));
  EXPECT_TRUE(text.startsWith(u"ERROR: ")) << text.toUTF8();
  // The prefix alone is seven characters long, so this asks for some message after it.
  EXPECT_GT(text.size(), 7u);
}

}  // namespace
}  // namespace strx
