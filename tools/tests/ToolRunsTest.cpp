// The programs as a newcomer meets them, run as built: a new storage takes
// only a password its user gave, Ctrl-C stops a backup with one line and
// the exit code the README names, a restore says where each tree went, and
// the rescue medium's builder says what to do after its codes.
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"

namespace fs = std::filesystem;
using strxtest::shellQuote;

namespace {

fs::path builtTools() {
  const char* dir = std::getenv("STRX_TEST_BINARY_DIR");
  return fs::path(dir ? dir : ".").lexically_normal();
}

struct Outcome {
  int code = -1;
  std::string out, err;
};

// Runs a program with the environment changes given ("NAME=value" sets,
// "-u NAME" drops); its temporary files (the restore's lock, a file-copy
// run's staging folder) go with the run's own folder.
Outcome run(const fs::path& program, const std::vector<std::string>& args, const std::string& env = "") {
  strxtest::TempDir temp;
  std::string command = "env " + env + " TMPDIR=" + shellQuote(temp.str()) + " " + shellQuote(program.string());
  for (const std::string& a : args) command += " " + shellQuote(a);
  const strxtest::ToolResult r = strxtest::runTool(command + " 2>" + shellQuote(temp / "stderr"));
  return Outcome{r.exitCode, r.out, strxtest::readFile(temp / "stderr")};
}

// A small tree of folders and files to back up.
void makeTree(const fs::path& root, int folders) {
  for (int f = 0; f < folders; ++f) {
    const fs::path folder = root / ("folder" + std::to_string(f));
    fs::create_directories(folder);
    for (int i = 0; i < 3; ++i)
      strxtest::writeFile((folder / ("file" + std::to_string(i) + ".txt")).string(),
                          "file " + std::to_string(i) + " of folder " + std::to_string(f) + "\n");
  }
}

bool sameTree(const fs::path& a, const fs::path& b) {
  return strxtest::runTool("diff -r " + shellQuote(a.string()) + " " + shellQuote(b.string()) + " >&2").exitCode == 0;
}

// The programs in a product folder of their own, beside a settings file
// of the case's: the build's configuration goes along, as the programs
// read it from the folder above their own.
struct Product {
  fs::path tools;

  Product(const fs::path& folder, const std::string& settings) : tools(folder / "tools") {
    const fs::path build = builtTools().parent_path();
    fs::create_directories(tools);
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    fs::copy(build / "settings", folder / "settings", fs::copy_options::recursive);
    fs::copy_file(build / "configKey.pem", folder / "configKey.pem");
    for (const char* program : {"strx_backup", "strx_restore"}) {
      std::error_code ec;
      fs::create_hard_link(builtTools() / program, tools / program, ec);
      if (ec) fs::copy_file(builtTools() / program, tools / program);
    }
    writeSettings(settings);
  }
  void writeSettings(const std::string& text) const {
    strxtest::writeFile((tools / "strx-tools.ini").string(), text);
    fs::permissions(tools / "strx-tools.ini", fs::perms::owner_read | fs::perms::owner_write);
  }
  fs::path operator/(const char* program) const { return tools / program; }
};

// The settings file as it ships.
std::string shippedSettings() { return strxtest::readFile("../strx-tools.ini"); }

TEST(StoragePassword, TheShippedSettingsHoldNone) {
  const std::string text = shippedSettings();
  EXPECT_EQ(text.find("\npassword="), std::string::npos) << text;
  EXPECT_NE(text.rfind("password=", 0), 0u) << text;
}

// A password on the command line is refused with the pointer to
// STRX_PASSWORD in both spellings, by every program that takes a storage.
TEST(StoragePassword, OnTheCommandLineItIsRefusedInEitherSpelling) {
  for (const char* program : {"strx_backup", "strx_restore", "strx_storage", "strx_image", "strx_image_restore"})
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--password", "x"},
                                                 std::vector<std::string>{"--password=x"}}) {
      SCOPED_TRACE(std::string(program) + " " + args[0]);
      const Outcome o = run(builtTools() / program, args);
      EXPECT_EQ(o.code, 2) << o.err;
      EXPECT_NE(o.err.find("pass the storage password in STRX_PASSWORD, not on the command line"), std::string::npos)
          << o.err;
      EXPECT_EQ(o.err.find("unknown argument"), std::string::npos) << o.err;
    }
}

TEST(StoragePassword, ANewStorageTakesOnlyThePasswordItsUserGave) {
  const std::string shipped = shippedSettings();
  const struct Case {
    const char* what;
    std::string settings;
    std::string env;     // STRX_PASSWORD, or its absence
    int code;
    const char* said;    // on stderr
    const char* opens;   // the password the storage opens with; nullptr: none is made
  } cases[] = {
      {"no password anywhere", shipped, "-u STRX_PASSWORD", 1,
       "strx_backup: no storage password: set STRX_PASSWORD to the storage's password", nullptr},
      {"an empty STRX_PASSWORD", shipped, "STRX_PASSWORD=", 1, "no storage password", nullptr},
      {"a password line the user wrote", "password=the user's own\n", "-u STRX_PASSWORD", 0, "", "the user's own"},
      {"STRX_PASSWORD before the user's line", "password=the user's own\n", "STRX_PASSWORD=given", 0, "", "given"},
      {"STRX_PASSWORD with the shipped settings", shipped, "STRX_PASSWORD=given", 0, "", "given"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    strxtest::TempDir dir;
    const Product product(dir.path() / "product", c.settings);
    makeTree(dir.path() / "source", 3);
    const fs::path storage = dir.path() / "storage", control = dir.path() / "control";
    const Outcome backup =
        run(product / "strx_backup", {(dir.path() / "source").string(), storage.string(), control.string()}, c.env);
    EXPECT_EQ(backup.code, c.code) << backup.err;
    EXPECT_NE(backup.err.find(c.said), std::string::npos) << backup.err;
    if (!c.opens) {
      // Refused before anything was made.
      EXPECT_FALSE(fs::exists(storage));
      EXPECT_FALSE(fs::exists(control));
      continue;
    }
    const fs::path restored = dir.path() / "restored";
    const Outcome wrong = run(product / "strx_restore", {storage.string(), restored.string()}, "STRX_PASSWORD=another");
    EXPECT_EQ(wrong.code, 1);
    EXPECT_NE(wrong.err.find("the password does not open the storage"), std::string::npos) << wrong.err;
    const Outcome right =
        run(product / "strx_restore", {storage.string(), restored.string()}, std::string("STRX_PASSWORD=") + shellQuote(c.opens));
    EXPECT_EQ(right.code, 0) << right.err;
    for (const fs::directory_entry& tree : fs::directory_iterator(restored))
      EXPECT_TRUE(sameTree(dir.path() / "source", tree.path()));
  }
}

// An earlier build shipped "password=strx backup sample": what it made
// opens with that password given, never without one.
TEST(StoragePassword, AStorageMadeWithTheSamplePasswordStillOpensWithIt) {
  strxtest::TempDir dir;
  const Product product(dir.path() / "product", "password=strx backup sample\n");
  makeTree(dir.path() / "source", 3);
  const std::vector<std::string> args{(dir.path() / "source").string(), (dir / "storage"), (dir / "control")};
  ASSERT_EQ(run(product / "strx_backup", args, "-u STRX_PASSWORD").code, 0);
  product.writeSettings(shippedSettings());
  const Outcome without = run(product / "strx_backup", args, "-u STRX_PASSWORD");
  EXPECT_EQ(without.code, 1);
  EXPECT_NE(without.err.find("no storage password"), std::string::npos) << without.err;
  const std::string sample = "STRX_PASSWORD=" + shellQuote("strx backup sample");
  EXPECT_EQ(run(product / "strx_backup", args, sample).code, 0);
  const Outcome restore = run(product / "strx_restore", {dir / "storage", dir / "restored"}, sample);
  EXPECT_EQ(restore.code, 0) << restore.err;
}

// A root without a terminal file system mounted (a bare chroot) opens no
// terminal: the terminal's case is left out there.
bool canOpenTerminal() {
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return false;
  ::close(master);
  ::close(slave);
  return true;
}

// A backup child that stops itself (SIGSTOP) in the middle of its run; its
// stderr, or all it writes to its terminal, read to the end.
class StoppedBackup {
 public:
  StoppedBackup(const std::vector<std::string>& args, bool terminal) {
    std::vector<std::string> argv{(builtTools() / "strx_backup").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    if (terminal) {
      int master = -1;
      m_pid = ::forkpty(&master, nullptr, nullptr, nullptr);
      if (m_pid < 0) throw std::runtime_error("no terminal");
      if (m_pid == 0) exec(argv);
      m_reader = std::thread([this, master] { readToTheEnd(master); });
    } else {
      int pipe[2];
      if (::pipe(pipe) != 0) throw std::runtime_error("no pipe");
      m_pid = ::fork();
      if (m_pid < 0) throw std::runtime_error("no child");
      if (m_pid == 0) {
        ::dup2(pipe[1], STDERR_FILENO);
        ::close(pipe[0]);
        exec(argv);
      }
      ::close(pipe[1]);
      m_reader = std::thread([this, fd = pipe[0]] { readToTheEnd(fd); });
    }
  }
  ~StoppedBackup() {
    if (m_pid > 0 && !m_reaped) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
    if (m_reader.joinable()) m_reader.join();
  }
  // Waits until the run has stopped itself; false when it ended instead.
  bool waitStopped() {
    int status = 0;
    if (::waitpid(m_pid, &status, WUNTRACED) != m_pid) return false;
    if (WIFSTOPPED(status)) return true;
    m_reaped = true;
    return false;
  }
  // Sends the signal and lets the run go on; its exit code (-1: no exit).
  int signalAndWait(int signal) {
    ::kill(m_pid, signal);
    ::kill(m_pid, SIGCONT);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_reaped = true;
    m_reader.join();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::string& output() const { return m_output; }

 private:
  // A terminal's end is EIO once the child is gone, a pipe's end 0.
  void readToTheEnd(int fd) {
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR);)
      if (n > 0) m_output.append(buffer, size_t(n));
    ::close(fd);
  }
  [[noreturn]] static void exec(const std::vector<std::string>& argv) {
    std::vector<char*> pointers;
    for (const std::string& a : argv) pointers.push_back(const_cast<char*>(a.c_str()));
    pointers.push_back(nullptr);
    ::execv(pointers[0], pointers.data());
    ::_exit(127);
  }

  pid_t m_pid = -1;
  bool m_reaped = false;
  std::thread m_reader;
  std::string m_output;
};

TEST(Interrupt, CtrlCEndsTheProgressLineSaysHowToGoOnAndTheNextRunDoes) {
  const std::string stopped = "strx_backup: stopped: run the same command again to go on from the last checkpoint";
  const struct Case {
    const char* what;
    bool terminal;
    std::vector<std::string> options;
    std::string lineEnd;  // how the progress line ends before the message
  } cases[] = {
      // The line is drawn again from its start (over the terminal's "^C")
      // and ended; the terminal turns each line end into "\r\n".
      {"on a terminal", true, {}, "\033[K\r\n"},
      {"with the progress line on a log", false, {"--progress"}, "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.terminal && !canOpenTerminal()) {
      std::cerr << "no terminal can be opened here: the case " << c.what << " is left out\n";
      continue;
    }
    strxtest::TempDir dir;
    makeTree(dir.path() / "source", 30);
    const std::vector<std::string> args{(dir.path() / "source").string(), dir / "storage", dir / "control"};
    std::vector<std::string> stopping = args;
    for (const char* o : {"--checkpoint-seconds", "0", "--stop-at-checkpoint-step", "3"}) stopping.push_back(o);
    stopping.insert(stopping.end(), c.options.begin(), c.options.end());
    StoppedBackup backup(stopping, c.terminal);
    ASSERT_TRUE(backup.waitStopped()) << backup.output();
    EXPECT_EQ(backup.signalAndWait(SIGINT), 130) << backup.output();
    const std::string& out = backup.output();
    const std::string said = stopped + (c.terminal ? "\r\n" : "\n");
    ASSERT_GE(out.size(), said.size() + c.lineEnd.size()) << out;
    EXPECT_EQ(out.substr(out.size() - said.size()), said) << out;
    EXPECT_EQ(out.substr(out.size() - said.size() - c.lineEnd.size(), c.lineEnd.size()), c.lineEnd) << out;
    EXPECT_EQ(out.find(stopped), out.size() - said.size()) << "said more than once: " << out;
    // The run did not end as a finished one.
    EXPECT_EQ(out.find("processedFiles"), std::string::npos) << out;

    const Outcome again = run(builtTools() / "strx_backup", args);
    EXPECT_EQ(again.code, 0) << again.err;
    const Outcome restore = run(builtTools() / "strx_restore", {dir / "storage", dir / "restored"});
    ASSERT_EQ(restore.code, 0) << restore.err;
    for (const fs::directory_entry& tree : fs::directory_iterator(dir.path() / "restored"))
      EXPECT_TRUE(sameTree(dir.path() / "source", tree.path()));
  }
}

TEST(RestoreDestination, TheFirstLineNamesTheFolderEachTreeWentInto) {
  const struct Case {
    const char* what;
    std::vector<std::string> options;
    bool beside;  // an earlier tree stays, the next goes beside it with "#N"
    std::vector<const char*> restores;
  } cases[] = {
      {"a data-based storage", {}, true, {"", "#2", "#3"}},
      // Its top folders go into DEST under their stored names.
      {"a file-copy storage", {"--format", "fileCopy"}, false, {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    strxtest::TempDir dir;
    makeTree(dir.path() / "source", 2);
    std::vector<std::string> args{(dir.path() / "source").string(), dir / "storage", dir / "control"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    ASSERT_EQ(run(builtTools() / "strx_backup", args).code, 0);
    const fs::path dest = dir.path() / "restored";
    std::string first;
    for (const char* suffix : c.restores) {
      SCOPED_TRACE(suffix);
      const Outcome r = run(builtTools() / "strx_restore", {dir / "storage", dest.string()});
      ASSERT_EQ(r.code, 0) << r.err;
      const std::string line = r.out.substr(0, r.out.find('\n'));
      ASSERT_EQ(line.rfind("restoredInto ", 0), 0u) << r.out;
      const fs::path into = line.substr(13);
      if (!c.beside) {
        EXPECT_EQ(into, dest);
        continue;
      }
      if (first.empty()) {
        first = into.filename().string();
        EXPECT_EQ(first.rfind("C_", 0), 0u) << "not the condensed name: " << into;
      }
      EXPECT_EQ(into, dest / (first + suffix));
      EXPECT_TRUE(sameTree(dir.path() / "source", into));
    }
  }
}

// A machine for the rescue medium as the README describes it: drive C:,
// the Windows folder with the system DLLs the image takes, the payload;
// folders.ini names the temporary folder unless told not to.
void makeRescueMachine(const fs::path& dir, bool tempFolder) {
  const fs::path c = dir / "c";
  fs::create_directories(dir / "root");
  strxtest::writeFile((dir / "root/drives.ini").string(), "[drives]\nC=" + c.string() + "\n");
  strxtest::writeFile((dir / "root/folders.ini").string(),
                      "[windows]\nmain=" + (c / "Windows").string() + "\nsystem=" + (c / "Windows/System32").string() +
                          "\n" + (tempFolder ? "temp=" + (c / "Temp").string() + "\n" : std::string()));
  fs::create_directories(c / "Temp");
  for (const char* dll : {"comctl32.dll", "shfolder.dll", "edputil.dll", "comdlg32.dll"})
    for (const char* system : {"Windows/System32/", "Windows/SysWOW64/"}) {
      fs::create_directories(c / system);
      strxtest::writeFile((c / system / dll).string(), std::string(system) + dll);
    }
  for (const char* file : {"app/main.bin", "bin_x64/tool.dll", "lang/de.mo", "runtime/rt.dll", "rescueBrowser/browser.bin",
                           "Vorlane Backup.exe", "settings/config_vor0459.encini", "settings/config_vor0459.encini.sig",
                           "settings/version_vor0459.ini", "settings/version_vor0459.ini.sig"}) {
    fs::create_directories((c / "rescue" / file).parent_path());
    strxtest::writeFile((c / "rescue" / file).string(), std::string("payload ") + file);
  }
}

TEST(RescueMedium, AfterTheBuildersCodesALineSaysWhatToDoNext) {
  const std::string kit = "C:\\Program Files (x86)\\Windows Kits\\10\\Assessment and Deployment Kit";
  const struct Case {
    const char* what;
    bool tempFolder;
    bool installKit;
    int code;
    std::vector<std::string> said;  // on stderr, in this order
    const char* logged;             // in the builder's log
  } cases[] = {
      {"no kit installed", true, false, 1,
       {"error -3 Windows ADK not found, please install it.\n",
        "strx_rescue_media: the deployment kit is not installed: give --install-kit"},
       "Did not found a suitable ADK."},
      // The builder's -6 has no text of its own.
      {"a temporary folder on no drive", false, true, 1,
       {"error -6 \n", "strx_rescue_media: the deployment kit's environment script failed: " + kit +
                            "\\Deployment Tools\\DandISetEnv.bat (The temporary folder is on no drive",
        "; its output is in the builder's log "},
       "error: Error bootstrapping ADK: The temporary folder is on no drive"},
      {"the machine the README describes", true, true, 0, {"status 3 Initialization Done\n", "status 6 Creation Done\n"},
       "ADK bootstrap successful."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    strxtest::TempDir dir;
    makeRescueMachine(dir.path(), c.tempFolder);
    const fs::path iso = dir.path() / "rescue.iso";
    std::vector<std::string> args{"--payload", "C:\\rescue", "--iso", iso.string()};
    if (c.installKit) args.push_back("--install-kit");
    const Outcome r = run(builtTools() / "strx_rescue_media", args, "WINSIM_ROOT=" + shellQuote(dir / "root") + " TMPDIR=/tmp");
    EXPECT_EQ(r.code, c.code) << r.err;
    size_t at = 0;
    for (const std::string& text : c.said) {
      at = r.err.find(text, at);
      ASSERT_NE(at, std::string::npos) << text << "\n" << r.err;
    }
    EXPECT_EQ(r.out, "") << "the kit's console output goes to the builder's log";
    const std::string log = strxtest::readFile(dir / "root/logs/strx_rescue_media.log");
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    if (c.code != 0) continue;
    const std::string toc = strxtest::mustRunTool("xorriso -indev " + shellQuote(iso.string()) + " -toc 2>&1");
    EXPECT_NE(toc.find("Boot record  : El Torito"), std::string::npos) << toc;
    const std::string files = strxtest::mustRunTool("xorriso -indev " + shellQuote(iso.string()) + " -find / -type f 2>/dev/null");
    EXPECT_NE(files.find("'/sources/boot.wim'"), std::string::npos) << files;
  }
}

}  // namespace

// A name that holds a terminal's escape sequence (refused by the backup: it
// could not come back) is named on stderr with its control characters
// escaped, never raw, in each format.
TEST(ErrorLines, ControlCharactersOfANameAreShownEscaped) {
  for (const char* format : {"standard", "fileCopy"}) {
    SCOPED_TRACE(format);
    strxtest::TempDir dir;
    makeTree(dir.path() / "source", 1);
    strxtest::writeFile((dir.path() / "source" / "red\x1b[31mname").string(), "x");
    const Outcome o = run(builtTools() / "strx_backup", {(dir.path() / "source").string(), dir / "storage",
                                                         dir / "control", "--format", format});
    EXPECT_EQ(o.code, 3) << o.err;
    EXPECT_EQ(o.err.find('\x1b'), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("red\\x1b[31mname"), std::string::npos) << o.err;
  }
}
