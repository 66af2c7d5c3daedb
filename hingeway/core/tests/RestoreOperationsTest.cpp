// Looking into file backups that the backup program made, in both formats,
// and getting their data back: through the service, and as a copy of one
// item on a restore thread of this process.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>

#include "CoreTestSupport.h"
#include "basq/Error.h"
#include "hgwy/ApiCore.h"
#include "hgwy/JsonText.h"
#include "hgwy/RestoreSupport.h"
#include "hgwy/UrlSafeShortId.h"
#include "strx/RestoreClient.h"
#include "strx/SecretFiles.h"

namespace {

namespace fs = std::filesystem;
using basq::P;
using basq::String;
using coretest::errorText;
using coretest::json;
using strx::CBackupItem;

// The tests count on this data tree: three files, of which b.txt and top.txt hold 3 bytes each and
// deep.txt lies two folders down.
struct RestoreOperations : coretest::CoreMachine {
  hgwy::ApiCore core;
  std::string data = machine.hostFolder("data");
  std::string storages = machine.hostFolder("storages");

  RestoreOperations() {
    fs::create_directories(data + "/Docs/Sub");
    strxtest::writeFile(data + "/Docs/b.txt", "bee");
    strxtest::writeFile(data + "/Docs/Sub/deep.txt", "deep down");
    strxtest::writeFile(data + "/top.txt", "top");
    // 1.9999999 s after 1970: whole seconds are truncated, never rounded.
    const struct timeval times[2] = {{1, 999999}, {1, 999999}};
    ::utimes((data + "/top.txt").c_str(), times);
    initCore(core, {.ipcSuffix = u"-restore", .serviceInProcess = true});
  }

  // The backup program's storage of the data folder in that format.
  basq::CURI backup(const std::string& format) {
    // Each format gets its own storage and control folder, so both can exist in one test. The tool
    // has ended when this returns, and the storage can be read at once.
    const std::string storage = storages + "/" + format;
    const strxtest::ToolResult r = strxtest::runTool(
        coretest::backupToolCommand(data, storage, storages + "/control-" + format, format, "STRX_PASSWORD=pw "));
    EXPECT_EQ(r.exitCode, 0) << format;
    return basq::CURI(basq::fromHostPath(storage), false);
  }
  static Ziza::BackupStorageFormat formatOf(const std::string& format) {
    // Only the name standard differs between the tool and the interface; other names pass through
    // unchanged, which lets a test ask for formats that a listing must refuse.
    return Ziza::BackupStorageFormat(format == "standard" ? "fileStandard" : format);
  }

  // A file-copy storage is never encrypted: it takes no password.
  static String passwordOf(const std::string& format) { return format == "standard" ? u"pw" : u""; }
  Ziza::FolderItemList list(const basq::CURI& storage, const std::string& format, const String& itemId) {
    // The password follows from the format, so a test that needs a wrong one calls the core
    // directly.
    return core.listFileBackupFolder(storage, passwordOf(format), Ziza::WStringMap(), formatOf(format), itemId, 0);
  }
  // The item of that display name in the list.
  static std::shared_ptr<Ziza::FolderItem> named(const Ziza::FolderItemList& items, const std::string& name) {
    // The first match wins. Without a match, or with an empty list, the result is null, so callers
    // check it before use; the loops that walk down the tree use that null as their condition.
    for (const auto& item : items)
      if (item->getDisplayName() == name) return item;
    return nullptr;
  }
  static std::string kindAndPath(const std::string& itemId) {
    // A decoded id is one letter for the kind, r for a root-level item, d for a folder and f for a
    // file, followed by the path, as in fC:\data\a.
    return hgwy::decodeUrlSafeShortId(String::fromUTF8(itemId)).toUTF8();
  }

  // Follows the restore to its end, as a restore task would.
  static void finish(const hgwy::StartedRestore& restore) {
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(restore.client);
    ASSERT_TRUE(coretest::waitUntilRestoreFinished(*restore.client));
    EXPECT_FALSE(restore.client->getAborted());
    EXPECT_EQ(restore.client->getErrorCount(), 0);
  }
  static int modeOf(const std::string& path) {
    struct stat st {};
    // A path that cannot be read gives -1, which no real mode equals, so a missing folder cannot
    // pass a mode check.
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
  }
};

TEST_F(RestoreOperations, BothFormatsAreListedByIdsThatCanBeUsedAgain) {
  // Both formats must behave alike to the caller; the trace names the format in any failure.
  for (const std::string format : {"standard", "fileCopy"}) {
    SCOPED_TRACE(format);
    const basq::CURI storage = backup(format);
    const Ziza::FolderItemList roots = list(storage, format, u"root");
    ASSERT_FALSE(roots.empty());
    for (const auto& item : roots) EXPECT_EQ(kindAndPath(item->getItemId())[0], 'r') << item->getDisplayName();

    // Down to the files: a root item's "r" id lists it as a folder.
    std::shared_ptr<Ziza::FolderItem> folder = roots[0];
    Ziza::FolderItemList items;
    // The root level may lie several folders above the data, and this differs by format, so the
    // walk enters the first item of each level until top.txt appears. The list starts empty, so
    // there is at least one pass, and the limit of 8 ends a walk that goes astray.
    for (int depth = 0; depth < 8 && !named(items, "top.txt"); ++depth) {
      ASSERT_EQ(folder->getItemType().getValue(), "folder") << folder->getDisplayName();
      items = list(storage, format, String::fromUTF8(folder->getItemId()));
      ASSERT_FALSE(items.empty()) << folder->getDisplayName();
      // On the level that holds top.txt this may pick a plain file, but the loop ends before the
      // new value is used.
      folder = items[0];
    }
    const std::shared_ptr<Ziza::FolderItem> top = named(items, "top.txt");
    const std::shared_ptr<Ziza::FolderItem> docs = named(items, "Docs");
    ASSERT_TRUE(top && docs);
    EXPECT_EQ(kindAndPath(top->getItemId())[0], 'f');
    EXPECT_EQ(top->getItemType().getValue(), "file");
    EXPECT_EQ(top->getSize(), 3);
    // The file's time was set to 1.999999 s; rounding would give 2.
    EXPECT_EQ(top->getModifiedTime(), 1);
    EXPECT_EQ(kindAndPath(docs->getItemId())[0], 'd');
    const Ziza::FolderItemList inDocs = list(storage, format, String::fromUTF8(docs->getItemId()));
    ASSERT_EQ(inDocs.size(), 2u);
    ASSERT_TRUE(named(inDocs, "b.txt") && named(inDocs, "Sub"));
    EXPECT_EQ(named(inDocs, "b.txt")->getSize(), 3);
    // A child's path is its folder's path, a separator and its name, with the kind letter
    // exchanged: dX\Docs leads to fX\Docs\b.txt. The separator is a backslash in the standard
    // format and a slash in a file copy.
    EXPECT_EQ(kindAndPath(named(inDocs, "b.txt")->getItemId()),
              "f" + kindAndPath(docs->getItemId()).substr(1) + (format == "standard" ? "\\" : "/") + "b.txt");
  }
}

TEST_F(RestoreOperations, AListingRefusesWhatItCannotOpen) {
  const basq::CURI storage = backup("standard");
  // For an unspecified format and for a wrong password the test asks for some error without fixing
  // its text; the image format must be refused with the given message.
  EXPECT_NE(errorText([&] { list(storage, "unspecified", u"root"); }), "no error");
  EXPECT_NE(errorText([&] { list(storage, "imageVmdk", u"root"); })
                .find("Internal error: unsupported backup storage format encountered"),
            std::string::npos);
  EXPECT_NE(errorText([&] { core.listFileBackupFolder(storage, u"wrong", Ziza::WStringMap(), formatOf("standard"),
                                                      u"root", 0); }),
            "no error");
}

TEST_F(RestoreOperations, TheRestoreControlFolderIsTheUsersAloneAndGoesWithItsLastHolder) {
  Ziza::WStringMap logins;
  logins.Add(u"user", u"ann");
  logins.Add(u"password", u"storage-secret");
  // Declared outside the block so that the path can still be checked after the control folder's
  // holder is gone.
  std::string folder;
  {
    const hgwy::RestoreControlFolder control = hgwy::prepareRestoreControlFolder(
        basq::CURI(u"https://dav.example.org/backups/docs"), u"", logins);
    folder = basq::toHostPath(control.path);
    EXPECT_EQ(modeOf(folder), 0700);
    EXPECT_TRUE(fs::exists(basq::toHostPath(strx::getControlFolderEncryptPasswordFilePath(control.path))))
        << "an empty password is stored too";
    // The logins are read back from disk through the engine's own loader, so the test covers what
    // a restore would find there and not just what was passed in.
    P<basq::CFileSystemLoginManager> stored = strx::loadBackupLogins(control.path);
    basq::CProps login;
    EXPECT_TRUE(stored->getLoginInfo(basq::CURI(u"https://dav.example.org/backups/docs"), login));
    EXPECT_EQ(login.get(u"user"), u"ann");
    EXPECT_EQ(login.get(u"password"), u"storage-secret");
    // The password could be loaded above, yet its plain text must not turn up in any file of the
    // folder.
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(folder)) {
      if (!e.is_regular_file()) continue;
      EXPECT_EQ(strxtest::readFile(e.path().string()).find("storage-secret"), std::string::npos) << e.path();
    }
  }
  // Leaving the block destroyed the last holder, and the folder has to go with it.
  EXPECT_FALSE(fs::exists(folder));
}

// The selection tree the service restores: siblings by name in code-unit
// order, the root's children named by their whole path.
TEST_F(RestoreOperations, ASelectionBecomesTheEngineTreeSortedByName) {
  // Builds entries from made-up paths, as turning a selection into a tree needs no storage to
  // exist.
  auto entry = [](const std::string& kindAndPath, const std::string& selection) {
    Ziza::FileRestoreSelectionEntry e;
    e.setItemId(hgwy::encodeUrlSafeShortId(String::fromUTF8(kindAndPath)).toUTF8());
    e.setSelection(Ziza::FileRestoreSelectionType(selection));
    return e;
  };
  Ziza::FileRestoreSelectionEntry partial = entry("rC:\\data", "partiallySelected");
  // The children are given out of order and with a twice, as are the roots below with empty before
  // data, so the sorting has something to do and duplicates are tested too.
  Ziza::List<Ziza::FileRestoreSelectionEntry> children{entry("fC:\\data\\a", "fullySelected"),
                                                       entry("dC:\\data\\B", "unselected"),
                                                       entry("fC:\\data\\a", "fullySelected")};
  partial.setChildrenIfPartial(children);
  Ziza::FileRestoreSelectionEntryList roots;
  // Partly selected but without children: this must give an item with no sub-items, not an error
  // and not a fully selected folder.
  roots.AddLast(entry("rD:\\empty", "partiallySelected"));
  roots.AddLast(partial);

  P<CBackupItem> root(new CBackupItem());
  // The caller prepares the root as a partly selected folder; the function under test adds only
  // what belongs below it.
  root->setType(basq::IFileInfoBase::typeFolder);
  root->setSelected(CBackupItem::SelectedSomeSubItems);
  hgwy::addSelectionEntriesAsSubItems(*root, roots);

  ASSERT_EQ(root->getSubItemCount(), 2);
  const P<CBackupItem> data = root->getSubItem(0);  // "data" < "empty"
  // A root's name is the last component of its path, which also serves as the sorting key, while
  // the whole path is kept as the override.
  EXPECT_EQ(data->getName(), u"data");
  EXPECT_EQ(data->getOverridePathComponent(), u"C:\\data");
  EXPECT_EQ(data->getSelected(), CBackupItem::SelectedSomeSubItems);
  EXPECT_EQ(data->getType(), basq::IFileInfoBase::typeFolder);
  const P<CBackupItem> empty = root->getSubItem(1);
  EXPECT_EQ(empty->getSelected(), CBackupItem::SelectedSomeSubItems);
  EXPECT_EQ(empty->getSubItemCount(), 0);

  struct Expected {
    const char16_t* name;
    CBackupItem::Selected selected;
    basq::IFileInfoBase::Type type;
  };
  // B is 0x42 and a is 0x61, so B comes first in code-unit order; ignoring case would turn them
  // round. Both entries for a are kept, and the kind letters d and f decide between folder and
  // file.
  const Expected expected[] = {{u"B", CBackupItem::SelectedNone, basq::IFileInfoBase::typeFolder},
                               {u"a", CBackupItem::SelectedAll, basq::IFileInfoBase::typeFile},
                               {u"a", CBackupItem::SelectedAll, basq::IFileInfoBase::typeFile}};
  ASSERT_EQ(data->getSubItemCount(), 3);
  for (int i = 0; i < 3; ++i) {
    const P<CBackupItem> item = data->getSubItem(i);
    EXPECT_EQ(item->getName(), String(expected[i].name)) << i;
    EXPECT_EQ(item->getSelected(), expected[i].selected) << i;
    EXPECT_EQ(item->getType(), expected[i].type) << i;
    EXPECT_TRUE(item->getOverridePathComponent().isEmpty()) << "below a named parent the name leads";
  }
}

TEST_F(RestoreOperations, AnItemIsWrappedInItsAncestorsUpToItsRootLevelPath) {
  P<CBackupItem> item(new CBackupItem());
  item->setName(u"deep.txt");
  // With C:\data as a root-level path the chain is an unnamed root, data, Docs, then the item. No
  // separate node is made for C: because the root-level path is taken as one piece.
  P<CBackupItem> root = hgwy::wrapItemInAncestorFolders(item.get(), u"C:\\data\\Docs\\deep.txt", {u"C:\\data"});
  EXPECT_TRUE(root->getName().isEmpty());
  EXPECT_EQ(root->getSelected(), CBackupItem::SelectedSomeSubItems);
  ASSERT_EQ(root->getSubItemCount(), 1);
  const P<CBackupItem> data = root->getSubItem(0);
  EXPECT_EQ(data->getName(), u"data");
  EXPECT_EQ(data->getOverridePathComponent(), u"C:\\data");
  // The root-level folder is needed to find the item in the backup but is marked to be left out of
  // destination paths.
  EXPECT_TRUE(data->getIgnoreForDestPathGeneration());
  ASSERT_EQ(data->getSubItemCount(), 1);
  const P<CBackupItem> docs = data->getSubItem(0);
  EXPECT_EQ(docs->getName(), u"Docs");
  EXPECT_EQ(docs->getSelected(), CBackupItem::SelectedSomeSubItems);
  ASSERT_EQ(docs->getSubItemCount(), 1);
  // The item itself is hung into the tree, not a copy of it, so what the caller set on it still
  // applies.
  EXPECT_EQ(docs->getSubItem(0).get(), item.get());

  // Without root-level paths (file-copy backups) the top component is
  // named with its whole path.
  P<CBackupItem> lone(new CBackupItem());
  lone->setName(u"b.txt");
  // Here the returned item is the top component itself, with no unnamed root above it as in the
  // first case.
  P<CBackupItem> top = hgwy::wrapItemInAncestorFolders(lone.get(), u"|:p|/data/Docs/b.txt", {});
  EXPECT_EQ(top->getName(), u"|:p|/");
  ASSERT_EQ(top->getSubItemCount(), 1);
  EXPECT_EQ(top->getSubItem(0)->getName(), u"data");
  EXPECT_EQ(top->getSubItem(0)->getSubItem(0)->getName(), u"Docs");
}

TEST_F(RestoreOperations, TheServiceRestoresASelection) {
  const basq::CURI storage = backup("standard");
  // As the interface sends it: each opened folder's items with their
  // states, here Docs\Sub alone.
  auto entry = [](const std::shared_ptr<Ziza::FolderItem>& item, Ziza::FileRestoreSelectionType selection,
                  Ziza::List<Ziza::FileRestoreSelectionEntry> children = {}) {
    // Children may be omitted, which suits entries that are fully selected or not selected at all.
    Ziza::FileRestoreSelectionEntry e;
    e.setItemId(item->getItemId());
    e.setSelection(selection);
    e.setChildrenIfPartial(children);
    return e;
  };
  const auto full = Ziza::FileRestoreSelectionType::FullySelected();
  const auto partial = Ziza::FileRestoreSelectionType::PartiallySelected();
  const auto none = Ziza::FileRestoreSelectionType::Unselected();
  const Ziza::FolderItemList roots = list(storage, "standard", u"root");
  // The selection below is built from roots[0] alone, so a second root would go unmentioned in it.
  ASSERT_EQ(roots.size(), 1u);
  const Ziza::FolderItemList inData = list(storage, "standard", String::fromUTF8(roots[0]->getItemId()));
  const Ziza::FolderItemList inDocs = list(storage, "standard", String::fromUTF8(named(inData, "Docs")->getItemId()));
  Ziza::FileRestoreSelectionEntryList selection;
  // The folders on the way down are partial, Sub is full and the two files beside the path are
  // unselected. Sub lists no children, yet deep.txt must be restored: full covers everything below
  // it.
  selection.AddLast(entry(roots[0], partial,
                          {entry(named(inData, "Docs"), partial,
                                 {entry(named(inDocs, "Sub"), full), entry(named(inDocs, "b.txt"), none)}),
                           entry(named(inData, "top.txt"), none)}));

  const std::string dest = machine.hostFolder("restored");
  hgwy::StartedRestore restore = core.startRestoreFileBackup(storage, u"pw", Ziza::WStringMap(),
                                                             basq::CURI(basq::fromHostPath(dest), false), false, 0,
                                                             selection);
  ASSERT_TRUE(restore.tempFolder);
  // A restore through the service has no result to report, unlike the copy of one item, which
  // tells where the copy is.
  EXPECT_FALSE(restore.makeResultJson);
  finish(restore);
  std::vector<std::string> files;
  // The search is recursive and compares just the file name, so the test does not fix which parent
  // folders the restore creates.
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(dest))
    if (e.is_regular_file()) files.push_back(fs::relative(e.path(), dest).string());
  ASSERT_EQ(files.size(), 1u) << "only the selection";
  EXPECT_EQ(fs::path(files[0]).filename(), "deep.txt");
  EXPECT_EQ(strxtest::readFile(dest + "/" + files[0]), "deep down");
  // The path is taken now, because the next steps give up the object that knows it.
  const std::string control = basq::toHostPath(restore.tempFolder->getPath());
  EXPECT_TRUE(fs::exists(control + "/restoreLog.txt"));
  // Assigning an empty value releases the client and the temporary folder together.
  restore = hgwy::StartedRestore();
  EXPECT_FALSE(fs::exists(control)) << "the control folder goes with the restore";

  // No selection: the whole backup.
  const std::string all = machine.hostFolder("restored-all");
  // The returned value lives until finish has come back, so the control folder is not deleted
  // while the restore still runs.
  finish(core.startRestoreFileBackup(storage, u"pw", Ziza::WStringMap(), basq::CURI(basq::fromHostPath(all), false),
                                     false, 0, Ziza::FileRestoreSelectionEntryList()));
  int count = 0;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(all)) count += e.is_regular_file();
  // The three files are b.txt, deep.txt and top.txt.
  EXPECT_EQ(count, 3);
}

TEST_F(RestoreOperations, OneItemIsCopiedIntoAFolderUnderItsOwnName) {
  for (const std::string format : {"standard", "fileCopy"}) {
    SCOPED_TRACE(format);
    const basq::CURI storage = backup(format);
    std::shared_ptr<Ziza::FolderItem> folder = list(storage, format, u"root")[0];
    // The one thing checked is that the root-item refusal does not appear. The result is dropped
    // at once, so this copy is not followed to its end.
    EXPECT_EQ(errorText([&] {
                core.startCopyFileBackupItemToFolder(storage, passwordOf(format), Ziza::WStringMap(), formatOf(format),
                                                     String::fromUTF8(folder->getItemId()), 0, u"C:\\copies");
              }).find("Cannot be a root item"),
              std::string::npos)
        << "a root-level item with a parent path is copied";
    Ziza::FolderItemList items;
    // The first pass lists the root-level item, and each later one enters the first item found,
    // until Docs shows up. An empty level fails the test, so the walk cannot go on from nothing.
    while (!named(items, "Docs")) {
      items = list(storage, format, String::fromUTF8(folder->getItemId()));
      ASSERT_FALSE(items.empty());
      folder = items[0];
    }
    const Ziza::FolderItemList inDocs = list(storage, format, String::fromUTF8(named(items, "Docs")->getItemId()));
    const std::string dest = machine.hostFolder("copies-" + format);
    // The destination is passed as a Windows path, while the result further down names the copy by
    // its host path. The value is kept in a variable because the result is asked of it after the
    // copy has ended.
    const hgwy::StartedRestore copy = core.startCopyFileBackupItemToFolder(
        storage, passwordOf(format), Ziza::WStringMap(), formatOf(format),
        String::fromUTF8(named(inDocs, "Sub")->getItemId()),
        0, String(windowsPathOf(dest)));
    finish(copy);
    ASSERT_TRUE(copy.makeResultJson);
    const json result = Ziza::parseJsonText(copy.makeResultJson());
    EXPECT_EQ(result, (json{{"path", dest + "/Sub"}})) << "where the copy is";
    EXPECT_EQ(strxtest::readFile(dest + "/Sub/deep.txt"), "deep down");
    // Counts the direct entries of the destination: Sub alone, so its parent Docs was not
    // recreated around it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dest), fs::directory_iterator()), 1) << "nothing else";
  }
  // Uses the storage again that the first pass of the loop made.
  const basq::CURI storage(basq::fromHostPath(storages + "/standard"), false);
  // A drive's own root has no parent path and no name to copy it under, so it is refused, in
  // contrast to the root-level folder tried above.
  EXPECT_NE(errorText([&] {
              core.startCopyFileBackupItemToFolder(storage, u"pw", Ziza::WStringMap(), formatOf("standard"),
                                                   hgwy::encodeUrlSafeShortId(u"rC:\\"), 0, u"C:\\copies");
            }).find("Invalid item path specified to beginCopyFileBackupItemToFolder. Cannot be a root item: C:\\"),
            std::string::npos);
}

}  // namespace
