// The backup-handle and file-system-handle routes over a real facade: an
// image backup of the image program and file backups of the backup program
// opened, listed, copied out and closed; handles of the wrong kind,
// unknown handles and revision ids refused with their codes.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "../../browse/tests/ImageBackupTestSupport.h"
#include "RouteTestSupport.h"
#include "hgwy/UtilForCS.h"
#include "lampwick/FamilyHandlers.h"

namespace {

using namespace volumetest;
using Json = nlohmann::json;
using routetest::Answer;

// Fixture for the routes of both handle kinds. The image backup is made once and shared by the
// suite, while the handlers are mounted again for each test, so a test opens the handles it needs
// and must leave the shared backup as it found it.
class BackupHandleRoutes : public routetest::RouteMachine {
 protected:
  // Runs once, before the first fixture object exists, which is why dir and image are static. The
  // configuration is loaded before the backup is made.
  static void SetUpTestSuite() {
    coretest::loadConfiguration();
    image = makeImageBackup(dir.str(), "imageGrist", "pw of the image");
  }
  // GoogleTest builds a new fixture object for each test, so these mounts are repeated. The
  // restore handler is not among them; the tests that restore mount it themselves.
  BackupHandleRoutes() {
    mount<Lampwick::Handlers::BackupHandlesHandler>("backupHandles");
    mount<Lampwick::Handlers::FileSystemHandlesHandler>("fileSystemHandles");
  }
  // The test machine's own drives name the backup's folder.
  static std::string uriOf(const std::string& folder) {
    return basq::CURI(basq::fromHostPath(folder), false).toString(false).toUTF8();
  }
  // Returns the answer unchecked, so that a test can look at a refusal as well as at a success.
  // openHandle() is the form for tests that need the open to succeed.
  Answer open(const std::string& uri, const std::string& password) {
    return ask("POST", "backupHandles",
                 Json{{"backupStorageUri", uri}, {"backupStorageLoginInfo", Json::array()},
                      {"backupEncryptionPassword", password}}
                     .dump());
  }
  std::string openHandle(const std::string& uri, const std::string& password) {
    const auto a = open(uri, password);
    // A fatal ASSERT would not compile in a function that returns a value. After a failed check
    // the function goes on, and the parse or the missing field below may then throw, which ends
    // the test as well.
    EXPECT_EQ(a.status, 200) << a.body;
    return Json::parse(a.body)["backupHandle"];
  }
  // For targets that must answer 200 with JSON. A test that expects a refusal calls ask()
  // directly, because a refused answer counts as a failure here.
  Json get(const std::string& target) {
    const auto a = ask("GET", target);
    EXPECT_EQ(a.status, 200) << target << ": " << a.body;
    return Json::parse(a.body);
  }
  // The copy's events; the last one's result.
  std::vector<Json> copyOut(const std::string& fileSystem, const std::string& item, const std::string& dest) {
    const auto a = ask("POST", "fileSystemHandles/" + fileSystem + "/items/" + item + "/copyToFolder",
                         Json{{"destFolderPath", dest}}.dump());
    // An answer that carries no events, such as a refusal at once, gives an empty vector. Callers
    // therefore check for emptiness before they call back().
    std::vector<Json> events;
    for (const auto& e : a.events) events.push_back(Json::parse(e));
    return events;
  }
  // Destinations no copy takes: answered at once, nothing written. A host
  // path is no Windows path; it would hang on the service's current drive.
  // An unmapped drive: an image revision's copy refuses it at once, the
  // bridge's (which reaches shares too) in its result.
  void expectDestinationsRefused(const std::string& fileSystem, const std::string& item, bool image) {
    // An absolute path of the host that nothing creates beforehand, so the check at the end can
    // tell whether a refused copy still made the folder.
    const std::string host = dir.file("refused");
    // Five forms without a complete Windows location: a host path, a bare name, a path from the
    // root without a drive, a drive without a root, and an empty text.
    std::vector<std::string> refused{host, "Restored", "\\Restored", "C:Restored", ""};
    if (image) refused.push_back("Q:\\Restored");
    for (const std::string& dest : refused) {
      SCOPED_TRACE(dest);
      const auto a = ask("POST", "fileSystemHandles/" + fileSystem + "/items/" + item + "/copyToFolder",
                         Json{{"destFolderPath", dest}}.dump());
      EXPECT_EQ(a.status, 400);
      EXPECT_EQ(a.code(), "invalidRequestData");
      // The message has to quote the refused path. The empty one needs a text of its own, since
      // searching for an empty string succeeds at position 0 of whatever message came back and
      // would prove nothing.
      EXPECT_NE(a.message().find(dest.empty() ? "must be set" : dest), std::string::npos) << a.message();
    }
    EXPECT_FALSE(fs::exists(host));
  }
  // One folder for the whole suite: each test needs names of its own below it, as with "files",
  // "selected" and "kept-source", or it would meet what an earlier test left behind.
  static inline strxtest::TempDir dir;
  static inline ImageBackupVolumes image;
};

// Goes the whole way of a client: open the backup, pick its revision, open the contents, close the
// backup, browse and copy by the file-system handle, close that too. Each step takes its id from
// the answer before it.
TEST_F(BackupHandleRoutes, AnImageBackupOpensListsCopiesAndCloses) {
  const auto opened = open(uriOf(image.folder), image.password);
  ASSERT_EQ(opened.status, 200) << opened.body;
  EXPECT_EQ(Json::parse(opened.body)["planType"], "image");
  const std::string handle = Json::parse(opened.body)["backupHandle"];
  // The length of a GUID written with hyphens: 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(handle.size(), 36u);
  EXPECT_NE(openHandle(uriOf(image.folder), image.password), handle) << "every open a handle of its own";

  const auto revisions = get("backupHandles/" + handle + "/image/revisions")["revisions"];
  // Fatal, because the next lines index the first revision.
  ASSERT_EQ(revisions.size(), 1u);
  const std::string revision = revisions[0]["id"];
  EXPECT_GT(revisions[0]["startTime"].get<int64_t>(), 0);
  const auto volumes = get("backupHandles/" + handle + "/image/revisions/" + revision + "/volumes")["volumes"];
  // The four backed up and those the image program added of itself (the
  // disk's own areas), which the contents' root leaves out.
  std::set<std::string> volumeIds;
  for (const auto& v : volumes)
    if (!v["wasAutoAdded"].get<bool>()) volumeIds.insert(v["volumeId"].get<std::string>());
  // Compared as sets, since the order in which the volumes are listed is not part of what is
  // checked. The size of this set, 4, is used again below as the number of entries at the root of
  // the contents.
  EXPECT_EQ(volumeIds, (std::set<std::string>{kNtfsId, kFatId, kExfatId, kCraftedId}));
  const auto disks = get("backupHandles/" + handle + "/image/revisions/" + revision + "/disks")["disks"];
  ASSERT_EQ(disks.size(), 1u);
  // At least 4 rather than exactly 4: the disk may also name the volumes that were added
  // automatically and filtered out above.
  EXPECT_GE(disks[0]["volumeIds"].size(), 4u);

  // Opening the same revision twice must give two different file-system handles, so that one
  // client's closing does not end another's browsing. The first one is used from here on.
  const std::string contents = get("backupHandles/" + handle + "/image/revisions/" + revision + "/openContents")["fileSystemHandle"];
  EXPECT_NE(get("backupHandles/" + handle + "/image/revisions/" + revision + "/openContents")["fileSystemHandle"],
            contents);
  // Closing the backup leaves its contents usable.
  EXPECT_EQ(ask("DELETE", "backupHandles/" + handle).status, 204);
  // Closing is repeatable: the second DELETE finds no such handle and still answers 204. Using the
  // closed handle, as the next line does, is refused.
  EXPECT_EQ(ask("DELETE", "backupHandles/" + handle).status, 204);
  EXPECT_EQ(ask("GET", "backupHandles/" + handle + "/image/revisions").code(), "invalidBackupHandle");

  EXPECT_EQ(get("fileSystemHandles/" + contents + "/items/root/children")["children"].size(), volumeIds.size());
  std::string fatRoot;
  // The list is kept in a variable of its own before the loop. Looping directly over
  // get(...)["children"] would take a reference into a temporary that is destroyed before the
  // first pass.
  const Json list1 = get("fileSystemHandles/" + contents + "/items/root/children")["children"];
  for (const auto& item : list1)
    if (item["displayName"].get<std::string>().find("Fat") != std::string::npos) fatRoot = item["itemId"];
  // Fatal, since an empty id would build a different route in the requests below.
  ASSERT_FALSE(fatRoot.empty());
  std::set<std::string> names;
  const Json list2 = get("fileSystemHandles/" + contents + "/items/" + fatRoot + "/children")["children"];
  for (const auto& item : list2)
    names.insert(item["displayName"].get<std::string>());
  // An exact set, so an extra entry fails as much as a missing one; hidden.txt belongs to the
  // listing.
  EXPECT_EQ(names, (std::set<std::string>{"docs", "empty.bin", "big.bin", "hidden.txt", "bootTel.dat"}));

  // What a client sends: a Windows path, which C: of this machine maps.
  const std::string dest = machine.windowsPath("routes-copy");
  // Run before the real copy on the same handle and item, so the copy that follows also shows that
  // the refusals left the handle usable.
  expectDestinationsRefused(contents, fatRoot, true);
  const auto events = copyOut(contents, fatRoot, dest);
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(events.back()["finished"].get<bool>());
  // The outcome of the copy is read from the result of the last event, not from the status of the
  // HTTP answer.
  EXPECT_EQ(events.back()["result"]["status"], 200) << events.back().dump();
  // bodyJson is a string that itself holds JSON, so it takes a second parse to reach the path.
  const std::string path = Json::parse(events.back()["result"]["bodyJson"].get<std::string>())["path"];
  // The request named a Windows path and the answer names a host path. The parent must be the
  // mapped destination, which means that the copy made one folder of its own inside it.
  EXPECT_EQ(fs::path(path).parent_path(), machine.hostFolder("routes-copy"));
  // diff ends with 0 only when both trees have the same names and contents. Its output goes to the
  // error stream, so that a difference shows up in the test's log.
  EXPECT_EQ(strxtest::runTool("diff -r " + shellQuote(image.tree) + " " + shellQuote(path) + " >&2").exitCode, 0);

  EXPECT_EQ(ask("DELETE", "fileSystemHandles/" + contents).status, 204);
  EXPECT_EQ(ask("GET", "fileSystemHandles/" + contents + "/items/root/children").code(), "invalidFileSystemHandle");
  // With a closed handle the copy is refused by a plain 404 answer; no stream of events has to be
  // read to learn of it.
  const auto gone = ask("POST", "fileSystemHandles/" + contents + "/items/root/copyToFolder",
                          Json{{"destFolderPath", dest}}.dump());
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.code(), "invalidFileSystemHandle");
}

// Three kinds of wrong reference are tried on an image backup: a route for file backups, ids that
// name none of its revisions, and handles that were never given out.
TEST_F(BackupHandleRoutes, RefusesHandlesOfTheOtherKindAndRevisionsNotOfTheBackup) {
  const std::string handle = openHandle(uriOf(image.folder), image.password);
  const auto file = ask("POST", "backupHandles/" + handle + "/file/openContents", Json{{"atTime", 0}}.dump());
  EXPECT_EQ(file.status, 400);
  EXPECT_EQ(file.code(), "invalidBackupType");
  EXPECT_EQ(file.message(), "Backup is not a file backup");
  const std::string revision = get("backupHandles/" + handle + "/image/revisions")["revisions"][0]["id"];
  // A revision's id is the URL-safe form of a text. Decoding it here lets the test build an id
  // that is well formed and differs from the real one in nothing but the case of its letters.
  const std::string folderUri = hgwy::UtilForCS::decodeUrlSafeId(revision);
  std::string otherCase = folderUri;
  // Swaps the case of each letter, "aB" becoming "Ab". The cast to unsigned char is needed because
  // std::isupper is undefined for negative values, which a plain char can hold. The changed id
  // must be refused, so revisions are told apart by case.
  for (char& c : otherCase) c = static_cast<char>(std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c) : std::toupper(c));
  for (const std::string& bad : {hgwy::UtilForCS::encodeUrlSafeId(otherCase), std::string("bm90IGEgcmV2aXNpb24"),
                                 std::string("unknown.id")}) {
    // Both ways into a revision are tried with each id, its volumes and its contents, because each
    // route has to find the revision for itself.
    const auto a = ask("GET", "backupHandles/" + handle + "/image/revisions/" + bad + "/volumes");
    EXPECT_EQ(a.status, 404) << bad;
    EXPECT_EQ(a.code(), "invalidImageBackupRevision") << bad;
    EXPECT_EQ(ask("GET", "backupHandles/" + handle + "/image/revisions/" + bad + "/openContents").code(),
              "invalidImageBackupRevision");
  }
  // An unknown handle gives 404 when it is used, whereas the next line shows that deleting one
  // gives 204.
  EXPECT_EQ(ask("GET", "backupHandles/00000000-0000-0000-0000-000000000000/image/revisions").status, 404);
  EXPECT_EQ(ask("DELETE", "fileSystemHandles/unknown").status, 204);
  const auto fs = get("backupHandles/" + handle + "/image/revisions/" + revision + "/openContents")["fileSystemHandle"];
  // No API error: the server answers it 500 internalError.
  EXPECT_THROW(ask("GET", "fileSystemHandles/" + fs.get<std::string>() + "/items/bm8gYmFy/children"),
               std::runtime_error);
}

// Runs the same path for each storage format: back up, open, walk down to Docs, refuse bad
// destinations, copy out, compare. Every folder name carries the format, so the second round meets
// nothing of the first.
TEST_F(BackupHandleRoutes, FileBackupsOfBothStorageKindsListAndCopyOut) {
  const std::string source = dir.file("files");
  fs::create_directories(source + "/Docs/Sub");
  strxtest::writeFile(source + "/Docs/b.txt", "bee");
  strxtest::writeFile(source + "/Docs/Sub/deep.txt", "deep down");
  for (const std::string format : {"standard", "fileCopy"}) {
    SCOPED_TRACE(format);
    const std::string storage = dir.file("storage-" + format);
    // The tool gets the password in both rounds, yet the fileCopy storage is opened with an empty
    // one below.
    strxtest::mustRunTool(coretest::backupToolCommand(source, storage, dir.file("control-" + format), format,
                                                      "STRX_PASSWORD=pw "));
    const std::string uri = uriOf(storage);
    const auto opened = open(uri, format == "standard" ? "pw" : "");
    ASSERT_EQ(opened.status, 200) << opened.body;
    EXPECT_EQ(Json::parse(opened.body)["planType"], "file");
    const std::string handle = Json::parse(opened.body)["backupHandle"];
    // The reverse of the refusal for image backups: a route for image revisions asked of a file
    // backup.
    EXPECT_EQ(ask("GET", "backupHandles/" + handle + "/image/revisions").code(), "invalidBackupType");
    const auto contents = ask("POST", "backupHandles/" + handle + "/file/openContents", Json{{"atTime", 0}}.dump());
    ASSERT_EQ(contents.status, 200) << contents.body;
    const std::string fs = Json::parse(contents.body)["fileSystemHandle"];
    // Down the tree to Docs by display names.
    std::string item = "root", docs;
    // Follows the first child of each level until a level lists Docs. That works because the
    // folders above the source hold a single entry each, the path to the source. The bound of 12
    // levels ends the walk if Docs is not found; a deeper temporary folder would need a higher
    // one.
    for (int depth = 0; depth < 12 && docs.empty(); ++depth) {
      const auto children = get("fileSystemHandles/" + fs + "/items/" + item + "/children")["children"];
      // Fatal, because the first child is taken on the next line.
      ASSERT_FALSE(children.empty()) << item;
      item = children[0]["itemId"];
      for (const auto& c : children)
        if (c["displayName"] == "Docs") docs = c["itemId"];
    }
    ASSERT_FALSE(docs.empty());
    std::set<std::string> names;
    const Json list3 = get("fileSystemHandles/" + fs + "/items/" + docs + "/children")["children"];
    for (const auto& c : list3)
      names.insert(c["displayName"].get<std::string>());
    EXPECT_EQ(names, (std::set<std::string>{"b.txt", "Sub"}));
    // The same folder in its host form. The request further down sends its Windows form, and the
    // answer is compared with this one.
    const std::string dest = machine.hostFolder("file-copy-" + format);
    // Passing false leaves the unmapped drive out of the list, because for a file backup that
    // failure arrives as an event and not as a 400. The copy to Q: just below checks it.
    expectDestinationsRefused(fs, docs, false);
    const auto unmapped = copyOut(fs, docs, "Q:\\Restored");
    ASSERT_FALSE(unmapped.empty());
    EXPECT_NE(unmapped.back()["result"]["status"], 200) << unmapped.back().dump();
    const auto events = copyOut(fs, docs, machine.windowsPath("file-copy-" + format));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["result"]["status"], 200) << events.back().dump();
    // Unlike the image copy, whose folder name is left open, the copied folder here must keep its
    // own name directly below the destination.
    EXPECT_EQ(Json::parse(events.back()["result"]["bodyJson"].get<std::string>())["path"], dest + "/Docs");
    EXPECT_EQ(strxtest::runTool("diff -r " + shellQuote(source + "/Docs") + " " + shellQuote(dest + "/Docs") + " >&2")
                  .exitCode,
              0);
    // The contents outlive the backup handle here as well: Docs still lists its two entries
    // afterwards.
    EXPECT_EQ(ask("DELETE", "backupHandles/" + handle).status, 204);
    EXPECT_EQ(get("fileSystemHandles/" + fs + "/items/" + docs + "/children")["children"].size(), 2u);
  }
}

// The selection rule of a file restore, as a client sends it: a partial
// entry restores what it lists as selected, so it lists the siblings it
// leaves out as unselected. Each restored tree holds exactly the files its
// selection names.
TEST_F(BackupHandleRoutes, AFileRestoreTakesWhatItsSelectionTreeNames) {
  mount<Lampwick::Handlers::RestoreHandler>("restore");
  const std::string source = dir.file("selected");
  // Paths below the source folder and their contents. Each content and each file name occurs once,
  // which the check of the restored files relies on when it looks a file up by its bare name.
  const std::map<std::string, std::string> files = {{"Docs/a.txt", "a"},
                                                    {"Docs/b.txt", "bee"},
                                                    {"Docs/Sub/deep.txt", "deep down"},
                                                    {"Docs/Sub/other.txt", "other"},
                                                    {"Music/m.mp3", "la"},
                                                    {"top.txt", "top"}};
  for (const auto& [path, data] : files) {
    fs::create_directories(fs::path(source + "/" + path).parent_path());
    strxtest::writeFile(source + "/" + path, data);
  }
  const std::string storage = dir.file("storage-selected");
  strxtest::mustRunTool(coretest::backupToolCommand(source, storage, dir.file("control-selected"), "standard",
                                                    "STRX_PASSWORD=pw "));
  // A lambda called on the spot, so that fsHandle can be const although it takes several steps to
  // get. The backup handle it opens stays open.
  const std::string fsHandle = [&] {
    const auto contents = ask("POST", "backupHandles/" + openHandle(uriOf(storage), "pw") + "/file/openContents",
                              Json{{"atTime", 0}}.dump());
    return Json::parse(contents.body)["fileSystemHandle"].get<std::string>();
  }();
  // The items from the top of the backup down to the source folder, and
  // the ids below it by their paths.
  std::vector<std::string> chain;
  std::map<std::string, std::string> ids;
  // A std::function and not auto, since the lambda calls itself and needs a name with a known
  // type. It fills ids for a whole subtree.
  std::function<void(const std::string&, const std::string&)> listBelow = [&](const std::string& item,
                                                                             const std::string& path) {
    const Json children = get("fileSystemHandles/" + fsHandle + "/items/" + item + "/children")["children"];
    for (const auto& c : children) {
      // The slash is added below the first level only: "Docs" comes from an empty path, then
      // "Docs/Sub", then "Docs/Sub/deep.txt". These are the keys that entry() looks up.
      const std::string child = path + (path.empty() ? "" : "/") + c["displayName"].get<std::string>();
      ids[child] = c["itemId"];
      if (c["itemType"] == "folder") listBelow(c["itemId"], child);
    }
  };
  // Goes down one folder at a time and records it in chain. When the folder just added holds Docs,
  // it is the source folder: listBelow() fills ids, which ends the loop. So chain.back() is the
  // source folder and chain.front() the topmost item. Twelve levels without Docs end it too.
  for (std::string item = "root"; ids.empty() && chain.size() < 12;) {
    const Json children = get("fileSystemHandles/" + fsHandle + "/items/" + item + "/children")["children"];
    // The walk takes the first child without choosing, which is right only while there is exactly
    // one.
    ASSERT_EQ(children.size(), 1u) << children.dump();
    item = children[0]["itemId"];
    chain.push_back(item);
    bool holdsDocs = false;
    const Json below = get("fileSystemHandles/" + fsHandle + "/items/" + item + "/children")["children"];
    for (const auto& c : below)
      holdsDocs = holdsDocs || c["displayName"] == "Docs";
    if (holdsDocs) listBelow(item, "");
  }
  // Guards what follows: if the walk had failed, ids and perhaps chain would be empty, and the
  // lookups below would throw or read past the end.
  ASSERT_EQ(ids.count("Docs/Sub/deep.txt"), 1u);

  const auto entry = [&](const std::string& path, const char* selection, Json children = Json::array()) {
    // at() throws for a path that was not listed, so a misspelt case stops the test and does not
    // send an empty id.
    return Json{{"itemId", ids.at(path)}, {"selection", selection}, {"childrenIfPartial", std::move(children)}};
  };
  // The source folder's entry inside the chain above it.
  const auto rooted = [&](const char* selection, Json children) {
    // Starts with the source folder's own entry; the loop then wraps it from the inside out.
    Json e{{"itemId", chain.back()}, {"selection", selection}, {"childrenIfPartial", std::move(children)}};
    // Visits the indexes from size - 2 down to 0 without an unsigned value passing below zero.
    // With a chain of 3, i starts at 2, the body sees 1 and then 0, and the test fails at 0. With
    // a chain of 1 the body never runs and the entry stands alone.
    for (size_t i = chain.size() - 1; i-- > 0;)
      e = Json{{"itemId", chain[i]}, {"selection", "partiallySelected"}, {"childrenIfPartial", Json::array({e})}};
    return e;
  };
  // The restore root's folder is named after the backup path down to where
  // the selection branches ("R" below: the source folder's).
  std::string rootName = "C" + source;
  // With a source of "/tmp/x/selected" the name is first "C/tmp/x/selected" and then
  // "C_tmp_x_selected".
  std::replace(rootName.begin(), rootName.end(), '/', '_');
  // The cases hold the tree as a client sends it and the files that must exist afterwards. The
  // first one selects the topmost item, so it needs no children; the others go through rooted()
  // and branch at the source folder or below it.
  const struct {
    const char* name;
    Json root;
    // Paths relative to the destination, with the long root name shortened to "R". An empty set
    // means that no file may be restored.
    std::set<std::string> expected;
  } cases[] = {
      {"the root fully selected",
       Json{{"itemId", chain.front()}, {"selection", "fullySelected"}, {"childrenIfPartial", Json::array()}},
       {"R/Docs/a.txt", "R/Docs/b.txt", "R/Docs/Sub/deep.txt", "R/Docs/Sub/other.txt", "R/Music/m.mp3", "R/top.txt"}},
      {"one file, its siblings unselected",
       rooted("partiallySelected", {entry("top.txt", "fullySelected"), entry("Docs", "unselected"),
                                    entry("Music", "unselected")}),
       {"R/top.txt"}},
      {"a file two levels down",
       rooted("partiallySelected",
              {entry("Docs", "partiallySelected",
                     {entry("Docs/Sub", "partiallySelected",
                            {entry("Docs/Sub/deep.txt", "fullySelected"), entry("Docs/Sub/other.txt", "unselected")}),
                      entry("Docs/a.txt", "unselected"), entry("Docs/b.txt", "unselected")}),
               entry("Music", "unselected"), entry("top.txt", "unselected")}),
       {"R_Docs_Sub/deep.txt"}},
      {"a partial entry restores none of the children it leaves unlisted",
       rooted("partiallySelected", {entry("Docs", "unselected")}), {}},
      {"a folder fully selected beside unselected siblings",
       rooted("partiallySelected",
              {entry("Docs", "fullySelected"), entry("Music", "unselected"), entry("top.txt", "unselected")}),
       {"R/Docs/a.txt", "R/Docs/b.txt", "R/Docs/Sub/deep.txt", "R/Docs/Sub/other.txt"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new destination for each case, "selection-1" for the first, because the check below counts
    // whatever files it finds there.
    const std::string dest = machine.hostFolder("selection-" + std::to_string(++n));
    const Answer restored =
        ask("POST", "restore/fileBackup",
            Json{{"backupStorageUri", uriOf(storage)}, {"backupStorageLoginInfo", Json::array()},
                 {"backupEncryptionPassword", "pw"}, {"destFolderUri", uriOf(dest)}, {"restorePermissions", false},
                 {"atTime", 0}, {"selectionRoots", Json::array({c.root})}}
                .dump());
    // A request refused at once has no events, and its body then tells why. Fatal, because the
    // last event is read next.
    ASSERT_FALSE(restored.events.empty()) << restored.body;
    EXPECT_EQ(Json::parse(restored.events.back())["result"]["status"], 200) << restored.events.back();
    std::set<std::string> got;
    // The iterator throws when the folder does not exist, so the destination has to be there even
    // in the case that restores nothing.
    for (const auto& e : fs::recursive_directory_iterator(dest)) {
      // Folders are passed over, so the comparison speaks of files alone; an empty restored folder
      // would go unnoticed.
      if (!e.is_regular_file()) continue;
      std::string relative = fs::relative(e.path(), dest).string();
      // rfind with position 0 tests for a prefix. "C_tmp_x_selected/top.txt" becomes "R/top.txt",
      // while a selection that branches deeper gives "C_tmp_x_selected_Docs_Sub/deep.txt" and so
      // "R_Docs_Sub/deep.txt".
      if (relative.rfind(rootName, 0) == 0) relative.replace(0, rootName.size(), "R");
      got.insert(relative);
      const std::string file = fs::path(e.path()).filename().string();
      bool same = false;
      // Looks for a source file with the same bare name and the same content. The folders cannot
      // be compared here, since the restore may have folded them into the root's name.
      for (const auto& [path, data] : files)
        same = same || (fs::path(path).filename() == file && strxtest::readFile(e.path().string()) == data);
      EXPECT_TRUE(same) << relative;
    }
    EXPECT_EQ(got, c.expected);
  }
}

}  // namespace

namespace {

// Waits until the clock's second has moved past after (the API's times are
// whole seconds) and returns the new one.
int64_t nextSecondAfter(int64_t after) {
  // At most 3000 waits of a millisecond or more, so at least 3 seconds pass before giving up; a
  // clock that runs normally needs about one.
  for (int i = 0; i < 3000; ++i) {
    const int64_t now = std::time(nullptr);
    if (now > after) return now;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Not fatal: the caller gets a value past the limit and goes on, with the failure recorded.
  ADD_FAILURE() << "the clock did not pass " << after;
  return after + 1;
}

}  // namespace

// A file backup opens only with the password that opens its storage: with a
// wrong or a missing one it would show as empty. A time whose data the
// storage no longer keeps (before the first run; a folder's state that the
// maintenance removed, as a plan that keeps no older data lets it) is
// refused as what it is, for browsing and for a restore: never an empty
// listing, never a damaged storage. A folder unchanged since still lists.
TEST_F(BackupHandleRoutes, AFileBackupOpensOnlyWithItsPasswordAndATimeNotKeptIsRefused) {
  mount<Lampwick::Handlers::RestoreHandler>("restore");
  const std::string source = dir.file("kept-source");
  fs::create_directories(source + "/Docs");
  // Two folders with different fates: Docs changes between the runs, Keep does not. The later
  // checks depend on this difference.
  fs::create_directories(source + "/Keep");
  strxtest::writeFile(source + "/Docs/a.txt", "first");
  strxtest::writeFile(source + "/Keep/k.txt", "kept");
  // Older than a run's look at it, so no run reads Keep again.
  for (const std::string& p : {source + "/Keep/k.txt", source + "/Keep"})
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(1));
  const std::string storage = dir.file("kept-storage"), control = dir.file("kept-control");
  // Handed over where the other tests pass the bare format, which puts the retention option on the
  // tool's command line along with it.
  const std::string keepsNone = "standard --retention-days 0";
  strxtest::mustRunTool(coretest::backupToolCommand(source, storage, control, keepsNone, "STRX_PASSWORD=pw "));
  // A whole second after the end of the first run, so that asking for this time surely includes
  // that run. If the run ended in second 100, firstRun is 101.
  const int64_t firstRun = nextSecondAfter(std::time(nullptr));
  // Waits until the clock is past firstRun too, in the example until 102. Without it the second
  // run could fall into the same second, and "as of firstRun" would no longer mean the first run
  // alone.
  nextSecondAfter(firstRun);
  // Changes a file below Docs, so the second run stores new states on the path down to it, the
  // root's among them, and leaves Keep alone.
  strxtest::writeFile(source + "/Docs/a.txt", "second");
  strxtest::mustRunTool(coretest::backupToolCommand(source, storage, control, keepsNone, "STRX_PASSWORD=pw "));
  const std::string uri = uriOf(storage);

  // Pairs a password with the part of the message that tells the two mistakes apart: a wrong one
  // does not open the storage, an empty one counts as not given.
  for (const auto& [password, says] : {std::pair<std::string, std::string>{"wrong", "does not open"},
                                       {"", "no password was given"}}) {
    SCOPED_TRACE(password);
    const Answer a = open(uri, password);
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(a.code(), "invalidRequestData");
    // The message must name the request's field, so that a client can tell which of its inputs was
    // refused.
    EXPECT_NE(a.message().find("backupEncryptionPassword: "), std::string::npos) << a.message();
    EXPECT_NE(a.message().find(says), std::string::npos) << a.message();
  }

  const std::string handle = openHandle(uri, "pw");
  // Opening the contents succeeds even for a time that is not kept; the refusal comes when the
  // items are listed. Hence the 200 here. On failure it returns an empty handle, so the test
  // reports the status and not an exception from the parse.
  const auto contentsAsOf = [&](int64_t atTime) -> std::string {
    const auto contents = ask("POST", "backupHandles/" + handle + "/file/openContents", Json{{"atTime", atTime}}.dump());
    EXPECT_EQ(contents.status, 200) << contents.body;
    return contents.status == 200 ? Json::parse(contents.body)["fileSystemHandle"].get<std::string>() : std::string();
  };
  // Returns the text of the last event, or the plain body when there were no events. The checks
  // search this text for the reason, so they need not know in which of the two forms the refusal
  // came.
  const auto restoreAsOf = [&](int64_t atTime, const std::string& into) {
    const Answer restored =
        ask("POST", "restore/fileBackup",
            Json{{"backupStorageUri", uri}, {"backupStorageLoginInfo", Json::array()},
                 {"backupEncryptionPassword", "pw"}, {"destFolderUri", uriOf(machine.hostFolder(into))},
                 {"restorePermissions", false}, {"atTime", atTime}, {"selectionRoots", Json::array()}}
                .dump());
    return restored.events.empty() ? restored.body : restored.events.back();
  };
  // The items by their display names, as of now.
  const std::string newest = contentsAsOf(0);
  const Json roots = get("fileSystemHandles/" + newest + "/items/root/children")["children"];
  ASSERT_EQ(roots.size(), 1u) << roots.dump();
  const std::string rootItem = roots[0]["itemId"];
  std::string keepItem;
  const Json rootChildren = get("fileSystemHandles/" + newest + "/items/" + rootItem + "/children")["children"];
  for (const auto& c : rootChildren)
    if (c["displayName"] == "Keep") keepItem = c["itemId"];
  ASSERT_FALSE(keepItem.empty());

  // Before the first run: nothing to list, nothing to restore.
  const std::string beforeFirst = "no run of the storage had finished by the time asked for; the oldest kept run is run 2";
  // 1000 is a time in seconds shortly after the clock's epoch, so it lies before whatever run the
  // test can make.
  const Answer none = ask("GET", "fileSystemHandles/" + contentsAsOf(1000) + "/items/root/children");
  EXPECT_EQ(none.status, 400) << none.body;
  EXPECT_EQ(none.code(), "invalidRequestData");
  EXPECT_NE(none.message().find("atTime: " + beforeFirst), std::string::npos) << none.message();
  std::string answer = restoreAsOf(1000, "not-kept-before");
  EXPECT_NE(answer.find(beforeFirst), std::string::npos) << answer;

  // As of the first run: its roots are listed; the root, which the second
  // run changed, is no longer kept; Keep, unchanged since, still is.
  const std::string first = contentsAsOf(firstRun);
  // The comparison covers the ids as well. That is what allows rootItem, found in the newest
  // state, to be asked for in the older one.
  EXPECT_EQ(get("fileSystemHandles/" + first + "/items/root/children")["children"], roots);
  const Answer gone = ask("GET", "fileSystemHandles/" + first + "/items/" + rootItem + "/children");
  EXPECT_EQ(gone.status, 400) << gone.body;
  // Only the fixed parts of the message are compared. Between them stand the names of the storage
  // and of the item, which differ with the temporary folder.
  const std::string notKept = " (the newest by the time asked for) is no longer kept: the maintenance after later runs "
                              "removed its state of '";
  const std::string oldest = "' (the plan keeps no older data); the oldest kept run is run 2 of ";
  // rfind with position 0 requires the message to begin with this text, while the two parts
  // checked next may stand further on.
  EXPECT_EQ(gone.message().rfind("atTime: the data of run 1 of ", 0), 0u) << gone.message();
  EXPECT_NE(gone.message().find(notKept), std::string::npos) << gone.message();
  EXPECT_NE(gone.message().find(oldest), std::string::npos) << gone.message();
  // Same handle and same time as the refusal above: what decides is whether the item's own state
  // is kept, not whether its run is.
  const Json kept = get("fileSystemHandles/" + first + "/items/" + keepItem + "/children")["children"];
  ASSERT_EQ(kept.size(), 1u) << kept.dump();
  EXPECT_EQ(kept[0]["displayName"], "k.txt");
  // The restore has to give the same reason as the browsing, with the same two parts of the
  // message.
  answer = restoreAsOf(firstRun, "not-kept-first");
  EXPECT_NE(answer.find(notKept), std::string::npos) << answer;
  EXPECT_NE(answer.find(oldest), std::string::npos) << answer;
  EXPECT_EQ(answer.find("damaged"), std::string::npos) << answer;
  EXPECT_EQ(ask("DELETE", "backupHandles/" + handle).status, 204);
}
