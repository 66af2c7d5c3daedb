#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/wait.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#include "RestoreTestSupport.h"
#include "basq/Log.h"
#include "basq/SimpleType.h"
#include "strx/BackupItemLoader.h"
#include "strx/RestoreController.h"
#include "strx/RestoreNames.h"
#include "strx/RestoreSelectedItemsController.h"
#include "strx/RestoreTimeKept.h"
#include "strx/Restorer.h"
#include "strx/URIDatabase.h"
#include "strxtest/ApacheServer.h"
#include "strxtest/ChildProgram.h"
#include "strxtest/CrashDuring.h"
#include "strxtest/FolderTree.h"
#include "strxtest/ForwardingFileSystem.h"
#include "strxtest/NginxServer.h"

namespace {

using basq::CTime;
using basq::CURI;
using basq::String;
using restoretest::Entry;
using restoretest::uriOf;
using strx::CBackupItem;
using strx::CBackupPath;
using strxtest::mustRunTool;
using strxtest::shellQuote;

CTime at(int64_t seconds) { return CTime::fromCTime(1700000000 + seconds); }

// Relative path -> "d" (folder), "f:<bytes>" (file) or "l:<target>" (link).
using Tree = std::map<std::string, std::string>;

void materialize(const std::string& root, const Tree& tree) {
  std::filesystem::create_directories(root);
  for (const auto& [path, what] : tree) {
    std::string p = root + "/" + path;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    if (what == "d") std::filesystem::create_directories(p);
    else if (what.rfind("l:", 0) == 0) std::filesystem::create_symlink(what.substr(2), p);
    else strxtest::writeFile(p, what.substr(2));
  }
}

// diff's report; empty when the trees are equal (links compared as links).
std::string differences(const std::string& expected, const std::string& actual) {
  return strxtest::runTool("diff -r --no-dereference " + shellQuote(expected) + " " + shellQuote(actual) + " 2>&1").out;
}

std::string logSummary(const std::string& log) {
  return mustRunTool("python3 restore/tests/restorelog.py " + shellQuote(log) + " --summary");
}

// Gives the one storage of a test backup.
class CStorageChest : public basq::CBase, public virtual strx::IBackupChest {
 public:
  explicit CStorageChest(strx::IReadOnlyBackupStorage* storage) : m_storage(storage) {}
  basq::P<strx::IReadOnlyBackupStorage> createReadOnlyStorageObject() const override {
    if (failStorage) throw basq::CError("no storage today");
    return m_storage;
  }
  bool failStorage = false;

  [[noreturn]] static void unused() { throw basq::CError("not used"); }
  basq::P<strx::IChestResources> beginReserveResources() const override { unused(); }
  basq::P<strx::IChestResources> syncReserveResources() const override { unused(); }
  basq::PC<strx::IBackupLocation> getLocation() const override { unused(); }
  basq::P<basq::IFileSystem> getFileSystem() const override { unused(); }
  strx::BackupFormat getBackupFormat() const override { unused(); }
  void detectAndFixChestProblems(strx::IBackupPlanBase*) override { unused(); }
  bool isAvailable(basq::P<strx::IChestResources>*, strx::CStorageLostError::ErrorCode*) const override { unused(); }
  bool hasReasonableFreeSpace() const override { unused(); }
  basq::P<strx::IBackupStorage> createWritableStorageObject(const strx::CNativePath&, basq::TFlags<int>) override {
    unused();
  }
  basq::P<strx::IFileCopyStorage> createFileCopyStorageObject(const CURI&, strx::BackupFormat, bool,
                                                              const String&) const override {
    unused();
  }
  basq::P<strx::CImageBackupAccessor> createImageBackupAccessor(strx::BackupFormat) const override { unused(); }
  [[noreturn]] void throwStorageLostError(strx::CStorageLostError::ErrorCode, const String&,
                                          const basq::CError*) const override {
    unused();
  }

 private:
  basq::P<strx::IReadOnlyBackupStorage> m_storage;
};

class Restore : public ::testing::Test, protected restoretest::BackupFixture {
 protected:
  const CBackupPath root{u"C:\\data"};
  const CBackupPath sub{u"C:\\data\\sub"};
  const CBackupPath umlaut{u"C:\\data\\ü"};

  struct Outcome {
    int64_t errors = 0;
    std::string log;  // the restore log's summary
    int64_t files = 0, bytes = 0;  // the restorer's own counts at its end
  };

  // Drives the restorer to its end.
  Outcome drive(strx::IRestoreController* controller, const std::string& dest, int writers = 1,
                strx::IReadOnlyBackupStorage* from = nullptr) {
    std::filesystem::create_directories(dest);
    std::string log = dir / ("restoreLog-" + std::to_string(++m_logs) + ".txt");
    Outcome out;
    {
      basq::P<strx::CRestoreLogWriter> writer = new strx::CRestoreLogWriter(basq::fromHostPath(log), true, false);
      strx::CRunOptions options;
      options.workers = writers;
      basq::P<strx::CRestorer> restorer =
          new strx::CRestorer(from ? from : storage.get(), keys.get(), controller, fs.get(), uriOf(dest), writer.get(),
                              false, options);
      EXPECT_EQ(restorer->getWriterCount(), writers);
      for (int i = 0; i < 1000000 && !restorer->isFinished(); ++i) restorer->work();
      EXPECT_TRUE(restorer->isFinished());
      out.errors = restorer->getErrorCount();
      strx::IRestorer::StateInfo info;
      restorer->getStateInfo(info);
      out.files = info.restoredFiles;
      out.bytes = info.totalRestoredBytes;
    }
    out.log = logSummary(log);
    return out;
  }

  Outcome restoreAll(const std::string& dest, CTime time, int writers = 1,
                     strx::IReadOnlyBackupStorage* from = nullptr) {
    basq::P<strx::CRestoreAllController> controller =
        new strx::CRestoreAllController(from ? from : storage.get(), keys.get(), fs.get(), uriOf(dest), time);
    return drive(controller.get(), dest, writers, from);
  }
  // The newest tree restored with one writer and with four, each without an
  // error and as tree under its C_data; check looks further at that folder.
  void expectNewestTreeWithOneAndFourWriters(const Tree& tree, const std::function<void(const std::string&)>& check) {
    const std::string expected = dir / "expected";
    materialize(expected, tree);
    for (const int writers : {1, 4}) {
      SCOPED_TRACE(std::to_string(writers) + " writers");
      const std::string dest = dir / ("dest" + std::to_string(writers));
      const Outcome out = restoreAll(dest, CTime(), writers);
      EXPECT_EQ(out.errors, 0) << out.log;
      EXPECT_EQ(differences(expected, dest + "/C_data"), "");
      check(dest + "/C_data");
    }
  }
  // A restore as of each time (named so) gives its tree without an error.
  void expectTreesAsOf(const std::vector<std::tuple<std::string, CTime, Tree>>& cases) {
    for (const auto& [name, time, tree] : cases) {
      SCOPED_TRACE(name);
      const std::string dest = dir / name;
      const Outcome out = restoreAll(dest, time);
      EXPECT_EQ(out.errors, 0) << out.log;
      const std::string expected = dest + "-expected";
      materialize(expected, tree);
      EXPECT_EQ(differences(expected, dest + "/C_data"), "");
    }
  }
  // The verify program finds nothing in the storage (closed here first).
  void expectVerifyFindsNothing() {
    storage = nullptr;
    const char* bin = std::getenv("STRX_TEST_BINARY_DIR");
    ASSERT_TRUE(bin);
    const strxtest::ToolResult r =
        strxtest::runTool("STRX_PASSWORD=pw " + shellQuote(std::string(bin) + "/../tools/strx_storage") + " verify " +
                          shellQuote(dir / "storage") + " 2>&1");
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(r.out, "problems 0\n");
  }

  // Five runs: files added, changed, deleted and renamed, large and many
  // small files, hard links, links, empty files, non-ASCII names; a diff
  // index most of the time, a full one in run 4. The tree as of each run.
  std::vector<std::pair<CTime, Tree>> fiveRuns() {
    Entry big = Entry::file(u"big", std::string(300000, 'b'));
    big.asDataItem = true;
    Entry h1 = Entry::file(u"h1", "hard"), h2 = Entry::file(u"h2", "hard");
    h1.nodeID = h2.nodeID = 7;
    Entry old = Entry::file(u"old", "mtime");
    old.modified = CTime::fromCTime(1234567890);
    Entry subFolder = Entry::folder(u"sub");
    subFolder.modified = CTime::fromCTime(1300000000);
    const Entry link = Entry::link(u"ln", u"..\\x\\y", basq::IFileInfoBase::symLinkFile);
    std::vector<Entry> dataFull = {Entry::file(u"a", "one"), Entry::file(u"empty", ""), big, h1, h2, old, link,
                                   subFolder, Entry::folder(u"ü")};

    Tree t1 = {{"a", "f:one"}, {"empty", "f:"}, {"big", "f:" + std::string(300000, 'b')},
               {"h1", "f:hard"}, {"h2", "f:hard"}, {"old", "f:mtime"}, {"ln", "l:../x/y"},
               {"sub/s1", "f:s1"}, {"sub/s2", "f:s2"}, {"ü/ñ.txt", "f:ñ"}};
    writeRun({root}, at(100));
    writeRevision(root, 1, strx::folderIndexFileTypeFull, dataFull, at(100), 3);
    writeRevision(sub, 1, strx::folderIndexFileTypeFull, {Entry::file(u"s1", "s1"), Entry::file(u"s2", "s2")},
                  at(100));
    writeRevision(umlaut, 1, strx::folderIndexFileTypeFull, {Entry::file(u"ñ.txt", "ñ")}, at(100));

    Tree t2 = t1;
    t2["a"] = "f:two";
    t2["b"] = "f:bee";
    writeRun({root}, at(200));
    writeRevision(root, 2, strx::folderIndexFileTypeDiff, {Entry::file(u"a", "two"), Entry::file(u"b", "bee")},
                  at(200));

    // b renamed to c, a and ü deleted.
    Tree t3 = t2;
    t3.erase("a");
    t3.erase("b");
    t3.erase("ü/ñ.txt");
    t3["c"] = "f:bee";
    writeRun({root}, at(300));
    writeRevision(root, 3, strx::folderIndexFileTypeDiff,
                  {Entry::gone(u"a"), Entry::gone(u"b"), Entry::file(u"c", "bee"), Entry::gone(u"ü")}, at(300));
    writeRevision(umlaut, 3, strx::folderIndexFileTypeDeleted, {}, at(300));

    std::vector<Entry> dataFull4;
    for (const Entry& e : dataFull)
      if (e.name != u"a" && e.name != u"ü") dataFull4.push_back(e);
    dataFull4.push_back(Entry::file(u"c", "bee"));
    writeRun({root}, at(400));
    writeRevision(root, 4, strx::folderIndexFileTypeFull, dataFull4, at(400));
    writeRevision(sub, 4, strx::folderIndexFileTypeFull, {Entry::file(u"s1", "s1"), Entry::file(u"s2", "s2")},
                  at(400));
    Tree t4 = t3;

    Tree t5 = t4;
    t5.erase("sub/s1");
    std::vector<Entry> small = {Entry::gone(u"s1")};
    for (int i = 0; i < 40; ++i) {
      std::string name = "f" + std::to_string(100 + i);
      small.push_back(Entry::file(String::fromUTF8(name).c_str(), name));
      t5["sub/" + name] = "f:" + name;
    }
    writeRun({root}, at(500));
    writeRevision(sub, 5, strx::folderIndexFileTypeDiff, small, at(500), 7);
    return {{at(150), t1}, {at(250), t2}, {at(350), t3}, {at(450), t4}, {at(550), t5}, {CTime(), t5}};
  }

  int m_logs = 0;
};

TEST_F(Restore, EveryRunsTimeBringsBackThatRunsTree) {
  auto runs = fiveRuns();
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(i);
    std::string dest = dir / ("dest" + std::to_string(i));
    Outcome out = restoreAll(dest, runs[i].first);
    EXPECT_EQ(out.errors, 0);
    EXPECT_EQ(out.log, "");
    std::string expected = dir / ("expected" + std::to_string(i));
    materialize(expected, runs[i].second);
    EXPECT_EQ(differences(expected, dest + "/C_data"), "");
    // One file with two names; times as stored.
    EXPECT_EQ(mustRunTool("stat -c '%h %i' " + shellQuote(dest + "/C_data/h1")),
              mustRunTool("stat -c '%h %i' " + shellQuote(dest + "/C_data/h2")));
    EXPECT_EQ(mustRunTool("stat -c %h " + shellQuote(dest + "/C_data/h1")), "2\n");
    EXPECT_EQ(mustRunTool("stat -c %Y " + shellQuote(dest + "/C_data/old")), "1234567890\n");
    EXPECT_EQ(mustRunTool("stat -c %Y " + shellQuote(dest + "/C_data/sub")), "1300000000\n");
  }

  // Into the same destination again: the root gets a folder of its own.
  std::string dest = dir / "dest5";
  EXPECT_EQ(restoreAll(dest, CTime()).errors, 0);
  EXPECT_EQ(differences(dest + "/C_data", dest + "/C_data#2"), "");
  EXPECT_EQ(restoreAll(dest, CTime()).errors, 0);
  EXPECT_TRUE(std::filesystem::is_directory(dest + "/C_data#3"));
}

// A folder's index that a killed session stored, in a run whose rerun found
// another item there and stored the parent again: the parent's entry holds,
// in that run and after the parent is deleted (nothing below a deleted
// folder comes back), whichever of the two the restore reads first.
TEST_F(Restore, AFolderItsParentNoLongerHoldsComesNotBack) {
  const CBackupPath p(u"C:\\data\\p"), q(u"C:\\data\\p\\q"), a(u"C:\\data\\a"), aq(u"C:\\data\\a\\q");
  writeRun({root}, at(100));
  writeRevision(root, 1, strx::folderIndexFileTypeFull, {Entry::folder(u"a"), Entry::folder(u"p")}, at(100));
  // Of the killed session: stored before its parent, which the rerun stored again.
  writeRevision(q, 1, strx::folderIndexFileTypeFull, {Entry::file(u"old", "killed session's")}, at(100));
  writeRevision(aq, 1, strx::folderIndexFileTypeFull, {Entry::file(u"old", "killed session's")}, at(100));
  writeRevision(p, 1, strx::folderIndexFileTypeFull, {Entry::file(u"k", "k"), Entry::file(u"q", "now a file")},
                at(101));
  writeRevision(a, 1, strx::folderIndexFileTypeFull, {Entry::file(u"q", "now a file")}, at(101));
  // The next run: p renamed to p2.
  writeRun({root}, at(200));
  writeRevision(root, 2, strx::folderIndexFileTypeDiff, {Entry::gone(u"p"), Entry::folder(u"p2")}, at(200));
  writeRevision(p, 2, strx::folderIndexFileTypeDeleted, {}, at(200));
  writeRevision(CBackupPath(u"C:\\data\\p2"), 2, strx::folderIndexFileTypeFull,
                {Entry::file(u"k", "k"), Entry::file(u"q", "now a file")}, at(200));
  const Tree first = {{"a/q", "f:now a file"}, {"p/k", "f:k"}, {"p/q", "f:now a file"}};
  const Tree second = {{"a/q", "f:now a file"}, {"p2/k", "f:k"}, {"p2/q", "f:now a file"}};
  expectTreesAsOf({{"first", at(150), first}, {"newest", CTime(), second}});
}

// Names of one node whose entries hold other bytes, or links another
// target (a folder that the newest run did not list again holds the older
// name), or that are of two kinds or two folders: each comes back as its
// own entry says, where a link would give one of them the other's bytes;
// names whose entries hold the same bytes, stored twice, stay one file.
TEST_F(Restore, NamesOfOneNodeThatHoldOtherBytesComeBackApart) {
  struct Case {
    const char16_t* older;
    const char16_t* newer;
    std::string olderBytes, newerBytes;
    bool linked;
  };
  const std::vector<Case> cases = {{u"n1", u"m1", "old", "the newest bytes", false},
                                   {u"n2", u"m2", "old bytes", "new bytes", false},
                                   {u"n3", u"m3", "same", "same", true}};
  const CBackupPath a(u"C:\\data\\a"), z(u"C:\\data\\z");
  std::vector<Entry> older, first, newer;
  Tree tree;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    Entry o = Entry::file(c.older, c.olderBytes), before = Entry::file(c.newer, c.olderBytes),
          n = Entry::file(c.newer, c.newerBytes);
    o.nodeID = before.nodeID = n.nodeID = int64_t(11 + i);
    older.push_back(o);
    first.push_back(before);
    newer.push_back(n);
    tree["a/" + String(c.older).toUTF8()] = "f:" + c.olderBytes;
    tree["z/" + String(c.newer).toUTF8()] = "f:" + c.newerBytes;
  }
  // Links of one node to two places.
  Entry link = Entry::link(u"n4", u"..\\x", basq::IFileInfoBase::symLinkFile),
        linkBefore = Entry::link(u"m4", u"..\\x", basq::IFileInfoBase::symLinkFile),
        linkNow = Entry::link(u"m4", u"..\\y", basq::IFileInfoBase::symLinkFile);
  link.nodeID = linkBefore.nodeID = linkNow.nodeID = 14;
  older.push_back(link);
  first.push_back(linkBefore);
  newer.push_back(linkNow);
  tree["a/n4"] = "l:../x";
  tree["z/m4"] = "l:../y";
  // Items of two kinds, and two folders, tied to one node (an item kept
  // with a number the file system had given to another since): each as
  // its entry says, the folders with their own indexes' contents.
  Entry file = Entry::file(u"n5", "a file"), linkNow5 = Entry::link(u"m5", u"..\\w", basq::IFileInfoBase::symLinkFile);
  file.nodeID = linkNow5.nodeID = 15;
  Entry folder = Entry::folder(u"n6"), folderNow = Entry::folder(u"m6");
  folder.nodeID = folderNow.nodeID = 16;
  older.push_back(file);
  older.push_back(folder);
  newer.push_back(linkNow5);
  newer.push_back(folderNow);
  tree["a/n5"] = "f:a file";
  tree["z/m5"] = "l:../w";
  tree["a/n6/in a"] = "f:of a";
  tree["z/m6/in z"] = "f:of z";
  writeRun({root}, at(100));
  writeRevision(root, 1, strx::folderIndexFileTypeFull, {Entry::folder(u"a"), Entry::folder(u"z")}, at(100));
  writeRevision(a, 1, strx::folderIndexFileTypeFull, older, at(100));
  writeRevision(CBackupPath(u"C:\\data\\a\\n6"), 1, strx::folderIndexFileTypeFull, {Entry::file(u"in a", "of a")},
                at(100));
  writeRevision(z, 1, strx::folderIndexFileTypeFull, first, at(100));
  // The next run lists z again, not a.
  writeRun({root}, at(200));
  writeRevision(z, 2, strx::folderIndexFileTypeFull, newer, at(200));
  writeRevision(CBackupPath(u"C:\\data\\z\\m6"), 2, strx::folderIndexFileTypeFull, {Entry::file(u"in z", "of z")},
                at(200));
  expectNewestTreeWithOneAndFourWriters(tree, [&](const std::string& data) {
    for (const Case& c : cases) {
      const auto inode = [&](const std::string& path) { return mustRunTool("stat -c %i " + shellQuote(path)); };
      EXPECT_EQ(inode(data + "/a/" + String(c.older).toUTF8()) == inode(data + "/z/" + String(c.newer).toUTF8()),
                c.linked)
          << String(c.older).toUTF8();
    }
  });
}

// Many nodes, their IDs far apart and side by side, each of some named
// twice in two folders: every pair comes back as one file, every other file
// on its own, however many the restore keeps track of.
TEST_F(Restore, ManyNodesNamedTwiceComeBackLinkedAndNoOtherFileIsLinked) {
  const CBackupPath a(u"C:\\data\\a"), z(u"C:\\data\\z");
  std::vector<Entry> inA, inZ;
  Tree tree;
  std::vector<std::pair<std::string, std::string>> pairs, apart;
  for (int i = 0; i < 600; ++i) {
    // Runs of IDs, and IDs that differ only above the low bits.
    const int64_t node = i % 3 == 0 ? int64_t(i) : i % 3 == 1 ? (int64_t(i) << 40) : -int64_t(i) - 2;
    const std::string first = "the first name of node " + std::to_string(i) + " \xc3\xa9";
    const std::string second = "n" + std::to_string(i);
    const std::string bytes = "bytes of " + std::to_string(i);
    Entry one = Entry::file(String::fromUTF8(first).c_str(), bytes);
    one.nodeID = node;
    inA.push_back(one);
    tree["a/" + first] = "f:" + bytes;
    // Every other second name is another node's of the same bytes: never a link.
    const bool linked = i % 2 == 0;
    Entry other = Entry::file(String::fromUTF8(second).c_str(), bytes);
    other.nodeID = linked ? node : node + 1000000;
    inZ.push_back(other);
    tree["z/" + second] = "f:" + bytes;
    (linked ? pairs : apart).emplace_back("a/" + first, "z/" + second);
  }
  writeRun({root}, at(100));
  writeRevision(root, 1, strx::folderIndexFileTypeFull, {Entry::folder(u"a"), Entry::folder(u"z")}, at(100));
  writeRevision(a, 1, strx::folderIndexFileTypeFull, inA, at(100));
  writeRevision(z, 1, strx::folderIndexFileTypeFull, inZ, at(100));
  expectNewestTreeWithOneAndFourWriters(tree, [&](const std::string& data) {
    const auto at = [&](const std::string& path) { return data + "/" + path; };
    for (const auto& [x, y] : pairs)
      EXPECT_TRUE(std::filesystem::hard_link_count(at(x)) == 2 && std::filesystem::equivalent(at(x), at(y))) << x;
    for (const auto& [x, y] : apart)
      EXPECT_TRUE(std::filesystem::hard_link_count(at(x)) == 1 && std::filesystem::hard_link_count(at(y)) == 1) << x;
  });
}

// A destination that a killed restore left (its marker names a process
// that no longer runs) is finished in place, its part files removed, where
// a "#2" beside it began anew; one of a running restore is left alone.
TEST_F(Restore, ARestoreAKilledProcessLeftIsFinishedInPlace) {
  const auto runs = fiveRuns();
  const std::string dest = dir / "dest", expected = dir / "expected";
  materialize(expected, runs.back().second);
  const pid_t child = strxtest::endedProcessID();
  std::filesystem::create_directories(dest + "/C_data/sub");
  strxtest::writeFile(dest + "/C_data/c", "b");
  strxtest::writeFile(dest + "/C_data/sub/.strx-part-" + std::to_string(child) + "-4", "half a file");
  strxtest::writeFile(dest + "/C_data/.strx-restoring", std::to_string(child));
  Outcome out = restoreAll(dest, CTime());
  EXPECT_EQ(out.errors, 0) << out.log;
  EXPECT_FALSE(std::filesystem::exists(dest + "/C_data#2"));
  EXPECT_EQ(differences(expected, dest + "/C_data"), "");

  strxtest::writeFile(dest + "/C_data/.strx-restoring", std::to_string(::getppid()));
  out = restoreAll(dest, CTime());
  EXPECT_EQ(out.errors, 0) << out.log;
  EXPECT_EQ(differences(expected, dest + "/C_data#2"), "");
  EXPECT_TRUE(std::filesystem::exists(dest + "/C_data/.strx-restoring"));
}

// A restore of this process that ended unfinished (cancelled, or failed:
// its marker names this process, and no restore of it holds the marker) is
// finished in place by the next, as a killed one's is; while a restore of
// this process holds it, the next goes to "#2".
TEST_F(Restore, ARestoreThisProcessLeftUnfinishedIsFinishedInPlace) {
  const auto runs = fiveRuns();
  const std::string dest = dir / "dest", expected = dir / "expected";
  materialize(expected, runs.back().second);
  std::filesystem::create_directories(dest + "/C_data");
  strxtest::writeFile(dest + "/C_data/c", "b");
  strxtest::writeFile(dest + "/C_data/.strx-restoring", std::to_string(::getpid()));
  Outcome out = restoreAll(dest, CTime());
  EXPECT_EQ(out.errors, 0) << out.log;
  EXPECT_FALSE(std::filesystem::exists(dest + "/C_data#2"));
  EXPECT_EQ(differences(expected, dest + "/C_data"), "");

  const basq::P<basq::IFileSystem> fs = basq::CFileSystem::getDefault();
  strx::markRestoreUnfinished(fs.get(), uriOf(dest + "/C_data"));
  out = restoreAll(dest, CTime());
  EXPECT_EQ(out.errors, 0) << out.log;
  EXPECT_EQ(differences(expected, dest + "/C_data#2"), "");
  strx::releaseRestoreMark(uriOf(dest + "/C_data"));
  EXPECT_TRUE(strx::isRestoreOfEndedProcessUnfinished(fs.get(), uriOf(dest + "/C_data")));
}

// A restore killed after it made its root's folder and before its marker
// stood (the folder empty, or holding only the marker's part) is finished
// there too; a folder holding anything else is an earlier restore's.
TEST_F(Restore, ARestoreKilledBeforeItsMarkerStoodIsFinishedInPlace) {
  const auto runs = fiveRuns();
  const std::string expected = dir / "expected";
  materialize(expected, runs.back().second);
  const pid_t child = strxtest::endedProcessID();
  for (const bool withPart : {false, true}) {
    SCOPED_TRACE(withPart ? "the marker's part" : "an empty folder");
    const std::string dest = dir / (withPart ? "part" : "empty");
    std::filesystem::create_directories(dest + "/C_data");
    if (withPart) strxtest::writeFile(dest + "/C_data/.strx-part-" + std::to_string(child) + "-1", "");
    const Outcome out = restoreAll(dest, CTime());
    EXPECT_EQ(out.errors, 0) << out.log;
    EXPECT_FALSE(std::filesystem::exists(dest + "/C_data#2"));
    EXPECT_EQ(differences(expected, dest + "/C_data"), "");
  }
  const std::string dest = dir / "other";
  std::filesystem::create_directories(dest + "/C_data");
  strxtest::writeFile(dest + "/C_data/mine", "kept");
  const Outcome out = restoreAll(dest, CTime());
  EXPECT_EQ(out.errors, 0) << out.log;
  EXPECT_EQ(differences(expected, dest + "/C_data#2"), "");
  EXPECT_EQ(strxtest::readFile(dest + "/C_data/mine"), "kept");
}

// What a folder holds, links not followed: each entry's kind, bytes (a
// link's target) and modified time, the folder's own time first.
std::string outsideSnapshot(const std::string& folder) {
  namespace fs = std::filesystem;
  std::ostringstream out;
  const auto time = [](const fs::path& p) {
    return std::to_string(fs::last_write_time(p).time_since_epoch().count());
  };
  out << ". " << time(folder) << "\n";
  std::vector<std::string> lines;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    const fs::path& p = e.path();
    std::string line = fs::relative(p, folder).string();
    if (e.is_symlink()) line += " link " + fs::read_symlink(p).string();
    else if (e.is_directory()) line += " folder " + time(p);
    else line += " file " + strxtest::readFile(p.string()) + " " + time(p);
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  for (const auto& l : lines) out << l << "\n";
  return out.str();
}

// A link planted where the root's folder or its marker goes, into a folder
// elsewhere holding a killed restore's marker: the restore goes to "#2",
// and nothing outside the destination is opened, written or removed.
TEST_F(Restore, APlantedLinkIsNeverWrittenThrough) {
  const auto runs = fiveRuns();
  const std::string expected = dir / "expected";
  materialize(expected, runs.back().second);
  const pid_t child = strxtest::endedProcessID();
  const std::string dead = std::to_string(child);
  struct Case {
    const char* name;
    // In dest: the root's folder C_data, or its marker, as a link into outside.
    bool markerIsTheLink;
    const char* target;  // below outside
  };
  const Case cases[] = {
      {"the root's folder, to a killed restore's folder", false, "killed"},
      {"the root's folder, to a folder not yet made", false, "later"},
      {"a killed restore's marker, to a file with a dead process's ID", true, "killed/pid"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dest = dir / ("dest" + std::to_string(++n)), outside = dir / ("outside" + std::to_string(n));
    std::filesystem::create_directories(outside + "/killed");
    strxtest::writeFile(outside + "/killed/.strx-restoring", dead);
    strxtest::writeFile(outside + "/killed/pid", dead);
    strxtest::writeFile(outside + "/killed/a", "theirs");
    std::filesystem::create_directories(dest);
    if (c.markerIsTheLink) {
      std::filesystem::create_directories(dest + "/C_data");
      std::filesystem::create_symlink(outside + "/" + c.target, dest + "/C_data/.strx-restoring");
    } else {
      std::filesystem::create_symlink(outside + "/" + c.target, dest + "/C_data");
    }
    const std::string before = outsideSnapshot(outside);
    const Outcome out = restoreAll(dest, CTime());
    EXPECT_EQ(out.errors, 0) << out.log;
    EXPECT_EQ(differences(expected, dest + "/C_data#2"), "");
    EXPECT_FALSE(std::filesystem::exists(dest + "/C_data#2/.strx-restoring"));
    EXPECT_EQ(outsideSnapshot(outside), before);
    EXPECT_TRUE(std::filesystem::is_symlink(c.markerIsTheLink ? dest + "/C_data/.strx-restoring" : dest + "/C_data"));
  }
}

// A killed restore's folder restored again keeps the hard links: the second
// name may stand as the very file, as an older copy, or not yet at all.
TEST_F(Restore, ARestoreAgainIntoAKilledRestoresFolderKeepsHardLinks) {
  const auto runs = fiveRuns();
  const std::string expected = dir / "expected";
  materialize(expected, runs.back().second);
  const pid_t child = strxtest::endedProcessID();
  struct Case {
    const char* name;
    bool linked;       // h2 is h1's file
    const char* copy;  // else h2's own data; null: no h2
  };
  const Case cases[] = {
      {"both names of one file", true, nullptr},
      {"the second name a copy of its own", false, "hard"},
      {"the second name an older copy", false, "half"},
      {"the second name not yet made", false, nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dest = dir / ("dest" + std::to_string(++n)), data = dest + "/C_data";
    std::filesystem::create_directories(data);
    strxtest::writeFile(data + "/h1", "hard");
    if (c.linked) std::filesystem::create_hard_link(data + "/h1", data + "/h2");
    else if (c.copy) strxtest::writeFile(data + "/h2", c.copy);
    strxtest::writeFile(data + "/.strx-restoring", std::to_string(child));
    const Outcome out = restoreAll(dest, CTime());
    EXPECT_EQ(out.errors, 0) << out.log;
    EXPECT_EQ(out.log, "");
    EXPECT_FALSE(std::filesystem::exists(dest + "/C_data#2"));
    EXPECT_EQ(differences(expected, data), "");
    EXPECT_TRUE(std::filesystem::equivalent(data + "/h1", data + "/h2"));
    EXPECT_EQ(std::filesystem::hard_link_count(data + "/h1"), 2u);
  }
}

// A run that named folders of its tree roots of their own (below the tree's
// root and below each other, before and after it): every restore gives the
// one whole tree, and one into the same destination again a whole "#2" tree
// beside the first, which stays as it was.
TEST_F(Restore, FoldersARunAlsoNamedRootsComeBackInTheirTreeAndLeaveAnEarlierRestoreAlone) {
  const CBackupPath deep{u"C:\\data\\sub\\deep"}, deeper{u"C:\\data\\sub\\deep\\deeper"};
  writeRun({deep, root, sub, deeper}, at(100));
  writeRevision(root, 1, strx::folderIndexFileTypeFull, {Entry::file(u"a", "one"), Entry::folder(u"sub")}, at(100));
  writeRevision(sub, 1, strx::folderIndexFileTypeFull, {Entry::file(u"s", "two"), Entry::folder(u"deep")}, at(100));
  writeRevision(deep, 1, strx::folderIndexFileTypeFull, {Entry::file(u"d", "three"), Entry::folder(u"deeper")},
                at(100));
  writeRevision(deeper, 1, strx::folderIndexFileTypeFull, {Entry::file(u"e", "four")}, at(100));
  const std::string expected = dir / "expected", dest = dir / "dest";
  materialize(expected, {{"a", "f:one"}, {"sub/s", "f:two"}, {"sub/deep/d", "f:three"},
                         {"sub/deep/deeper/e", "f:four"}});
  const auto restoreInto = [&](const std::string& into) {
    basq::P<strx::CRestoreAllController> controller =
        new strx::CRestoreAllController(storage.get(), keys.get(), fs.get(), uriOf(into), CTime());
    const Outcome out = drive(controller.get(), into);
    EXPECT_EQ(out.errors, 0) << out.log;
    std::vector<std::string> written;
    for (const CURI& uri : controller->getRootDestURIs()) written.push_back(basq::toHostPath(uri.toFilePath()));
    return written;
  };
  EXPECT_EQ(restoreInto(dest), std::vector<std::string>{dest + "/C_data"});
  EXPECT_EQ(differences(expected, dest + "/C_data"), "");
  EXPECT_EQ(restoreInto(dest), std::vector<std::string>{dest + "/C_data#2"});
  EXPECT_EQ(differences(expected, dest + "/C_data#2"), "");
  EXPECT_EQ(differences(expected, dest + "/C_data"), "") << "the first restore was changed";
  std::vector<std::string> top;
  for (const auto& e : std::filesystem::directory_iterator(dest)) top.push_back(e.path().filename().string());
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{"C_data", "C_data#2"}));
}

// A plan whose rules take files by their names ("*.txt") and no folder
// backs up every folder holding such files as a root folder of the run,
// which no folder's index names: no damage, though a parent's index was
// read whole (the restore and verify called every run of such a plan
// damaged, exit 3). A folder that was a root of an earlier run only (its
// files deleted since), or that a killed run stored, is no damage to
// verify either.
TEST_F(Restore, RootFoldersThatNoIndexNamesComeBackWithoutAnError) {
  const CBackupPath deep{u"C:\\data\\sub\\deep"};
  writeRun({root, sub, deep}, at(100));
  writeRevision(root, 1, strx::folderIndexFileTypeFull, {Entry::file(u"a.txt", "one")}, at(100));
  writeRevision(sub, 1, strx::folderIndexFileTypeFull, {Entry::file(u"s.txt", "two")}, at(100));
  writeRevision(deep, 1, strx::folderIndexFileTypeFull, {Entry::file(u"d.txt", "three")}, at(100));
  expectTreesAsOf({{"newest", CTime(), {{"a.txt", "f:one"}, {"sub/s.txt", "f:two"}, {"sub/deep/d.txt", "f:three"}}}});

  writeRun({root, deep}, at(200));
  writeRevision(root, 2, strx::folderIndexFileTypeFull, {Entry::file(u"a.txt", "one")}, at(200));
  writeRevision(deep, 2, strx::folderIndexFileTypeFull, {Entry::file(u"d.txt", "three")}, at(200));
  // A killed run's new root, which only its end would name.
  writeRun({root}, at(300), false);
  writeRevision(CBackupPath(u"C:\\data\\new"), 3, strx::folderIndexFileTypeFull, {Entry::file(u"n.txt", "new")},
                at(300));
  expectVerifyFindsNothing();
}

// Such a root folder that a later run no longer names (its files deleted,
// or the folder gone or replaced by another item) was not recorded deleted:
// with its parent passed over as unchanged, every later restore gave the
// deleted files back and called the storage damaged. It comes back only as
// of the runs that named it.
TEST_F(Restore, ARootFolderOfEarlierRunsOnlyComesBackOnlyAsOfThem) {
  // deep's parent holds no such file: the storage has no index of it. d.txt
  // and h.txt are names of one file, which grew after d went.
  const CBackupPath z{u"C:\\data\\z.txt"}, d{u"C:\\data\\z.txt\\d"}, deep{u"C:\\data\\z.txt\\p\\deep"};
  const auto linked = [](const char16_t* name, const char* data) {
    Entry e = Entry::file(name, data);
    e.nodeID = 7;
    return e;
  };
  writeRun({root}, at(100));
  writeRevision(root, 1, strx::folderIndexFileTypeFull, {Entry::file(u"a.txt", "one"), Entry::folder(u"z.txt")},
                at(100));
  writeRevision(z, 1, strx::folderIndexFileTypeFull, {Entry::file(u"s.txt", "two")}, at(100));
  // z.txt unchanged since: passed over by the next runs.
  writeRun({root, d, deep}, at(200));
  writeRevision(deep, 2, strx::folderIndexFileTypeFull, {Entry::file(u"e.txt", "four")}, at(200));
  writeRevision(root, 2, strx::folderIndexFileTypeFull,
                {Entry::file(u"a.txt", "one"), linked(u"h.txt", "three"), Entry::folder(u"z.txt")}, at(200));
  writeRevision(d, 2, strx::folderIndexFileTypeFull, {linked(u"d.txt", "three")}, at(200));
  writeRun({root}, at(300));
  writeRevision(root, 3, strx::folderIndexFileTypeFull,
                {Entry::file(u"a.txt", "one"), linked(u"h.txt", "three, grown"), Entry::folder(u"z.txt")}, at(300));
  const Tree second = {{"a.txt", "f:one"},
                       {"h.txt", "f:three"},
                       {"z.txt/s.txt", "f:two"},
                       {"z.txt/d/d.txt", "f:three"},
                       {"z.txt/p/deep/e.txt", "f:four"}};
  const Tree third = {{"a.txt", "f:one"}, {"h.txt", "f:three, grown"}, {"z.txt/s.txt", "f:two"}};
  expectTreesAsOf({{"second", at(250), second}, {"newest", CTime(), third}});
  // Nor are d's names of the newest state to verify.
  expectVerifyFindsNothing();
}

// Counts the calls that make something at the destination, of the kinds
// given (none given: of every kind), from any writer thread; at the one
// numbered killAt it stops there for good, for crashDuring to kill.
class CStopAtWrite : public strxtest::CForwardingFileSystem {
 public:
  CStopAtWrite(basq::IFileSystem* target, int killAt, std::set<std::string> kinds = {})
      : CForwardingFileSystem(target), m_killAt(killAt), m_kinds(std::move(kinds)) {}
  // What each write made: "<kind> <name>". Read it once the restore is done.
  std::vector<std::string> writes;

  basq::P<basq::IIOStream> createStream(const CURI& uri, basq::IIOStream::Access access,
                                        basq::TFlags<basq::IIOStream::Flags> flags) override {
    if (access != basq::IIOStream::accessRead) step("file", uri);
    return CForwardingFileSystem::createStream(uri, access, flags);
  }
  bool ensureFolderExists(const CURI& uri, int32_t mode) override {
    step("folder", uri);
    return CForwardingFileSystem::ensureFolderExists(uri, mode);
  }
  void createFileHardLink(const CURI& existing, const CURI& newURI) override {
    step("hardlink", newURI);
    CForwardingFileSystem::createFileHardLink(existing, newURI);
  }
  void createFileSymLink(const CURI& target, const CURI& newURI) override {
    step("symlink", newURI);
    CForwardingFileSystem::createFileSymLink(target, newURI);
  }
  void createFolderSymLink(const CURI& target, const CURI& newURI) override {
    step("symlink", newURI);
    CForwardingFileSystem::createFolderSymLink(target, newURI);
  }
  void moveFileOrFolder(const CURI& oldURI, const CURI& newURI, bool overwrite) override {
    step("move", newURI);
    CForwardingFileSystem::moveFileOrFolder(oldURI, newURI, overwrite);
  }
  // The number of the first write of that kind, 0 when none.
  int first(const std::string& kind) const {
    for (size_t i = 0; i < writes.size(); ++i)
      if (writes[i].rfind(kind + " ", 0) == 0) return static_cast<int>(i) + 1;
    return 0;
  }

 private:
  void step(const char* kind, const CURI& uri) {
    if (!m_kinds.empty() && !m_kinds.count(kind)) return;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      writes.push_back(std::string(kind) + " " + uri.getName().toUTF8());
      if (static_cast<int>(writes.size()) != m_killAt) return;
    }
    strxtest::crashPointReached();
    for (;;) ::pause();
  }
  const int m_killAt;
  const std::set<std::string> m_kinds;
  std::mutex m_mutex;
};

// A restore killed at any point of its tree is finished by the next one in
// its folder: links and hard links included, whatever of them the killed
// one had made.
TEST_F(Restore, ARestoreKilledAtEachOfEightPointsIsFinishedInItsFolderByTheNext) {
  const auto runs = fiveRuns();
  const std::string expected = dir / "expected";
  materialize(expected, runs.back().second);
  auto restoreThrough = [&](basq::IFileSystem* files, const std::string& dest) {
    std::filesystem::create_directories(dest);
    basq::P<strx::CRestoreAllController> controller =
        new strx::CRestoreAllController(storage.get(), keys.get(), files, uriOf(dest), CTime());
    // One writer: the writes come in one order, on this thread.
    strx::CRunOptions options;
    options.workers = 1;
    basq::P<strx::CRestorer> restorer =
        new strx::CRestorer(storage.get(), keys.get(), controller.get(), files, uriOf(dest), nullptr, false, options);
    for (int i = 0; i < 1000000 && !restorer->isFinished(); ++i) restorer->work();
  };
  basq::P<CStopAtWrite> counter = new CStopAtWrite(fs.get(), -1);
  restoreThrough(counter.get(), dir / "whole");
  const int writes = static_cast<int>(counter->writes.size()), hardLink = counter->first("hardlink"),
            link = counter->first("symlink");
  ASSERT_GT(hardLink, 0);
  ASSERT_GT(link, 0);
  // Early, midway, around the hard link and the link, and at the last write.
  const int points[] = {1, writes / 3, hardLink, hardLink + 1, link, link + 1, link + 2, writes};
  int k = 0;
  for (const int point : points) {
    SCOPED_TRACE("killed at write " + std::to_string(point) + " of " + std::to_string(writes) + ": " +
                 counter->writes[static_cast<size_t>(point - 1)]);
    const std::string dest = dir / ("dest" + std::to_string(++k)), data = dest + "/C_data";
    const strxtest::CrashOutcome killed = strxtest::crashDuring([&] {
      basq::P<CStopAtWrite> stop = new CStopAtWrite(fs.get(), point);
      restoreThrough(stop.get(), dest);
    });
    ASSERT_TRUE(killed.killed);
    const Outcome out = restoreAll(dest, CTime());
    EXPECT_EQ(out.errors, 0) << out.log;
    EXPECT_EQ(out.log, "");
    EXPECT_FALSE(std::filesystem::exists(dest + "/C_data#2"));
    EXPECT_EQ(differences(expected, data), "");
    EXPECT_TRUE(std::filesystem::equivalent(data + "/h1", data + "/h2"));
  }
}

// Regular files below a folder, relative to it, with their sizes.
std::vector<std::string> filesBelow(const std::string& folder) {
  std::vector<std::string> out;
  for (auto it = std::filesystem::recursive_directory_iterator(folder);
       it != std::filesystem::recursive_directory_iterator(); ++it)
    if (it->is_regular_file() && !it->is_symlink())
      out.push_back(std::filesystem::relative(it->path(), folder).string() + " " +
                    std::to_string(it->file_size()));
  std::sort(out.begin(), out.end());
  return out;
}

// Eight writers give the tree, the error count, the log (its entries in
// their order) and the counts of files and bytes that one writer gives: at
// every run's time, and from a storage whose batches cannot be read, where
// each file fails on its writer while a name the restore refuses fails on
// the driving thread between them.
TEST_F(Restore, EightWritersRestoreAndReportWhatOneWriterDoes) {
  auto runs = fiveRuns();
  std::vector<Entry> mixed;
  for (int i = 0; i < 30; ++i) {
    Entry e = Entry::file(String::fromUTF8("f" + std::to_string(10 + i)).c_str(), std::string(i * 100, 'm'));
    e.modified = CTime::fromCTime(1400000000 + i);
    mixed.push_back(e);
  }
  mixed.push_back(Entry::file(u"f25:refused", "r"));
  // A hard link whose first copy is in another folder.
  Entry far = Entry::file(u"hx", "hard");
  far.nodeID = 7;
  mixed.push_back(far);
  writeRun({root}, at(600));
  writeRevision(CBackupPath(u"C:\\data\\mixed"), 6, strx::folderIndexFileTypeFull, mixed, at(600), 5);
  writeRevision(root, 6, strx::folderIndexFileTypeDiff, {Entry::folder(u"mixed")}, at(600));
  // The root's folder is made by the restore, with a time of its own.
  auto stats = [](const std::string& dest) {
    return mustRunTool("cd " + shellQuote(dest + "/C_data") +
                       " && find . -mindepth 1 -print0 | sort -z | xargs -0 stat -c '%n %F %a %h %Y'");
  };
  basq::P<restoretest::CTamperingStorage> damaged = new restoretest::CTamperingStorage(storage.get());
  damaged->damagedBatches = true;
  struct Case {
    std::string name;
    CTime time;
    strx::IReadOnlyBackupStorage* from;
  };
  std::vector<Case> cases;
  for (size_t i = 0; i + 1 < runs.size(); ++i) cases.push_back({"run " + std::to_string(i + 1), runs[i].first, nullptr});
  cases.push_back({"newest", CTime(), nullptr});
  cases.push_back({"damaged batches", CTime(), damaged.get()});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string one = dir / ("one-" + c.name), many = dir / ("eight-" + c.name);
    Outcome a = restoreAll(one, c.time, 1, c.from);
    Outcome b = restoreAll(many, c.time, 8, c.from);
    EXPECT_EQ(b.errors, a.errors);
    EXPECT_EQ(b.log, a.log);
    EXPECT_EQ(b.files, a.files);
    EXPECT_EQ(b.bytes, a.bytes);
    EXPECT_EQ(differences(one, many), "");
    EXPECT_EQ(stats(many), stats(one));
    if (c.name == "newest") {
      // Every file written counts, the failed one not.
      EXPECT_EQ(a.files, static_cast<int64_t>(filesBelow(one).size())) << a.files;
      EXPECT_EQ(std::filesystem::hard_link_count(many + "/C_data/mixed/hx"), 3u);
      EXPECT_TRUE(std::filesystem::equivalent(many + "/C_data/mixed/hx", many + "/C_data/h1"));
    }
    if (c.from) {
      // Every file of the folder fails, and the refused name among them.
      EXPECT_GE(a.errors, 31) << a.log;
      EXPECT_NE(a.log.find("f25:refused"), std::string::npos) << a.log;
    }
  }
}

TEST_F(Restore, FoldersGetTheirModesAndTimesAfterTheirContentsAndFailedFilesLeaveNothing) {
  Entry closed = Entry::folder(u"closed");
  closed.unixMode = 040555;
  closed.modified = CTime::fromCTime(1300000000);
  Entry group = Entry::folder(u"sub");
  group.unixMode = 040750;
  group.modified = CTime::fromCTime(1310000000);
  Entry script = Entry::file(u"run.sh", "#!/bin/sh\n");
  script.unixMode = 0100754;
  Entry secret = Entry::file(u"secret", "s");
  secret.unixMode = 0100600;
  Entry inner = Entry::folder(u"inner");
  inner.unixMode = 040711;
  inner.modified = CTime::fromCTime(1320000000);
  writeRun({root}, at(100));
  writeRevision(root, 1, strx::folderIndexFileTypeFull, {closed, group, script, secret}, at(100));
  writeRevision(CBackupPath(u"C:\\data\\closed"), 1, strx::folderIndexFileTypeFull,
                {Entry::file(u"in", "side"), inner}, at(100));
  writeRevision(CBackupPath(u"C:\\data\\closed\\inner"), 1, strx::folderIndexFileTypeFull,
                {Entry::file(u"deep", "est")}, at(100));
  writeRevision(sub, 1, strx::folderIndexFileTypeFull, {Entry::file(u"s", "ss")}, at(100));

  std::string dest = dir / "dest";
  Outcome out = restoreAll(dest, CTime());
  EXPECT_EQ(out.errors, 0) << out.log;
  const std::string top = dest + "/C_data";
  EXPECT_EQ(strxtest::readFile(top + "/closed/inner/deep"), "est");
  EXPECT_EQ(strxtest::readFile(top + "/sub/s"), "ss");
  struct Expect {
    const char* path;
    const char* modeAndTime;
  };
  for (const Expect& e : {Expect{"closed", "555 1300000000\n"}, Expect{"sub", "750 1310000000\n"},
                          Expect{"closed/inner", "711 1320000000\n"}}) {
    EXPECT_EQ(mustRunTool("stat -c '%a %Y' " + shellQuote(top + "/" + e.path)), e.modeAndTime) << e.path;
  }
  EXPECT_EQ(mustRunTool("stat -c %a " + shellQuote(top + "/run.sh")), "754\n");
  EXPECT_EQ(mustRunTool("stat -c %a " + shellQuote(top + "/secret")), "600\n");
  std::filesystem::permissions(top + "/closed", std::filesystem::perms::owner_all, std::filesystem::perm_options::add);

  // Data that cannot be read: each file fails, and none is left under its
  // name or a part name; the folders are still made.
  basq::P<restoretest::CTamperingStorage> damaged = new restoretest::CTamperingStorage(storage.get());
  damaged->damagedBatches = true;
  std::string dest2 = dir / "dest2";
  out = restoreAll(dest2, CTime(), 1, damaged.get());
  EXPECT_EQ(out.errors, 5) << out.log;  // one per file
  // Each says the storage is damaged, which stored file failed and for which item.
  EXPECT_NE(out.log.find("R\tC:\\data\\closed\\inner\\deep\tstreamformat\t1\tThe storage is damaged: its data "
                         "batch '"),
            std::string::npos)
      << out.log;
  EXPECT_NE(out.log.find("' cannot be read for 'deep': Internal error: unknown data batch header version."),
            std::string::npos)
      << out.log;
  std::filesystem::permissions(dest2 + "/C_data/closed", std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add);
  EXPECT_EQ(filesBelow(dest2), std::vector<std::string>{});
  EXPECT_TRUE(std::filesystem::is_directory(dest2 + "/C_data/closed/inner"));
}

TEST_F(Restore, WhatTheStorageNoLongerHoldsOfThatTimeIsReportedNeverLeftOutSilently) {
  const CBackupPath gone(u"C:\\data\\gone");
  writeRun({root}, at(100));
  writeRevision(root, 1, strx::folderIndexFileTypeFull,
                {Entry::file(u"a", "a"), Entry::folder(u"sub"), Entry::folder(u"gone"), Entry::folder(u"left")},
                at(100));
  writeRevision(sub, 1, strx::folderIndexFileTypeFull,
                {Entry::file(u"s1", "1"), Entry::file(u"s2", "2"), Entry::file(u"s3", "3")}, at(100), 1);
  // Run 1's revision of "gone" was removed; only run 2's is left.
  writeRun({root}, at(200));
  writeRevision(gone, 2, strx::folderIndexFileTypeFull, {Entry::file(u"g", "g")}, at(200));

  // A part of "sub" vanishes while the restore reads.
  basq::P<restoretest::CTamperingStorage> view = new restoretest::CTamperingStorage(storage.get());
  view->gonePart = [](const strx::CFolderIndexFileID& id) { return id.getRunID() == 1 && id.getPartNum() == 1; };
  std::string dest = dir / "dest";
  Outcome out = restoreAll(dest, at(150), 1, view.get());
  EXPECT_EQ(out.errors, 2) << out.log;
  EXPECT_NE(out.log.find("n\tC:\\data\\sub\t\t-1\tFolder index part"), std::string::npos) << out.log;
  EXPECT_NE(out.log.find("has been deleted during restore"), std::string::npos) << out.log;
  EXPECT_NE(out.log.find("N\tC:\\data\\gone\t\t-1\tThe folder 'C:\\data\\gone' cannot be restored as of this time"),
            std::string::npos)
      << out.log;
  EXPECT_EQ(strxtest::readFile(dest + "/C_data/sub/s1"), "1");
  EXPECT_FALSE(std::filesystem::exists(dest + "/C_data/gone/g"));
  // A folder no run stored an index of (its contents left out) is no error.
  EXPECT_EQ(out.log.find("left"), std::string::npos) << out.log;
  EXPECT_TRUE(std::filesystem::is_directory(dest + "/C_data/left"));

  // Eight writers report the same, in the same order.
  const std::string dest8 = dir / "dest8";
  Outcome eight = restoreAll(dest8, at(150), 8, view.get());
  EXPECT_EQ(eight.log, out.log);
  EXPECT_EQ(eight.errors, out.errors);
  EXPECT_EQ(differences(dest, dest8), "");
}

// A root whose state of then the maintenance removed (a later run stored a
// complete revision, and the plan keeps no older data) is said to be no
// longer kept, naming the oldest run that keeps it: never damage. A folder
// unchanged since keeps its one revision and is no refusal; a revision
// within the plan's retention period cannot have let the older one go, so
// there the loss stays damage.
TEST_F(Restore, AStateTheRetentionRemovedIsSaidSoAndNamesTheOldestKeptRun) {
  const CBackupPath keep(u"C:\\data\\keep");
  writeRun({root}, at(100));
  writeRevision(keep, 1, strx::folderIndexFileTypeFull, {Entry::file(u"k", "k")}, at(100));
  // Run 1's revision of the root is gone; run 2 stored the root anew.
  writeRun({root}, at(200));
  writeRevision(root, 2, strx::folderIndexFileTypeFull, {Entry::file(u"a", "two"), Entry::folder(u"keep")}, at(200));

  const auto refusal = [&](CTime asOf, basq::CTimeSpan retention, std::vector<CBackupPath> folders) {
    return strx::refusalOfTimeNotKept(storage.get(), keys.get(), asOf, retention, folders);
  };
  const std::vector<CBackupPath> roots = strx::rootFoldersAsOf(storage.get(), keys.get(), at(150));
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0].getPath(), root.getPath());
  const struct {
    const char* name;
    CTime asOf;
    basq::CTimeSpan retention;
    std::vector<CBackupPath> folders;
    std::vector<std::string> says;  // empty: no refusal
  } cases[] = {
      {"run 1's root, keeping no older data", at(150), basq::CTimeSpan::zero(), roots,
       {"the data of run 1 of ", " (the newest by the time asked for) is no longer kept: the maintenance after later "
        "runs removed its state of 'C:\\data' (the plan keeps no older data); the oldest kept run is run 2 of "}},
      {"the same, the retention not known", at(150), basq::CTimeSpan::invalid(), roots,
       {"removed its state of 'C:\\data'; the oldest kept run is run 2 of "}},
      {"the same, kept for a day", at(150), basq::CTimeSpan::fromDays(1), roots,
       {"(the plan keeps older data for 1 day); the oldest kept run is run 2 of "}},
      {"run 2's revision within the retention: damage, not the maintenance", at(150),
       basq::CTimeSpan::fromDays(36500), roots, {}},
      {"a folder unchanged since run 1", at(150), basq::CTimeSpan::zero(), {keep}, {}},
      {"the newest run", at(250), basq::CTimeSpan::zero(), roots, {}},
      {"before the first run", at(50), basq::CTimeSpan::invalid(), roots,
       {"no run of the storage had finished by the time asked for; the oldest kept run is run 1 of "}},
      {"before the first run, keeping no older data", at(50), basq::CTimeSpan::zero(), {},
       {"; the oldest kept run is run 2 of "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string said = refusal(c.asOf, c.retention, c.folders);
    if (c.says.empty()) {
      EXPECT_EQ(said, "");
    }
    for (const std::string& part : c.says) EXPECT_NE(said.find(part), std::string::npos) << said;
  }

  // The restore itself tells the root so, and restores the rest.
  const std::string dest = dir / "dest";
  const Outcome out = restoreAll(dest, at(150));
  EXPECT_EQ(out.errors, 1) << out.log;
  EXPECT_NE(out.log.find("The folder 'C:\\data' cannot be restored as of this time: the maintenance after later runs "
                         "removed its state of then, as the plan's retention period lets it; the oldest run that keeps "
                         "it is run 2."),
            std::string::npos)
      << out.log;
  EXPECT_EQ(out.log.find("damaged"), std::string::npos) << out.log;
  EXPECT_EQ(strxtest::readFile(dest + "/C_data/keep/k"), "k");
}

// What a run that ended should have stored and the storage does not hold
// as it should: each is named and counted, and the newest entries there
// are come back; the same left by a killed run is no error of it.
enum class Lost {
  lastPartOfAnEndedRun,
  lastPartOfAKilledRun,
  lastPartOfAnEndedFirstRun,
  lastPartOfAKilledFirstRun,
  twoPartsOfOneNumber,
  lastPartOfARevisionBeforeAFullOne,  // the collector removing an older revision, part by part
  indexOfAnEndedRunsRoot,
  indexOfAKilledRunsRoot,
};

struct LostCase {
  const char* name;
  Lost lost;
  Tree tree;            // C_data as restored
  int64_t errors;
  const char* damage;   // after "its folder index " in the log, and after the folder on the tools' stderr; null: none
  const char* verifyDamage;  // after the folder on verify's stderr; null: verify finds nothing
};

void PrintTo(const LostCase& c, std::ostream* out) { *out << c.name; }

class LostParts : public Restore, public ::testing::WithParamInterface<LostCase> {};

TEST_P(LostParts, AreNamedAndCountedWhileTheNewestEntriesThereComeBack) {
  const LostCase& c = GetParam();
  const CBackupPath other(u"D:\\new");  // on a drive of its own: C_data keeps its name
  const bool ended = c.lost != Lost::lastPartOfAKilledRun && c.lost != Lost::lastPartOfAKilledFirstRun &&
                     c.lost != Lost::indexOfAKilledRunsRoot;
  const bool firstRun = c.lost == Lost::lastPartOfAnEndedFirstRun || c.lost == Lost::lastPartOfAKilledFirstRun;
  int64_t run = -1;
  if (!firstRun) {
    run = writeRun({root}, at(100));
    writeRevision(root, run, strx::folderIndexFileTypeFull,
                  {Entry::file(u"a", "a1"), Entry::file(u"b", "b1"), Entry::file(u"c", "c1"), Entry::file(u"d", "d1")},
                  at(100), 1);
  }
  switch (c.lost) {
    case Lost::twoPartsOfOneNumber:
      // Stored again by a session that ran on after a killed one, in one
      // part, by an earlier version: the killed session's four parts stay.
      reopenAsAnEarlierVersion();
      writeRevision(root, run, strx::folderIndexFileTypeFull,
                    {Entry::file(u"a", "a1"), Entry::file(u"b", "b1"), Entry::file(u"c", "c1"), Entry::file(u"d", "d1")},
                    at(150));
      break;
    case Lost::indexOfAnEndedRunsRoot:
    case Lost::indexOfAKilledRunsRoot: writeRun({root, other}, at(200), ended); break;
    default:
      // The full revision of the second (or first) run without its last part, "e": "d" was deleted.
      run = writeRun({root}, at(200), ended);
      writeRevision(root, run, strx::folderIndexFileTypeFull,
                    {Entry::file(u"a", "a2"), Entry::file(u"b", "b2"), Entry::file(u"c", "c2"), Entry::file(u"e", "e2")},
                    at(200), 1, false);
      if (c.lost == Lost::lastPartOfARevisionBeforeAFullOne)
        writeRevision(root, writeRun({root}, at(300)), strx::folderIndexFileTypeFull, {Entry::file(u"a", "a3")},
                      at(300));
  }
  std::string expected = dir / "expected";
  materialize(expected, c.tree);
  for (const CTime& time : {at(1000), CTime()}) {
    SCOPED_TRACE(time.isValid() ? "as of a time" : "with no time");
    const std::string dest = dir / ("dest" + std::to_string(time.isValid()));
    const Outcome out = restoreAll(dest, time);
    EXPECT_EQ(out.errors, c.errors) << out.log;
    if (c.damage) {
      EXPECT_NE(out.log.find(std::string("The storage is damaged: its folder index ") + c.damage), std::string::npos)
          << out.log;
    } else {
      EXPECT_EQ(out.log, "");
    }
    EXPECT_EQ(differences(expected, dest + "/C_data"), "");

    // Every root selected: the same.
    basq::P<CBackupItem> base = new CBackupItem();
    for (const CBackupPath& selected : {root, other}) {
      basq::P<CBackupItem> item = new CBackupItem();
      item->setName(selected.getPath());
      item->setType(basq::IFileInfoBase::typeFolder);
      base->addSubItem(item.get());
      item->setSelected(CBackupItem::SelectedAll);
    }
    const std::string into = dir / ("selected" + std::to_string(time.isValid()));
    basq::P<strx::CRestoreSelectedItemsController> controller = new strx::CRestoreSelectedItemsController(
        storage.get(), keys.get(), fs.get(), uriOf(into), base.get(), nullptr, time, false);
    const Outcome selected = drive(controller.get(), into);
    EXPECT_EQ(selected.errors, c.errors) << selected.log;
    EXPECT_EQ(selected.log, out.log);
    EXPECT_EQ(differences(expected, into + "/C_data"), "");
  }

  const char* bin = std::getenv("STRX_TEST_BINARY_DIR");
  ASSERT_TRUE(bin);
  const std::string tools = std::string(bin) + "/../tools/";
  storage = nullptr;  // the programs open the storage on their own
  const std::string said = c.damage ? std::string("the storage is damaged: the folder index of '") +
                                          (c.lost == Lost::indexOfAnEndedRunsRoot ? "D:\\new" : "C:\\data") + "' " +
                                          c.damage
                                    : std::string();
  strxtest::ToolResult r = strxtest::runTool("STRX_PASSWORD=pw " + tools + "strx_storage verify " +
                                             shellQuote(dir / "storage") + " 2>&1");
  EXPECT_EQ(r.exitCode, c.verifyDamage ? 3 : 0) << r.out;
  if (c.verifyDamage) {
    EXPECT_NE(r.out.find(std::string("strx_storage: the storage is damaged: the folder index of 'C:\\data' ") +
                         c.verifyDamage),
              std::string::npos)
        << r.out;
  }
  if (firstRun && !ended) return;  // nothing ended: the program has no run to restore
  const std::string dest = dir / "byTheProgram";
  r = strxtest::runTool("STRX_PASSWORD=pw " + tools + "strx_restore " + shellQuote(dir / "storage") + " " +
                        shellQuote(dest) + " --log " + shellQuote(dir / "programLog") + " 2>" +
                        shellQuote(dir / "stderr"));
  const std::string err = strxtest::readFile(dir / "stderr");
  EXPECT_EQ(r.exitCode, c.damage ? 3 : 0) << r.out << err;
  if (c.damage) {
    EXPECT_NE(err.find("strx_restore: " + said), std::string::npos) << err;
  }
  EXPECT_EQ(differences(expected, dest + "/C_data"), "");
}

const Tree kFirstRun = {{"a", "f:a1"}, {"b", "f:b1"}, {"c", "f:c1"}, {"d", "f:d1"}};

INSTANTIATE_TEST_SUITE_P(
    Cases, LostParts,
    ::testing::Values(
        // The lost part's "e" cannot come back; "d", deleted by then, comes back as the run before stored it.
        LostCase{"LastPartOfAnEndedRun", Lost::lastPartOfAnEndedRun,
                 {{"a", "f:a2"}, {"b", "f:b2"}, {"c", "f:c2"}, {"d", "f:d1"}}, 1,
                 "(run 2, which ended) lacks its last part (part 3 or later)",
                 "(run 2) lacks its last part, though the run ended"},
        LostCase{"LastPartOfAKilledRun", Lost::lastPartOfAKilledRun, kFirstRun, 0, nullptr, nullptr},
        LostCase{"LastPartOfAnEndedFirstRun", Lost::lastPartOfAnEndedFirstRun,
                 {{"a", "f:a2"}, {"b", "f:b2"}, {"c", "f:c2"}}, 1,
                 "(run 1, which ended) lacks its last part (part 3 or later)",
                 "(run 1) lacks its last part, though the run ended"},
        LostCase{"LastPartOfAKilledFirstRun", Lost::lastPartOfAKilledFirstRun, {}, 0, nullptr, nullptr},
        LostCase{"TwoPartsOfOneNumber", Lost::twoPartsOfOneNumber, kFirstRun, 1, "(run 1) holds two parts numbered 0",
                 "(run 1) holds two parts numbered 0"},
        LostCase{"LastPartOfARevisionBeforeAFullOne", Lost::lastPartOfARevisionBeforeAFullOne, {{"a", "f:a3"}}, 0,
                 nullptr, nullptr},
        LostCase{"IndexOfAnEndedRunsRoot", Lost::indexOfAnEndedRunsRoot, kFirstRun, 1,
                 "(run 2 named it a root) is not in the storage", nullptr},
        LostCase{"IndexOfAKilledRunsRoot", Lost::indexOfAKilledRunsRoot, kFirstRun, 0, nullptr, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Restore, TheRestoreProgramRestoresALocalStorageAsOfATime) {
  const char* bin = std::getenv("STRX_TEST_BINARY_DIR");
  ASSERT_TRUE(bin);
  std::string tool = std::string(bin) + "/../tools/strx_restore";
  ASSERT_TRUE(std::filesystem::exists(tool)) << tool;
  auto runs = fiveRuns();
  storage = nullptr;  // the program opens the storage on its own
  std::string dest = dir / "dest", log = dir / "log.txt";
  strxtest::ToolResult r = strxtest::runTool("STRX_PASSWORD=pw " + tool + " " + shellQuote(dir / "storage") + " " +
                                             shellQuote(dest) + " --time " + std::to_string(at(250).toCTime()) +
                                             " --log " + shellQuote(log));
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(r.out.substr(r.out.find("errors")), "errors 0\n");
  materialize(dir / "expected", runs[1].second);
  EXPECT_EQ(differences(dir / "expected", dest + "/C_data"), "");
  EXPECT_EQ(logSummary(log), "");
  // Selected items only, each with everything below it.
  r = strxtest::runTool("STRX_PASSWORD=pw " + tool + " " + shellQuote(dir / "storage") + " " +
                        shellQuote(dir / "dest3") + " --log " + shellQuote(log) + " --select /data/sub --select /data/c");
  EXPECT_EQ(r.exitCode, 0) << r.out;
  Tree selected;
  for (const auto& [path, what] : runs.back().second)
    if (path == "c" || path.rfind("sub/", 0) == 0) selected[path] = what;
  materialize(dir / "expected3", selected);
  EXPECT_EQ(differences(dir / "expected3", dir / "dest3/C_data"), "");
  // A backed-up root itself (its parent was never backed up), alone and with a folder below it.
  materialize(dir / "expected5", runs.back().second);
  for (const std::string& also : {std::string(), std::string(" --select /data/sub")}) {
    SCOPED_TRACE(also);
    const std::string into = dir / ("dest5" + std::to_string(also.size()));
    r = strxtest::runTool("STRX_PASSWORD=pw " + tool + " " + shellQuote(dir / "storage") + " " + shellQuote(into) +
                          " --log " + shellQuote(log) + " --select /data" + also + " 2>&1");
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(differences(dir / "expected5", into + "/C_data"), "");
  }

  // A wrong password restores nothing and says so.
  r = strxtest::runTool("STRX_PASSWORD=wrong " + tool + " " + shellQuote(dir / "storage") + " " +
                        shellQuote(dir / "dest2") + " --log " + shellQuote(log) + " 2>/dev/null");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_FALSE(std::filesystem::exists(dir / "dest2/C_data/a"));
  // Other users see arguments: a password there is refused.
  r = strxtest::runTool(tool + " " + shellQuote(dir / "storage") + " " + shellQuote(dir / "dest4") + " --password pw 2>&1");
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.out.find("STRX_PASSWORD"), std::string::npos) << r.out;
  EXPECT_FALSE(std::filesystem::exists(dir / "dest4"));
}

// The machine of the programs in dir/machine: drive C: is the host's "/".
void makeMachine(const strxtest::TempDir& dir) {
  std::filesystem::create_directories(dir / "machine");
  strxtest::writeFile(dir.file("machine/drives.ini"), "[drives]\nC=/\n");
  strxtest::writeFile(dir.file("machine/folders.ini"), "");
}

// Runs a script of restore/tests with the backup and the restore program
// and a work folder below dir.
strxtest::ToolResult runWithPrograms(const std::string& script, const strxtest::TempDir& dir,
                                     const std::string& more = "") {
  const char* bin = std::getenv("STRX_TEST_BINARY_DIR");
  EXPECT_TRUE(bin);
  const std::string tools = std::string(bin ? bin : ".") + "/../tools/";
  return strxtest::runTool("python3 restore/tests/" + script + " --backup " + shellQuote(tools + "strx_backup") +
                           " --restore " + shellQuote(tools + "strx_restore") + " --work " + shellQuote(dir / "work") +
                           " " + more + " 2>&1");
}

// The programs with a plan that keeps no older data: a restore as of the
// first run, whose state of the source the second run's maintenance
// removed, is refused as what is so, naming the oldest kept run, and
// writes nothing; verify finds nothing amiss and the newest run restores
// whole. A plan that keeps older data gives the first run back.
TEST(BackupAndRestore, ARunWhoseDataThePlanNoLongerKeepsIsRefusedNamingTheOldestKeptRun) {
  const char* bin = std::getenv("STRX_TEST_BINARY_DIR");
  ASSERT_TRUE(bin);
  const std::string tools = std::string(bin) + "/../tools/";
  strxtest::TempDir dir;
  const std::string source = dir / "src";
  std::filesystem::create_directories(source + "/Docs");
  std::filesystem::create_directories(source + "/Keep");
  strxtest::writeFile(source + "/Docs/a.txt", "first");
  strxtest::writeFile(source + "/Keep/k.txt", "kept");
  const auto nextSecond = [] {
    const std::time_t from = std::time(nullptr);
    for (int i = 0; i < 3000 && std::time(nullptr) == from; ++i) ::usleep(1000);
    return std::time(nullptr);
  };
  std::map<int, std::map<std::string, std::string>> firstRun;
  std::map<int, std::time_t> between;
  for (const int days : {0, 30}) {
    const std::string storage = dir / ("storage" + std::to_string(days)), control = dir / ("control" + std::to_string(days));
    strxtest::mustRunTool("STRX_PASSWORD=pw " + tools + "strx_backup " + strxtest::shellQuote(source) + " " +
                          strxtest::shellQuote(storage) + " " + strxtest::shellQuote(control) +
                          " --retention-days " + std::to_string(days) + " >/dev/null");
    firstRun[days] = strxtest::folderTree(source);
    between[days] = nextSecond();
    nextSecond();
  }
  strxtest::writeFile(source + "/Docs/a.txt", "second");
  for (const int days : {0, 30}) {
    SCOPED_TRACE(std::to_string(days) + " days kept");
    const std::string storage = dir / ("storage" + std::to_string(days)), control = dir / ("control" + std::to_string(days));
    strxtest::mustRunTool("STRX_PASSWORD=pw " + tools + "strx_backup " + strxtest::shellQuote(source) + " " +
                          strxtest::shellQuote(storage) + " " + strxtest::shellQuote(control) +
                          " --retention-days " + std::to_string(days) + " >/dev/null");
    const std::string dest = dir / ("asOfFirst" + std::to_string(days));
    const strxtest::ToolResult r =
        strxtest::runTool("STRX_PASSWORD=pw " + tools + "strx_restore " + strxtest::shellQuote(storage) + " " +
                          strxtest::shellQuote(dest) + " --time " + std::to_string(between[days]) + " 2>&1");
    if (days == 0) {
      EXPECT_EQ(r.exitCode, 1) << r.out;
      EXPECT_EQ(r.out.rfind("strx_restore: the data of run 1 of ", 0), 0u) << r.out;
      EXPECT_NE(r.out.find(" (the newest by the time asked for) is no longer kept: the maintenance after later runs "
                           "removed its state of '"),
                std::string::npos)
          << r.out;
      EXPECT_NE(r.out.find("' (the plan keeps no older data); the oldest kept run is run 2 of "), std::string::npos)
          << r.out;
      EXPECT_EQ(r.out.find("damaged"), std::string::npos) << r.out;
      EXPECT_FALSE(std::filesystem::exists(dest)) << "the refused restore wrote its destination";
    } else {
      EXPECT_EQ(r.exitCode, 0) << r.out;
      std::filesystem::path restored;
      for (const auto& e : std::filesystem::directory_iterator(dest)) restored = e.path();
      EXPECT_EQ(strxtest::folderTree(restored), firstRun[days]);
    }
    const strxtest::ToolResult v =
        strxtest::runTool("STRX_PASSWORD=pw " + tools + "strx_storage verify " + strxtest::shellQuote(storage) + " 2>&1");
    EXPECT_EQ(v.exitCode, 0) << v.out;
    const std::string newest = dir / ("newest" + std::to_string(days));
    const strxtest::ToolResult n = strxtest::runTool("STRX_PASSWORD=pw " + tools + "strx_restore " +
                                                     strxtest::shellQuote(storage) + " " + strxtest::shellQuote(newest) + " 2>&1");
    EXPECT_EQ(n.exitCode, 0) << n.out;
    std::filesystem::path restored;
    for (const auto& e : std::filesystem::directory_iterator(newest)) restored = e.path();
    EXPECT_EQ(strxtest::folderTree(restored), strxtest::folderTree(source));
  }
}

// The real chain: the backup program's runs come back through the restore
// program (end_to_end.py says what it compares).
TEST(BackupAndRestore, FiveBackupRunsComeBackWholeAndSelected) {
  const char* bin = std::getenv("STRX_TEST_BINARY_DIR");
  ASSERT_TRUE(bin);
  std::string tools = std::string(bin) + "/../tools/";
  ASSERT_TRUE(std::filesystem::exists(tools + "strx_backup")) << tools;
  strxtest::TempDir dir;
  strxtest::ToolResult r = strxtest::runTool("python3 restore/tests/end_to_end.py --backup " +
                                             shellQuote(tools + "strx_backup") + " --restore " +
                                             shellQuote(tools + "strx_restore") + " --work " +
                                             shellQuote(dir / "work") + " 2>&1");
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_NE(r.out.find("equal"), std::string::npos) << r.out;
}

// The same five runs into a WebDAV storage: Apache over https with a basic
// login (its certificate trusted through winhttp.ini, verified as always)
// and nginx; the login reaches the programs only through their environment.
TEST(BackupAndRestore, FiveBackupRunsIntoWebDAVComeBack) {
  const char* bin = std::getenv("STRX_TEST_BINARY_DIR");
  ASSERT_TRUE(bin);
  const std::string tools = std::string(bin) + "/../tools/";
  for (bool apache : {true, false}) {
    SCOPED_TRACE(apache ? "Apache" : "nginx");
    strxtest::TempDir dir;
    std::unique_ptr<strxtest::ApacheServer> httpd;
    std::unique_ptr<strxtest::NginxServer> nginx;
    std::string url, env;
    makeMachine(dir);
    if (apache) {
      strxtest::ApacheServer::Options options;
      options.auth = "basic";
      options.tls = true;
      httpd = std::make_unique<strxtest::ApacheServer>(options);
      strxtest::writeFile(dir.file("machine/winhttp.ini"), "[tls]\ncaFile=" + httpd->caFile() + "\n");
      url = httpd->url("/backups/storage");
      env = "STRX_STORAGE_USER=" + shellQuote(options.user) + " STRX_STORAGE_PASSWORD=" + shellQuote(options.password);
    } else {
      nginx = std::make_unique<strxtest::NginxServer>(false, false, true);
      url = "http://127.0.0.1:" + std::to_string(nginx->plainPort) + "/backups/storage";
    }
    strxtest::ToolResult r = strxtest::runTool(
        "WINSIM_ROOT=" + shellQuote(dir / "machine") + " TMPDIR=/tmp " + env + " python3 restore/tests/end_to_end.py --backup " +
        shellQuote(tools + "strx_backup") + " --restore " + shellQuote(tools + "strx_restore") + " --work " +
        shellQuote(dir / "work") + " --storage " + shellQuote(url) + " 2>&1");
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("equal"), std::string::npos) << r.out;
    // The storage lies on the server, and nothing of it in the work folder.
    const std::string www = apache ? httpd->wwwFolder() : nginx->wwwFolder();
    EXPECT_TRUE(std::filesystem::exists(www + "/backups/storage/index"));
    EXPECT_FALSE(std::filesystem::exists(dir / "work/storage"));
    // The password went nowhere in the clear: not into the control folder.
    if (apache) {
      EXPECT_NE(strxtest::runTool("grep -rl 'secret pass' " + shellQuote(dir / "work/control") + " 2>/dev/null").exitCode,
                0);
    }
  }
}

// Apache or nginx serving WebDAV over plain http without a login.
struct PlainWebDAV {
  explicit PlainWebDAV(bool apache) {
    if (apache)
      httpd = std::make_unique<strxtest::ApacheServer>();
    else
      nginx = std::make_unique<strxtest::NginxServer>(false, false, true);
  }
  std::string url(const std::string& path) const {
    return httpd ? httpd->url(path) : "http://127.0.0.1:" + std::to_string(nginx->plainPort) + path;
  }
  std::string www() const { return httpd ? httpd->wwwFolder() : nginx->wwwFolder(); }
  std::unique_ptr<strxtest::ApacheServer> httpd;
  std::unique_ptr<strxtest::NginxServer> nginx;
};

// Runs a script of restore/tests that takes the programs' folder, a work
// folder below dir and the root URL of a WebDAV server, on dir's machine.
strxtest::ToolResult runAgainstWebDAV(const std::string& script, const strxtest::TempDir& dir,
                                      const std::string& upstream, const std::string& more) {
  const char* bin = std::getenv("STRX_TEST_BINARY_DIR");
  EXPECT_TRUE(bin);
  return strxtest::runTool("WINSIM_ROOT=" + shellQuote(dir / "machine") + " TMPDIR=/tmp python3 restore/tests/" +
                           script + " --tools " + shellQuote(std::string(bin ? bin : ".") + "/../tools") +
                           " --work " + shellQuote(dir / "work") + " --upstream " + shellQuote(upstream) + " " +
                           more + " 2>&1");
}

// Runs a script of restore/tests/ that drives the three programs against
// the server's storage at path (its files below the server's www folder).
strxtest::ToolResult runWebDAVScript(const strxtest::TempDir& dir, const std::string& script, const PlainWebDAV& server,
                                     const std::string& path) {
  const std::string tools = std::string(std::getenv("STRX_TEST_BINARY_DIR")) + "/../tools/";
  return strxtest::runTool("WINSIM_ROOT=" + shellQuote(dir / "machine") + " TMPDIR=/tmp python3 restore/tests/" +
                           script + " --backup " + shellQuote(tools + "strx_backup") + " --restore " +
                           shellQuote(tools + "strx_restore") + " --storage-tool " + shellQuote(tools + "strx_storage") +
                           " --work " + shellQuote(dir / "work") + " --storage " + shellQuote(server.url(path)) +
                           " --disk " + shellQuote(server.www() + path) + " 2>&1");
}

// Killed runs into a WebDAV storage (Apache and nginx) resume until one
// finishes: the storage's files on the server pass the verifier and restore
// equal; with its index deleted on the server, rebuild-index through the URL
// makes it again, and the storage verifies clean and restores equal.
TEST(BackupAndRestore, KilledBackupsIntoWebDAVEndVerifiedAndEqual) {
  ASSERT_TRUE(std::getenv("STRX_TEST_BINARY_DIR"));
  for (bool apache : {true, false}) {
    SCOPED_TRACE(apache ? "Apache" : "nginx");
    strxtest::TempDir dir;
    makeMachine(dir);
    PlainWebDAV server(apache);
    const strxtest::ToolResult r = runWebDAVScript(dir, "remote_kill.py", server, "/storage");
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("verified and equal"), std::string::npos) << r.out;
  }
}

// Two machines' backups into one WebDAV storage at once (Apache and nginx):
// the second is refused while the first holds the storage and changes none
// of its files on the server, then goes on; a killed writer's storage goes
// on with the next run; every storage restores equal and verifies clean
// (two_writers.py says what it runs).
TEST(BackupAndRestore, TwoWritersIntoOneWebDAVStorageTakeTurns) {
  ASSERT_TRUE(std::getenv("STRX_TEST_BINARY_DIR"));
  for (bool apache : {true, false}) {
    SCOPED_TRACE(apache ? "Apache" : "nginx");
    strxtest::TempDir dir;
    makeMachine(dir);
    PlainWebDAV server(apache);
    const strxtest::ToolResult r = runWebDAVScript(dir, "two_writers.py", server, "/both");
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("refused, then equal"), std::string::npos) << r.out;
  }
}

// Backups of one plan from two control folders whose turns overlap on a
// WebDAV storage (Apache and nginx, through the fault proxy): a holder
// paused and taken over, one paused with an upload held on its way that
// arrives after the takeover, newcomers whose clocks run ahead, a killed
// holder whose clock ran a day ahead (overlap.py says what it runs): one
// writer's data each time, verified clean, restored equal, and the next
// run too.
TEST(BackupAndRestore, WritersWhoseTurnsOverlapOnWebDAVLeaveOneWritersData) {
  const char* bin = std::getenv("STRX_TEST_BINARY_DIR");
  ASSERT_TRUE(bin);
  for (bool apache : {true, false}) {
    SCOPED_TRACE(apache ? "Apache" : "nginx");
    strxtest::TempDir dir;
    makeMachine(dir);
    PlainWebDAV server(apache);
    const strxtest::ToolResult r = strxtest::runTool(
        "WINSIM_ROOT=" + shellQuote(dir / "machine") + " python3 restore/tests/overlap.py --tools " +
        shellQuote(std::string(bin) + "/../tools") + " --work " + shellQuote(dir / "work") + " --storage " +
        shellQuote(server.url("/overlap")) + " --disk " + shellQuote(server.www() + "/overlap") + " --upstream 2>&1");
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("one writer's data in every overlap"), std::string::npos) << r.out;
  }
}

// A series of backups into a WebDAV storage (Apache and nginx) behind the
// fault proxy: answers of MOVE and PUT lost after the server acted, and 1 %
// of every other fault on every request (lost_answers.py --series says what
// it checks). A run that exits 0 restores equal, every failure says why, and
// once the faults stop a run finishes, verify is clean, the restore equal.
TEST(BackupAndRestore, FaultyRunsIntoWebDAVLoseNothingAndTheNextRepairs) {
  for (bool apache : {true, false}) {
    SCOPED_TRACE(apache ? "Apache" : "nginx");
    strxtest::TempDir dir;
    makeMachine(dir);
    PlainWebDAV server(apache);
    strxtest::ToolResult r = runAgainstWebDAV("lost_answers.py", dir, server.url("/"), "--series 6 --seed 1");
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("then a clean run, verify and restore: equal"), std::string::npos) << r.out;
  }
}

// The whole fault table of the WebDAV road (each fault kind on each method,
// for a full run, an incremental, verify and a restore) and a soak whose
// every run finishes within two tries, on Apache and on nginx: long, so run
// only when asked (STRX_WEBDAV_FULL_TABLE=1, STRX_WEBDAV_SOAK_RUNS=N).
class WebDAVFaultTable : public ::testing::TestWithParam<std::string> {};

TEST_P(WebDAVFaultTable, EveryRowAndTheSoakFinish) {
  const char* table = std::getenv("STRX_WEBDAV_FULL_TABLE");
  const char* soakRuns = std::getenv("STRX_WEBDAV_SOAK_RUNS");
  if (!table && !soakRuns) GTEST_SKIP() << "STRX_WEBDAV_FULL_TABLE or STRX_WEBDAV_SOAK_RUNS asks for it";
  strxtest::TempDir dir;
  makeMachine(dir);
  PlainWebDAV server(GetParam() == "apache");
  if (table) {
    strxtest::ToolResult r = runAgainstWebDAV("lost_answers.py", dir, server.url("/"), "--table");
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("table passed"), std::string::npos) << r.out;
    std::cout << r.out;
  }
  if (soakRuns) {
    strxtest::TempDir soakDir;
    makeMachine(soakDir);
    strxtest::ToolResult r = runAgainstWebDAV("lost_answers.py", soakDir, server.url("/"),
                                              "--two-tries " + std::to_string(std::atoi(soakRuns)));
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("then a clean run, verify and the restore: equal"), std::string::npos) << r.out;
    std::cout << r.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, WebDAVFaultTable, ::testing::Values("apache", "nginx"),
                         [](const auto& info) { return info.param; });

// Backups into a WebDAV storage (Apache and nginx) killed at each step of
// the index's write-back, the fault proxy holding that step's request
// before or after the server did it (write_back_kills.py says which): each
// time the next run finishes, restores equal the newest source and verifies
// clean, and the folder holds one index and no copy of it.
TEST(BackupAndRestore, BackupsKilledInTheIndexWriteBackIntoWebDAVAreRepairedByTheNext) {
  for (bool apache : {true, false}) {
    SCOPED_TRACE(apache ? "Apache" : "nginx");
    strxtest::TempDir dir;
    makeMachine(dir);
    PlainWebDAV server(apache);
    strxtest::ToolResult r =
        runAgainstWebDAV("write_back_kills.py", dir, server.url("/"), "--disk " + shellQuote(server.www()));
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("every step survived"), std::string::npos) << r.out;
  }
}

// One PROPFIND of a run answered 500 by the fault proxy, the first of a
// run's requests up to the twentieth in turn, the ready check's among
// them: every run finishes and restores equal (lost_answers.py --single).
TEST(BackupAndRestore, OneServerErrorFailsNoRunNotEvenInItsReadyCheck) {
  const char* bin = std::getenv("STRX_TEST_BINARY_DIR");
  ASSERT_TRUE(bin);
  strxtest::TempDir dir;
  makeMachine(dir);
  strxtest::NginxServer nginx(false, false, true);
  strxtest::ToolResult r = runAgainstWebDAV(
      "lost_answers.py", dir, "http://127.0.0.1:" + std::to_string(nginx.plainPort) + "/", "--single PROPFIND:20");
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_NE(r.out.find("finished and restored equal"), std::string::npos) << r.out;
}

// Backups into a cloud account's folder on the strict Dropbox and Google
// Drive servers of ours, signed in with the sign-in tool through the OAuth
// proxy (cloud_end_to_end.py says what it runs and checks): the five runs
// with their restores, killed runs resumed until one finishes, the fault
// table's rows (answers lost after the service acted, errors, cut downloads),
// the table of each fault kind on each request kind (a row per request kind
// here; STRX_CLOUD_FULL_TABLE=1 runs all) and a soak of backups under mixed
// faults, each finished within two tries (STRX_CLOUD_SOAK_RUNS runs); on
// Google Drive, runs whose index rename broke off after the service did it
// (STRX_DRIVE_INDEX_RUNS runs), each leaving one object of each title; on
// Google Drive too, a storage folder seeded with the older run's index
// beside the newer one, then with two that its files cannot tell apart;
// first runs with the answer to each create lost once and twice; and
// runs killed at each step of the index's write-back, each repaired by the
// next (write_back_kills.py's table of the service's steps); and on Dropbox,
// killed runs beside a proxy slow to answer its refreshes, each next run
// signed in with what the killed one kept. On Dropbox and OneDrive, a run
// killed while its refresh is under way leaves a next run that names the
// sign-in to make again; and writers that overlap (overlap.py: a paused
// holder taken over, a newcomer whose clock runs ahead, a killed holder
// whose clock ran a day ahead) leave one writer's data that verifies and
// restores equal.
// The table's eight rows run as two tests side by side, each half on a
// storage of its own: one of them alone was the whole suite's longest path.
// Strings, not pointers: the test's name carries its parameter, and the
// test run's record of how long each test took is kept by name.
struct CloudCase {
  std::string service;
  std::string part;
  std::string rows;  // a slice of the table's rows, FIRST:END, or the kind of create; empty for all
};

class CloudBackups : public ::testing::TestWithParam<CloudCase> {};

TEST_P(CloudBackups, ComeBackEqualAndVerified) {
  const char* bin = std::getenv("STRX_TEST_BINARY_DIR");
  ASSERT_TRUE(bin);
  strxtest::TempDir dir;
  const CloudCase& c = GetParam();
  strxtest::ToolResult r = strxtest::runTool(
      "python3 restore/tests/cloud_end_to_end.py --service " + c.service + " --part " + c.part +
      (c.rows.empty() ? "" : (c.part == "creates" ? " --creates " : " --table-rows ") + c.rows) + " --build " + shellQuote(std::string(bin) + "/..") +
      " --work " + shellQuote(dir / "work") + " 2>&1");
  EXPECT_EQ(r.exitCode, 0) << r.out;
  const std::string& part = c.part;
  const std::string said = part == "runs"    ? "five runs restored equal"
                           : part == "kills" || part == "slowrefresh" ? "verified and equal"
                           : part == "table" ? "every row of the fault table passed"
                           : part == "soak"  ? "then a clean run, verify and the restore: equal"
                           : part == "index"     ? "one object of each title"
                           : part == "twins"     ? "rebuild-index left one"
                           : part == "creates"   ? "each settled by looking; one object of each title"
                           : part == "writeback" ? "every step survived"
                           : part == "writers"   ? "refused, then equal"
                           : part == "signedout" ? "signed in again, restored equal"
                           : part == "overlap"   ? "one writer's data in every overlap"
                                                 : "fault table passed";
  EXPECT_NE(r.out.find(said), std::string::npos) << r.out;
}

std::vector<CloudCase> cloudCases() {
  std::vector<CloudCase> cases;
  const std::vector<std::string> services = {"dropbox", "googledrive", "onedrivegraph"};
  for (const char* part : {"runs", "kills", "faults"})
    for (const std::string& service : services) cases.push_back({service, part, ""});
  for (const std::string& service : services) {
    cases.push_back({service, "table", "0:4"});
    cases.push_back({service, "table", "4:8"});
  }
  for (const std::string& service : services) cases.push_back({service, "soak", ""});
  cases.push_back({"googledrive", "index", ""});
  cases.push_back({"googledrive", "twins", ""});
  // Each kind of create alone: together they would be the suite's longest path.
  cases.push_back({"googledrive", "creates", "folder"});
  cases.push_back({"googledrive", "creates", "file"});
  for (const std::string& service : services) cases.push_back({service, "writeback", ""});
  cases.push_back({"dropbox", "writers", ""});
  // Kills with token refreshes under way belong to no one service.
  cases.push_back({"dropbox", "slowrefresh", ""});
  for (const char* service : {"dropbox", "onedrivegraph"}) {
    cases.push_back({service, "signedout", ""});
    cases.push_back({service, "overlap", ""});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Services, CloudBackups, ::testing::ValuesIn(cloudCases()), [](const auto& info) {
  const CloudCase& c = info.param;
  const auto colon = c.rows.find(':');
  const std::string rows = c.rows.empty()                 ? ""
                           : colon == std::string::npos ? "_" + c.rows
                                                        : "_rows" + c.rows.substr(0, colon) + "to" + c.rows.substr(colon + 1);
  return c.service + "_" + c.part + rows;
});

// A cloud account's storage is refused, before anything is made, without
// its scheme in the configuration, without a sign-in, with a password in
// its URL or without a folder below the account's root.
TEST(BackupAndRestore, CloudStoragesAreRefusedWithTheReason) {
  const char* bin = std::getenv("STRX_TEST_BINARY_DIR");
  ASSERT_TRUE(bin);
  const std::string tools = std::string(bin) + "/../tools/";
  strxtest::TempDir dir;
  makeMachine(dir);
  std::filesystem::create_directories(dir / "src");
  strxtest::writeFile(dir.file("src/a"), "a");
  const std::string env = "WINSIM_ROOT=" + shellQuote(dir / "machine") + " ";
  const std::string control = shellQuote(dir / "control");
  struct Case {
    std::string command;
    int exitCode;
    const char* says;
  } cases[] = {
      {"strx_backup " + shellQuote(dir / "src") + " dropbox://ann@/app/s " + control, 1,
       "the configuration does not enable dropbox storages (backupLocationURIScheme.dropbox)"},
      {"strx_backup " + shellQuote(dir / "src") + " googledrive://ann@drive/app/s " + control, 1,
       "no sign-in for googledrive in"},
      {"strx_backup " + shellQuote(dir / "src") + " googledrive://ann:pw@drive/app/s " + control, 1,
       "must not carry a password"},
      {"strx_backup " + shellQuote(dir / "src") + " googledrive://ann@drive/app " + control, 1,
       "must name a folder below the account's root folder"},
      {"strx_restore googledrive://ann@drive/app/s " + shellQuote(dir / "dest"), 1, "(--logins CONTROL)"},
      {"strx_restore googledrive://ann@drive/app/s " + shellQuote(dir / "dest") + " --logins " + control, 1,
       "no sign-in for googledrive in"},
      {"strx_storage verify googledrive://ann@drive/app/s", 1, "(--logins CONTROL)"},
      {"strx_storage rebuild-index googledrive://ann@drive/app/s", 1, "(--logins CONTROL)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    strxtest::ToolResult r = strxtest::runTool(env + tools + c.command + " 2>&1");
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "control"));
  EXPECT_FALSE(std::filesystem::exists(dir / "dest"));
}

// restore_kill.py says what it checks, of both formats.
TEST(BackupAndRestore, AKilledRestoreLeavesNoPartialFileUnderItsNameAndTheNextFinishesIt) {
  for (const char* format : {"standard", "fileCopy"}) {
    SCOPED_TRACE(format);
    strxtest::TempDir dir;
    strxtest::ToolResult r = runWithPrograms("restore_kill.py", dir, std::string("--format ") + format);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("the next one is equal"), std::string::npos) << r.out;
  }
}

// parallel_restore.py says what it compares.
TEST(BackupAndRestore, EightWritersRestoreATreeAsOneWriterDoes) {
  strxtest::TempDir dir;
  strxtest::ToolResult r = runWithPrograms("parallel_restore.py", dir);
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_NE(r.out.find("equal to one writer's restore"), std::string::npos) << r.out;
}

// restore_during_backup.py says what it checks.
TEST(BackupAndRestore, ARestoreDuringABackupOrAfterAKilledRunGivesOneFinishedRunsTree) {
  strxtest::TempDir dir;
  strxtest::ToolResult r = runWithPrograms("restore_during_backup.py", dir);
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_NE(r.out.find("each one complete run's tree or refused"), std::string::npos) << r.out;
}

// restore_swaps.py says what is swapped and when. Before the restore held
// its destination, the files after the swap landed in the link's target.
TEST(BackupAndRestore, AFolderSwappedForALinkMidRestoreIsNamedAndNothingLandsOutside) {
  for (const char* format : {"standard", "fileCopy", "fileZIP"}) {
    SCOPED_TRACE(format);
    strxtest::TempDir dir;
    strxtest::ToolResult r = runWithPrograms("restore_swaps.py", dir, std::string("--format ") + format);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("nothing written outside"), std::string::npos) << r.out;
  }
}

// The same swap with more writers, and the folder moved out of the
// destination or replaced by another: restore_swaps.py says what it checks.
// Before each folder was held, the files after the swap went into the folder
// put in its place, counted as restored (exit 0), and a file in flight could
// land in the folder moved out.
TEST(BackupAndRestore, AFolderMovedAwayOrReplacedMidRestoreGetsNothingMoreAndItsFilesAreNamed) {
  const struct {
    const char* swap;
    int threads;
  } cases[] = {{"link", 4}, {"move-out", 1}, {"move-out", 4}, {"replace", 1}, {"replace", 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.swap) + ", " + std::to_string(c.threads) + " writers");
    strxtest::TempDir dir;
    strxtest::ToolResult r = runWithPrograms(
        "restore_swaps.py", dir,
        std::string("--format standard --swap ") + c.swap + " --threads " + std::to_string(c.threads));
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("nothing written outside"), std::string::npos) << r.out;
  }
}

// pipes_sockets_devices.py says which items and what it checks. Before, the
// file-copy formats dropped special files without a word, the data-based
// restore failed on them naming nothing, and a file named like another's
// shortened name made the file-copy backup wait for good.
TEST(BackupAndRestore, SpecialFilesAndLongNamesAreKeptOrNamedAndNoRunHangs) {
  for (const char* format : {"standard", "fileCopy", "fileZIP"}) {
    SCOPED_TRACE(format);
    strxtest::TempDir dir;
    strxtest::ToolResult r = runWithPrograms("pipes_sockets_devices.py", dir, std::string("--format ") + format);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("every item kept or named"), std::string::npos) << r.out;
  }
}

// hostile_names.py says which names and what it checks.
TEST(BackupAndRestore, ANameThatCouldNotComeBackFailsItsItemOnly) {
  strxtest::TempDir dir;
  strxtest::ToolResult r = runWithPrograms("hostile_names.py", dir);
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_NE(r.out.find("every other file restored"), std::string::npos) << r.out;
}

TEST_F(Restore, ControllerStepsAndItsErrors) {
  EXPECT_THROW(strx::CRestoreAllController(storage.get(), keys.get(), fs.get(), CURI(u"relative/dest"), CTime()),
               basq::CInvalidArgError);
  try {
    strx::CRestorer(storage.get(), keys.get(), nullptr, fs.get(), CURI(u"relative"), nullptr, false,
                    strx::CRunOptions());
    ADD_FAILURE();
  } catch (const basq::CInvalidArgError& e) {
    EXPECT_EQ(e.getProp("destFolderURI"), String(u"relative"));
  }
  writeRun({root}, at(100));
  writeRevision(root, 1, strx::folderIndexFileTypeFull, {Entry::file(u"a", "1"), Entry::file(u"b", "2")}, at(100), 1);
  std::string dest = dir / "dest";
  std::filesystem::create_directories(dest);
  basq::P<strx::CRestoreAllController> c =
      new strx::CRestoreAllController(storage.get(), keys.get(), fs.get(), uriOf(dest), CTime());
  EXPECT_THROW(c->getCurrItemReader(), basq::CBadStateError);
  bool has = false;
  int polls = 0;
  while (!c->advanceToNextFolder(has)) ++polls;
  EXPECT_GE(polls, 2);  // Init, LoadRootFolders...
  ASSERT_TRUE(has);
  EXPECT_EQ(c->getCurrFolderOrigPath().getPath(), String(u"C:\\data"));
  EXPECT_EQ(c->getCurrFolderDestURI(), uriOf(dest + "/C_data"));
  std::vector<std::string> names;
  for (;;) {
    while (!c->advanceToNextItem(has)) {
    }
    if (!has) break;
    names.push_back(c->getCurrItemReader()->getCurrName().toUTF8());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  while (!c->advanceToNextFolder(has)) {
  }
  EXPECT_FALSE(has);
  EXPECT_EQ(c->getState(), strx::CRestoreAllController::NoMoreFolders);

  // Outside every root: below the destination by its whole path.
  EXPECT_EQ(c->getDestURIForFolder(CBackupPath(u"D:\\other\\x")), uriOf(dest + "/D/other/x"));
}

TEST_F(Restore, NothingFromACraftedStorageLandsOutsideTheDestination) {
  std::string canary = dir / "canary";
  materialize(canary, {{"keep", "f:precious"}, {"sub/deeper", "f:also"}});
  auto sum = [&] { return mustRunTool("cd " + shellQuote(canary) + " && find . -print0 | sort -z | xargs -0 ls -ld --time-style=+%s | md5sum; cat keep sub/deeper | md5sum"); };
  std::string before = sum();
  String canaryPath = basq::fromHostPath(canary).toString();

  Entry up = Entry::folder(u"up");
  up.nodeID = 9;  // the folder "up" is its own parent below: no link, a folder of its own
  Entry upAgain = Entry::folder(u"again");
  upAgain.nodeID = 9;
  Entry fileNode = Entry::file(u"f", "f");
  fileNode.nodeID = 10;
  Entry linkToFile = Entry::link(u"fl", u"C:\\x", basq::IFileInfoBase::symLinkFile);
  linkToFile.nodeID = 10;  // another kind than its node: no link to the file, a link of its own
  Entry lFile = Entry::file(u"l", "through the link?");
  Entry lFolder = Entry::folder(u"l");
  writeRun({root}, at(100));
  writeRevision(root, 1, strx::folderIndexFileTypeFull,
                {Entry::file(u"..", "x"), Entry::file(u"a/b", "x"), Entry::file(u"C:x", "x"),
                 Entry::link(u"l", canaryPath.c_str(), basq::IFileInfoBase::symLinkFolder), lFile, lFolder, up,
                 fileNode, linkToFile, Entry::file(u"ok", "fine")},
                at(100), 1);
  writeRevision(CBackupPath(u"C:\\data\\l"), 1, strx::folderIndexFileTypeFull, {Entry::file(u"keep", "overwritten?")},
                at(100));
  writeRevision(CBackupPath(u"C:\\data\\up"), 1, strx::folderIndexFileTypeFull, {upAgain}, at(100));
  // Folder paths that climb out of their root.
  writeRevision(CBackupPath(u"C:\\data\\..\\..\\escape"), 1, strx::folderIndexFileTypeFull,
                {Entry::file(u"keep", "x")}, at(100));

  std::string dest = dir / "dest";
  Outcome out = restoreAll(dest, CTime());
  EXPECT_EQ(sum(), before);
  EXPECT_EQ(strxtest::readFile(dest + "/C_data/ok"), "fine");
  EXPECT_EQ(strxtest::readFile(dest + "/C_data/f"), "f");
  EXPECT_TRUE(std::filesystem::is_symlink(dest + "/C_data/l"));
  EXPECT_FALSE(std::filesystem::exists(dir / "escape"));
  EXPECT_TRUE(std::filesystem::is_symlink(dest + "/C_data/fl"));
  EXPECT_TRUE(std::filesystem::is_directory(dest + "/C_data/up/again"));
  EXPECT_FALSE(std::filesystem::is_symlink(dest + "/C_data/up/again"));
  // Each refusal is in the log.
  for (const char* line :
       {"R\tC:\\data\tbadpath\t1\tRefused to restore an item '..'", "\tRefused to restore an item 'a/b'",
        "\tRefused to restore an item 'C:x'", "R\tC:\\data\\l\tfilesystem\t0\tCannot open",
        "R\tC:\\data\\l\tfilesystem\t2\tRefused to restore the folder",
        "N\tC:\\data\\..\\..\\escape\tbadpath\t1\t",
        "/dest/C_data/l\tfilesystem\t0\tRefused to restore into",
        "n\tC:\\data\tfilecorrupted\t1\tThe storage is damaged: its folder index (run 1) holds an entry 'l' that "
        "does not sort after 'l'"})
    EXPECT_NE(out.log.find(line), std::string::npos) << line << "\n" << out.log;
  EXPECT_EQ(out.errors, 8) << out.log;  // one per line

  // Eight writers refuse the same, in the same order, the controller's
  // refusal of a folder among them.
  const std::string dest8 = dir / "dest8";
  Outcome eight = restoreAll(dest8, CTime(), 8);
  for (size_t at = eight.log.find(dest8); at != std::string::npos; at = eight.log.find(dest8, at))
    eight.log.replace(at, dest8.size(), dest);
  EXPECT_EQ(eight.log, out.log);
  EXPECT_EQ(eight.errors, out.errors);
  EXPECT_EQ(sum(), before);
  EXPECT_EQ(differences(dest, dest8), "");
}

TEST_F(Restore, InjectedErrorsOfEachKindAreLoggedCountedAndSkipWhatTheySay) {
  writeRun({root}, at(100));
  writeRevision(root, 1, strx::folderIndexFileTypeFull,
                {Entry::file(u"a", "1"), Entry::file(u"b", "2"), Entry::folder(u"sub")}, at(100));
  writeRevision(sub, 1, strx::folderIndexFileTypeFull, {Entry::file(u"s", "3")}, at(100));
  const basq::CError fake("injected", "test", 5);
  struct Case {
    const char* name;
    void (strx::CRestorer::*set)(const basq::CError*);
    const char* logType;
    bool throwsOut;     // the restore ends with the error
    int64_t errors;     // reported before the first one is cleared
    const char* missing;  // what the failure left out, relative to C_data
  };
  const Case cases[] = {
      {"next folder", &strx::CRestorer::setFakeNextFolderError, "N", true, 1, "a"},
      {"next item", &strx::CRestorer::setFakeNextItemError, "n", false, 2, "a"},
      {"restore item", &strx::CRestorer::setFakeRestoreItemError, "R", false, 4, "a"},
      {"create folder", &strx::CRestorer::setFakeCreateDestFolderError, "c", false, 2, "sub/s"},
      {"modified time", &strx::CRestorer::setFakePreserveDestFolderModifiedTimeError, "m", false, 1, ""},
  };
  strx::CRunOptions oneWriter;
  oneWriter.workers = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dest = dir / (std::string("dest-") + c.logType);
    // The folder must exist beforehand for its time to be put back.
    if (c.logType == std::string("m")) std::filesystem::create_directories(dest + "/C_data/sub");
    std::filesystem::create_directories(dest);
    std::string log = dir / (std::string("log-") + c.logType);
    int64_t errors = -1;
    bool threw = false;
    {
      basq::P<strx::CRestoreLogWriter> writer = new strx::CRestoreLogWriter(basq::fromHostPath(log), true, false);
      basq::P<strx::CRestoreAllController> controller =
          new strx::CRestoreAllController(storage.get(), keys.get(), fs.get(), uriOf(dest), CTime());
      basq::P<strx::CRestorer> r =
          new strx::CRestorer(storage.get(), keys.get(), controller.get(), fs.get(), uriOf(dest), writer.get(), false,
                              oneWriter);
      ((*r).*c.set)(&fake);
      try {
        for (int i = 0; i < 100000 && !r->isFinished(); ++i) r->work();
      } catch (const basq::CError& e) {
        threw = true;
        EXPECT_EQ(e.getMessage(), String(u"injected"));
      }
      errors = r->getErrorCount();
    }
    EXPECT_EQ(threw, c.throwsOut);
    EXPECT_EQ(errors, c.errors);
    std::string summary = logSummary(log);
    std::istringstream lines(summary);
    int logged = 0;
    for (std::string line; std::getline(lines, line);) {
      EXPECT_EQ(line.substr(0, 2), std::string(c.logType) + "\t") << line;
      EXPECT_NE(line.find("\ttest\t5\tinjected"), std::string::npos) << line;
      ++logged;
    }
    EXPECT_EQ(logged, c.errors) << summary;
    if (*c.missing) {
      EXPECT_FALSE(std::filesystem::exists(dest + "/C_data/" + c.missing));
    }
  }
}

class SelectedRestore : public Restore {
 protected:
  basq::P<CBackupItem> base{new CBackupItem()};

  static basq::P<CBackupItem> item(CBackupItem* parent, const char16_t* name, basq::IFileInfoBase::Type type) {
    basq::P<CBackupItem> i = new CBackupItem();
    i->setName(name);
    i->setType(type);
    parent->addSubItem(i.get());
    return i;
  }

  void SetUp() override {
    writeRun({root}, at(100));
    writeRevision(root, 1, strx::folderIndexFileTypeFull,
                  {Entry::file(u"B", "B"), Entry::file(u"a", "a"), Entry::file(u"c", "c"), Entry::folder(u"sub"),
                   Entry::folder(u"zz")},
                  at(100));
    writeRevision(sub, 1, strx::folderIndexFileTypeFull, {Entry::file(u"s1", "1"), Entry::file(u"s2", "2")}, at(100));
    writeRevision(CBackupPath(u"C:\\data\\zz"), 1, strx::folderIndexFileTypeFull, {Entry::file(u"z", "z")}, at(100));
  }

  std::vector<std::string> restoreSelection(const std::string& dest, bool includeUnlisted) {
    basq::P<strx::CRestoreSelectedItemsController> c = new strx::CRestoreSelectedItemsController(
        storage.get(), keys.get(), fs.get(), uriOf(dest), base.get(), nullptr, CTime(), includeUnlisted);
    Outcome outcome = drive(c.get(), dest);
    EXPECT_EQ(outcome.errors, 0) << outcome.log;
    std::vector<std::string> out;
    for (auto it = std::filesystem::recursive_directory_iterator(dest); it != std::filesystem::recursive_directory_iterator(); ++it)
      out.push_back(std::filesystem::relative(it->path(), dest).string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(SelectedRestore, OnlyWhatTheTreeSelectsIsRestored) {
  basq::P<CBackupItem> data = item(base.get(), u"C:\\data", basq::IFileInfoBase::typeFolder);
  // Sorted as a user sees them, not in the index's code-point order ("B"
  // before "a"): matching "a" after "B" needs the search to wrap.
  basq::P<CBackupItem> a = item(data.get(), u"a", basq::IFileInfoBase::typeFile);
  basq::P<CBackupItem> b = item(data.get(), u"B", basq::IFileInfoBase::typeFile);
  basq::P<CBackupItem> c = item(data.get(), u"c", basq::IFileInfoBase::typeFile);
  basq::P<CBackupItem> s = item(data.get(), u"sub", basq::IFileInfoBase::typeFolder);
  basq::P<CBackupItem> s1 = item(s.get(), u"s1", basq::IFileInfoBase::typeFile);
  item(s.get(), u"s2", basq::IFileInfoBase::typeFile);
  data->setSubItemsInitialized(true);
  s->setSubItemsInitialized(true);

  // State 3 at the root: its listed, selected entries only; "zz" is not
  // listed.
  data->setSelected(CBackupItem::SelectedAll);
  b->setSelected(CBackupItem::SelectedNone);
  s1->setSelected(CBackupItem::SelectedNone);
  ASSERT_EQ(data->getSelected(), CBackupItem::SelectedSelfAndSomeSubItems);
  ASSERT_EQ(s->getSelected(), CBackupItem::SelectedSelfAndSomeSubItems);
  EXPECT_EQ(restoreSelection(dir / "d1", false),
            (std::vector<std::string>{"C_data", "C_data/a", "C_data/c", "C_data/sub", "C_data/sub/s2"}));
  // Unlisted entries come along when asked for.
  EXPECT_EQ(restoreSelection(dir / "d2", true),
            (std::vector<std::string>{"C_data", "C_data/a", "C_data/c", "C_data/sub", "C_data/sub/s2", "C_data/zz",
                                      "C_data/zz/z"}));

  // State 2 whose sub-items are selected: the folder is the root, and a
  // fully selected folder brings everything, listed or not.
  data->setSelected(CBackupItem::SelectedNone);
  s->setSelected(CBackupItem::SelectedAll);
  s->removeSubItem(1);
  ASSERT_EQ(data->getSelected(), CBackupItem::SelectedSomeSubItems);
  EXPECT_EQ(restoreSelection(dir / "d3", false), (std::vector<std::string>{"C_data", "C_data/sub", "C_data/sub/s1",
                                                                           "C_data/sub/s2"}));
  // Ignored for the destination: its contents go straight into it.
  data->setSelected(CBackupItem::SelectedAll);
  data->setIgnoreForDestPathGeneration(true);
  s->setIgnoreForDestPathGeneration(true);
  EXPECT_EQ(restoreSelection(dir / "d4", false),
            (std::vector<std::string>{"B", "a", "c", "s1", "s2", "sub", "zz", "zz/z"}));

  // Nothing selected: nothing restored.
  data->setSelected(CBackupItem::SelectedNone);
  EXPECT_EQ(restoreSelection(dir / "d5", false), std::vector<std::string>{});

  item(base.get(), u"file", basq::IFileInfoBase::typeFile);
  try {
    strx::CRestoreSelectedItemsController(storage.get(), keys.get(), fs.get(), uriOf(dir / "d6"), base.get(), nullptr,
                                          CTime(), false);
    ADD_FAILURE();
  } catch (const basq::CInvalidArgError& e) {
    EXPECT_NE(e.getMessage().find(u"('file' type 1)"), String::npos) << e.getMessage().toUTF8();
  }
}

TEST(URIDatabase, IDsAreSharedPerFolderAndReadBack) {
  basq::P<strx::CURIDatabase> db = new strx::CURIDatabase();
  int64_t a = db->getURIID(CURI(u"file:///C:/restore/a/b"));
  EXPECT_EQ(db->getURIID(CURI(u"file:///C:/restore/a/b")), a);
  EXPECT_EQ(db->getURIID(CURI(u"file:///C:/restore/a/./b")), a);
  int64_t parent = db->getURIID(CURI(u"file:///C:/restore/a"));
  int64_t c = db->getURIID(parent, u"c");
  EXPECT_EQ(c, a + 1);  // one row more
  EXPECT_EQ(db->getURIFromID(c), CURI(u"file:///C:/restore/a/c"));
  int64_t drive = db->getURIID(CURI(u"file:///D:/"));
  EXPECT_EQ(db->getURIFromID(drive).toString(true), String(u"file:///D:/"));
  int64_t q = db->getURIID(CURI(u"http://host:81/?x=1#frag"));
  EXPECT_EQ(db->getURIFromID(q).toString(true), String(u"http://host:81/"));
  EXPECT_THROW(db->getURIFromID(1000), basq::CError);
}

// Collects the loader's results on its own thread.
class CCollector : public basq::CBase, public virtual strx::IBackupItemLoader::ILoadedSubItemHandler {
 public:
  void handleLoadedSubItems(CBackupItem* item, strx::IBackupItemLoader::ItemArray* subItems) override {
    basq::P<strx::IBackupItemLoader::CUpdateBackupItemAction> action =
        new strx::IBackupItemLoader::CUpdateBackupItemAction(item, subItems);
    action->performAction();
  }
};

struct Waiter {
  std::mutex m;
  std::condition_variable cv;
  int done = 0;
  std::string error;
  strx::IBackupItemLoader::DoneCallback callback() {
    return [this](const std::exception* e) {
      std::lock_guard<std::mutex> lock(m);
      if (e) error = e->what();
      ++done;
      cv.notify_all();
    };
  }
  void wait(int count) {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return done >= count; });
  }
};

std::vector<std::string> names(const CBackupItem& item) {
  std::vector<std::string> out;
  for (int32_t i = 0; i < item.getSubItemCount(); ++i) out.push_back(item.getSubItem(i)->getName().toUTF8());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(Restore, TheLoaderListsExactlyWhatARestoreAtThatTimeWrites) {
  auto runs = fiveRuns();
  basq::P<CStorageChest> chest = new CStorageChest(storage.get());
  basq::P<CCollector> collector = new CCollector();
  basq::P<strx::CBackupItemLoader> loader = new strx::CBackupItemLoader(collector.get(), chest.get(), keys.get());
  Waiter waiter;
  int requests = 0;
  basq::P<CBackupItem> top = new CBackupItem();
  loader->loadFolderContents(CBackupPath(), top.get(), CTime(), waiter.callback());
  EXPECT_TRUE(top->getRefreshingSubItems() || top->getSubItemsInitialized());
  waiter.wait(++requests);
  EXPECT_EQ(names(*top), std::vector<std::string>{"C:\\data"});
  EXPECT_TRUE(top->getSubItemsInitialized());
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(i);
    std::string dest = dir / ("dest" + std::to_string(i));
    restoreAll(dest, runs[i].first);
    for (const CBackupPath& folder : {root, sub}) {
      basq::P<CBackupItem> item = new CBackupItem();
      loader->loadFolderContents(folder, item.get(), runs[i].first, waiter.callback());
      waiter.wait(++requests);
      EXPECT_EQ(waiter.error, "");
      std::vector<std::string> written;
      std::string host = dest + "/C_data" + (folder == sub ? "/sub" : "");
      for (const auto& e : std::filesystem::directory_iterator(host)) written.push_back(e.path().filename().string());
      std::sort(written.begin(), written.end());
      EXPECT_EQ(names(*item), written);
    }
  }
  // Big's size and a file's time come along.
  basq::P<CBackupItem> item = new CBackupItem();
  loader->loadFolderContents(root, item.get(), CTime(), waiter.callback());
  waiter.wait(++requests);
  for (int32_t i = 0; i < item->getSubItemCount(); ++i) {
    basq::P<CBackupItem> s = item->getSubItem(i);
    if (s->getName() == String(u"big")) {
      EXPECT_EQ(s->getSize(), 300000);
    } else if (s->getName() == String(u"old")) {
      EXPECT_EQ(s->getModifiedTime(), CTime::fromCTime(1234567890));
    } else if (s->getName() == String(u"sub")) {
      EXPECT_EQ(s->getType(), basq::IFileInfoBase::typeFolder);
    }
  }
}

// A run writes nothing after its end: a part of its folder's index that the
// storage dates later (stored back by another writer) is still that run's,
// for a restore as of any later time, a selected one and the loader alike.
TEST_F(Restore, APartStoredAfterItsRunEndedIsStillThatRunsAsOfEveryLaterTime) {
  writeRun({root}, at(100));
  writeRevision(root, 1, strx::folderIndexFileTypeFull,
                {Entry::file(u"a", "a1"), Entry::file(u"b", "b1"), Entry::folder(u"sub")}, at(300));
  writeRevision(sub, 1, strx::folderIndexFileTypeFull, {Entry::file(u"s1", "s1")}, at(100));
  writeRun({root}, at(200));
  writeRevision(root, 2, strx::folderIndexFileTypeDiff, {Entry::file(u"b", "b2")}, at(200));
  const Tree first = {{"a", "f:a1"}, {"b", "f:b1"}, {"sub/s1", "f:s1"}};
  Tree second = first;
  second["b"] = "f:b2";
  basq::P<CStorageChest> chest = new CStorageChest(storage.get());
  basq::P<CCollector> collector = new CCollector();
  basq::P<strx::CBackupItemLoader> loader = new strx::CBackupItemLoader(collector.get(), chest.get(), keys.get());
  Waiter waiter;
  int requests = 0;
  int n = 0;
  for (const auto& [time, tree] : std::vector<std::pair<CTime, Tree>>{{at(150), first}, {at(250), second}}) {
    SCOPED_TRACE(n);
    const std::string dest = dir / ("dest" + std::to_string(++n)), expected = dir / ("expected" + std::to_string(n));
    materialize(expected, tree);
    const Outcome out = restoreAll(dest, time);
    EXPECT_EQ(out.errors, 0) << out.log;
    EXPECT_EQ(differences(expected, dest + "/C_data"), "");

    basq::P<CBackupItem> base = new CBackupItem(), data = new CBackupItem();
    data->setName(u"C:\\data");
    data->setType(basq::IFileInfoBase::typeFolder);
    base->addSubItem(data.get());
    data->setSelected(CBackupItem::SelectedAll);
    const std::string selected = dir / ("selected" + std::to_string(n));
    basq::P<strx::CRestoreSelectedItemsController> controller = new strx::CRestoreSelectedItemsController(
        storage.get(), keys.get(), fs.get(), uriOf(selected), base.get(), nullptr, time, false);
    EXPECT_EQ(drive(controller.get(), selected).errors, 0);
    EXPECT_EQ(differences(expected, selected + "/C_data"), "");

    basq::P<CBackupItem> listed = new CBackupItem();
    loader->loadFolderContents(root, listed.get(), time, waiter.callback());
    waiter.wait(++requests);
    EXPECT_EQ(waiter.error, "");
    EXPECT_EQ(names(*listed), (std::vector<std::string>{"a", "b", "sub"}));
  }
}

TEST_F(Restore, ALoaderWithoutStorageFailsEveryRequest) {
  basq::P<CStorageChest> chest = new CStorageChest(storage.get());
  chest->failStorage = true;
  basq::P<CCollector> collector = new CCollector();
  Waiter waiter;
  basq::P<CBackupItem> item = new CBackupItem();
  basq::P<strx::CBackupItemLoader> loader;
  {
    basq::CLogCapture log;
    loader = new strx::CBackupItemLoader(collector.get(), chest.get(), keys.get());
    // Queued before the thread failed: aborted; after: refused.
    for (int i = 1; i < 1000; ++i) {
      try {
        loader->loadFolderContents(root, item.get(), CTime(), waiter.callback());
      } catch (const basq::CError& e) {
        EXPECT_EQ(e.getMessage(), String(u"no storage today"));
        return;
      }
      waiter.wait(i);
      EXPECT_EQ(waiter.error, "Aborted due to top level exception.");
    }
    ADD_FAILURE() << "the loader kept serving";
  }
}

// Counts each data batch's and each folder index part's downloads, from any thread.
class CCountingStorage : public strx::CReadOnlyBackupStorageWrapper {
 public:
  using CReadOnlyBackupStorageWrapper::CReadOnlyBackupStorageWrapper;
  basq::P<strx::IOperation> downloadDataBatch(const String& id) override {
    count(m_batches, id);
    return CReadOnlyBackupStorageWrapper::downloadDataBatch(id);
  }
  basq::P<strx::IOperation> downloadFolderIndexPart(const strx::CFolderIndexFileID& id) override {
    count(m_indexParts, id.toString());
    return CReadOnlyBackupStorageWrapper::downloadFolderIndexPart(id);
  }
  std::map<std::string, int> downloads() const {
    std::lock_guard lock(m_mutex);
    return m_batches;
  }
  std::map<std::string, int> indexDownloads() const {
    std::lock_guard lock(m_mutex);
    return m_indexParts;
  }

 private:
  void count(std::map<std::string, int>& of, const String& id) {
    std::lock_guard lock(m_mutex);
    ++of[id.toUTF8()];
  }
  mutable std::mutex m_mutex;
  std::map<std::string, int> m_batches;
  std::map<std::string, int> m_indexParts;
};

// Six folders of small files, each folder's in batches of its own.
Tree writeSmallFolders(restoretest::BackupFixture& b, const CBackupPath& root, int filesPerFolder) {
  Tree tree;
  std::vector<Entry> folders;
  for (int d = 0; d < 6; ++d) {
    const std::string name = "d" + std::to_string(d);
    std::vector<Entry> files;
    for (int f = 0; f < filesPerFolder; ++f) {
      const std::string file = "f" + std::to_string(100 + f), data = name + "/" + file + std::string(f * 7, 'x');
      files.push_back(Entry::file(String::fromUTF8(file).c_str(), data));
      tree[name + "/" + file] = "f:" + data;
    }
    b.writeRevision(root.cloneAddOriginalPathComponent(String::fromUTF8(name)), 1, strx::folderIndexFileTypeFull,
                    files, at(100));
    folders.push_back(Entry::folder(String::fromUTF8(name).c_str()));
  }
  b.writeRevision(root, 1, strx::folderIndexFileTypeFull, folders, at(100));
  return tree;
}

// With writers, the batches the files read are read ahead of them and are
// the very ones the folder's check of its run's batches looks at: each is
// downloaded once, where the check read it a second time on its own; the
// folders' indexes are read ahead of their turn, and each as often as one
// writer reads it; the tree and the log stay those of one writer.
TEST_F(Restore, WithWritersEachBatchIsDownloadedOnceForTheFilesAndTheCheck) {
  writeRun({root}, at(100));
  const Tree tree = writeSmallFolders(*this, root, 20);
  const std::string expected = dir / "expected";
  materialize(expected, tree);
  basq::P<CCountingStorage> countingOne = new CCountingStorage(storage.get());
  const Outcome one = restoreAll(dir / "one", CTime(), 1, countingOne.get());
  EXPECT_EQ(one.errors, 0) << one.log;
  EXPECT_EQ(countingOne->indexDownloads().size(), 7u);
  EXPECT_EQ(differences(expected, dir / "one/C_data"), "");
  for (const int writers : {2, 4}) {
    SCOPED_TRACE(std::to_string(writers) + " writers");
    basq::P<CCountingStorage> counting = new CCountingStorage(storage.get());
    const std::string dest = dir / ("writers-" + std::to_string(writers));
    const Outcome many = restoreAll(dest, CTime(), writers, counting.get());
    EXPECT_EQ(many.errors, one.errors);
    EXPECT_EQ(many.log, one.log);
    EXPECT_EQ(many.files, one.files);
    EXPECT_EQ(differences(expected, dest + "/C_data"), "");
    const std::map<std::string, int> downloads = counting->downloads();
    EXPECT_EQ(downloads.size(), 6u);
    for (const auto& [id, count] : downloads) EXPECT_EQ(count, 1) << id;
    EXPECT_EQ(counting->indexDownloads(), countingOne->indexDownloads());
  }
}

// The storage's walk of all its folders fails after its first files, as a
// damaged index does; a walk of one folder's files reads on.
class CFailingWalkStorage : public strx::CReadOnlyBackupStorageWrapper {
 public:
  CFailingWalkStorage(strx::IReadOnlyBackupStorage* inner, int filesBeforeFailing)
      : CReadOnlyBackupStorageWrapper(inner), m_files(filesBeforeFailing) {}
  basq::P<strx::IFolderBasedFileEnum> createFolderBasedFileEnum(const String& prefix) override {
    basq::P<strx::IFolderBasedFileEnum> inner = CReadOnlyBackupStorageWrapper::createFolderBasedFileEnum(prefix);
    return prefix.isEmpty() ? new CFailing(inner.get(), m_files) : inner;
  }

 private:
  class CFailing : public basq::CBase, public virtual strx::IFolderBasedFileEnum {
   public:
    CFailing(strx::IFolderBasedFileEnum* inner, int files) : m_inner(inner), m_left(files) {}
    bool next() override {
      if (m_left-- <= 0) throw basq::CError("The storage's index cannot be read here.");
      return m_inner->next();
    }
    const strx::CFolderBasedFileID& getCurrFileID() override { return m_inner->getCurrFileID(); }
    CTime getCurrFileStoreTime() override { return m_inner->getCurrFileStoreTime(); }
    void storeState(basq::CDataOutStream& out) const override { m_inner->storeState(out); }

   private:
    basq::P<strx::IFolderBasedFileEnum> m_inner;
    int m_left;
  };
  int m_files;
};

// A walk of the storage that fails ends the restore with its error, and
// the folders it gave before are restored: with writers, which look ahead
// of the current folder and meet the error early, the same as one writer
// restores. Each cut leaves a different number of folders before it.
TEST_F(Restore, AFailingWalkEndsTheRestoreAfterTheFoldersItGaveWithWritersAsWithOne) {
  writeRun({root}, at(100));
  writeSmallFolders(*this, root, 4);
  auto restoreUntilTheError = [&](int files, int writers, const std::string& dest) {
    basq::P<CFailingWalkStorage> failing = new CFailingWalkStorage(storage.get(), files);
    basq::P<strx::CRestoreAllController> controller =
        new strx::CRestoreAllController(failing.get(), keys.get(), fs.get(), uriOf(dest), CTime());
    std::filesystem::create_directories(dest);
    std::string error;
    {
      basq::P<strx::CRestoreLogWriter> log =
          new strx::CRestoreLogWriter(basq::fromHostPath(dest + ".log"), true, false);
      strx::CRunOptions options;
      options.workers = writers;
      basq::P<strx::CRestorer> restorer =
          new strx::CRestorer(failing.get(), keys.get(), controller.get(), fs.get(), uriOf(dest), log.get(), false,
                              options);
      try {
        for (int i = 0; i < 1000000 && !restorer->isFinished(); ++i) restorer->work();
        ADD_FAILURE() << "the restore finished";
      } catch (const basq::CError& e) {
        error = e.getMessage().toUTF8();
      }
    }
    std::set<std::string> written;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dest))
      if (entry.is_regular_file()) written.insert(std::filesystem::relative(entry.path(), dest).string());
    return std::make_pair(error, written);
  };
  std::set<size_t> restoredCounts;
  for (const int files : {3, 6, 9}) {
    SCOPED_TRACE(std::to_string(files) + " files walked");
    const auto one = restoreUntilTheError(files, 1, dir / ("walk-" + std::to_string(files) + "-one"));
    const auto many = restoreUntilTheError(files, 4, dir / ("walk-" + std::to_string(files) + "-many"));
    EXPECT_EQ(one.first, "The storage's index cannot be read here.");
    EXPECT_EQ(many.first, one.first);
    EXPECT_EQ(many.second, one.second);
    restoredCounts.insert(one.second.size());
  }
  // The cuts fall after different numbers of folders, some of them whole.
  EXPECT_EQ(restoredCounts.size(), 3u);
  EXPECT_GT(*restoredCounts.rbegin(), 0u);
}

// Each folder asks whether its parent still holds it; a parent whose own
// walk came first answers from that walk. A restore of selected items
// walks each parent before its folders, so it reads every index once: the
// root and each of its six folders. (A restore of all meets the folders in
// the storage's order; a parent met later is read again for them, and the
// old-type-change storage's tests judge both ways.)
TEST_F(Restore, AParentWalkedBeforeItsFoldersIsNotReadAgainForThem) {
  writeRun({root}, at(100));
  const Tree tree = writeSmallFolders(*this, root, 3);
  const std::string expected = dir / "expected";
  materialize(expected, tree);
  for (const int writers : {1, 4}) {
    SCOPED_TRACE(std::to_string(writers) + " writers");
    basq::P<CCountingStorage> counting = new CCountingStorage(storage.get());
    basq::P<CBackupItem> base = new CBackupItem();
    basq::P<CBackupItem> item = new CBackupItem();
    item->setName(root.getPath());
    item->setType(basq::IFileInfoBase::typeFolder);
    base->addSubItem(item.get());
    item->setSelected(CBackupItem::SelectedAll);
    const std::string dest = dir / ("parents-first-" + std::to_string(writers));
    basq::P<strx::CRestoreSelectedItemsController> controller = new strx::CRestoreSelectedItemsController(
        counting.get(), keys.get(), fs.get(), uriOf(dest), base.get(), nullptr, CTime(), false);
    const Outcome outcome = drive(controller.get(), dest, writers, counting.get());
    EXPECT_EQ(outcome.errors, 0) << outcome.log;
    EXPECT_EQ(differences(expected, dest + "/C_data"), "");
    const std::map<std::string, int> downloads = counting->indexDownloads();
    EXPECT_EQ(downloads.size(), 7u);
    for (const auto& [id, count] : downloads) EXPECT_EQ(count, 1) << id;
  }
}

// Killed anywhere while four writers and the read-ahead work, a restore
// leaves under each file's name that file whole or nothing, and the next
// restore into the same place finishes the tree.
TEST_F(Restore, ARestoreWithWritersKilledMidwayLeavesWholeFilesAndTheNextFinishesIt) {
  writeRun({root}, at(100));
  const Tree tree = writeSmallFolders(*this, root, 30);
  const std::string expected = dir / "expected";
  materialize(expected, tree);
  auto restoreThrough = [&](basq::IFileSystem* files, const std::string& dest) {
    std::filesystem::create_directories(dest);
    basq::P<strx::CRestoreAllController> controller =
        new strx::CRestoreAllController(storage.get(), keys.get(), files, uriOf(dest), CTime());
    strx::CRunOptions options;
    options.workers = 4;
    basq::P<strx::CRestorer> restorer =
        new strx::CRestorer(storage.get(), keys.get(), controller.get(), files, uriOf(dest), nullptr, false, options);
    for (int i = 0; i < 1000000 && !restorer->isFinished(); ++i) restorer->work();
  };
  // Files and moves: the writes that make a file's bytes and name.
  const std::set<std::string> fileWrites{"file", "move"};
  basq::P<CStopAtWrite> counter = new CStopAtWrite(fs.get(), -1, fileWrites);
  restoreThrough(counter.get(), dir / "whole");
  EXPECT_EQ(differences(expected, dir / "whole/C_data"), "");
  const int writes = static_cast<int>(counter->writes.size());
  ASSERT_GT(writes, 300);
  int k = 0;
  for (const int point : {2, writes / 4, writes / 2, writes - 3}) {
    SCOPED_TRACE("killed at write " + std::to_string(point) + " of " + std::to_string(writes));
    const std::string dest = dir / ("dest" + std::to_string(++k)), data = dest + "/C_data";
    const strxtest::CrashOutcome killed = strxtest::crashDuring([&] {
      basq::P<CStopAtWrite> stop = new CStopAtWrite(fs.get(), point, fileWrites);
      restoreThrough(stop.get(), dest);
    });
    ASSERT_TRUE(killed.killed);
    int whole = 0;
    if (std::filesystem::exists(data)) {
      for (auto it = std::filesystem::recursive_directory_iterator(data);
           it != std::filesystem::recursive_directory_iterator(); ++it) {
        if (!it->is_regular_file()) continue;
        const std::string rel = std::filesystem::relative(it->path(), data).string();
        if (it->path().filename().string().rfind(".strx-", 0) == 0) continue;  // parts and the marker
        ASSERT_TRUE(tree.count(rel)) << rel;
        EXPECT_EQ("f:" + strxtest::readFile(it->path().string()), tree.at(rel)) << rel;
        ++whole;
      }
    }
    if (point > writes / 4) {
      EXPECT_GT(whole, 0);
    }
    const Outcome out = restoreAll(dest, CTime(), 4);
    EXPECT_EQ(out.errors, 0) << out.log;
    EXPECT_EQ(out.log, "");
    EXPECT_FALSE(std::filesystem::exists(dest + "/C_data#2"));
    EXPECT_EQ(differences(expected, data), "");
  }
}

}  // namespace
