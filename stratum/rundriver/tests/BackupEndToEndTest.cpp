// A whole file backup as plan control runs it, in a child process
// (tools/strx_backup) killed with SIGKILL at random moments and inside its
// checkpoints, run again until it finishes; then what it left is checked
// with sqlite3 and the storage verifier, a run without changes must store
// no data, and a restore of the storage must give the source tree again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "basq/LocalFileSystem.h"
#include "strx/LocalStorageVerifier.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"

namespace fs = std::filesystem;

namespace {

std::string toolPath(const char* name = "strx_backup") {
  const char* dir = std::getenv("STRX_TEST_BINARY_DIR");
  return (fs::path(dir ? dir : ".") / ".." / "tools" / name).lexically_normal().string();
}

// Exit status, or -signal when killed.
int runChild(const std::vector<std::string>& args, int killAfterMillis) {
  const pid_t child = ::fork();
  if (child == 0) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  if (killAfterMillis >= 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(killAfterMillis));
    ::kill(child, SIGKILL);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
}

void writeTree(const fs::path& root, std::mt19937& random) {
  for (int f = 0; f < 12; ++f) {
    const fs::path folder = root / ("folder" + std::to_string(f)) / ("sub" + std::to_string(f % 3));
    fs::create_directories(folder);
    for (int i = 0; i < 15; ++i) {
      std::string text;
      const size_t size = random() % (i == 0 ? 300000 : 4000);
      for (size_t j = 0; j < size; ++j) text += static_cast<char>('a' + random() % 26);
      strxtest::writeFile((folder / ("file" + std::to_string(i) + ".txt")).string(), text);
    }
  }
  std::string large(8 << 20, '\0');
  for (char& c : large) c = static_cast<char>(random());
  strxtest::writeFile((root / "large.bin").string(), large);
}

struct EndToEnd : ::testing::Test {
  strxtest::TempDir dir;
  fs::path source = dir.path() / "source", storage = dir.path() / "storage", control = dir.path() / "control";
  std::mt19937 random{std::random_device{}()};

  std::vector<std::string> args(bool kill, int step) {
    std::vector<std::string> a{toolPath(), source.string(), storage.string(), control.string(), "--each-folder"};
    if (kill) a.insert(a.end(), {"--kill-at-checkpoint-step", std::to_string(step)});
    return a;
  }
  // Runs until a run finishes, killing the first ones; returns the kills.
  int runKilledUntilFinished() {
    int kills = 0;
    for (int round = 0; round < 40; ++round) {
      const bool inCheckpoint = round % 2 == 1;
      const int status = runChild(args(inCheckpoint && round < 30, 1 + static_cast<int>(random() % 12)),
                                  !inCheckpoint && round < 30 ? static_cast<int>(random() % 1500) : -1);
      if (status == 0) return kills;
      EXPECT_EQ(status, -SIGKILL) << "the run failed by itself in round " << round;
      ++kills;
    }
    ADD_FAILURE() << "no run finished";
    return kills;
  }
  std::string sqlite(const fs::path& db, const std::string& sql) {
    return strxtest::runTool("sqlite3 " + strxtest::shellQuote(db.string()) + " " + strxtest::shellQuote(sql)).out;
  }
  int64_t storageBytes() {
    int64_t sum = 0;
    for (const auto& e : fs::recursive_directory_iterator(storage))
      if (e.is_regular_file()) sum += static_cast<int64_t>(e.file_size());
    return sum;
  }
  // Data item heads and parts, and data batches; not the links that keep
  // them (a run may move those to its own folder revisions).
  std::set<std::string> storedDataFiles() {
    std::set<std::string> names;
    std::string rows = sqlite(storage / "index",
                              "SELECT name FROM files WHERE (name LIKE 'D-%' OR name LIKE 'F-%-B-%') AND "
                              "name NOT LIKE '%-LF-%' AND name NOT LIKE '%-LD-%'");
    for (size_t at = 0, end; (end = rows.find('\n', at)) != std::string::npos; at = end + 1)
      names.insert(rows.substr(at, end - at));
    return names;
  }
  void expectSound() {
    EXPECT_EQ(sqlite(control / "stateDB", "PRAGMA integrity_check"), "ok\n");
    EXPECT_EQ(sqlite(storage / "index", "PRAGMA integrity_check"), "ok\n");
    basq::P<basq::IFileSystem> files(new basq::CFileSystem());
    basq::P<strx::CLocalStorageVerifier> verifier(
        new strx::CLocalStorageVerifier(files.get(), basq::CURI(basq::fromHostPath(storage.string()), false),
                                        basq::CURI(basq::fromHostPath(dir.path().string()), false)));
    while (!verifier->isFinished()) verifier->work();
    for (const auto& e : verifier->getErrorList()) {
      // A kill between a deletion's row and its file leaves a file that
      // nothing names and nothing reads. Every other finding is damage.
      if (e.getType() == strx::CLocalStorageVerifier::CVerifyError::missingDBEntry) continue;
      ADD_FAILURE() << "verification error of kind " << int(e.getType()) << " for file " << e.getFileID() << ": "
                    << sqlite(storage / "index", "SELECT name, size FROM files WHERE id = " +
                                                     std::to_string(e.getFileID()));
    }
  }
};

}  // namespace

TEST_F(EndToEnd, KilledRunsResumeAndLeaveASoundBackupAndANoChangeRunStoresNoData) {
  ASSERT_TRUE(fs::exists(toolPath())) << toolPath();
  writeTree(source, random);
  runKilledUntilFinished();
  expectSound();
  // Changes, then the same again.
  fs::remove(source / "folder1" / "sub1" / "file3.txt");
  fs::rename(source / "folder2" / "sub2" / "file4.txt", source / "folder2" / "sub2" / "renamed.txt");
  strxtest::writeFile((source / "folder0" / "sub0" / "new.txt").string(), "new");
  fs::create_hard_link(source / "large.bin", source / "folder3" / "large-link.bin");
  runKilledUntilFinished();
  expectSound();
  // 1 % of the large file's 64 KiB blocks change: the run stores about that
  // much, not the file again.
  {
    std::string large = strxtest::readFile((source / "large.bin").string());
    for (size_t block = 7; block * 65536 < large.size(); block += 100)
      for (size_t i = 0; i < 65536; ++i) large[block * 65536 + i] = static_cast<char>(random());
    fs::remove(source / "folder3" / "large-link.bin");
    strxtest::writeFile((source / "large.bin").string(), large);
    const int64_t bytesBefore = storageBytes();
    runKilledUntilFinished();
    expectSound();
    EXPECT_LT(storageBytes() - bytesBefore, static_cast<int64_t>(large.size() / 4));
  }
  const std::set<std::string> before = storedDataFiles();
  ASSERT_EQ(runChild(args(false, 0), -1), 0);
  EXPECT_EQ(storedDataFiles(), before) << "a run without changes stored data";
  expectSound();
  // What the storage lists through its run files and folder indexes, read
  // back through its data items and batches, is the source tree.
  const fs::path restored = dir.path() / "restored";
  ASSERT_EQ(runChild({toolPath("strx_restore"), storage.string(), restored.string()}, -1), 0);
  std::vector<fs::path> roots;
  for (const auto& e : fs::directory_iterator(restored)) roots.push_back(e.path());
  ASSERT_EQ(roots.size(), 1u);
  const strxtest::ToolResult diff = strxtest::runTool("diff -r " + strxtest::shellQuote(source.string()) + " " +
                                                      strxtest::shellQuote(roots[0].string()));
  EXPECT_EQ(diff.exitCode, 0) << diff.out;
}

namespace {

// The programs that hold the storage password turn core files and debugger
// access off before anything else, also when they only print their usage;
// strace watches the system calls.
TEST(ProgramsHoldingPasswords, TurnCoreDumpsOffFirst) {
  if (strxtest::runTool("strace -V").exitCode != 0) GTEST_SKIP() << "no strace";
  strxtest::TempDir dir;
  for (const char* tool : {"strx_backup", "strx_restore"}) {
    SCOPED_TRACE(tool);
    const std::string trace = (dir.path() / (std::string(tool) + ".trace")).string();
    const strxtest::ToolResult r =
        // The leak checker cannot work under a tracer.
        strxtest::runTool("ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" strace -f -qq -e "
                          "trace=prctl,prlimit64,setrlimit -o " +
                          strxtest::shellQuote(trace) + " " + strxtest::shellQuote(toolPath(tool)));
    EXPECT_EQ(r.exitCode, 2);  // the usage
    const std::string calls = strxtest::runTool("cat " + strxtest::shellQuote(trace)).out;
    EXPECT_NE(calls.find("RLIMIT_CORE, {rlim_cur=0, rlim_max=0}"), std::string::npos) << calls;
    EXPECT_NE(calls.find("PR_SET_DUMPABLE, "), std::string::npos) << calls;
    EXPECT_EQ(calls.find("PR_SET_DUMPABLE, 1"), std::string::npos) << calls;
  }
}

}  // namespace
