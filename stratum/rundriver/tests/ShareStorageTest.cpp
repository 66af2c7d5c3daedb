// Backups into a folder of a network share through the user's programs
// (tools/strx_backup, strx_restore, strx_storage), against a private Samba
// server on a free port of 127.0.0.1 with a user and password: every
// format backed up, backed up again, restored and verified; runs killed
// and run again; a wrong login, a missing share and a silent server
// refused with nothing made; and every way of naming a share, checked for
// what it makes on the local disk.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "strxtest/ChildProgram.h"
#include "strxtest/FolderTree.h"
#include "strxtest/RunTool.h"
#include "strxtest/SambaServer.h"
#include "strxtest/TempDir.h"

namespace fs = std::filesystem;
using strxtest::shellQuote;

namespace {

// What a program answered: its exit code, standard output and the first
// line of its standard error (all of it in err).
struct Outcome {
  int code = -1;
  std::string out, err;
  std::string firstLine() const { return err.substr(0, err.find('\n')); }
};

class ShareStorage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { s_server = std::make_unique<strxtest::SambaServer>(); }
  static void TearDownTestSuite() { s_server.reset(); }

  void SetUp() override {
    if (!s_server->running()) GTEST_SKIP() << s_server->whyNot();
    fs::create_directories(work);
    fs::create_directories(source / "docs" / "deep");
    strxtest::writeFile((source / "docs" / "a.txt").string(), "first file");
    strxtest::writeFile((source / "docs" / "deep" / "b.bin").string(), std::string(300000, 'b'));
    strxtest::writeFile((source / "c.txt").string(), std::string(5000, 'c'));
  }

  // The programs are built beside the test binary's folder.
  const fs::path tools =
      (fs::path(std::getenv("STRX_TEST_BINARY_DIR") ? std::getenv("STRX_TEST_BINARY_DIR") : ".") / ".." / "tools")
          .lexically_normal();

  std::string url(const std::string& folder) const {
    return "smb://127.0.0.1:" + std::to_string(s_server->port()) + "/share/" + folder;
  }
  fs::path onServer(const std::string& folder) const { return fs::path(s_server->shareFolder()) / folder; }

  // The shell command that runs a program in the empty working folder with
  // the share's login, its standard error into err; with exec the program
  // takes the shell's process.
  std::string command(const std::string& tool, const std::vector<std::string>& args, const std::string& password,
                      const fs::path& err, bool exec = false) {
    // libsmbclient keeps its process-wide talloc context until exit.
    const std::string leaks = (dir.path() / "lsan.supp").string();
    if (!fs::exists(leaks)) strxtest::writeFile(leaks, "leak:libtalloc.so\n");
    // The programs' temporary files (a file-copy run's staging, the
    // restore's lock) go with the test's folder.
    const fs::path temp = dir.path() / "tmp";
    fs::create_directories(temp);
    std::string command = "cd " + shellQuote(work.string()) + " && TMPDIR=" + shellQuote(temp.string()) +
                          " LSAN_OPTIONS=suppressions=" + shellQuote(leaks) +
                          " STRX_PASSWORD=secret STRX_STORAGE_USER=root " +
                          "STRX_STORAGE_PASSWORD=" + shellQuote(password) + (exec ? " exec " : " ") +
                          shellQuote((tools / tool).string());
    for (const std::string& a : args) command += " " + shellQuote(a);
    return command + " 2>" + shellQuote(err.string());
  }
  // Runs a program in the empty working folder with the share's login.
  Outcome run(const std::string& tool, const std::vector<std::string>& args,
              const std::string& password = strxtest::SambaServer::password()) {
    const fs::path err = dir.path() / "stderr.txt";
    const strxtest::ToolResult r = strxtest::runTool(command(tool, args, password, err));
    return Outcome{r.exitCode, r.out, strxtest::readFile(err.string())};
  }

  // The one folder a restore made (a file-copy storage's holds the source's
  // whole path), compared with the source.
  void expectRestoredEqual(const std::string& storage, const std::string& what) {
    const fs::path restored = dir.path() / ("restored-" + what);
    fs::remove_all(restored);
    const Outcome r = run("strx_restore", {storage, restored.string()});
    ASSERT_EQ(r.code, 0) << what << ": " << r.err;
    std::vector<fs::path> roots;
    for (const auto& e : fs::directory_iterator(restored)) roots.push_back(e.path());
    ASSERT_EQ(roots.size(), 1u) << what;
    const fs::path whole = roots[0] / source.relative_path();
    EXPECT_EQ(strxtest::folderTree(fs::exists(whole) ? whole : roots[0]), strxtest::folderTree(source)) << what;
  }

  static std::unique_ptr<strxtest::SambaServer> s_server;
  strxtest::TempDir dir;
  fs::path work = dir.path() / "work", source = dir.path() / "source";
};

std::unique_ptr<strxtest::SambaServer> ShareStorage::s_server;

struct Format {
  const char* name;
  std::vector<std::string> options;
  const char* marker;  // a file the storage holds at its top
};

const std::vector<Format> kFormats = {
    {"standard", {}, "index"},
    {"fileCopy", {"--format", "fileCopy"}, "params"},
    {"fileZIP", {"--format", "fileZIP", "--compress", "--encrypt"}, "params"},
};

// A full and an incremental run into the share, each restored equal to the
// source and verified clean; nothing but the control folder is made
// locally.
TEST_F(ShareStorage, EveryFormatBacksUpRestoresAndVerifies) {
  for (const Format& format : kFormats) {
    SCOPED_TRACE(format.name);
    const std::string storage = url(std::string("st-") + format.name);
    const fs::path control = dir.path() / (std::string("control-") + format.name);
    std::vector<std::string> args{source.string(), storage, control.string()};
    args.insert(args.end(), format.options.begin(), format.options.end());
    Outcome r = run("strx_backup", args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(fs::exists(onServer(std::string("st-") + format.name) / format.marker));
    expectRestoredEqual(storage, std::string(format.name) + "-full");
    strxtest::writeFile((source / "docs" / "new.txt").string(), "added before the second run");
    strxtest::writeFile((source / "c.txt").string(), std::string(7000, 'd'));
    r = run("strx_backup", args);
    ASSERT_EQ(r.code, 0) << r.err;
    expectRestoredEqual(storage, std::string(format.name) + "-incremental");
    r = run("strx_storage", {"verify", storage});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(strxtest::folderTree(work), (std::map<std::string, std::string>{})) << "made in the working folder";
    fs::remove(source / "docs" / "new.txt");
    strxtest::writeFile((source / "c.txt").string(), std::string(5000, 'c'));
  }
}

// A run killed at several points, then run again until it finishes: the
// restore is equal and verify finds nothing.
TEST_F(ShareStorage, KilledRunsFinishWhenRunAgain) {
  const struct {
    const char* format;
    std::vector<std::string> options;
    std::vector<std::string> kills;
  } cases[] = {
      {"standard", {"--each-folder", "--checkpoint-seconds", "0"},
       {"--kill-at-checkpoint-step=1", "--kill-at-checkpoint-step=3", "--kill-at-checkpoint-step=6"}},
      {"fileCopy", {"--format", "fileCopy"}, {"--kill-at-hook=written:1", "--kill-at-hook=moved:2", "--kill-at-hook=metaUploaded:1"}},
      {"fileZIP", {"--format", "fileZIP"}, {"--kill-at-hook=replacing:1", "--kill-at-hook=written:2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    const std::string storage = url(std::string("killed-") + c.format);
    const fs::path control = dir.path() / (std::string("control-killed-") + c.format);
    std::vector<std::string> args{source.string(), storage, control.string()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    int kills = 0;
    for (const std::string& kill : c.kills) {
      std::vector<std::string> killed = args;
      killed.push_back(kill);
      const Outcome r = run("strx_backup", killed);
      // A point the run did not reach lets it finish; a kill shows as 137.
      EXPECT_TRUE(r.code == 0 || r.code == 128 + SIGKILL) << kill << ": " << r.code << " " << r.err;
      kills += r.code == 128 + SIGKILL;
      strxtest::writeFile((source / "docs" / ("after-" + std::to_string(kill.size()) + ".txt")).string(), kill);
    }
    EXPECT_GT(kills, 0);
    const Outcome r = run("strx_backup", args);
    ASSERT_EQ(r.code, 0) << r.err;
    expectRestoredEqual(storage, std::string("killed-") + c.format);
    const Outcome v = run("strx_storage", {"verify", storage});
    EXPECT_EQ(v.code, 0) << v.out << v.err;
  }
}

// A program started through the shell that stops itself (SIGSTOP) at a
// point of its own, so that the test changes the world around it before it
// goes on.
class PausedProgram {
 public:
  explicit PausedProgram(const std::string& command) {
    // Nothing may be allocated between fork and exec in a threaded test.
    const char* text = command.c_str();
    m_pid = ::fork();
    if (m_pid == 0) {
      ::execl("/bin/sh", "sh", "-c", text, static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~PausedProgram() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
  }
  PausedProgram(const PausedProgram&) = delete;
  PausedProgram& operator=(const PausedProgram&) = delete;

  // Waits until it has stopped itself; false when it ended first.
  bool waitStopped() {
    int status = 0;
    if (::waitpid(m_pid, &status, WUNTRACED) != m_pid) return false;
    if (WIFSTOPPED(status)) return true;
    m_pid = -1;
    return false;
  }
  // Lets it go on and waits for its end: its exit code, 128 + the signal
  // that ended it.
  int resume() {
    ::kill(m_pid, SIGCONT);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t m_pid = -1;
};

// The server stopped while a run writes into the share, then started again
// on the same port: the run fails with a first line that names the share's
// folder, and the next run finishes, restored equal to the source and
// verified clean.
TEST_F(ShareStorage, ARunWhoseServerStopsFailsAndTheNextFinishes) {
  // Whatever fails here, the tests after this one find the server serving.
  struct Serving {
    ~Serving() {
      if (!s_server->running()) s_server->start();
    }
  } serving;
  const struct {
    const char* format;
    std::vector<std::string> options;
    std::string stopAt;  // the point in the middle of the run
    // What the next run may exit with: a file-copy run goes on from the
    // state it stored, whose statistics count what failed while the server
    // was gone (done, with errors).
    std::set<int> nextCodes;
    // Whether the storage verifies clean before the next run: a data-based
    // one keeps its last checkpoint whole; a file-copy one may hold a
    // folder's meta file that already records a file whose replacement the
    // next run finishes.
    bool cleanBetween;
  } cases[] = {
      {"standard", {"--each-folder", "--checkpoint-seconds", "0"}, "--stop-at-checkpoint-step=6", {0}, true},
      {"fileCopy", {"--format", "fileCopy"}, "--stop-at-hook=replacing:1", {0, 3}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    const std::string folder = std::string("outage-") + c.format;
    const fs::path control = dir.path() / ("control-" + folder);
    std::vector<std::string> args{source.string(), url(folder), control.string()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    // The run that goes without its server is an incremental one: what
    // the full one stored must outlive it.
    Outcome r = run("strx_backup", args);
    ASSERT_EQ(r.code, 0) << r.err;
    strxtest::writeFile((source / "docs" / "outage.txt").string(), "added before the run that loses its server");
    strxtest::writeFile((source / "docs" / "deep" / "b.bin").string(), std::string(200000, 'e'));

    std::vector<std::string> stopping = args;
    stopping.push_back(c.stopAt);
    const fs::path err = dir.path() / "outage.err";
    PausedProgram paused(command("strx_backup", stopping, strxtest::SambaServer::password(), err, true) +
                         " >/dev/null");
    ASSERT_TRUE(paused.waitStopped()) << "the run ended before its stop: " << strxtest::readFile(err.string());
    s_server->stop();
    const int code = paused.resume();
    const std::string said = strxtest::readFile(err.string());
    EXPECT_EQ(code, 1) << said;
    EXPECT_EQ(said.rfind("strx_backup: the storage '\\\\127.0.0.1\\share\\" + folder + "' cannot be reached: ", 0), 0u)
        << said;

    s_server->start();
    ASSERT_TRUE(s_server->running()) << s_server->whyNot();
    // What the run left behind spoils nothing stored before it.
    if (c.cleanBetween) {
      r = run("strx_storage", {"verify", url(folder)});
      EXPECT_EQ(r.code, 0) << r.out << r.err;
    }
    r = run("strx_backup", args);
    ASSERT_TRUE(c.nextCodes.count(r.code)) << r.code << " " << r.err;
    expectRestoredEqual(url(folder), folder);
    r = run("strx_storage", {"verify", url(folder)});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(strxtest::folderTree(work), (std::map<std::string, std::string>{})) << "made in the working folder";
    fs::remove(source / "docs" / "outage.txt");
    strxtest::writeFile((source / "docs" / "deep" / "b.bin").string(), std::string(300000, 'b'));
  }
}

// Two machines' backups into one storage of the share at once (two control
// folders): while the first holds the storage the second is refused in the
// user's words before it changes anything, a fresh storage as one with a
// run; the first finishes, the second then goes on, and each leaves a
// storage that restores equal to the source and verifies clean. A writer
// killed while it holds the storage leaves it to the next run.
TEST_F(ShareStorage, ASecondWriterIsRefusedAndAKilledWritersStorageGoesOn) {
  for (const bool fresh : {true, false}) {
    const std::string folder = fresh ? "both-fresh" : "both";
    SCOPED_TRACE(folder);
    const fs::path first = dir.path() / ("control-first-" + folder), second = dir.path() / ("control-second-" + folder);
    const std::vector<std::string> args{source.string(), url(folder), first.string(), "--each-folder",
                                        "--checkpoint-seconds", "0"};
    if (!fresh) {
      ASSERT_EQ(run("strx_backup", args).code, 0);
    }
    std::vector<std::string> stopping = args;
    stopping.push_back("--stop-at-checkpoint-step=1");
    const fs::path err = dir.path() / "first.err";
    PausedProgram paused(command("strx_backup", stopping, strxtest::SambaServer::password(), err, true) +
                         " >/dev/null");
    ASSERT_TRUE(paused.waitStopped()) << "the run ended before its stop: " << strxtest::readFile(err.string());
    // The second writer runs the same plan (a storage holds one plan's
    // backups), from a control folder of its own.
    fs::create_directories(second);
    fs::copy_file(first / "planID", second / "planID", fs::copy_options::overwrite_existing);
    const std::map<std::string, std::string> before = strxtest::folderTree(onServer(folder));
    Outcome r = run("strx_backup", {source.string(), url(folder), second.string()});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(r.firstLine(), "strx_backup: the storage '\\\\127.0.0.1\\share\\" + folder +
                                 "' is in use: another backup (or another program) writes it at this moment, and "
                                 "one storage takes one writer at a time: run this again when that one has ended")
        << r.err;
    EXPECT_EQ(strxtest::folderTree(onServer(folder)), before) << "the refused run changed the storage";
    EXPECT_EQ(paused.resume(), 0) << strxtest::readFile(err.string());
    expectRestoredEqual(url(folder), folder + "-first");
    r = run("strx_backup", {source.string(), url(folder), second.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    expectRestoredEqual(url(folder), folder + "-second");
    r = run("strx_storage", {"verify", url(folder)});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
  }
  const std::string folder = "both-killed";
  std::vector<std::string> killed{source.string(), url(folder), (dir.path() / "control-killed-writer").string(),
                                  "--each-folder", "--checkpoint-seconds", "0", "--kill-at-checkpoint-step=2"};
  ASSERT_EQ(run("strx_backup", killed).code, 128 + SIGKILL);
  EXPECT_TRUE(fs::exists(onServer(folder) / "writeCache.lock")) << "the killed run held no lock";
  fs::create_directories(dir.path() / "control-next");
  fs::copy_file(dir.path() / "control-killed-writer" / "planID", dir.path() / "control-next" / "planID");
  const Outcome r = run("strx_backup", {source.string(), url(folder), (dir.path() / "control-next").string()});
  ASSERT_EQ(r.code, 0) << r.err;
  expectRestoredEqual(url(folder), folder);
  EXPECT_EQ(run("strx_storage", {"verify", url(folder)}).code, 0);
}

// A wrong password, a share that does not exist and a port where no server
// answers: a first line that names what failed, a failure exit, and nothing
// made locally (not even the control folder).
TEST_F(ShareStorage, UnreachableSharesAreRefusedWithNothingMade) {
  const std::string port = std::to_string(s_server->port());
  const strxtest::ClosedLocalPort refusing;
  const int silent = refusing.port();
  const struct {
    const char* what;
    std::string storage, password, says;
  } cases[] = {
      {"wrong password", url("st-wrong"), "wrong",
       "The share '\\\\127.0.0.1\\share' refused the login as the user 'root'"},
      {"no such share", "smb://127.0.0.1:" + port + "/noshare/st", strxtest::SambaServer::password(), "noshare"},
      {"no server", "smb://127.0.0.1:" + std::to_string(silent) + "/share/st", strxtest::SambaServer::password(),
       "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path control = dir.path() / "control-refused";
    for (const auto& [tool, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"strx_backup", {source.string(), c.storage, control.string()}},
             {"strx_restore", {c.storage, (dir.path() / "dest-refused").string()}},
             {"strx_storage", {"verify", c.storage}}}) {
      SCOPED_TRACE(tool);
      const Outcome r = run(tool, args, c.password);
      EXPECT_NE(r.code, 0);
      EXPECT_NE(r.firstLine().find(c.says), std::string::npos) << r.err;
      EXPECT_FALSE(fs::exists(control));
      EXPECT_FALSE(fs::exists(dir.path() / "dest-refused"));
      EXPECT_EQ(strxtest::folderTree(work), (std::map<std::string, std::string>{}));
    }
  }
  EXPECT_FALSE(fs::exists(onServer("st-wrong")));
}

// Every way of naming a share's folder, with the server and without one,
// and names that are no storage: what each makes on the local disk (in the
// working folder and at the root).
TEST_F(ShareStorage, StorageNamesMakeNothingLocally) {
  const std::string port = std::to_string(s_server->port());
  const strxtest::ClosedLocalPort refusing;
  const std::string silent = std::to_string(refusing.port());
  const struct {
    std::string storage;
    int code;     // the exit code; 0 for a run into the share
    std::string says;  // in the first line of a refusal
  } cases[] = {
      {"smb://127.0.0.1:" + port + "/share/named-smb", 0, ""},
      {"SMB://127.0.0.1:" + port + "/share/named-upper", 0, ""},
      {"smb://127.0.0.1:" + silent + "/share/named", 1, "127.0.0.1"},
      // Without a port the standard one, where no test server listens.
      {"\\\\127.0.0.1\\share\\named", 1, "127.0.0.1"},
      {"//127.0.0.1/share/named", 1, "127.0.0.1"},
      {"file://127.0.0.1/share/named", 1, "127.0.0.1"},
      {"\\\\127.0.0.1\\share", 2, "must name a folder in a share"},
      {"//127.0.0.1", 2, "must name a folder in a share"},
      {"smb://127.0.0.1:" + port + "/share", 2, "must name a folder in a share"},
      {"smb://127.0.0.1:0/share/x", 2, "no valid port"},
      {"smb://127.0.0.1:" + port + "/share/../x", 2, "cannot hold"},
      {"foo://x/y", 2, "unknown storage scheme 'foo'"},
      {"file:///tmp/x", 2, "unknown storage scheme 'file'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.storage);
    const fs::path control = dir.path() / "control-named";
    fs::remove_all(control);
    const Outcome r = run("strx_backup", {source.string(), c.storage, control.string()});
    EXPECT_EQ(r.code, c.code) << r.err;
    if (c.code != 0) {
      EXPECT_NE(r.firstLine().find(c.says), std::string::npos) << r.err;
      EXPECT_FALSE(fs::exists(control));
    }
    EXPECT_EQ(strxtest::folderTree(work), (std::map<std::string, std::string>{}));
    EXPECT_FALSE(fs::exists("/127.0.0.1"));
    EXPECT_FALSE(fs::exists("/x"));
  }
  EXPECT_TRUE(fs::exists(onServer("named-smb") / "index"));
  EXPECT_TRUE(fs::exists(onServer("named-upper") / "index"));
  EXPECT_FALSE(fs::exists(onServer("named")));
}

}  // namespace

// Two plans (two control folders, two source trees) one after the other
// into one storage, on a local folder and on the share. The second plan's
// runs are refused before they write, naming the plan whose storage it is,
// and the first plan's storage restores equal and verifies clean. A
// storage where two plans' runs already mixed (written as versions did
// before storages named their plan) fails verify, takes no new plan, and
// goes on with a plan that backed up into it, which then marks it as its own.
class TwoPlansInOneStorage : public ShareStorage {
 protected:
  struct Place {
    const char* name;
    bool share;
  };
  static constexpr Place kPlaces[] = {{"local", false}, {"share", true}};

  std::string storageOf(const Place& p, const std::string& folder) const {
    return p.share ? url(folder) : (dir.path() / folder).string();
  }
  std::string shownOf(const Place& p, const std::string& folder) const {
    return p.share ? "\\\\127.0.0.1\\share\\" + folder : (dir.path() / folder).string();
  }
  fs::path filesOf(const Place& p, const std::string& folder) const {
    return p.share ? onServer(folder) : dir.path() / folder;
  }
  // Plan B's source: another tree than plan A's (the fixture's source).
  fs::path makeOtherSource(const std::string& name) {
    const fs::path b = dir.path() / name;
    fs::create_directories(b / "photos" / "2026");
    strxtest::writeFile((b / "photos" / "2026" / "UPPER lower 0038.dat").string(), std::string(1200, 'p'));
    strxtest::writeFile((b / "photos" / "list.txt").string(), "the photos");
    strxtest::writeFile((b / "notes.txt").string(), "plan B's notes");
    return b;
  }
  void expectTreeRestored(const std::string& storage, const fs::path& tree, const std::string& what) {
    const fs::path restored = dir.path() / ("restored-" + what);
    fs::remove_all(restored);
    const Outcome r = run("strx_restore", {storage, restored.string()});
    ASSERT_EQ(r.code, 0) << what << ": " << r.err;
    std::vector<fs::path> roots;
    for (const auto& e : fs::directory_iterator(restored)) roots.push_back(e.path());
    ASSERT_EQ(roots.size(), 1u) << what << ": a restore of one plan's storage gives one tree";
    EXPECT_EQ(strxtest::folderTree(roots[0]), strxtest::folderTree(tree)) << what;
  }
  std::string planIDOf(const fs::path& control) {
    const std::string text = strxtest::readFile((control / "planID").string());
    return text.substr(0, text.find('\n'));
  }
};

TEST_F(TwoPlansInOneStorage, TheSecondPlansRunsAreRefusedBeforeTheyWrite) {
  for (const Place& p : kPlaces) {
    SCOPED_TRACE(p.name);
    const std::string folder = std::string("two-plans-") + p.name;
    const std::string storage = storageOf(p, folder);
    const fs::path planA = dir.path() / (folder + "-A"), planB = dir.path() / (folder + "-B");
    const fs::path sourceB = makeOtherSource(folder + "-source-B");
    ASSERT_EQ(run("strx_backup", {sourceB.string(), storage, planB.string()}).code, 0);
    // Plan B's backups are named by their folder and their last run.
    const std::string refusal = "strx_backup: the storage '" + shownOf(p, folder) +
                                "' holds the backups of another plan (ID " + planIDOf(planB) + ") of '" +
                                sourceB.string() + "', last run ";
    const std::string advice =
        ", and one storage holds one plan's backups: back this plan up into a storage folder of its own";
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? "plan A's first run" : "plan A's second run");
      const std::map<std::string, std::string> before = strxtest::folderTree(filesOf(p, folder));
      const Outcome a = run("strx_backup", {source.string(), storage, planA.string()});
      EXPECT_EQ(a.code, 1) << a.err;
      EXPECT_EQ(a.firstLine().substr(0, refusal.size()), refusal);
      EXPECT_TRUE(a.firstLine().ends_with(advice)) << a.firstLine();
      EXPECT_EQ(strxtest::folderTree(filesOf(p, folder)), before) << "the refused run changed the storage";
      strxtest::writeFile((source / "docs" / ("new" + std::to_string(round) + ".txt")).string(), "a change in A");
      strxtest::writeFile((sourceB / "photos" / ("new" + std::to_string(round) + ".txt")).string(), "a change in B");
      ASSERT_EQ(run("strx_backup", {sourceB.string(), storage, planB.string()}).code, 0);
    }
    expectTreeRestored(storage, sourceB, folder);
    const Outcome v = run("strx_storage", {"verify", storage});
    EXPECT_EQ(v.code, 0) << v.err;
    EXPECT_EQ(v.out, "problems 0\n");
  }
}

TEST_F(TwoPlansInOneStorage, AStorageWhereTwoPlansMixedFailsVerifyAndTakesNoNewPlan) {
  for (const Place& p : kPlaces) {
    SCOPED_TRACE(p.name);
    const std::string folder = std::string("mixed-") + p.name;
    const std::string storage = storageOf(p, folder);
    const fs::path planA = dir.path() / (folder + "-A"), planB = dir.path() / (folder + "-B");
    const fs::path sourceB = makeOtherSource(folder + "-source-B");
    const std::string asBefore = "--without-plan-file";
    ASSERT_EQ(run("strx_backup", {sourceB.string(), storage, planB.string(), asBefore}).code, 0);
    ASSERT_EQ(run("strx_backup", {source.string(), storage, planA.string(), asBefore}).code, 0);
    fs::create_directories(sourceB / "added");
    for (int i = 0; i < 4; ++i)
      strxtest::writeFile((sourceB / "added" / ("UPPER lower 00" + std::to_string(i) + ".dat")).string(),
                          std::string(10 + i, 'n'));
    strxtest::writeFile((source / "docs" / "added.txt").string(), "a change in A");
    ASSERT_EQ(run("strx_backup", {source.string(), storage, planA.string(), asBefore}).code, 0);
    ASSERT_EQ(run("strx_backup", {sourceB.string(), storage, planB.string(), asBefore}).code, 0);
    const Outcome v = run("strx_storage", {"verify", storage});
    EXPECT_EQ(v.code, 3) << v.out << v.err;
    EXPECT_NE(v.err.find("' as one item, but they are "), std::string::npos) << v.err;
    // A new plan is refused; a plan that backed up into it goes on, and its
    // run marks the storage as its own.
    const Outcome c = run("strx_backup", {source.string(), storage, (dir.path() / (folder + "-C")).string()});
    EXPECT_EQ(c.code, 1) << c.err;
    const std::string unnamed = "strx_backup: the storage '" + shownOf(p, folder) +
                                "' holds backups that another plan made (runs that this plan's state does not know, "
                                "from before storages named their plan) of '";
    EXPECT_EQ(c.firstLine().substr(0, unnamed.size()), unnamed);
    EXPECT_TRUE(c.firstLine().ends_with(", and one storage holds one plan's backups: back this plan up into a storage "
                                        "folder of its own"))
        << c.firstLine();
    const Outcome b = run("strx_backup", {sourceB.string(), storage, planB.string()});
    EXPECT_EQ(b.code, 0) << b.err;
    const Outcome a = run("strx_backup", {source.string(), storage, planA.string()});
    EXPECT_EQ(a.code, 1) << a.err;
    EXPECT_NE(a.firstLine().find("holds the backups of another plan (ID " + planIDOf(planB) + ")"),
              std::string::npos)
        << a.err;
  }
}

// A plan's state belongs to the storage it describes. Its control folder
// pointed at a new, empty storage folder (the backups moved to a new disk)
// stores every file there, in both formats; pointed at another plan's
// storage that earlier versions wrote (no plan file), it is refused before
// it writes. A control folder made anew (the plan's was lost) goes on with
// the plan of its own storage, and is refused another plan's, named by its
// folder.
TEST_F(TwoPlansInOneStorage, AStateGoesWithItsStorageAndAFreshControlFolderTakesItsOwnPlan) {
  for (const Place& p : kPlaces) {
    for (const char* format : {"standard", "fileCopy"}) {
      SCOPED_TRACE(std::string(p.name) + ", " + format);
      const bool dataBased = std::string(format) == "standard";
      const std::string folder = std::string("moved-") + p.name + "-" + format;
      const std::string first = storageOf(p, folder + "-1"), moved = storageOf(p, folder + "-2");
      const fs::path planA = dir.path() / (folder + "-A");
      const fs::path sourceA = makeOtherSource(folder + "-source-A");
      const std::vector<std::string> asFormat = {"--format", format};
      auto backup = [&](const fs::path& tree, const std::string& storage, const fs::path& control) {
        std::vector<std::string> args = {tree.string(), storage, control.string()};
        args.insert(args.end(), asFormat.begin(), asFormat.end());
        return run("strx_backup", args);
      };
      ASSERT_EQ(backup(sourceA, first, planA).code, 0);
      strxtest::writeFile((sourceA / "notes.txt").string(), "changed before the move");
      const Outcome m = backup(sourceA, moved, planA);
      ASSERT_EQ(m.code, 0) << m.err;
      if (dataBased) {
        EXPECT_NE(m.out.find("changedFiles 3\n"), std::string::npos) << m.out;
      }
      const Outcome v = run("strx_storage", {"verify", moved});
      EXPECT_EQ(v.code, 0) << v.out << v.err;
      if (dataBased) expectTreeRestored(moved, sourceA, folder + "-moved");

      // A fresh control folder with the plan's folder goes on with it.
      const fs::path again = dir.path() / (folder + "-A-again");
      const Outcome g = backup(sourceA, moved, again);
      ASSERT_EQ(g.code, 0) << g.err;
      EXPECT_NE(g.err.find("' has no state of its own: it goes on with the plan whose backups of '" +
                           sourceA.string() + "' the storage '"),
                std::string::npos)
          << g.err;
      EXPECT_EQ(planIDOf(again), planIDOf(planA));
      if (dataBased) expectTreeRestored(moved, sourceA, folder + "-again");
      // One with another folder is refused, naming the plan's folder.
      const std::map<std::string, std::string> before = strxtest::folderTree(filesOf(p, folder + "-2"));
      const Outcome o = backup(source, moved, dir.path() / (folder + "-other"));
      EXPECT_EQ(o.code, 1) << o.err;
      EXPECT_NE(o.firstLine().find("holds the backups of another plan (ID " + planIDOf(planA) + ") of '" +
                                   sourceA.string() + "'"),
                std::string::npos)
          << o.err;
      EXPECT_EQ(strxtest::folderTree(filesOf(p, folder + "-2")), before) << "the refused run changed the storage";
    }
    // Plan B's storage from before storages named their plan: plan A's
    // control folder, whose state describes its own storage, is refused.
    const std::string folder = std::string("unmarked-") + p.name;
    const std::string storageA = storageOf(p, folder + "-A"), storageB = storageOf(p, folder + "-B");
    const fs::path planA = dir.path() / (folder + "-A"), planB = dir.path() / (folder + "-B");
    const fs::path sourceB = makeOtherSource(folder + "-source-B");
    ASSERT_EQ(run("strx_backup", {sourceB.string(), storageB, planB.string(), "--without-plan-file"}).code, 0);
    ASSERT_EQ(run("strx_backup", {source.string(), storageA, planA.string()}).code, 0);
    const std::map<std::string, std::string> before = strxtest::folderTree(filesOf(p, folder + "-B"));
    const Outcome a = run("strx_backup", {source.string(), storageB, planA.string()});
    EXPECT_EQ(a.code, 1) << a.err;
    EXPECT_NE(a.firstLine().find("holds backups that another plan made"), std::string::npos) << a.err;
    EXPECT_EQ(strxtest::folderTree(filesOf(p, folder + "-B")), before) << "the refused run changed the storage";
    const Outcome b = run("strx_backup", {sourceB.string(), storageB, planB.string()});
    EXPECT_EQ(b.code, 0) << b.err;
    expectTreeRestored(storageB, sourceB, folder);

    // A control folder made anew (the plan's lost) for the folder that such
    // a storage's runs back up goes on with it; one for another folder is
    // refused, naming the folder the storage backs up.
    const std::string storageC = storageOf(p, folder + "-C");
    ASSERT_EQ(run("strx_backup", {sourceB.string(), storageC, (dir.path() / (folder + "-C")).string(),
                                  "--without-plan-file"})
                  .code,
              0);
    const std::map<std::string, std::string> unmarked = strxtest::folderTree(filesOf(p, folder + "-C"));
    const Outcome o = run("strx_backup", {source.string(), storageC, (dir.path() / (folder + "-C-other")).string()});
    EXPECT_EQ(o.code, 1) << o.err;
    EXPECT_NE(o.firstLine().find("from before storages named their plan) of '" + sourceB.string() + "', last run "),
              std::string::npos)
        << o.err;
    EXPECT_EQ(strxtest::folderTree(filesOf(p, folder + "-C")), unmarked) << "the refused run changed the storage";
    const Outcome f = run("strx_backup", {sourceB.string(), storageC, (dir.path() / (folder + "-C-again")).string()});
    EXPECT_EQ(f.code, 0) << f.err;
    EXPECT_NE(f.err.find("' has no state of its own: it goes on with the backups of '" + sourceB.string() +
                         "' that the storage '"),
              std::string::npos)
        << f.err;
    EXPECT_NE(f.out.find("changedFullBytes 0\n"), std::string::npos) << "its first run reads every file once:\n"
                                                                        << f.out;
    expectTreeRestored(storageC, sourceB, folder + "-C-again");
  }
}
