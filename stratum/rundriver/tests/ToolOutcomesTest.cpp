// What the user's programs (tools/strx_backup, strx_restore, strx_storage)
// answer to bad input: the exit code, the message on stderr, and that
// nothing was written where it should not be.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"

namespace fs = std::filesystem;
using strxtest::shellQuote;

namespace {

std::string toolPath(const std::string& name) {
  const char* dir = std::getenv("STRX_TEST_BINARY_DIR");
  return (fs::path(dir ? dir : ".") / ".." / "tools" / name).lexically_normal().string();
}

struct ToolOutcome {
  int code = -1;
  std::string out, err;
};

// Every file below a folder with its size and modification time; "absent"
// for a folder that does not exist.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  if (!fs::exists(folder, ec)) return {{"", "absent"}};
  if (!fs::is_directory(folder)) return {{"", "file of " + std::to_string(fs::file_size(folder))}};
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    const std::string rel = e.path().lexically_relative(folder).string();
    if (e.is_regular_file())
      files[rel] = std::to_string(e.file_size()) + "@" +
                   std::to_string(e.last_write_time().time_since_epoch().count());
    else
      files[rel] = "folder";
  }
  return files;
}

// A source of two files, and places for a storage and a control folder.
struct ToolPlace {
  strxtest::TempDir dir;
  fs::path source = dir.path() / "source", storage = dir.path() / "storage", control = dir.path() / "control";

  ToolPlace() {
    fs::create_directories(source / "docs");
    strxtest::writeFile((source / "docs" / "a.txt").string(), "first file");
    strxtest::writeFile((source / "b.txt").string(), std::string(5000, 'b'));
  }

  // The programs' temporary files (a file-copy run's staging folder, the
  // restore's lock) go with the test's folder, as environment words.
  std::string ownTemp() const {
    const fs::path temp = dir.path() / "tmp";
    fs::create_directories(temp);
    return "TMPDIR=" + shellQuote(temp.string()) + " ";
  }
  // Runs a program with the given environment words before it (and a
  // command such as setpriv in front; another user keeps the run's own
  // TMPDIR, as the test's folder is not its).
  ToolOutcome run(const std::string& tool, const std::vector<std::string>& args, const std::string& env = "",
              const std::string& prefix = "") {
    const bool otherUser = prefix.rfind("setpriv", 0) == 0;
    std::string command = (otherUser ? std::string() : ownTemp()) + (env.empty() ? "" : env + " ") + prefix +
                          shellQuote(toolPath(tool));
    for (const std::string& a : args) command += " " + shellQuote(a);
    const fs::path err = dir.path() / "stderr.txt";
    const strxtest::ToolResult r = strxtest::runTool(command + " 2>" + shellQuote(err.string()));
    return ToolOutcome{r.exitCode, r.out, strxtest::readFile(err.string())};
  }
  // Runs a program with stderr on a pseudo-terminal (script's) and stdout
  // into a file: err is what the terminal showed.
  ToolOutcome onTerminal(const std::string& tool, const std::vector<std::string>& args, const std::string& env = "") {
    std::string inner = ownTemp() + (env.empty() ? "" : env + " ") + shellQuote(toolPath(tool));
    for (const std::string& a : args) inner += " " + shellQuote(a);
    const fs::path out = dir.path() / "stdout.txt";
    inner += " >" + shellQuote(out.string());
    const strxtest::ToolResult r = strxtest::runTool("script -qec " + shellQuote(inner) + " /dev/null </dev/null");
    return ToolOutcome{r.exitCode, strxtest::readFile(out.string()), r.out};
  }
  ToolOutcome backup(const std::string& env = "") {
    return run("strx_backup", {source.string(), storage.string(), control.string()}, env);
  }
  std::string sqlite(const fs::path& db, const std::string& sql) {
    return strxtest::runTool("sqlite3 " + shellQuote(db.string()) + " " + shellQuote(sql)).out;
  }
  int finishedRuns() {
    return std::stoi("0" + sqlite(storage / "index", "SELECT count(*) FROM files WHERE name GLOB 'R-[0-9A-F]*-E'"));
  }
};

struct ToolOutcomes : ::testing::Test, ToolPlace {};

// Refusals before anything is written: for each, the program, its
// arguments and environment, what it must say and which folders it must
// leave as they were.
TEST(ToolRefusals, SayWhyAndWriteNothing) {
  struct Case {
    const char* what;
    std::function<void(ToolPlace&)> prepare;
    std::string tool;
    std::function<std::vector<std::string>(ToolPlace&)> args;
    std::string env;
    int code;
    std::string message;
  };
  const auto backupArgs = [](ToolPlace& t) {
    return std::vector<std::string>{t.source.string(), t.storage.string(), t.control.string()};
  };
  const auto restoreArgs = [](ToolPlace& t) {
    return std::vector<std::string>{t.storage.string(), (t.dir.path() / "restored").string()};
  };
  const auto madeStorage = [](ToolPlace& t) { ASSERT_EQ(t.backup().code, 0); };
  const Case cases[] = {
      {"a missing source", [](ToolPlace& t) { fs::remove_all(t.source); }, "strx_backup", backupArgs, "", 1,
       "strx_backup: the source folder '"},
      {"a source that is a file",
       [](ToolPlace& t) {
         fs::remove_all(t.source);
         strxtest::writeFile(t.source.string(), "a file");
       },
       "strx_backup", backupArgs, "", 1, "' is not a folder"},
      {"a storage folder that holds something else",
       [](ToolPlace& t) {
         fs::create_directories(t.storage);
         strxtest::writeFile((t.storage / "notes.txt").string(), "mine");
       },
       "strx_backup", backupArgs, "", 1, "not a backup storage: '"},
      {"a restore from a folder that holds something else",
       [](ToolPlace& t) {
         fs::create_directories(t.storage);
         strxtest::writeFile((t.storage / "notes.txt").string(), "mine");
       },
       "strx_restore", restoreArgs, "", 1, "not a backup storage: '"},
      {"a restore from an empty folder", [](ToolPlace& t) { fs::create_directories(t.storage); }, "strx_restore",
       restoreArgs, "", 1, "not a backup storage: '"},
      {"a backup with a password that does not open the storage", madeStorage, "strx_backup", backupArgs,
       "STRX_PASSWORD=another", 1, "the password does not open the storage '"},
      {"a restore with a password that does not open the storage", madeStorage, "strx_restore", restoreArgs,
       "STRX_PASSWORD=another", 1, "the password does not open the storage '"},
      {"a backup into a storage that lost its index",
       [&](ToolPlace& t) {
         madeStorage(t);
         fs::remove(t.storage / "index");
       },
       "strx_backup", backupArgs, "", 1, "has lost its index: make it again from the stored files with "
                                         "'strx_storage rebuild-index "},
      {"a restore from a storage that lost its index",
       [&](ToolPlace& t) {
         madeStorage(t);
         fs::remove(t.storage / "index");
       },
       "strx_restore", restoreArgs, "", 1, "has lost its index"},
      {"a restore from a storage whose first run was stopped before its index",
       [&](ToolPlace& t) {
         madeStorage(t);
         for (const auto& e : fs::directory_iterator(t.storage))
           if (e.path().filename() != "__storageProperties__") fs::remove_all(e.path());
       },
       "strx_restore", restoreArgs, "", 1, "holds nothing yet: its first backup was stopped"},
      {"a restore from a storage whose first run was killed before its run record",
       [&](ToolPlace& t) {
         madeStorage(t);
         t.sqlite(t.storage / "index", "DELETE FROM files WHERE name GLOB 'R-*'");
       },
       "strx_restore", restoreArgs, "", 1, "no run of the storage has finished: its first backup was stopped"},
      {"a restore of unfinished runs from a storage whose first run was killed before its index rows",
       [&](ToolPlace& t) {
         madeStorage(t);
         t.sqlite(t.storage / "index", "DELETE FROM files");
       },
       "strx_restore",
       [&](ToolPlace& t) {
         std::vector<std::string> a = restoreArgs(t);
         a.push_back("--unfinished");
         return a;
       },
       "", 1, "no run of the storage has finished: its first backup was stopped"},
      {"a verification of a folder that holds something else",
       [](ToolPlace& t) {
         fs::create_directories(t.storage);
         strxtest::writeFile((t.storage / "notes.txt").string(), "mine");
       },
       "strx_storage", [](ToolPlace& t) { return std::vector<std::string>{"verify", t.storage.string()}; }, "", 1,
       "not a backup storage: '"},
      {"a password on the command line", [](ToolPlace&) {}, "strx_backup",
       [&](ToolPlace& t) {
         std::vector<std::string> a = backupArgs(t);
         a.insert(a.end(), {"--password", "pw"});
         return a;
       },
       "", 2, "STRX_PASSWORD"},
      {"an unknown argument", [](ToolPlace&) {}, "strx_backup",
       [&](ToolPlace& t) {
         std::vector<std::string> a = backupArgs(t);
         a.push_back("--fast");
         return a;
       },
       "", 2, "unknown argument '--fast'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ToolPlace t;
    c.prepare(t);
    const auto storageBefore = snapshot(t.storage), controlBefore = snapshot(t.control),
               sourceBefore = snapshot(t.source);
    const ToolOutcome o = t.run(c.tool, c.args(t), c.env);
    EXPECT_EQ(o.code, c.code) << o.err;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    EXPECT_EQ(snapshot(t.storage), storageBefore);
    EXPECT_EQ(snapshot(t.control), controlBefore);
    EXPECT_EQ(snapshot(t.source), sourceBefore);
    EXPECT_FALSE(fs::exists(t.dir.path() / "restored"));
  }
}

// Items a run could not read are named with their reason, and the run says
// so in its exit code; what it could read is in the storage.
TEST_F(ToolOutcomes, ItemsAnotherUserCannotReadAreNamedAndTheRunExitsThree) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  strxtest::requireTool("setpriv");
  for (int i = 0; i < 25; ++i) {
    const fs::path secret = source / "docs" / ("secret" + std::to_string(i));
    strxtest::writeFile(secret.string(), "not for nobody");
    fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
  }
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  // The other user owns the storage and control folders (secrets live
  // there, in folders closed to others).
  fs::create_directories(storage);
  fs::create_directories(control);
  for (const fs::path& p : {storage, control}) ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  // The settings file beside the programs is their owner's alone: the
  // other user brings the password.
  const std::string password = "STRX_PASSWORD=" + shellQuote("another user's password");
  const ToolOutcome o = run("strx_backup", {source.string(), storage.string(), control.string()}, "",
                        "setpriv --reuid=nobody --regid=nogroup --clear-groups env HOME=" + shellQuote(dir.str()) + " " +
                            password + " ");
  EXPECT_EQ(o.code, 3) << o.err;
  EXPECT_NE(o.out.find("errors 25"), std::string::npos) << o.out;
  EXPECT_NE(o.err.find("strx_backup: failed: '" + (source / "docs" / "secret0").string() + "': "),
            std::string::npos)
      << o.err;
  EXPECT_NE(o.err.find("Permission denied"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("and 5 more failed items"), std::string::npos) << o.err;
  // The readable files came through.
  const fs::path restored = dir.path() / "restored";
  const ToolOutcome r = run("strx_restore", {storage.string(), restored.string()}, password);
  EXPECT_EQ(r.code, 0) << r.err;
  bool found = false;
  for (const auto& e : fs::recursive_directory_iterator(restored))
    if (e.path().filename() == "a.txt") found = strxtest::readFile(e.path().string()) == "first file";
  EXPECT_TRUE(found);
}

// The storage and control folders inside the source are not backed up into
// themselves: runs over an unchanged source store nothing new, and a
// restore gives them back empty, which is no error.
TEST_F(ToolOutcomes, StorageAndControlInsideTheSourceAreLeftOut) {
  storage = source / "backup" / "storage";
  control = source / "control";
  ASSERT_EQ(backup().code, 0);
  const std::string files = sqlite(storage / "index", "SELECT count(*) FROM files WHERE name LIKE 'D-%'");
  for (int i = 0; i < 2; ++i) {
    const ToolOutcome o = backup();
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_NE(o.out.find("processedFiles 2\n"), std::string::npos) << o.out;
  }
  EXPECT_EQ(sqlite(storage / "index", "SELECT count(*) FROM files WHERE name LIKE 'D-%'"), files);
  const fs::path restored = dir.path() / "restored", log = dir.path() / "restore.log";
  const ToolOutcome o = run("strx_restore", {storage.string(), restored.string(), "--log", log.string()});
  EXPECT_EQ(o.code, 0) << o.err << strxtest::readFile(log.string());
  EXPECT_NE(o.out.find("errors 0\n"), std::string::npos) << o.out;
  const fs::path top = (*fs::directory_iterator(restored)).path();
  EXPECT_EQ(strxtest::readFile((top / "docs" / "a.txt").string()), "first file");
  EXPECT_TRUE(fs::is_empty(top / "backup" / "storage"));
  EXPECT_TRUE(fs::is_empty(top / "control"));
}

// A source that was backed up and is now gone or emptied (an unmounted
// disk) records no run over the backup; emptied on purpose, it may.
TEST_F(ToolOutcomes, AVanishedSourceRecordsNoEmptyRun) {
  ASSERT_EQ(backup().code, 0);
  const int runs = finishedRuns();
  fs::rename(source, dir.path() / "away");
  ToolOutcome o = backup();
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.err.find("does not exist"), std::string::npos) << o.err;
  fs::create_directories(source);
  o = backup();
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.err.find("is empty, but the last run backed up 2 files from it"), std::string::npos) << o.err;
  EXPECT_EQ(finishedRuns(), runs);
  o = run("strx_backup", {source.string(), storage.string(), control.string(), "--allow-empty-source"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(finishedRuns(), runs + 1);
}

// A source emptied on purpose is backed up as empty in every format: the
// walk handed out no folder for a top folder that held nothing, so the run
// said it succeeded and every restore after it gave the deleted files back.
TEST_F(ToolOutcomes, ASourceEmptiedOnPurposeRestoresEmpty) {
  const std::vector<std::vector<std::string>> formats{{}, {"--format", "fileCopy"}, {"--format", "fileZIP"}};
  for (const std::vector<std::string>& format : formats) {
    const std::string name = format.empty() ? "standard" : format[1];
    SCOPED_TRACE(name);
    const fs::path place = dir.path() / name, src = place / "src", restored = place / "restored";
    fs::create_directories(src / "docs");
    strxtest::writeFile((src / "docs" / "a.txt").string(), "in a folder");
    strxtest::writeFile((src / "b.txt").string(), "at the top");
    std::vector<std::string> args{src.string(), (place / "storage").string(), (place / "control").string(),
                                  "--allow-empty-source"};
    args.insert(args.end(), format.begin(), format.end());
    ToolOutcome o = run("strx_backup", args);
    ASSERT_EQ(o.code, 0) << o.err;
    fs::remove_all(src / "docs");
    fs::remove(src / "b.txt");
    o = run("strx_backup", args);
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out.find("deletedFiles 0\n"), std::string::npos) << o.out;
    o = run("strx_restore", {(place / "storage").string(), restored.string()});
    ASSERT_EQ(o.code, 0) << o.err;
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(restored))
      if (!e.is_directory()) files.push_back(e.path().lexically_relative(restored).string());
    EXPECT_TRUE(files.empty()) << files.front();
  }
}

// verify finds damage and changes nothing; rebuild-index makes a lost index
// again, after which backup and restore work.
TEST_F(ToolOutcomes, VerifyAndRebuildTheIndexAsCommands) {
  ASSERT_EQ(backup().code, 0);
  ToolOutcome o = run("strx_storage", {"verify", storage.string()});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "problems 0\n");
  fs::remove(storage / "index");
  o = run("strx_storage", {"rebuild-index", storage.string()});
  EXPECT_EQ(o.code, 0) << o.err;
  o = run("strx_storage", {"verify", storage.string()});
  EXPECT_EQ(o.code, 0) << o.err;
  strxtest::writeFile((source / "c.txt").string(), "after the rebuild");
  o = backup();
  EXPECT_EQ(o.code, 0) << o.err;
  const fs::path restored = dir.path() / "restored";
  o = run("strx_restore", {storage.string(), restored.string()});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(strxtest::runTool("diff -r " + shellQuote(source.string()) + " " +
                              shellQuote((*fs::directory_iterator(restored)).path().string()))
                .exitCode,
            0);
  // A stored file damaged on disk: named, exit 3, nothing changed.
  fs::path stored;
  for (const auto& e : fs::recursive_directory_iterator(storage))
    if (e.is_regular_file() && e.path().parent_path() != storage && e.path().string().find("writeCache") == std::string::npos)
      stored = e.path();
  ASSERT_FALSE(stored.empty());
  std::string bytes = strxtest::readFile(stored.string());
  bytes[bytes.size() / 2] ^= 0x55;
  strxtest::writeFile(stored.string(), bytes);
  const auto before = snapshot(storage);
  o = run("strx_storage", {"verify", storage.string()});
  EXPECT_EQ(o.code, 3) << o.err;
  EXPECT_EQ(o.out, "problems 1\n");
  EXPECT_NE(o.err.find("a damaged stored file"), std::string::npos) << o.err;
  EXPECT_EQ(snapshot(storage), before);
}

// verify of the file-copy formats reads every stored file and archive and
// every meta file; each damage is named with its file, and a password that
// opens no archive is a wrong password, not damage. A data-based storage's
// verify refuses a wrong password too.
TEST_F(ToolOutcomes, VerifyChecksFileCopyAndZipStoragesAndNamesEachDamage) {
  struct Damage {
    const char* what;
    std::function<fs::path(const fs::path& folder)> apply;  // the file named
    std::string env;
    int code;
    std::string message;
  };
  const auto storedFile = [](const fs::path& storage, const std::string& name) {
    for (const auto& e : fs::recursive_directory_iterator(storage))
      if (e.path().filename() == name) return e.path();
    ADD_FAILURE() << name << " is not stored";
    return fs::path();
  };
  for (const bool zip : {false, true}) {
    SCOPED_TRACE(zip ? "fileZIP" : "fileCopy");
    const fs::path stored = dir.path() / (zip ? "zip" : "copy");
    std::vector<std::string> args{source.string(), stored.string(), (dir.path() / (zip ? "zc" : "cc")).string(),
                                  "--format", zip ? "fileZIP" : "fileCopy"};
    if (zip) args.insert(args.end(), {"--compress", "--encrypt"});
    ASSERT_EQ(run("strx_backup", args).code, 0);
    ToolOutcome o = run("strx_storage", {"verify", stored.string()});
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, "problems 0\n");
    const std::string file = zip ? "b.txt.zip" : "b.txt", meta = zip ? "[[meta]].zip" : "[[meta]]";
    std::vector<Damage> damages = {
        {"a truncated stored file",
         [&](const fs::path& folder) {
           const fs::path f = storedFile(folder, file);
           fs::resize_file(f, fs::file_size(f) / 2);
           return f;
         },
         // A plain copy cut short is told by its size, an archive by its reader.
         "", 3,
         zip ? "a damaged stored file: '"
             : "a stored file whose size differs from its folder's meta file (2500 bytes stored, 5000 recorded): '"},
    };
    if (!zip)
      damages.push_back({"a meta file that records another size",
                         [&](const fs::path& folder) {
                           const fs::path f = storedFile(folder, meta);
                           std::string text = strxtest::readFile(f.string());
                           const size_t at = text.find("\"s\" : 5000");
                           EXPECT_NE(at, std::string::npos) << text;
                           if (at != std::string::npos) text.replace(at, 11, "\"s\" : 4999");
                           strxtest::writeFile(f.string(), text);
                           return storedFile(folder, file);
                         },
                         "", 3, "a stored file whose size differs from its folder's meta file (5000 bytes stored, "
                                "4999 recorded): '"});
    damages.push_back({"a meta file that is no meta file",
                       [&](const fs::path& folder) {
                         const fs::path f = storedFile(folder, meta);
                         strxtest::writeFile(f.string(), "not what a run wrote");
                         return f;
                       },
                       "", 3, zip ? "a damaged stored file: '" : "a damaged meta file: '"});
    if (zip)
      damages.push_back({"a wrong password", [](const fs::path& folder) { return folder; }, "STRX_PASSWORD=another", 1,
                         "the password does not open the storage '"});
    for (const Damage& d : damages) {
      SCOPED_TRACE(d.what);
      const fs::path copy = dir.path() / "damaged";
      fs::remove_all(copy);
      fs::copy(stored, copy, fs::copy_options::recursive);
      const fs::path named = d.apply(copy);
      const auto before = snapshot(copy);
      o = run("strx_storage", {"verify", copy.string()}, d.env);
      EXPECT_EQ(o.code, d.code) << o.err;
      EXPECT_NE(o.err.find(d.message + (d.code == 3 ? named.string() + "'" : copy.string())), std::string::npos)
          << o.err;
      if (d.code == 3) {
        EXPECT_EQ(o.out, "problems 1\n");
      }
      EXPECT_EQ(snapshot(copy), before);
    }
  }
  ASSERT_EQ(backup().code, 0);
  const ToolOutcome o = run("strx_storage", {"verify", storage.string()}, "STRX_PASSWORD=another");
  EXPECT_EQ(o.code, 1) << o.out;
  EXPECT_NE(o.err.find("the password does not open the storage '" + storage.string() + "'"), std::string::npos)
      << o.err;
}

// A batch that a later run's revision links, lost with its row (as a run
// discarded after a checkpoint lost its batch): verify names it where it
// found nothing wrong before, and the restore fails on it.
TEST_F(ToolOutcomes, VerifyNamesALinkedBatchTheStorageLost) {
  ASSERT_EQ(backup().code, 0);
  strxtest::writeFile((source / "c.txt").string(), "the folder changed, b.txt did not");
  ASSERT_EQ(backup().code, 0);
  ToolOutcome o = run("strx_storage", {"verify", storage.string()});
  EXPECT_EQ(o.code, 0) << o.err;
  const std::string link = sqlite(storage / "index", "SELECT name FROM files WHERE name GLOB 'F-*-B-*-LF-*' LIMIT 1");
  ASSERT_NE(link.find("-LF-"), std::string::npos) << "the second run linked no batch";
  const std::string batch = link.substr(0, link.find("-LF-"));
  const std::string id = sqlite(storage / "index", "SELECT id FROM files WHERE name = '" + batch + "'");
  ASSERT_FALSE(id.empty()) << batch;
  sqlite(storage / "index", "DELETE FROM files WHERE name = '" + batch + "'");
  for (const auto& e : fs::recursive_directory_iterator(storage))
    if (e.is_regular_file() && e.path().filename() == std::to_string(std::stoll(id))) fs::remove(e.path());

  o = run("strx_storage", {"verify", storage.string()});
  EXPECT_EQ(o.code, 3) << o.err;
  EXPECT_EQ(o.out, "problems 1\n");
  EXPECT_NE(o.err.find("the index names a file that is missing: '" + batch + "'"), std::string::npos) << o.err;
  const fs::path log = dir.path() / "restore.log";
  o = run("strx_restore", {storage.string(), (dir.path() / "restored").string(), "--log", log.string()});
  EXPECT_EQ(o.code, 3) << o.err;
  EXPECT_NE(strxtest::readFile(log.string()).find("The storage is damaged: its data batch '" + batch.substr(2)),
            std::string::npos)
      << strxtest::readFile(log.string());
}

// Raises the last character of the name index's copy of a row's name by
// one, the table's row left as it was: a walk of the rows in name order
// finds nothing wrong (for a name whose next row differs earlier), a lookup
// by the name finds no row. False when the name is in no index page.
bool damageNameIndexEntry(const fs::path& index, const std::string& name) {
  std::string bytes = strxtest::readFile(index.string());
  const size_t pageSize = (static_cast<unsigned char>(bytes[16]) << 8 | static_cast<unsigned char>(bytes[17])) == 1
                              ? 65536
                              : static_cast<unsigned char>(bytes[16]) << 8 | static_cast<unsigned char>(bytes[17]);
  for (size_t at = bytes.find(name); at != std::string::npos; at = bytes.find(name, at + 1)) {
    const size_t page = at / pageSize;
    const unsigned char type = static_cast<unsigned char>(bytes[page * pageSize + (page == 0 ? 100 : 0)]);
    if (type != 0x0a && type != 0x02) continue;  // not a leaf or interior page of an index
    ++bytes[at + name.size() - 1];
    strxtest::writeFile(index.string(), bytes);
    return true;
  }
  return false;
}

// A damaged index ends a restore at once with exit 1 and the command that
// makes the index again, where it looped on the same error; after the
// rebuild the restore gives the source back. A backup says the same.
TEST_F(ToolOutcomes, ADamagedIndexEndsTheRestoreAndTellsHowToRebuildIt) {
  ASSERT_EQ(backup().code, 0);
  const fs::path pristine = dir.path() / "pristine";
  fs::copy(storage, pristine, fs::copy_options::recursive);
  const struct {
    const char* what;
    std::function<void()> damage;
  } cases[] = {
      {"rows whose names do not sort",
       [&] {
         sqlite(storage / "index", "UPDATE files SET name = cast(x'462dfe' as text) WHERE name GLOB 'F-*' AND id = "
                                   "(SELECT min(id) FROM files WHERE name GLOB 'F-*');"
                                   "UPDATE files SET name = cast(x'462dff' as text) WHERE name GLOB 'F-*' AND id = "
                                   "(SELECT max(id) FROM files WHERE name GLOB 'F-*')");
       }},
      {"an index cut in half",
       [&] { fs::resize_file(storage / "index", fs::file_size(storage / "index") / 2); }},
  };
  const std::string advice = "is damaged";
  const std::string rebuild = "make it again from the stored files with 'strx_storage rebuild-index " + storage.string() + "'";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(storage);
    fs::copy(pristine, storage, fs::copy_options::recursive);
    c.damage();
    const fs::path restored = dir.path() / "restored", log = dir.path() / "restore.log";
    fs::remove_all(restored);
    fs::remove(log);
    // The restore looped on such damage: a bound ends it rather than the test run.
    ToolOutcome o = run("strx_restore", {storage.string(), restored.string(), "--log", log.string()}, "", "timeout 600 ");
    EXPECT_EQ(o.code, 1) << o.err;
    EXPECT_NE(o.err.find("strx_restore: the index of the storage '" + storage.string() + "' " + advice), std::string::npos) << o.err;
    EXPECT_NE(o.err.find(rebuild), std::string::npos) << o.err;
    o = backup();
    EXPECT_EQ(o.code, 1) << o.err;
    EXPECT_NE(o.err.find(rebuild), std::string::npos) << o.err;
    o = run("strx_storage", {"rebuild-index", storage.string()});
    ASSERT_EQ(o.code, 0) << o.err;
    fs::remove_all(restored);
    o = run("strx_restore", {storage.string(), restored.string()});
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(strxtest::runTool("diff -r " + shellQuote(source.string()) + " " +
                                shellQuote((*fs::directory_iterator(restored)).path().string()))
                  .exitCode,
              0);
  }
}

// A storage that another process writes (its write cache's lock held, as a
// running backup holds it) refuses a second writer with that reason, for a
// new storage as for one with runs, and records nothing; two plans that
// began one storage at once damaged it ("Cannot overwrite existing
// password digest file", rows of one file written by both).
// The time a file's content or meta data last changed (st_ctime), and its
// access time, in nanoseconds.
int64_t changeTimeOf(const fs::path& file) {
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
  return int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
}
int64_t accessTimeOf(const fs::path& file) {
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
  return int64_t(st.st_atim.tv_sec) * 1000000000 + st.st_atim.tv_nsec;
}

// A file written over in place with other bytes of its length and its old
// modified time set back (as tar -x, rsync -t and cp -p leave one), and one
// replaced by a new file of the same size and time (another inode): the
// next run stores both, and the restore gives their new bytes. A file that
// was only read (its access time moved, nothing else) is not read again.
// In each format: the change test is the folder backup manager's in one,
// the file backuper's in the others.
TEST_F(ToolOutcomes, AChangeThatKeepsSizeAndModifiedTimeIsStoredByTheNextRun) {
  struct Format {
    const char* name;
    std::vector<std::string> options;
  };
  const Format formats[] = {{"standard", {}},
                            {"fileCopy", {"--format", "fileCopy"}},
                            {"fileZIP", {"--format", "fileZIP", "--compress", "--encrypt"}}};
  for (const Format& f : formats) {
    SCOPED_TRACE(f.name);
    const fs::path place = dir.path() / f.name, src = place / "src", restored = place / "restored";
    fs::create_directories(src);
    std::vector<std::string> args{src.string(), (place / "storage").string(), (place / "control").string()};
    args.insert(args.end(), f.options.begin(), f.options.end());
    const fs::path inPlace = src / "inplace.txt", replaced = src / "replaced.txt", read = src / "read.txt";
    strxtest::writeFile(inPlace.string(), "old bytes of the file written over");
    strxtest::writeFile(replaced.string(), "old bytes of the file replaced by another");
    strxtest::writeFile(read.string(), "bytes of the file only read");
    // Far from the runs' starts; the read file's time lies ahead, so that a
    // read moves its access time on a relatime mount, after the runs too.
    const fs::file_time_type old = fs::last_write_time(inPlace) - std::chrono::hours(24 * 800);
    fs::last_write_time(inPlace, old);
    fs::last_write_time(replaced, old);
    fs::last_write_time(read, old + std::chrono::hours(24 * 4000));
    const int64_t changeTimeSeen = changeTimeOf(inPlace);
    ToolOutcome o = run("strx_backup", args);
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_NE(o.out.find("changedFiles 3\n"), std::string::npos) << o.out;

    {
      std::fstream over(inPlace, std::ios::in | std::ios::out | std::ios::binary);
      over << "NEW BYTES OF THE FILE WRITTEN OVER";
    }
    fs::last_write_time(inPlace, old);
    ASSERT_NE(changeTimeOf(inPlace), changeTimeSeen) << "writing the file over moved its change time";
    const fs::path next = src / "replaced.new";
    strxtest::writeFile(next.string(), "NEW BYTES OF THE FILE REPLACED BY ANOTHER");
    fs::last_write_time(next, old);
    fs::rename(next, replaced);
    const int64_t readChangeTime = changeTimeOf(read), readAccessTime = accessTimeOf(read);
    EXPECT_EQ(strxtest::readFile(read.string()), "bytes of the file only read");
    ASSERT_NE(accessTimeOf(read), readAccessTime) << "reading the file moved its access time";
    ASSERT_EQ(changeTimeOf(read), readChangeTime) << "reading the file kept its change time";

    o = run("strx_backup", args);
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_NE(o.out.find("changedFiles 2\n"), std::string::npos) << o.out;
    o = run("strx_backup", args);
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_NE(o.out.find("changedFiles 0\n"), std::string::npos) << "a run with nothing changed\n" << o.out;

    o = run("strx_restore", {(place / "storage").string(), restored.string()});
    ASSERT_EQ(o.code, 0) << o.err;
    std::map<std::string, std::string> got;
    for (const auto& e : fs::recursive_directory_iterator(restored))
      if (e.is_regular_file()) got[e.path().filename().string()] = strxtest::readFile(e.path().string());
    EXPECT_EQ(got["inplace.txt"], "NEW BYTES OF THE FILE WRITTEN OVER");
    EXPECT_EQ(got["replaced.txt"], "NEW BYTES OF THE FILE REPLACED BY ANOTHER");
    EXPECT_EQ(got["read.txt"], "bytes of the file only read");
  }
}

// A file-copy plan's control folder of the version before (no
// fileCopyStateDB): its next run copies no file again that time and size
// call unchanged, and records them, so that the run after it stores a file
// written over with its old time set back.
TEST_F(ToolOutcomes, AFileCopyPlanOfThePreviousVersionRecordsWhatItSeesWithoutCopyingItAgain) {
  const std::vector<std::string> args{source.string(), storage.string(), control.string(), "--format", "fileCopy"};
  const fs::path file = source / "b.txt";
  const fs::file_time_type old = fs::last_write_time(file) - std::chrono::hours(24 * 800);
  fs::last_write_time(file, old);
  ToolOutcome o = run("strx_backup", args);
  ASSERT_EQ(o.code, 0) << o.err;
  ASSERT_TRUE(fs::exists(control / "fileCopyStateDB"));
  fs::remove(control / "fileCopyStateDB");
  o = run("strx_backup", args);
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find("changedFiles 0\n"), std::string::npos) << o.out;
  ASSERT_TRUE(fs::exists(control / "fileCopyStateDB"));
  {
    std::fstream over(file, std::ios::in | std::ios::out | std::ios::binary);
    over << "written over";
  }
  fs::last_write_time(file, old);
  o = run("strx_backup", args);
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find("changedFiles 1\n"), std::string::npos) << o.out;
  o = run("strx_restore", {storage.string(), (dir.path() / "restored").string()});
  ASSERT_EQ(o.code, 0) << o.err;
  std::string restored;
  for (const auto& e : fs::recursive_directory_iterator(dir.path() / "restored"))
    if (e.path().filename() == "b.txt") restored = strxtest::readFile(e.path().string());
  EXPECT_EQ(restored, "written over" + std::string(5000 - 12, 'b'));
}

TEST_F(ToolOutcomes, AStorageThatAnotherBackupWritesRefusesASecondWriter) {
  for (const bool made : {false, true}) {
    SCOPED_TRACE(made ? "a storage with a run" : "a storage that another plan's first run makes");
    ASSERT_EQ(backup().code, 0);
    // What the other run has made so far: the storage's properties.
    if (!made)
      for (const auto& e : fs::directory_iterator(storage))
        if (e.path().filename() != "__storageProperties__") fs::remove_all(e.path());
    const std::string lock = (storage / "writeCache.lock").string();
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    strxtest::writeFile((source / "c.txt").string(), "while the other writes");
    // Another machine's run of the same plan (a storage holds one plan's
    // backups), from a control folder of its own.
    const fs::path other = dir.path() / "other-control";
    fs::create_directories(other);
    fs::copy_file(control / "planID", other / "planID");
    const ToolOutcome o = run("strx_backup", {source.string(), storage.string(), other.string()});
    ::close(fd);
    EXPECT_EQ(o.code, 1) << o.err;
    EXPECT_NE(o.err.find("strx_backup: the storage '" + storage.string() +
                         "' is in use: another backup (or another program) writes it at this moment"),
              std::string::npos)
        << o.err;
    // The run's own log says the same, not only an error code.
    const std::string log = strxtest::readFile((other / "structlog.txt").string());
    EXPECT_NE(log.find("' is in use: another backup (or another program) writes it at this moment"), std::string::npos)
        << log;
    EXPECT_EQ(fs::exists(storage / "index") ? finishedRuns() : 0, made ? 1 : 0);
    const ToolOutcome after = run("strx_backup", {source.string(), storage.string(), other.string()});
    EXPECT_EQ(after.code, 0) << after.err;
    EXPECT_EQ(run("strx_storage", {"verify", storage.string()}).out, "problems 0\n");
    fs::remove_all(storage);
    fs::remove_all(other);
    fs::remove_all(control);
  }
}

// Another plan's first run can make the storage's password check after this
// run looked for one and before it took the storage. The run, stopped at its
// first checkpoint while the check is put there, then checks its password
// against that one and never writes its own over it.
TEST_F(ToolOutcomes, APasswordCheckMadeAfterTheRunLookedIsCheckedNotWrittenAgain) {
  const fs::path other = dir.path() / "other";
  ASSERT_EQ(run("strx_backup", {source.string(), other.string(), (dir.path() / "other-control").string()},
                "STRX_PASSWORD=pw")
                .code,
            0);
  const std::string check = strxtest::readFile((other / "passCheck").string());
  struct Case {
    const char* password;
    int code;
    const char* message;
  };
  for (const Case& c : {Case{"pw", 0, ""}, Case{"another", 1, "the password does not open the storage '"}}) {
    SCOPED_TRACE(c.password);
    const fs::path err = dir.path() / "stopped.err";
    std::string command = ownTemp() + "STRX_PASSWORD=" + c.password + " " + shellQuote(toolPath("strx_backup"));
    for (const fs::path& a : {source, storage, control}) command += " " + shellQuote(a.string());
    command += " --stop-at-checkpoint-step 1 2>" + shellQuote(err.string()) +
               " & p=$!; while [ \"$(cut -d' ' -f3 /proc/$p/stat 2>/dev/null)\" != T ]; do kill -0 $p || break; "
               "sleep 0.05; done; cp " +
               shellQuote((other / "passCheck").string()) + " " + shellQuote((storage / "passCheck").string()) +
               "; kill -CONT $p; wait $p";
    const strxtest::ToolResult r = strxtest::runTool(command);
    const std::string said = strxtest::readFile(err.string());
    EXPECT_EQ(r.exitCode, c.code) << said;
    EXPECT_NE(said.find(c.message), std::string::npos) << said;
    EXPECT_EQ(said.find("Cannot overwrite"), std::string::npos) << said;
    EXPECT_EQ(strxtest::readFile((storage / "passCheck").string()), check) << "the password check was written over";
    EXPECT_EQ(run("strx_storage", {"verify", storage.string()}, "STRX_PASSWORD=pw").out, "problems 0\n");
    fs::remove_all(storage);
    fs::remove_all(control);
  }
}

// A row the name index lacks: verify names the index damaged where it
// found no problem, and the restore, which looks the batch up by its name,
// says that the index has no row of it.
TEST_F(ToolOutcomes, VerifyFindsARowThatOnlyALookupByNameMisses) {
  std::mt19937 random(7);
  std::string bytes(20000, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  strxtest::writeFile((source / "docs" / "batched.bin").string(), bytes);
  ASSERT_EQ(backup().code, 0);
  const std::string batch = sqlite(storage / "index", "SELECT name FROM files WHERE name GLOB 'F-*-B-[0-9]*' LIMIT 1");
  ASSERT_FALSE(batch.empty());
  ASSERT_TRUE(damageNameIndexEntry(storage / "index", batch.substr(0, batch.size() - 1)));
  ToolOutcome o = run("strx_storage", {"verify", storage.string()});
  EXPECT_EQ(o.code, 3) << o.err;
  EXPECT_EQ(o.out, "problems 1\n");
  EXPECT_NE(o.err.find("the index is damaged or missing (run strx_storage rebuild-index)"), std::string::npos) << o.err;
  const fs::path log = dir.path() / "restore.log";
  o = run("strx_restore", {storage.string(), (dir.path() / "restored").string(), "--log", log.string()});
  EXPECT_EQ(o.code, 3) << o.err;
  const std::string logged = strxtest::readFile(log.string());
  EXPECT_NE(logged.find("the storage's index has no row of it (the index is damaged"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("Cannot cast"), std::string::npos) << logged;
}

// A full disk under the storage or under the control folder ends the run
// with exit code 1 and the cause in the message, and records no run.
TEST_F(ToolOutcomes, AFullDiskEndsTheRunWithItsCause) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
  std::mt19937 random(42);
  std::string big(3 << 20, '\0');
  for (char& c : big) c = static_cast<char>(random());
  strxtest::writeFile((source / "big.bin").string(), big);
  for (const char* full : {"storage", "control"}) {
    SCOPED_TRACE(full);
    strxtest::TempDir place;
    const fs::path small = place.path() / "small";
    fs::create_directories(small);
    ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, std::string(full) == std::string("storage") ? "size=1m" : "size=96k"), 0);
    storage = std::string(full) == "storage" ? small / "storage" : place.path() / "storage";
    control = std::string(full) == "control" ? small / "control" : place.path() / "control";
    const ToolOutcome o = backup();
    EXPECT_EQ(o.code, 1) << o.out << o.err;
    EXPECT_TRUE(o.err.find("space") != std::string::npos || o.err.find("full") != std::string::npos) << o.err;
    if (fs::exists(storage / "index")) {
      EXPECT_EQ(finishedRuns(), 0);
    }
    ::umount2(small.c_str(), MNT_DETACH);
  }
}

// On a terminal the runs show one progress line on stderr while they work
// and end it before their results; stdout holds what it holds without a
// terminal, byte for byte, and without one (or with --quiet) stderr shows
// nothing; --progress writes plain lines into a log.
TEST_F(ToolOutcomes, OnATerminalTheRunsShowTheirProgressAndTheirResultsStayAsTheyAre) {
  // A root without /dev/pts mounted (a bare chroot) has no terminal to give.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  const bool terminals =
      master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0 && fs::exists(::ptsname(master));
  if (master >= 0) ::close(master);
  if (!terminals) GTEST_SKIP() << "no pseudo-terminals here (/dev/pts)";
  const fs::path zipStorage = dir.path() / "zipStorage", zipControl = dir.path() / "zipControl";
  const fs::path restored = dir.path() / "restored", restoreLog = dir.path() / "restoreLog.txt";
  const auto removeAll = [](std::vector<fs::path> paths) {
    return [paths] {
      for (const fs::path& p : paths) fs::remove_all(p);
    };
  };
  const std::string password = "STRX_PASSWORD=progress";
  struct Step {
    const char* what;
    std::string tool;
    std::vector<std::string> args;
    std::function<void()> undo;  // what the run without a terminal did, so the second one does it again
    std::string env, shown;      // a part of the last line
  } steps[] = {
      {"a backup", "strx_backup", {source.string(), storage.string(), control.string()}, removeAll({storage, control}),
       "", "100%  2 of 2 files  4.9 KiB of 4.9 KiB"},
      {"a restore", "strx_restore", {storage.string(), restored.string()}, removeAll({restored, restoreLog}), "",
       "2 files  4.9 KiB"},
      {"a verify", "strx_storage", {"verify", storage.string()}, [] {}, "", "reading folder indexes  "},
      {"a fileZIP backup", "strx_backup",
       {source.string(), zipStorage.string(), zipControl.string(), "--format", "fileZIP", "--encrypt"},
       removeAll({zipStorage, zipControl}), password, "100%  2 of 2 files"},
      {"a fileZIP verify", "strx_storage", {"verify", zipStorage.string()}, [] {}, password, "100%  "},
      {"a fileZIP restore", "strx_restore", {zipStorage.string(), restored.string()}, removeAll({restored, restoreLog}),
       password, "2 files  4.9 KiB"},
  };
  for (Step& step : steps) {
    SCOPED_TRACE(step.what);
    const ToolOutcome plain = run(step.tool, step.args, step.env);
    ASSERT_EQ(plain.code, 0) << plain.err;
    EXPECT_EQ(plain.err, "");
    step.undo();
    const ToolOutcome shown = onTerminal(step.tool, step.args, step.env);
    EXPECT_EQ(shown.code, 0) << shown.err;
    EXPECT_EQ(shown.out, plain.out);
    // Drawn at the start and at the end at least, each over the one before,
    // and ended with a line break (the terminal's "\r\n").
    const std::string& t = shown.err;
    EXPECT_EQ(t.rfind("\r[0:", 0), 0u) << t;
    EXPECT_NE(t.find("\r[0:", 1), std::string::npos) << t;
    ASSERT_GE(t.size(), 5u);
    EXPECT_EQ(t.substr(t.size() - 5), "\033[K\r\n") << t;
    EXPECT_EQ(t.find('\n'), t.size() - 1) << t;
    const std::string last = t.substr(t.rfind("\r[0:"));
    EXPECT_NE(last.find(step.shown), std::string::npos) << last;
  }
  fs::remove_all(restored);
  ToolOutcome quiet = onTerminal("strx_restore", {storage.string(), restored.string(), "--quiet"});
  EXPECT_EQ(quiet.code, 0);
  EXPECT_EQ(quiet.err, "");
  const ToolOutcome log = run("strx_storage", {"verify", storage.string(), "--progress"});
  EXPECT_EQ(log.code, 0);
  EXPECT_EQ(log.out, "problems 0\n");
  EXPECT_EQ(log.err.find('\r'), std::string::npos) << log.err;
  EXPECT_EQ(log.err.rfind("[0:", 0), 0u) << log.err;
  EXPECT_EQ(log.err.back(), '\n');
}

}  // namespace
