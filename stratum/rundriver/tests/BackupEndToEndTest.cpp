// A whole file backup as plan control runs it, in a child process
// (tools/strx_backup) killed with SIGKILL at random moments and inside its
// checkpoints, run again until it finishes; then what it left is checked
// with sqlite3 and the storage verifier, a run without changes must store
// no data, and a restore of the storage must give the source tree again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "basq/LocalFileSystem.h"
#include "basq/Time.h"
#include "strx/CompressEncrypt.h"
#include "strx/DataBatch.h"
#include "strx/DataItemHeader.h"
#include "strx/FolderIndexFile.h"
#include "strx/LocalStorageFile.h"
#include "strx/LocalStorageVerifier.h"
#include "strxtest/ApacheServer.h"
#include "strxtest/ChildProgram.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"

namespace fs = std::filesystem;

namespace {

std::string toolPath(const char* name = "strx_backup") {
  const char* dir = std::getenv("STRX_TEST_BINARY_DIR");
  return (fs::path(dir ? dir : ".") / ".." / "tools" / name).lexically_normal().string();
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

// The first two CPUs this process may use ("3,5"), or empty.
std::string twoOfOurCpus() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (::sched_getaffinity(0, sizeof mask, &mask) != 0) return std::string();
  std::string cpus;
  int found = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && found < 2; ++cpu)
    if (CPU_ISSET(cpu, &mask)) cpus += (found++ ? "," : "") + std::to_string(cpu);
  return found == 2 ? cpus : std::string();
}

struct EndToEnd : ::testing::Test {
  strxtest::TempDir dir;
  fs::path source = dir.path() / "source", storage = dir.path() / "storage", control = dir.path() / "control";
  const unsigned seed = std::random_device{}();
  std::mt19937 random{seed};

  // Killed runs have pieces in flight on several workers.
  std::vector<std::string> args(bool kill, int step) {
    std::vector<std::string> a{toolPath(), source.string(), storage.string(), control.string(), "--each-folder",
                               "--threads",  "8"};
    if (kill) a.insert(a.end(), {"--kill-at-checkpoint-step", std::to_string(step)});
    return a;
  }
  // A run of the same plan (from a copy of its control folder) takes a
  // WebDAV storage's lock over while this one is stopped at its first
  // checkpoint (the wait ends when the process is stopped or gone), backs
  // up and lets go; with putRecordBack the stopped run's lock record is put
  // back then. The stopped run goes on, stops, says why, and the other
  // run's backup restores equal.
  void stopWhileAnotherRunTakesOver(bool putRecordBack);
  // Runs until a run finishes, killing the first ones; returns the kills.
  static std::string tail(const std::string& text) { return text.size() > 4000 ? text.substr(text.size() - 4000) : text; }
  int runKilledUntilFinished() {
    int kills = 0;
    for (int round = 0; round < 40; ++round) {
      const bool inCheckpoint = round % 2 == 1;
      const fs::path err = dir.path() / "run.err";
      const int status = strxtest::runChildProgram(args(inCheckpoint && round < 30, 1 + static_cast<int>(random() % 12)),
                                  !inCheckpoint && round < 30 ? static_cast<int>(random() % 1500) : -1, std::string(),
                                  err.string());
      if (status == 0) return kills;
      // What the run said is the only trace of why it failed by itself.
      EXPECT_EQ(status, -SIGKILL) << "the run failed by itself in round " << round << " (seed " << seed
                                  << "); the end of its standard error:\n" << tail(strxtest::readFile(err.string()));
      ++kills;
    }
    ADD_FAILURE() << "no run finished";
    return kills;
  }
  // Restores the newest run into a fresh folder: the one folder the restore
  // made there, or empty when it failed (which it reports).
  fs::path restoreNewest() {
    const fs::path restored = dir.path() / "restored", err = dir.path() / "restore.err";
    EXPECT_EQ(strxtest::runChildProgram({toolPath("strx_restore"), storage.string(), restored.string()}, -1,
                                        std::string(), err.string()),
              0)
        << tail(strxtest::readFile(err.string()));
    std::vector<fs::path> roots;
    if (fs::exists(restored))
      for (const auto& e : fs::directory_iterator(restored))
        if (e.is_directory()) roots.push_back(e.path());
    EXPECT_EQ(roots.size(), 1u);
    return roots.size() == 1 ? roots[0] : fs::path();
  }
  // A run stopped by itself at that checkpoint step, the source changed by
  // the shell line change (run in the source) while it is stopped, and let go
  // on; returns its exit code, or -1 where the test could not tell it.
  int runChangedWhileStopped(int step, const std::string& change) {
    std::string run;
    for (const std::string& a : args(false, 0)) run += strxtest::shellQuote(a) + " ";
    const strxtest::ToolResult r = strxtest::runTool(
        run + "--checkpoint-seconds 0 --stop-at-checkpoint-step " + std::to_string(step) + " >/dev/null 2>&1 & p=$!; i=; " +
        "while [ \"$(cut -d' ' -f3 /proc/$p/stat 2>/dev/null)\" != T ]; do kill -0 $p 2>/dev/null || break; i=x$i; " +
        "if [ ${#i} -gt 2400 ]; then echo 'it never stopped'; kill -9 $p; fi; sleep 0.05; done; (cd " +
        strxtest::shellQuote(source.string()) + " && " + change + "); kill -CONT $p; wait $p; echo rc=$?");
    const size_t at = r.out.rfind("rc=");
    EXPECT_NE(at, std::string::npos) << r.out;
    return at == std::string::npos ? -1 : std::atoi(r.out.c_str() + at + 3);
  }
  void expectStorageVerifies() {
    const strxtest::ToolResult verify = strxtest::runTool(strxtest::shellQuote(toolPath("strx_storage")) + " verify " +
                                                          strxtest::shellQuote(storage.string()) + " 2>&1");
    EXPECT_EQ(verify.exitCode, 0) << verify.out;
  }
  void expectSameAsSource(const fs::path& restored) {
    const strxtest::ToolResult diff = strxtest::runTool("diff -r " + strxtest::shellQuote(source.string()) + " " +
                                                        strxtest::shellQuote(restored.string()));
    EXPECT_EQ(diff.exitCode, 0) << diff.out;
  }
  // After a run the test looked at (restored into root): the next run
  // restores equal to the source.
  void expectTheNextRunRestoresTheSource(const fs::path& root) {
    fs::remove_all(root.parent_path());
    ASSERT_EQ(strxtest::runChildProgram(args(false, 0), -1), 0);
    const fs::path next = restoreNewest();
    ASSERT_FALSE(next.empty());
    expectSameAsSource(next);
  }
  // Backs the source up into storage<threads> with that many workers.
  void runWithThreads(const std::string& threads, const std::vector<std::string>& more = {}) {
    const fs::path st = dir.path() / ("storage" + threads), ct = dir.path() / ("control" + threads);
    const std::string readers = threads == "1" ? "1" : "4";
    std::vector<std::string> a{toolPath(), source.string(), st.string(), ct.string(), "--threads", threads,
                               "--readers", readers};
    a.insert(a.end(), more.begin(), more.end());
    ASSERT_EQ(strxtest::runChildProgram(a, -1), 0);
  }
  // The runs with one and other workers stored the same and both restore
  // the source.
  void expectStoredAlike(const char* step, const std::string& one, const std::string& other);
  std::string sqlite(const fs::path& db, const std::string& sql) {
    return strxtest::runTool("sqlite3 " + strxtest::shellQuote(db.string()) + " " + strxtest::shellQuote(sql)).out;
  }
  int64_t storageBytes() {
    int64_t sum = 0;
    for (const auto& e : fs::recursive_directory_iterator(storage))
      if (e.is_regular_file()) sum += static_cast<int64_t>(e.file_size());
    return sum;
  }
  // Every file of the storage with its kind: the one-letter fields of the
  // name the index gives it, or its own name beside the index, or "-"
  // where the index names none.
  std::vector<std::pair<std::string, int64_t>> storedKinds() {
    std::vector<std::pair<std::string, int64_t>> files;
    std::set<fs::path> named;
    const std::string rows = sqlite(storage / "index", "SELECT id, name FROM files");
    for (size_t at = 0, end; (end = rows.find('\n', at)) != std::string::npos; at = end + 1) {
      const std::string row = rows.substr(at, end - at);
      const size_t bar = row.find('|');
      std::string kind;
      for (size_t t = bar + 1, dash; t <= row.size(); t = dash + 1) {
        dash = std::min(row.find('-', t), row.size());
        if (dash - t == 1 || (dash - t == 2 && std::isupper(static_cast<unsigned char>(row[t + 1]))))
          kind += row.substr(t, dash - t + 1);
      }
      const fs::path file =
          storage / strx::localStorageFileIDToRelURI(std::stoll(row.substr(0, bar))).getPath().toUTF8();
      named.insert(file);
      std::error_code error;
      const auto size = fs::file_size(file, error);
      files.emplace_back(kind, error ? 0 : static_cast<int64_t>(size));
    }
    for (const auto& e : fs::recursive_directory_iterator(storage))
      if (e.is_regular_file() && !named.count(e.path()))
        files.emplace_back(e.path().parent_path() == storage ? e.path().filename().string() : "-",
                           static_cast<int64_t>(e.file_size()));
    return files;
  }
  // Files and bytes per kind, so that a failed size comparison says what
  // the extra bytes are.
  std::string storageKinds() {
    std::map<std::string, std::pair<int, int64_t>> kinds;
    for (const auto& [kind, bytes] : storedKinds()) {
      ++kinds[kind].first;
      kinds[kind].second += bytes;
    }
    std::string text;
    for (const auto& [kind, sum] : kinds)
      text += kind + " " + std::to_string(sum.first) + " files " + std::to_string(sum.second) + " bytes\n";
    return text;
  }
  // Data item heads and parts, and data batches; not the links that keep
  // them (a run may move those to its own folder revisions), nor folder
  // indexes. GLOB, as LIKE ignores case: the folder index of run 11
  // ("F-…-b-I-0-FL-…") would pass for a batch ("F-…-B-…").
  std::set<std::string> storedDataFiles() {
    std::set<std::string> names;
    std::string rows = sqlite(storage / "index",
                              "SELECT name FROM files WHERE (name GLOB 'D-*' OR name GLOB 'F-*-B-*') AND "
                              "name NOT GLOB '*-LF-*' AND name NOT GLOB '*-LD-*'");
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
      ADD_FAILURE() << "verification error of kind " << int(e.getType()) << " for file " << e.getFileID() << " "
                    << e.getFileName().toUTF8() << ": "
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
  ASSERT_EQ(strxtest::runChildProgram(args(false, 0), -1), 0);
  EXPECT_EQ(storedDataFiles(), before) << "a run without changes stored data";
  expectSound();
  // What the storage lists through its run files and folder indexes, read
  // back through its data items and batches, is the source tree.
  const fs::path root = restoreNewest();
  ASSERT_FALSE(root.empty());
  expectSameAsSource(root);
}

// A folder that changes a little in each run: one file of each folder
// written anew, a different one each time, so that the folder's other files
// lie in the small batches of as many earlier runs. A run's full folder
// index links every batch its unchanged files lie in, so without a bound
// each run stored more links than the one before (16 files more a run at
// first, 39 from the seventh on, the folders' files spread over 8 batches
// each). The same change stores about as many files in every run, and the
// last run restores the source.
TEST_F(EndToEnd, IncrementalRunsOfTheSameChangeStoreNoMoreFilesEachTime) {
  ASSERT_TRUE(fs::exists(toolPath())) << toolPath();
  constexpr int kFolders = 4, kFiles = 8, kRuns = 12;
  auto write = [&](int folder, int file, int run) {
    const fs::path path = source / ("f" + std::to_string(folder)) / ("file" + std::to_string(file) + ".txt");
    std::string text(1000 + static_cast<size_t>(run) * 10 + static_cast<size_t>(file), 'x');
    for (char& c : text) c = static_cast<char>('a' + random() % 26);
    strxtest::writeFile(path.string(), text);
    // Well before the last run began: changed by its size alone, not
    // taken again by the next run for having been written while one began.
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1) + std::chrono::seconds(run));
  };
  for (int f = 0; f < kFolders; ++f) {
    fs::create_directories(source / ("f" + std::to_string(f)));
    for (int i = 0; i < kFiles; ++i) write(f, i, 0);
  }
  auto storedFiles = [&] { return std::stoi(sqlite(storage / "index", "SELECT count(*) FROM files")); };
  ASSERT_EQ(strxtest::runChildProgram(args(false, 0), -1), 0);
  std::vector<int> added;
  for (int run = 1, last = storedFiles(); run <= kRuns; ++run) {
    for (int f = 0; f < kFolders; ++f) write(f, (run - 1) % kFiles, run);
    ASSERT_EQ(strxtest::runChildProgram(args(false, 0), -1), 0);
    added.push_back(storedFiles() - last);
    last += added.back();
  }
  std::string counts;
  for (int n : added) counts += " " + std::to_string(n);
  // The first runs' most, and a link more per folder: an emptying may come
  // a run later than the link it saves.
  const int early = *std::max_element(added.begin(), added.begin() + 4);
  for (int run = 4; run < kRuns; ++run)
    EXPECT_LE(added[size_t(run)], early + kFolders) << "files added by each run:" << counts << "\n" << storageKinds();
  expectSound();
  const fs::path root = restoreNewest();
  ASSERT_FALSE(root.empty());
  expectSameAsSource(root);
}

// A hard link's second name keeps the data its first name stored. Once
// the first name is gone, the link count of the file behind the second
// moves its change time: the next run stores its unchanged data again under
// its own name, which the entry of that run reads, in a batch and in a data
// item alike.
// The same where the state database no longer marks the second names as
// sharing the first's backup (a run of an earlier version dropped the mark
// without storing their data again): what the records name tells.
TEST_F(EndToEnd, AHardLinkWhoseFirstNameWentRestoresFromTheNextRun) {
  ASSERT_TRUE(fs::exists(toolPath())) << toolPath();
  for (const bool markDropped : {false, true}) {
    SCOPED_TRACE(markDropped ? "the mark dropped" : "the mark kept");
    for (const fs::path& p : {source, storage, control}) fs::remove_all(p);
    fs::create_directories(source / "d");
    strxtest::writeFile((source / "b.txt").string(), "hello\n");
    std::string large(300000, '\0');
    for (char& c : large) c = static_cast<char>(random());
    strxtest::writeFile((source / "large.bin").string(), large);
    fs::create_hard_link(source / "b.txt", source / "d" / "a.txt");
    fs::create_hard_link(source / "large.bin", source / "d" / "large-link.bin");
    ASSERT_EQ(strxtest::runChildProgram(args(false, 0), -1), 0);
    if (markDropped) sqlite(control / "stateDB", "UPDATE nodePoints SET hardLinkedPathID = -1");
    fs::remove(source / "b.txt");
    fs::remove(source / "large.bin");
    ASSERT_EQ(strxtest::runChildProgram(args(false, 0), -1), 0);
    const fs::path root = restoreNewest();
    ASSERT_FALSE(root.empty());
    expectSameAsSource(root);
    fs::remove_all(root.parent_path());
  }
}

// Two names of one file in one folder, the second replaced by a copy of
// the same bytes and time (another file then, "cp -p" and a rename): the
// copy's data is stored under its own name. The same where the first name
// was replaced too, by other bytes of the same size and time: no point then
// holds the file the second's records were made for but its own.
TEST_F(EndToEnd, AHardLinksSecondNameReplacedByACopyRestores) {
  ASSERT_TRUE(fs::exists(toolPath())) << toolPath();
  for (const bool firstReplaced : {false, true}) {
    SCOPED_TRACE(firstReplaced ? "the first name replaced too" : "the first name kept");
    for (const fs::path& p : {source, storage, control, dir.path() / "restored"}) fs::remove_all(p);
    fs::create_directories(source / "d");
    strxtest::writeFile((source / "d" / "b.txt").string(), "hello\n");
    fs::create_hard_link(source / "d" / "b.txt", source / "d" / "c.txt");
    ASSERT_EQ(strxtest::runChildProgram(args(false, 0), -1), 0);
    const auto time = fs::last_write_time(source / "d" / "c.txt");
    fs::copy_file(source / "d" / "c.txt", source / "d" / "c.new");
    fs::last_write_time(source / "d" / "c.new", time);
    fs::rename(source / "d" / "c.new", source / "d" / "c.txt");
    if (firstReplaced) {
      strxtest::writeFile((source / "d" / "b.new").string(), "HELLO\n");
      fs::last_write_time(source / "d" / "b.new", time);
      fs::rename(source / "d" / "b.new", source / "d" / "b.txt");
    }
    ASSERT_EQ(strxtest::runChildProgram(args(false, 0), -1), 0);
    const fs::path root = restoreNewest();
    ASSERT_FALSE(root.empty());
    expectSameAsSource(root);
  }
}

// A folder that a run killed at a checkpoint had listed, replaced by a link
// to another folder before the run is run again: the run does not list the
// link as the folder. The restore gives the link, or the folder as a
// finished run stored it, never the other folder's entries under its name;
// the next run gives the link.
TEST_F(EndToEnd, AFolderReplacedByALinkBetweenAKillAndTheRerunIsNotListedThroughIt) {
  ASSERT_TRUE(fs::exists(toolPath())) << toolPath();
  // Types, names and link targets: diff follows links.
  auto shape = [](const fs::path& root) {
    return strxtest::runTool("cd " + strxtest::shellQuote(root.string()) + " && find . -printf '%y %p %l\\n' | sort").out;
  };
  for (int step = 2; step <= 14; step += 3) {
    SCOPED_TRACE("killed at checkpoint step " + std::to_string(step));
    for (const fs::path& p : {source, storage, control, dir.path() / "restored"}) fs::remove_all(p);
    fs::create_directories(source / "z");
    fs::create_directories(source / "y");
    for (int i = 1; i <= 6; ++i) strxtest::writeFile((source / "z" / ("f" + std::to_string(i))).string(), "z");
    strxtest::writeFile((source / "y" / "g").string(), "y");
    ASSERT_EQ(strxtest::runChildProgram(args(false, 0), -1), 0);
    const std::string asStored = shape(source);
    for (int i = 1; i <= 6; ++i) strxtest::writeFile((source / "z" / ("f" + std::to_string(i))).string(), "z v2");
    std::vector<std::string> killed = args(true, step);
    killed.insert(killed.end(), {"--checkpoint-seconds", "0"});
    const int status = strxtest::runChildProgram(killed, -1);
    ASSERT_TRUE(status == -SIGKILL || status == 0) << status;
    fs::remove_all(source / "z");
    fs::create_directory_symlink("y", source / "z");
    ASSERT_EQ(strxtest::runChildProgram(args(false, 0), -1), 0);
    fs::path root = restoreNewest();
    ASSERT_FALSE(root.empty());
    const std::string restored = shape(root);
    EXPECT_TRUE(restored == shape(source) || restored == asStored) << restored;
    fs::remove_all(root.parent_path());
    ASSERT_EQ(strxtest::runChildProgram(args(false, 0), -1), 0);
    root = restoreNewest();
    ASSERT_FALSE(root.empty());
    EXPECT_EQ(shape(root), shape(source));
  }
}

// One of three names of a file renamed between a kill and the rerun: the
// rerun cannot look at the old name and keeps its entry as it was, tied to
// its file's node, so the run restores (the old name with the file's
// bytes), and the next run gives the new name.
TEST_F(EndToEnd, ANameOfAHardLinkRenamedBetweenAKillAndTheRerunRestores) {
  ASSERT_TRUE(fs::exists(toolPath())) << toolPath();
  for (int step = 6; step <= 34; step += 7) {
    SCOPED_TRACE("killed at checkpoint step " + std::to_string(step));
    for (const fs::path& p : {source, storage, control, dir.path() / "restored"}) fs::remove_all(p);
    fs::create_directories(source);
    for (const char* name : {"b1", "c2", "d3", "e4"}) strxtest::writeFile((source / name).string(), std::string(2000, name[0]));
    strxtest::writeFile((source / "file9").string(), std::string(472, 'f'));
    fs::create_hard_link(source / "file9", source / "notes15");
    fs::create_hard_link(source / "file9", source / "q");
    ASSERT_EQ(strxtest::runChildProgram(args(false, 0), -1), 0);
    // A change of the node's metadata alone: every name of it is handled again.
    fs::last_write_time(source / "notes15", fs::last_write_time(source / "notes15") - std::chrono::hours(24 * 400));
    std::vector<std::string> killed = args(true, step);
    killed.insert(killed.end(), {"--checkpoint-seconds", "0"});
    const int status = strxtest::runChildProgram(killed, -1);
    ASSERT_TRUE(status == -SIGKILL || status == 0) << status;
    fs::rename(source / "q", source / "a95");
    // The old name's item fails where the rerun comes to it: it is gone.
    const int rerun = strxtest::runChildProgram(args(false, 0), -1);
    EXPECT_TRUE(rerun == 0 || rerun == 3) << rerun;
    const fs::path root = restoreNewest();
    ASSERT_FALSE(root.empty());
    for (const char* name : {"file9", "notes15", "q", "a95"}) {
      if (!fs::exists(root / name)) continue;
      EXPECT_EQ(strxtest::readFile((root / name).string()), std::string(472, 'f')) << name;
    }
    expectTheNextRunRestoresTheSource(root);
  }
}

// Folders holding one name of a file each, made files between a kill and
// the rerun, after the killed session had listed their parent: the rerun
// cannot list them, so their indexes stay the run's before, with the older
// size of their files, while the other names, in a folder the killed
// session finished, hold the newest bytes. The restore gives those names
// their own bytes, not links to the older names' (which folder it reads
// first is the storage's order: three such folders).
TEST_F(EndToEnd, NamesInFoldersTheRerunCouldNotListLeaveTheOtherNamesTheirNewestBytes) {
  ASSERT_TRUE(fs::exists(toolPath())) << toolPath();
  const std::string newest(827714, 'n');
  for (int step = 13; step <= 43; step += 6) {
    SCOPED_TRACE("killed at checkpoint step " + std::to_string(step));
    for (const fs::path& p : {source, storage, control, dir.path() / "restored"}) fs::remove_all(p);
    fs::create_directories(source / "c");
    fs::create_directories(source / "x");
    for (int f = 1; f <= 3; ++f) {
      const fs::path folder = source / "a" / ("s" + std::to_string(f));
      fs::create_directories(folder);
      for (int i = 1; i <= 4; ++i) strxtest::writeFile((folder / ("y" + std::to_string(i))).string(), std::string(3000, 'y'));
      strxtest::writeFile((folder / "z").string(), std::string(1523, 'o'));
      fs::create_hard_link(folder / "z", source / "c" / ("n" + std::to_string(f)));
    }
    for (int i = 10; i <= 40; ++i)
      strxtest::writeFile((source / "x" / ("s" + std::to_string(i))).string(), std::string(30000, char('a' + i % 26)));
    // Folders as old as a user's: a folder changed now is listed anew.
    for (const auto& e : fs::recursive_directory_iterator(source))
      fs::last_write_time(e.path(), fs::last_write_time(e.path()) - std::chrono::hours(24 * 400));
    fs::last_write_time(source, fs::last_write_time(source) - std::chrono::hours(24 * 400));
    ASSERT_EQ(strxtest::runChildProgram(args(false, 0), -1), 0);
    ASSERT_EQ(strxtest::runChildProgram(args(false, 0), -1), 0);
    for (int f = 1; f <= 3; ++f) strxtest::writeFile((source / "c" / ("n" + std::to_string(f))).string(), newest);
    std::vector<std::string> killed = args(true, step);
    killed.insert(killed.end(), {"--checkpoint-seconds", "0"});
    const int status = strxtest::runChildProgram(killed, -1);
    ASSERT_TRUE(status == -SIGKILL || status == 0) << status;
    for (int f = 1; f <= 3; ++f) {
      const fs::path folder = source / "a" / ("s" + std::to_string(f));
      fs::remove_all(folder);
      strxtest::writeFile(folder.string(), "now a file");
    }
    ASSERT_EQ(strxtest::runChildProgram(args(false, 0), -1), 0);
    const fs::path root = restoreNewest();
    ASSERT_FALSE(root.empty());
    for (int f = 1; f <= 3; ++f) {
      const std::string name = "c/n" + std::to_string(f);
      EXPECT_TRUE(strxtest::readFile((root / name).string()) == newest) << name << " does not hold its newest bytes";
    }
    expectTheNextRunRestoresTheSource(root);
  }
}

// The state database is back at its checkpoint when a killed run resumes;
// an index the killed session stored after it and that the resumed session
// does not store again (its folder gone since) holds node IDs that the
// database would hand out again, to other items. A resumed session hands
// out IDs above any the killed one could have: above the time it starts,
// in microseconds.
TEST_F(EndToEnd, AResumedRunHandsOutNodeIDsAboveAnyTheKilledSessionCouldHave) {
  ASSERT_TRUE(fs::exists(toolPath())) << toolPath();
  for (int f = 0; f < 4; ++f) {
    fs::create_directories(source / ("d" + std::to_string(f)));
    for (int i = 0; i < 5; ++i)
      strxtest::writeFile((source / ("d" + std::to_string(f)) / ("f" + std::to_string(i))).string(),
                          std::string(1000 + 10 * f + i, 'x'));
  }
  std::vector<std::string> killed = args(true, 6);
  killed.insert(killed.end(), {"--checkpoint-seconds", "0"});
  ASSERT_EQ(strxtest::runChildProgram(killed, -1), -SIGKILL);
  const std::string lastBefore = sqlite(control / "stateDB", "SELECT MAX(nodeID) FROM nodeInfo");
  const int64_t resumedAt = basq::CTime::now().toMicros();
  ASSERT_EQ(strxtest::runChildProgram(args(false, 0), -1), 0);
  const std::string report = strxtest::readFile((control / "reports" / "0" / "report.txt").string());
  ASSERT_NE(report.find(",I,RESUMED"), std::string::npos) << "the run was not resumed:\n" << tail(report);
  EXPECT_GE(std::stoll(sqlite(control / "stateDB", "SELECT MAX(nodeID) FROM nodeInfo")), resumedAt)
      << "before the rerun: " << lastBefore;
  const fs::path root = restoreNewest();
  ASSERT_FALSE(root.empty());
  expectSameAsSource(root);
}

// A folder whose mode alone changed (its modified time stays, its change
// time moves) is recorded again, and restores with the mode it has now.
TEST_F(EndToEnd, AFolderWhoseModeAloneChangedRestoresWithItsNewMode) {
  ASSERT_TRUE(fs::exists(toolPath())) << toolPath();
  fs::create_directories(source / "e");
  strxtest::writeFile((source / "e" / "f.txt").string(), "f");
  strxtest::writeFile((source / "top.txt").string(), "top");
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
  fs::last_write_time(source / "e", old);
  ASSERT_EQ(strxtest::runChildProgram(args(false, 0), -1), 0);
  fs::permissions(source / "e", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  ASSERT_EQ(fs::last_write_time(source / "e"), old);
  ASSERT_EQ(strxtest::runChildProgram(args(false, 0), -1), 0);
  const fs::path root = restoreNewest();
  ASSERT_FALSE(root.empty());
  EXPECT_EQ(fs::status(root / "e").permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// Twelve kills of one full run, most of them in the middle of a file that
// spans several data item parts, then completion: the parts the killed
// runs wrote and no finished item names are not kept, so the storage is no
// larger than that of a run never killed by more than one part.
TEST_F(EndToEnd, TwelveKillsOfOneRunLeaveNoMoreThanOnePartBehind) {
  writeTree(source, random);
  // Three parts of the default part size (10 MiB).
  constexpr int64_t kPart = 10 << 20;
  std::string large(25 << 20, '\0');
  for (char& c : large) c = static_cast<char>(random());
  strxtest::writeFile((source / "folder5" / "parts.bin").string(), large);

  const fs::path killedStorage = storage, killedControl = control;
  storage = dir.path() / "uninterrupted";
  control = dir.path() / "uninterruptedControl";
  const auto began = std::chrono::steady_clock::now();
  ASSERT_EQ(strxtest::runChildProgram(args(false, 0), -1), 0);
  // Kills come within the first fifth of the time a whole run takes here:
  // a resumed run gets past the folders it finished, then is killed while
  // it writes the large file's parts.
  const int span = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count());
  const int64_t uninterrupted = storageBytes();
  const std::string uninterruptedKinds = storageKinds();
  // One part as stored: its envelope makes it larger than its content.
  int64_t storedPart = 0;
  for (const auto& [kind, bytes] : storedKinds())
    if (kind.find("-P-") != std::string::npos) storedPart = std::max(storedPart, bytes);
  ASSERT_GT(storedPart, kPart);

  storage = killedStorage;
  control = killedControl;
  int kills = 0;
  std::string rounds;  // how each run ended, for a failure's message
  // The machine's pace varies (a loaded one ran the first run slowly, the resumed ones fast): where a run got
  // through before too few kills, start again from nothing with kills that come sooner.
  for (int window = span; window > 0 && kills < 6; window /= 2) {
    fs::remove_all(storage);
    fs::remove_all(control);
    kills = 0;
    for (int round = 0; kills < 12 && round < 40; ++round) {
      const bool inCheckpoint = round % 4 == 3;
      const fs::path err = dir.path() / "run.err";
      const int status = strxtest::runChildProgram(args(inCheckpoint, 1 + static_cast<int>(random() % 12)),
                                  inCheckpoint ? -1 : window / 20 + static_cast<int>(random() % (window / 5 + 1)),
                                  std::string(), err.string());
      rounds += "window " + std::to_string(window) + " ms, round " + std::to_string(round) + ": status " +
                std::to_string(status) + "\n";
      if (status == 0) break;  // it got through before the kill
      ASSERT_EQ(status, -SIGKILL) << "the run failed by itself in round " << round << " (seed " << seed
                                  << "); the end of its standard error:\n" << tail(strxtest::readFile(err.string()));
      ++kills;
    }
  }
  if (kills == 12) {
    ASSERT_EQ(strxtest::runChildProgram(args(false, 0), -1), 0);
  }
  EXPECT_GE(kills, 6) << "too few runs were killed before one finished";
  expectSound();
  // The killed runs' own records (their run files, a folder index or
  // link they stored) stay too: a few KiB.
  constexpr int64_t kRecordsOfKilledRuns = 64 << 10;
  EXPECT_LE(storageBytes(), uninterrupted + storedPart + kRecordsOfKilledRuns)
      << "after " << kills << " kills; stored after them:\n"
      << storageKinds() << "stored by the run never killed:\n"
      << uninterruptedKinds << "the parts, links and runs the index names:\n"
      << sqlite(storage / "index",
                "SELECT id, name FROM files WHERE name LIKE 'D-%-P-%' OR name LIKE '%-LF-%' OR name LIKE 'R-%'")
      << "the runs:\n" << rounds;
}

// A run killed right after a checkpoint it stored in the middle of a flat
// folder resumes there: it reads the files from that point on, none before
// it (strace names the files it opens), and the storage restores the folder.
TEST_F(EndToEnd, ARunKilledAtACheckpointInsideAFolderReadsOnlyWhatCameAfterIt) {
  if (strxtest::runTool("strace -V").exitCode != 0) GTEST_SKIP() << "no strace";
  // A checkpoint after every step: on tmpfs its syncs cost nothing.
  const strxtest::TempDir memory(strxtest::TempDir::memory());
  source = memory.path() / "source";
  storage = memory.path() / "storage";
  control = memory.path() / "control";
  fs::create_directories(source);
  // Every sixth file goes into data items of its own, the others into
  // batches, which a checkpoint inside the folder closes.
  std::vector<std::string> names;
  for (int i = 0; i < 60; ++i) {
    std::string bytes(i % 6 == 0 ? 200000 : 1000 + random() % 5000, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    names.push_back("f" + std::to_string(100 + i) + ".bin");
    strxtest::writeFile((source / names.back()).string(), bytes);
  }
  // The 120th checkpoint's last step, after its commit: some files in.
  std::vector<std::string> killed = args(true, 4 * 120);
  killed.insert(killed.end(), {"--checkpoint-seconds", "0"});
  const fs::path err = dir.path() / "killed.err";
  ASSERT_EQ(strxtest::runChildProgram(killed, -1, std::string(), err.string()), -SIGKILL)
      << "the run was to be killed at a checkpoint inside the folder (seed " << seed << "):\n"
      << tail(strxtest::readFile(err.string()));

  const std::string trace = (dir.path() / "resumed.trace").string();
  // The leak checker cannot work under a tracer.
  std::string cmd = "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" strace -f -qq -e trace=openat -o " +
                    strxtest::shellQuote(trace);
  for (const std::string& a : args(false, 0)) cmd += " " + strxtest::shellQuote(a);
  const strxtest::ToolResult resumed = strxtest::runTool(cmd + " 2>&1");
  ASSERT_EQ(resumed.exitCode, 0) << tail(resumed.out);
  std::set<std::string> opened;
  const std::string calls = strxtest::readFile(trace);
  // Each file is opened from a handle of its folder, by its name alone.
  for (const std::string& name : names)
    if (calls.find("\"" + name + "\"") != std::string::npos) opened.insert(name);
  ASSERT_FALSE(opened.empty()) << "the resumed run read no file of the folder";
  const auto first = std::find(names.begin(), names.end(), *opened.begin());
  EXPECT_NE(first, names.begin()) << "the resumed run read the folder again from its first file";
  EXPECT_EQ(opened, std::set<std::string>(first, names.end())) << "each file after the checkpoint is read";
  // The killed run's report lines of the files before the checkpoint were
  // in the report when it was killed: with the resumed run's, the report
  // names every file once.
  const std::string report = strxtest::readFile((control / "reports" / "0" / "report.txt").string());
  for (const std::string& name : names) {
    size_t lines = 0;
    for (size_t at = report.find(",T,C,K,FI,\"" + name + "\""); at != std::string::npos;
         at = report.find(",T,C,K,FI,\"" + name + "\"", at + 1))
      ++lines;
    EXPECT_EQ(lines, 1u) << name << " in the report:\n" << tail(report);
  }
  expectSound();

  const fs::path restored = dir.path() / "restored";
  ASSERT_EQ(strxtest::runChildProgram({toolPath("strx_restore"), storage.string(), restored.string()}, -1), 0);
  const strxtest::ToolResult diff = strxtest::runTool(
      "diff -r " + strxtest::shellQuote(source.string()) + " " +
      strxtest::shellQuote((*fs::directory_iterator(restored)).path().string()));
  EXPECT_EQ(diff.exitCode, 0) << diff.out;
}

// A run killed before a checkpoint's commit leaves in the storage the folder
// indexes it wrote since the last commit, while the state database goes
// back to that commit. Where the source changes back before the resume (a
// new file and folder deleted again), the resumed run finds the folder as
// the database knows it: passed over as unchanged, it kept the killed
// session's index, and the deleted items came back from every restore
// after, verify clean. Each checkpoint's commit is the kill in turn; where
// the folder's own commit came before the kill, the resumed run keeps what
// the killed one stored of it, and the next run stores the deletion.
TEST_F(EndToEnd, WhatChangedBackBetweenAKillAndItsResumeIsWhatTheResumedRunStores) {
  for (const char* f : {"A", "B/C", "D"}) fs::create_directories(source / f);
  strxtest::writeFile((source / "A" / "x").string(), "one");
  strxtest::writeFile((source / "B" / "z").string(), "two");
  strxtest::writeFile((source / "B" / "C" / "w").string(), "three");
  strxtest::writeFile((source / "D" / "v").string(), "four");
  // Older than the run's window: the next runs list them unchanged.
  const auto hourAgo = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const auto& e : fs::recursive_directory_iterator(source)) fs::last_write_time(e.path(), hourAgo);
  fs::last_write_time(source, hourAgo);
  ASSERT_EQ(strxtest::runChildProgram(args(false, 0), -1), 0);
  const fs::path storageBefore = dir.path() / "storage-before", controlBefore = dir.path() / "control-before";
  fs::copy(storage, storageBefore, fs::copy_options::recursive);
  fs::copy(control, controlBefore, fs::copy_options::recursive);

  int killedBeforeACommit = 0;
  for (int checkpoint = 0; checkpoint < 20; ++checkpoint) {
    SCOPED_TRACE("killed at the commit of checkpoint " + std::to_string(checkpoint + 1) + " (seed " +
                 std::to_string(seed) + ")");
    for (const fs::path& p : {storage, control, dir.path() / "restored"}) fs::remove_all(p);
    fs::copy(storageBefore, storage, fs::copy_options::recursive);
    fs::copy(controlBefore, control, fs::copy_options::recursive);
    fs::create_directories(source / "A" / "E");
    strxtest::writeFile((source / "A" / "y").string(), "new");
    strxtest::writeFile((source / "A" / "E" / "e").string(), "new too");
    const int killed = strxtest::runChildProgram(args(true, 4 * checkpoint + 3), -1);
    fs::remove_all(source / "A" / "E");
    fs::remove(source / "A" / "y");
    if (killed == 0) break;  // past the run's last checkpoint
    ASSERT_EQ(killed, -SIGKILL);
    ++killedBeforeACommit;
    ASSERT_EQ(strxtest::runChildProgram(args(false, 0), -1), 0) << "the resumed run";
    const fs::path restored = restoreNewest();
    ASSERT_FALSE(restored.empty());
    const strxtest::ToolResult diff = strxtest::runTool("cd " + strxtest::shellQuote(restored.string()) +
                                                        " && diff -r " + strxtest::shellQuote(source.string()) + " .");
    const std::string asKilledStoredIt = "Only in ./A: E\nOnly in ./A: y\n";
    EXPECT_TRUE(diff.out.empty() || diff.out == asKilledStoredIt) << diff.out;
    expectStorageVerifies();
    expectTheNextRunRestoresTheSource(restored);
  }
  EXPECT_GE(killedBeforeACommit, 3) << "a checkpoint after each folder of the run";
}

// A killed session's writes outlive the state database's rollback to its
// last checkpoint: a session that listed and stored a new folder and its
// parent, killed before it could commit either, leaves an index of the
// folder that no record of the run knows. Gone before the resume (removed,
// renamed, a file now), the folder is none of the run's: the parent's
// index of the run does not name it, and its own must not stand as the
// run's.
TEST_F(EndToEnd, AFolderOnlyAKilledSessionStoredAndGoneBeforeTheResumeIsNoneOfTheRuns) {
  const struct {
    const char* what;
    std::function<void(const fs::path& folder)> change;
  } cases[] = {
      {"removed", [](const fs::path& f) { fs::remove_all(f); }},
      {"renamed", [](const fs::path& f) { fs::rename(f, f.parent_path() / "Z"); }},
      {"a file now",
       [](const fs::path& f) {
         fs::remove_all(f);
         strxtest::writeFile(f.string(), "a file");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const fs::path& p : {source, storage, control, dir.path() / "restored"}) fs::remove_all(p);
    for (const char* f : {"Q/P/X", "Q/P/Y"}) fs::create_directories(source / f);
    strxtest::writeFile((source / "b").string(), "b");
    strxtest::writeFile((source / "Q" / "P" / "a").string(), "a");
    strxtest::writeFile((source / "Q" / "P" / "X" / "x").string(), "x");
    strxtest::writeFile((source / "Q" / "P" / "Y" / "y").string(), "y");
    // The first session commits its first folders; the second lists and
    // stores all the others and is killed at the commit of its one
    // checkpoint, at the run's end.
    ASSERT_EQ(strxtest::runChildProgram(args(true, 8), -1), -SIGKILL);
    std::vector<std::string> oneCheckpoint = args(true, 3);
    oneCheckpoint.erase(std::find(oneCheckpoint.begin(), oneCheckpoint.end(), "--each-folder"));
    ASSERT_EQ(strxtest::runChildProgram(oneCheckpoint, -1), -SIGKILL);
    c.change(source / "Q" / "P" / "X");
    ASSERT_EQ(strxtest::runChildProgram(args(false, 0), -1), 0) << "the resumed run";
    expectStorageVerifies();
    const fs::path restored = restoreNewest();
    ASSERT_FALSE(restored.empty());
    expectSameAsSource(restored);
    expectTheNextRunRestoresTheSource(restored);
    expectStorageVerifies();
  }
}

// A session killed after it stored a folder's index, which names a
// subfolder, and before the walk listed that subfolder: removed before the
// resume, the subfolder must not come back from the run before, holding the
// other name of a file this run stored anew as it was then.
TEST_F(EndToEnd, ASubfolderGoneBeforeTheResumeListedItIsNotTheRunBeforesAsThisRuns) {
  fs::create_directories(source / "P" / "B" / "S");
  strxtest::writeFile((source / "P" / "c").string(), "one\n");
  fs::create_hard_link(source / "P" / "c", source / "P" / "B" / "d");
  strxtest::writeFile((source / "P" / "B" / "o").string(), "other");
  strxtest::writeFile((source / "P" / "B" / "S" / "s").string(), "s");
  strxtest::writeFile((source / "r").string(), "r");
  ASSERT_EQ(strxtest::runChildProgram(args(false, 0), -1), 0);
  const fs::path sourceBefore = dir.path() / "source-before", storageBefore = dir.path() / "storage-before",
                 controlBefore = dir.path() / "control-before";
  fs::copy(source, sourceBefore, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  fs::copy(storage, storageBefore, fs::copy_options::recursive);
  fs::copy(control, controlBefore, fs::copy_options::recursive);

  int goneAsListed = 0;
  for (int step = 1; step < 40; step += 2) {
    SCOPED_TRACE("killed at checkpoint step " + std::to_string(step));
    for (const fs::path& p : {source, storage, control, dir.path() / "restored"}) fs::remove_all(p);
    fs::copy(storageBefore, storage, fs::copy_options::recursive);
    fs::copy(controlBefore, control, fs::copy_options::recursive);
    fs::copy(sourceBefore, source, fs::copy_options::recursive);
    fs::remove(source / "P" / "B" / "d");
    fs::create_hard_link(source / "P" / "c", source / "P" / "B" / "d");
    strxtest::writeFile((source / "P" / "c").string(), "one\nappended\n");
    const int killed = strxtest::runChildProgram(args(true, step), -1);
    if (killed == 0) break;  // past the run's last checkpoint
    ASSERT_EQ(killed, -SIGKILL);
    fs::remove_all(source / "P" / "B");
    ASSERT_EQ(strxtest::runChildProgram(args(false, 0), -1), 0) << "the resumed run";
    expectStorageVerifies();
    const fs::path restored = restoreNewest();
    ASSERT_FALSE(restored.empty());
    EXPECT_EQ(strxtest::readFile((restored / "P" / "c").string()), "one\nappended\n");
    // What a killed session stored of it before its end may stand; the
    // run before's never.
    if (fs::exists(restored / "P" / "B" / "d"))
      EXPECT_EQ(strxtest::readFile((restored / "P" / "B" / "d").string()), "one\nappended\n");
    else if (fs::exists(restored / "P" / "B"))
      ++goneAsListed;
    expectTheNextRunRestoresTheSource(restored);
  }
  EXPECT_GE(goneAsListed, 1) << "a kill between the folder's commit and the subfolder's listing";
}

namespace {

// The programs that hold the storage password turn core files and debugger
// access off before anything else, also when they only print their usage;
// strace watches the system calls.
TEST(ProgramsHoldingPasswords, TurnCoreDumpsOffFirst) {
  if (strxtest::runTool("strace -V").exitCode != 0) GTEST_SKIP() << "no strace";
  strxtest::TempDir dir;
  for (const char* tool : {"strx_backup", "strx_restore", "strx_service"}) {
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

namespace {

const char kPassword[] = "determinism password";

// Every file and folder of the tree gets the same modification time, in the
// past: an item written just before a run counts as changed in the next one,
// which would tell a run that started sooner from one that started later.
fs::file_time_type newYear(int year) {
  const std::chrono::sys_seconds day(std::chrono::sys_days(std::chrono::year(year) / 1 / 1).time_since_epoch());
  return std::chrono::file_clock::from_sys(day);
}

void setTreeTimes(const fs::path& root, int year) {
  const fs::file_time_type when = newYear(year);
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file() || e.is_directory()) fs::last_write_time(e.path(), when);
  fs::last_write_time(root, when);
}

// a/x and c/y two names of one file of those bytes, and between them b with
// that many folders of one small file each; all dated 2020.
void writeLinkedNamesTree(const fs::path& source, const std::string& bytes, int folders) {
  for (const char* f : {"a", "b", "c"}) fs::create_directories(source / f);
  strxtest::writeFile((source / "a" / "x").string(), bytes);
  fs::create_hard_link(source / "a" / "x", source / "c" / "y");
  for (int i = 100; i < 100 + folders; ++i) {
    fs::create_directories(source / "b" / ("d" + std::to_string(i)));
    strxtest::writeFile((source / "b" / ("d" + std::to_string(i)) / "g").string(), "g");
  }
  setTreeTimes(source, 2020);
}

std::string hexOf(const basq::TBuffer<unsigned char>& b) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) out += {kDigits[c >> 4], kDigits[c & 15]};
  return out;
}

// What a stored file holds, with its envelopes opened: equal for equal
// content whatever the random key material of the run. Run files carry the
// run's times and count only by their names.
std::string decodedStoredFile(const fs::path& storage, int64_t id, const std::string& name) {
  basq::P<basq::IFileSystem> files(new basq::CFileSystem());
  const basq::CURI uri = basq::CURI(basq::fromHostPath(storage.string()), false) << strx::localStorageFileIDToRelURI(id);
  basq::P<strx::CLocalStorageFileReader> reader(new strx::CLocalStorageFileReader(files.get(), uri));
  basq::TBuffer<unsigned char> data;
  reader->readData(data, 0, -1);
  if (name.rfind("R-", 0) == 0 || name.find("-L") != std::string::npos || name == "P") return "";
  basq::P<reliq::CPasswordKeyCache> keys(new reliq::CPasswordKeyCache(basq::TCryptBuffer<char>::fromString(kPassword)));
  basq::CBufferStream stream(&data);
  basq::CDataInStream in(stream);
  std::string out;
  if (name.find("-I-") != std::string::npos) {
    // A folder index: its entries without the times of the run.
    basq::P<strx::CFolderIndexReader> index(new strx::CFolderIndexReader());
    index->load(in, keys.get());
    while (index->next()) {
      out += std::to_string(index->getCurrType()) + " " + index->getCurrName().toUTF8() + " " +
             std::to_string(index->getCurrChanged()) + " " + std::to_string(index->getCurrNodeID());
      for (int32_t i = 0; i < index->getCurrDataCount(); ++i) {
        const strx::CFolderIndexData& d = index->getCurrData(i);
        out += " [" + d.getID().toUTF8() + " " + std::to_string(int(d.getContainerType())) + " " +
               d.getContainerID().toUTF8() + " " + std::to_string(d.getSize_Batch()) + " " +
               hexOf(d.getFullDigestData_Batch()) + "]";
      }
      out += "\n";
    }
    return out;
  }
  // Data item parts and data batches: the plain header, the envelope's
  // plain content, and what follows it (block hashes).
  const int64_t start = in.getPosition();
  if (name.rfind("D-", 0) == 0) {
    strx::CDataItemHeader header;
    header.load(in, true);
  } else {
    strx::CDataBatchHeader header;
    header.load(in);
  }
  out.assign(reinterpret_cast<const char*>(data.getData() + start), static_cast<size_t>(in.getPosition() - start));
  basq::TBuffer<unsigned char> compressed, plain;
  strx::decompressDecrypt(in, *keys, compressed, plain);
  out += "|" + std::string(plain.begin(), plain.end()) + "|";
  out.append(reinterpret_cast<const char*>(data.getData() + in.getPosition()),
             data.getUsed() - static_cast<size_t>(in.getPosition()));
  return out;
}

}  // namespace

void EndToEnd::expectStoredAlike(const char* step, const std::string& one, const std::string& other) {
  SCOPED_TRACE(std::string(step) + ", " + one + " and " + other + " workers");
  const fs::path s1 = dir.path() / ("storage" + one), s8 = dir.path() / ("storage" + other);
  // Row IDs follow the order in which the storage's own thread gets the
  // writes, which requests may overtake with any thread count; the sizes
  // of folder indexes and run files follow the times they hold, and the
  // plan file's its plan's ID (drawn at random for each run's new control
  // folder) and folders, compressed and then padded to the cipher's block.
  const char* rowsSQL =
      "SELECT name, CASE WHEN name LIKE '%-I-%' OR name LIKE 'R-%' OR name = 'P' THEN 0 ELSE size END FROM files "
      "ORDER BY name";
  const std::string rows = sqlite(s1 / "index", rowsSQL);
  EXPECT_EQ(sqlite(s8 / "index", rowsSQL), rows);
  auto idOf = [&](const fs::path& st, const std::string& name) {
    return std::stoll(sqlite(st / "index", "SELECT id FROM files WHERE name = '" + name + "'"));
  };
  int decoded = 0;
  for (size_t at = 0, end; (end = rows.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string row = rows.substr(at, end - at);
    const std::string name = row.substr(0, row.rfind('|'));
    const std::string first = decodedStoredFile(s1, idOf(s1, name), name);
    EXPECT_EQ(decodedStoredFile(s8, idOf(s8, name), name), first) << name;
    decoded += !first.empty();
  }
  EXPECT_GT(decoded, 30) << "too few stored files were compared by content";
  for (const char* sql :
       {"SELECT * FROM pathIDs ORDER BY id",
        "SELECT streamID, pathID, name, size, blockSize, blockDigestID, fullDigestID, hex(fullDigest), "
        "containerType, containerID, batchOffset FROM streamInfo ORDER BY streamID",
        "SELECT streamID, size, hex(data) FROM blockHashCache ORDER BY streamID",
        "SELECT pathID, lastFull IS NULL, lastDiff IS NULL FROM folderIndexTimes ORDER BY pathID",
        "SELECT * FROM nodeInfo ORDER BY nodeID", "SELECT pathID, nodeID, hardLinkedPathID FROM nodePoints"})
    EXPECT_EQ(sqlite(dir.path() / ("control" + other) / "stateDB", sql),
              sqlite(dir.path() / ("control" + one) / "stateDB", sql))
        << sql;
  for (const std::string& threads : {one, other}) {
    const fs::path restored = dir.path() / (std::string("restored") + threads);
    fs::remove_all(restored);
    ASSERT_EQ(strxtest::runChildProgram({toolPath("strx_restore"), (dir.path() / (std::string("storage") + threads)).string(),
                        restored.string()},
                       -1),
              0);
    std::vector<fs::path> roots;
    for (const auto& e : fs::directory_iterator(restored)) roots.push_back(e.path());
    ASSERT_EQ(roots.size(), 1u);
    const strxtest::ToolResult diff = strxtest::runTool("diff -r " + strxtest::shellQuote(source.string()) + " " +
                                                        strxtest::shellQuote(roots[0].string()));
    EXPECT_EQ(diff.exitCode, 0) << diff.out;
  }
}

// One tree backed up with one worker and no reader, and with eight workers
// and four readers, into two storages, a full run and an incremental one:
// the storages name the same files with the same sizes and the same decoded
// content, the state databases hold the same rows (times aside), and both
// restore the tree.
TEST_F(EndToEnd, EightWorkersAndFourReadersStoreWhatOneStores) {
  ::setenv("STRX_PASSWORD", kPassword, 1);
  writeTree(source, random);
  // A file of several parts.
  {
    std::string big(23 << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251 == 0 ? random() : 'x' + i % 3);
    strxtest::writeFile((source / "big.bin").string(), big);
    // And one that does not compress, whose parts are stored as they are.
    std::string noise(12 << 20, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    strxtest::writeFile((source / "noise.bin").string(), noise);
  }
  setTreeTimes(source, 2020);
  runWithThreads("1");
  runWithThreads("8");
  expectStoredAlike("full run", "1", "8");
  // Deletes, a rename, a new file and 1 % of the big file's blocks changed.
  fs::remove(source / "folder1" / "sub1" / "file3.txt");
  fs::remove_all(source / "folder5");
  fs::rename(source / "folder2" / "sub2" / "file4.txt", source / "folder2" / "sub2" / "renamed.txt");
  strxtest::writeFile((source / "folder0" / "sub0" / "new.txt").string(), "new");
  {
    std::string big = strxtest::readFile((source / "big.bin").string());
    for (size_t block = 3; block * 65536 < big.size(); block += 100) big[block * 65536 + 17] ^= 0x55;
    strxtest::writeFile((source / "big.bin").string(), big);
  }
  for (const char* changed : {"big.bin", "folder0/sub0/new.txt"})
    fs::last_write_time(source / changed, newYear(2021));
  runWithThreads("1");
  runWithThreads("8");
  expectStoredAlike("incremental run", "1", "8");
}

// Large files read once, whose sealed parts outgrow what is held in memory
// and wait in the spill file while the next files are read and sealed:
// one, four and fifteen workers, and the automatic counts under a mask of
// two CPUs, store the same and every storage restores the tree.
TEST_F(EndToEnd, LargeFilesInFlightStoreWithFourAndFifteenWorkersWhatOneStores) {
  ::setenv("STRX_PASSWORD", kPassword, 1);
  writeTree(source, random);
  for (int i = 0; i < 4; ++i) {
    std::string big(14 << 20, '\0');
    for (size_t k = 0; k < big.size(); ++k)
      big[k] = static_cast<char>(k < (size_t(1) << 20) ? 'a' + (k * k + size_t(i)) % 7 : random());
    strxtest::writeFile((source / ("large" + std::to_string(i) + ".bin")).string(), big);
  }
  setTreeTimes(source, 2020);
  // A bound that holds about two of their parts at once.
  const std::vector<std::string> bound{"--in-flight-mib", "64"};
  for (const char* threads : {"1", "4", "15"}) runWithThreads(threads, bound);
  expectStoredAlike("full run", "1", "4");
  expectStoredAlike("full run", "1", "15");
  const std::string twoCpus = twoOfOurCpus();
  if (twoCpus.empty()) GTEST_SKIP() << "the process may use only one CPU";
  ASSERT_EQ(strxtest::runChildProgram({"/usr/bin/taskset", "-c", twoCpus, toolPath(), source.string(),
                                       (dir.path() / "storagemasked").string(), (dir.path() / "controlmasked").string(),
                                       bound[0], bound[1]},
                                      -1),
            0);
  expectStoredAlike("full run", "1", "masked");
}

// A worker that fails while it compresses a piece fails that item, not the
// run; the next run stores it and the storage restores the tree.
TEST_F(EndToEnd, AFailingWorkerFailsItsItemAndTheNextRunCompletes) {
  writeTree(source, random);
  const std::vector<std::string> base{toolPath(), source.string(), storage.string(), control.string(), "--threads",
                                      "8"};
  std::vector<std::string> failing = base;
  failing.insert(failing.end(), {"--fail-piece", "1"});
  strxtest::ToolResult first = strxtest::runTool([&] {
    std::string cmd;
    for (const std::string& a : failing) cmd += strxtest::shellQuote(a) + " ";
    return cmd;
  }());
  // Done, with one failed item.
  ASSERT_EQ(first.exitCode, 3) << first.out;
  EXPECT_NE(first.out.find("errors 1\n"), std::string::npos) << first.out;
  expectSound();
  ASSERT_EQ(strxtest::runChildProgram(base, -1), 0);
  expectSound();
  const fs::path restored = dir.path() / "restored";
  ASSERT_EQ(strxtest::runChildProgram({toolPath("strx_restore"), storage.string(), restored.string()}, -1), 0);
  std::vector<fs::path> roots;
  for (const auto& e : fs::directory_iterator(restored)) roots.push_back(e.path());
  ASSERT_EQ(roots.size(), 1u);
  const strxtest::ToolResult diff = strxtest::runTool("diff -r " + strxtest::shellQuote(source.string()) + " " +
                                                      strxtest::shellQuote(roots[0].string()));
  EXPECT_EQ(diff.exitCode, 0) << diff.out;
}

// A run makes what it wrote durable file by file and folder by folder: it
// never syncs the whole file system, whose other writers would wait for it.
TEST_F(EndToEnd, ARunNeverSyncsTheWholeFileSystem) {
  if (strxtest::runTool("strace -V").exitCode != 0) GTEST_SKIP() << "no strace";
  writeTree(source, random);
  const std::string trace = (dir.path() / "run.trace").string();
  // The leak checker cannot work under a tracer.
  std::string cmd = "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" strace -f -qq -e "
                    "trace=syncfs,sync,fdatasync -o " +
                    strxtest::shellQuote(trace);
  for (const std::string& a :
       {toolPath(), source.string(), storage.string(), control.string(), std::string("--threads"), std::string("8")})
    cmd += " " + strxtest::shellQuote(a);
  const strxtest::ToolResult r = strxtest::runTool(cmd + " 2>&1");
  ASSERT_EQ(r.exitCode, 0) << r.out;
  const std::string calls = strxtest::runTool("cat " + strxtest::shellQuote(trace)).out;
  EXPECT_EQ(calls.find("syncfs("), std::string::npos) << calls.substr(0, 2000);
  EXPECT_EQ(calls.find(" sync("), std::string::npos) << calls.substr(0, 2000);
  EXPECT_NE(calls.find("fdatasync("), std::string::npos) << "nothing was synced at all";
  expectSound();
}

namespace {

// The number after `prefix` (and after `then` behind it, where given) in
// text, or -1.
int64_t numberAfter(const std::string& text, const std::string& prefix, const std::string& then = {}) {
  size_t at = text.find(prefix);
  if (at == std::string::npos) return -1;
  at += prefix.size();
  if (!then.empty()) {
    at = text.find(then, at);
    if (at == std::string::npos) return -1;
    at += then.size();
  }
  return std::strtoll(text.c_str() + at, nullptr, 10);
}

}  // namespace

// One large file, compressed and encrypted, into a WebDAV server: the parts
// held until their PUTs end count against the run's bytes in flight, so the
// pieces and the uploads together never hold more than that bound.
TEST_F(EndToEnd, ALargeFileIntoWebDAVHoldsItsUploadsWithinTheBytesInFlight) {
  strxtest::ApacheServer httpd;
  fs::create_directories(source);
  {
    // Half random, half text that compresses, in alternating MiBs.
    std::string big(size_t(256) << 20, '\0');
    for (size_t k = 0; k < big.size(); k += 4) {
      const uint32_t r = random();
      if ((k >> 20) % 2 == 0)
        std::memcpy(&big[k], &r, 4);
      else
        std::memcpy(&big[k], "text", 4);
    }
    strxtest::writeFile((source / "large.bin").string(), big);
  }
  const std::string url = httpd.url("/storage");
  ::setenv("STRX_PASSWORD", kPassword, 1);
  const strxtest::ToolResult r = strxtest::runTool(
      "BASQ_LOG_STDERR=1 timeout 600 " + strxtest::shellQuote(toolPath()) +
      " " + strxtest::shellQuote(source.string()) + " " + strxtest::shellQuote(url) + " " +
      strxtest::shellQuote(control.string()) + " --threads 4 --in-flight-mib 64 2>&1");
  ASSERT_EQ(r.exitCode, 0) << tail(r.out);
  const int64_t peak = numberAfter(r.out, "CPieceWorkers: at most ");
  const int64_t bound = numberAfter(r.out, "CPieceWorkers: at most ", " of ");
  const int64_t held = numberAfter(r.out, "CLocalStorageWriteCache: at most ");
  ASSERT_GT(peak, 0) << "no line of the workers' peak:\n" << tail(r.out);
  ASSERT_GT(held, 0) << "no line of the bytes held for the server:\n" << tail(r.out);
  EXPECT_NE(r.out.find("counted in the run's bytes in flight"), std::string::npos) << tail(r.out);
  EXPECT_EQ(bound, int64_t(64) << 20);
  EXPECT_LE(held, peak);
  EXPECT_LE(peak, bound);
  // The file arrived whole: it restores equal.
  const fs::path restored = dir.path() / "restored";
  const strxtest::ToolResult restore = strxtest::runTool("timeout 600 " + strxtest::shellQuote(toolPath("strx_restore")) +
                                                         " " + strxtest::shellQuote(url) + " " +
                                                         strxtest::shellQuote(restored.string()) + " 2>&1");
  ASSERT_EQ(restore.exitCode, 0) << tail(restore.out);
  const strxtest::ToolResult diff = strxtest::runTool("diff -r " + strxtest::shellQuote(source.string()) + " " +
                                                      strxtest::shellQuote(restored.string()) + "/* 2>&1");
  EXPECT_EQ(diff.exitCode, 0) << diff.out;
}

void EndToEnd::stopWhileAnotherRunTakesOver(bool putRecordBack) {
  strxtest::ApacheServer httpd;
  fs::create_directories(source);
  strxtest::writeFile((source / "a.txt").string(), "the first run's");
  const std::string url = httpd.url("/storage");
  ::setenv("STRX_PASSWORD", kPassword, 1);
  const std::string backup = "timeout 600 " + strxtest::shellQuote(toolPath()) + " " +
                             strxtest::shellQuote(source.string()) + " " + strxtest::shellQuote(url) + " ";
  ASSERT_EQ(strxtest::runTool(backup + strxtest::shellQuote(control.string()) + " 2>&1").exitCode, 0);
  const fs::path other = dir.path() / "other-control";
  fs::copy(control, other, fs::copy_options::recursive);
  fs::remove(other / "run.lock");
  strxtest::writeFile((source / "a.txt").string(), "the stopped run's");
  const fs::path err = dir.path() / "stopped.err", lock = fs::path(httpd.wwwFolder()) / "storage/writeCache.lock",
                 owner = lock / "owner", kept = dir.path() / "stopped-owner";
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string left = "boot x\nmachine elsewhere\npid 1\nrenewed " + std::to_string(now - 11 * 60) +
                           "\nstart 1\ntoken left\n";
  const std::string otherOut = (dir.path() / "other.out").string();
  const std::string keep = putRecordBack ? "cp " + strxtest::shellQuote(owner.string()) + " " +
                                               strxtest::shellQuote(kept.string()) + "; "
                                         : std::string();
  const std::string putBack = putRecordBack ? "mkdir " + strxtest::shellQuote(lock.string()) + " && cp " +
                                                  strxtest::shellQuote(kept.string()) + " " +
                                                  strxtest::shellQuote(owner.string()) + " && echo put back; "
                                            : std::string();
  const strxtest::ToolResult r = strxtest::runTool(
      strxtest::shellQuote(toolPath()) + " " + strxtest::shellQuote(source.string()) + " " +
      strxtest::shellQuote(url) + " " + strxtest::shellQuote(control.string()) + " --stop-at-checkpoint-step 1 2>" +
      strxtest::shellQuote(err.string()) +
      " & p=$!; i=; while [ \"$(cut -d' ' -f3 /proc/$p/stat 2>/dev/null)\" != T ]; do kill -0 $p || break; "
      "i=x$i; if [ ${#i} -gt 2400 ]; then echo 'it never stopped at its first checkpoint'; kill -9 $p; fi; "
      "sleep 0.05; done; " + keep + "printf %s " + strxtest::shellQuote(left) + " > " +
      strxtest::shellQuote(owner.string()) + "; touch -d @" + std::to_string(now - 11 * 60) + " " +
      strxtest::shellQuote(owner.string()) + "; echo 'the other run'\\'s > " +
      strxtest::shellQuote((source / "a.txt").string()) + "; " + backup + strxtest::shellQuote(other.string()) +
      " > " + strxtest::shellQuote(otherOut) + " 2>&1; echo other=$?; " + putBack + "kill -CONT $p; wait $p");
  const std::string said = strxtest::readFile(err.string());
  EXPECT_NE(r.out.find("other=0"), std::string::npos) << r.out << strxtest::readFile(otherOut);
  if (putRecordBack) {
    EXPECT_NE(r.out.find("put back"), std::string::npos) << r.out;
  }
  EXPECT_EQ(r.exitCode, 1) << said;
  EXPECT_NE(said.find("strx_backup: the storage '" + url +
                      "' was taken over by another backup while this one wrote it: this run stopped before writing "
                      "more, and what the other stored stays"),
            std::string::npos)
      << said;
  const fs::path restored = dir.path() / "restored";
  const strxtest::ToolResult restore =
      strxtest::runTool("timeout 600 " + strxtest::shellQuote(toolPath("strx_restore")) + " " +
                        strxtest::shellQuote(url) + " " + strxtest::shellQuote(restored.string()) + " 2>&1");
  ASSERT_EQ(restore.exitCode, 0) << tail(restore.out);
  const strxtest::ToolResult diff = strxtest::runTool("diff -r " + strxtest::shellQuote(source.string()) + " " +
                                                      strxtest::shellQuote(restored.string()) + "/* 2>&1");
  EXPECT_EQ(diff.exitCode, 0) << diff.out;
}

// A run stopped while it holds a WebDAV storage's lock, whose lock another
// run takes over meanwhile (its record replaced by one left long ago by
// another machine, which the next run takes over, backs up and lets go),
// stops with exit code 1 and a line saying so when it goes on, and writes
// no index over the other's: the other run's backup restores equal.
TEST_F(EndToEnd, ARunWhoseServerLockWasTakenOverStopsAndTheOtherRunsBackupStays) {
  stopWhileAnotherRunTakesOver(false);
}

// As above, but the stopped run's lock record is put back once the other
// run has let the lock go: its token reads back as its own, and only the
// index's version (Apache's ETag) shows that another run wrote meanwhile.
TEST_F(EndToEnd, ARunWhoseIndexAnotherRunReplacedStopsAndTheOtherRunsBackupStays) {
  stopWhileAnotherRunTakesOver(true);
}

// A folder that the walk had listed, replaced by a link or a file or gone
// while the run is stopped at a checkpoint among its parent's items: the
// parent records what took its place (or fails the item, where it is gone),
// and the walk's listing of it, and of the folder below it, is passed over,
// so no index is stored that its parent does not name. The storage
// verifies, the run restores, and the next run restores equal.
TEST_F(EndToEnd, AFolderReplacedAfterTheWalkListedItLeavesNoIndexItsParentDoesNotName) {
  ASSERT_TRUE(fs::exists(toolPath())) << toolPath();
  ::setenv("STRX_PASSWORD", kPassword, 1);
  // Gone, the folder's item fails where the walk had listed the root by
  // then (3); where the walk, a thread of its own, came to the root only
  // after, the folder was never seen (0).
  const struct {
    const char* what;
    const char* change;
    std::set<int> codes;
  } cases[] = {{"a link", "rm -rf z && ln -s b z", {0}},
               {"a file", "rm -rf z && echo now a file > z", {0}},
               {"gone", "rm -rf z", {0, 3}}};
  for (const auto& c : cases) {
    for (const int step : {2, 8, 20}) {
      SCOPED_TRACE(std::string(c.what) + ", stopped at checkpoint step " + std::to_string(step));
      for (const fs::path& p : {source, storage, control, dir.path() / "restored"}) fs::remove_all(p);
      fs::create_directories(source / "z" / "in");
      fs::create_directories(source / "b");
      for (int i = 10; i <= 40; ++i) strxtest::writeFile((source / ("a" + std::to_string(i))).string(), std::string(3000, 'a'));
      for (int i = 1; i <= 4; ++i) {
        strxtest::writeFile((source / "z" / ("f" + std::to_string(i))).string(), std::string(2000, 'f'));
        strxtest::writeFile((source / "z" / "in" / ("g" + std::to_string(i))).string(), "g");
      }
      strxtest::writeFile((source / "b" / "x").string(), "b");
      const int rc = runChangedWhileStopped(step, c.change);
      EXPECT_TRUE(c.codes.count(rc)) << rc;
      expectStorageVerifies();
      const fs::path root = restoreNewest();
      ASSERT_FALSE(root.empty());
      expectTheNextRunRestoresTheSource(root);
    }
  }
}

// An item that the walk listed as a file and that is a folder when the run,
// stopped at a checkpoint among its parent's items, comes to it: the walk
// lists no folder it did not see as one, so the run fails the item and
// keeps it as the last run stored it (a file, a folder, or nothing where it
// is new) instead of naming a folder it stores no index of. That run
// restores, with what the last run stored or, where it came to the item
// before the change or the walk to the root after it, what it saw; the next
// run restores equal.
TEST_F(EndToEnd, AnItemThatBecameAFolderAfterTheWalkListedItIsKeptAsTheLastRunStoredIt) {
  ASSERT_TRUE(fs::exists(toolPath())) << toolPath();
  ::setenv("STRX_PASSWORD", kPassword, 1);
  // z as the run before stored it, and its description.
  const struct {
    const char* before;
    const char* make;
    const char* stored;
  } cases[] = {{"new", "true", "none"},
               {"a file", "echo old > z", "file old"},
               {"a folder", "mkdir z && echo old > z/f", "folder f"}};
  // What the run saw: the listed file, or the folder whole.
  const std::set<std::string> seen{"file listed", "folder n"};
  const auto describe = [](const fs::path& z) -> std::string {
    if (!fs::exists(fs::symlink_status(z))) return "none";
    if (fs::is_regular_file(fs::symlink_status(z))) {
      std::string text = strxtest::readFile(z.string());
      while (!text.empty() && text.back() == '\n') text.pop_back();
      return "file " + text;
    }
    if (!fs::is_directory(fs::symlink_status(z))) return "other";
    std::string names;
    for (const auto& e : fs::directory_iterator(z)) names += (names.empty() ? "" : " ") + e.path().filename().string();
    return "folder " + names;
  };
  for (const auto& c : cases) {
    for (const int step : {1, 2, 3, 8}) {
      SCOPED_TRACE(std::string("before: ") + c.before + ", stopped at checkpoint step " + std::to_string(step));
      for (const fs::path& p : {source, storage, control, dir.path() / "restored"}) fs::remove_all(p);
      fs::create_directories(source);
      for (int i = 10; i <= 40; ++i) strxtest::writeFile((source / ("a" + std::to_string(i))).string(), std::string(3000, 'a'));
      ASSERT_EQ(strxtest::runTool("cd " + strxtest::shellQuote(source.string()) + " && " + c.make).exitCode, 0);
      ASSERT_EQ(strxtest::runChildProgram(args(false, 0), -1), 0);
      ASSERT_EQ(strxtest::runTool("cd " + strxtest::shellQuote(source.string()) + " && rm -rf z && echo listed > z")
                    .exitCode,
                0);
      const int rc = runChangedWhileStopped(step, "rm z && mkdir z && echo new > z/n");
      EXPECT_TRUE(rc == 0 || rc == 3) << rc;
      expectStorageVerifies();
      const fs::path root = restoreNewest();
      ASSERT_FALSE(root.empty());
      const std::string restored = describe(root / "z");
      if (rc == 3)
        EXPECT_EQ(restored, c.stored);
      else
        EXPECT_TRUE(seen.count(restored)) << restored;
      expectTheNextRunRestoresTheSource(root);
    }
  }
}

// Two names of one file, whose bytes change; one name is removed while the
// run is stopped at a checkpoint, before or after the run stored the other
// name anew. The removed name fails and is kept as the last run stored it,
// with records stored for the other name: that run restores it (exit 0)
// with those bytes beside the other's new ones, the storage verifies (its
// node is its own, or a name that failed holds older records than its
// file's other name), and the next run restores equal.
// A folder the walk passed over as unchanged keeps its last index: a name of
// the same file in a later folder, changed since, takes that name's records.
TEST_F(EndToEnd, AHardLinkChangedAfterTheWalkPassedOverItsOtherNamesFolderRestoresAsOneFile) {
  ASSERT_TRUE(fs::exists(toolPath())) << toolPath();
  ::setenv("STRX_PASSWORD", kPassword, 1);
  for (const int step : {2, 3, 4}) {
    SCOPED_TRACE("stopped at checkpoint step " + std::to_string(step));
    for (const fs::path& p : {source, storage, control, dir.path() / "restored"}) fs::remove_all(p);
    const std::string before(5000, 'o');
    writeLinkedNamesTree(source, before, 301);
    ASSERT_EQ(strxtest::runChildProgram(args(false, 0), -1), 0);
    const int rc = runChangedWhileStopped(step, ": > c/y");
    EXPECT_EQ(rc, 0);
    expectStorageVerifies();
    const fs::path root = restoreNewest();
    ASSERT_FALSE(root.empty());
    // Whichever state of the file the run met first, both names have it.
    const std::string x = strxtest::readFile((root / "a" / "x").string());
    EXPECT_TRUE(x == before || x.empty()) << x.size();
    const std::string y = strxtest::readFile((root / "c" / "y").string());
    EXPECT_TRUE(y == x) << "a/x holds " << x.size() << " bytes, c/y " << y.size();
    EXPECT_EQ(fs::hard_link_count(root / "a" / "x"), 2u);
    expectTheNextRunRestoresTheSource(root);
  }
}

// The same across a kill: the session that passed over the first name's
// folder is killed, the file changes, and the resumed session meets the
// other name changed. It takes the first name's records, as the session that
// passed the folder would have: the names stay one file of one size.
TEST_F(EndToEnd, AHardLinkChangedAfterAKilledSessionPassedOverItsOtherNamesFolderRestoresAsOneFile) {
  ASSERT_TRUE(fs::exists(toolPath())) << toolPath();
  ::setenv("STRX_PASSWORD", kPassword, 1);
  const std::string before(5000, 'o');
  int keptFirstNames = 0;
  // Before "a" is passed over, and twice between it and "c".
  for (const int step : {4, 12, 20}) {
    SCOPED_TRACE("killed at checkpoint step " + std::to_string(step));
    for (const fs::path& p : {source, storage, control, dir.path() / "restored"}) fs::remove_all(p);
    writeLinkedNamesTree(source, before, 21);
    ASSERT_EQ(strxtest::runChildProgram(args(false, 0), -1), 0);
    // Something to back up, after the folder "a".
    strxtest::writeFile((source / "b" / "d110" / "g").string(), "changed");
    fs::last_write_time(source / "b" / "d110", newYear(2020));
    ASSERT_EQ(strxtest::runChildProgram(args(true, step), -1), -SIGKILL);
    strxtest::writeFile((source / "c" / "y").string(), before + "more");
    ASSERT_EQ(strxtest::runChildProgram(args(false, 0), -1), 0) << "the resumed run";
    expectStorageVerifies();
    const fs::path root = restoreNewest();
    ASSERT_FALSE(root.empty());
    const std::string x = strxtest::readFile((root / "a" / "x").string());
    EXPECT_TRUE(x == before || x == before + "more") << x.size();
    const std::string y = strxtest::readFile((root / "c" / "y").string());
    EXPECT_TRUE(y == x) << "a/x holds " << x.size() << " bytes, c/y " << y.size();
    EXPECT_EQ(fs::hard_link_count(root / "a" / "x"), 2u);
    if (x == before) ++keptFirstNames;
    expectTheNextRunRestoresTheSource(root);
  }
  EXPECT_GE(keptFirstNames, 1) << "a kill after the folder \"a\" was passed over, before \"c\" was reached";
}

TEST_F(EndToEnd, ANameOfAHardLinkGoneWhileTheRunStoredItsOtherNameRestoresAsTheLastRunStoredIt) {
  ASSERT_TRUE(fs::exists(toolPath())) << toolPath();
  ::setenv("STRX_PASSWORD", kPassword, 1);
  // The gone name's folder, after the other's or with a folder between.
  for (const char* folder : {"b", "c"}) {
    for (const int step : {2, 4, 8, 16}) {
      SCOPED_TRACE(std::string("the gone name in ") + folder + ", stopped at checkpoint step " + std::to_string(step));
      for (const fs::path& p : {source, storage, control, dir.path() / "restored"}) fs::remove_all(p);
      for (const char* f : {"a", "b", folder}) fs::create_directories(source / f);
      const std::string before(5000, 'o'), after(7000, 'n');
      strxtest::writeFile((source / "a" / "x").string(), before);
      fs::create_hard_link(source / "a" / "x", source / folder / "y");
      for (int i = 10; i <= 40; ++i) strxtest::writeFile((source / "b" / ("g" + std::to_string(i))).string(), "g");
      ASSERT_EQ(strxtest::runChildProgram(args(false, 0), -1), 0);
      strxtest::writeFile((source / "a" / "x").string(), after);
      for (int i = 10; i <= 40; ++i) strxtest::writeFile((source / "b" / ("g" + std::to_string(i))).string(), "gg");
      const int rc = runChangedWhileStopped(step, std::string("rm ") + folder + "/y");
      EXPECT_TRUE(rc == 0 || rc == 3) << rc;
      expectStorageVerifies();
      const fs::path root = restoreNewest();
      ASSERT_FALSE(root.empty());
      EXPECT_EQ(strxtest::readFile((root / "a" / "x").string()), after);
      if (rc == 3) {
        EXPECT_EQ(strxtest::readFile((root / folder / "y").string()), before);
      }
      expectTheNextRunRestoresTheSource(root);
    }
  }
}
