/*
 * Checks the queue that keeps storage operations on disk until they can be carried out, one
 * numbered file per operation. A manager reads the folder when constructed, add() writes a further
 * file, and execute() hands the operations to an executer in number order, deleting each file once
 * its operation has succeeded. A recording executer stands in for the storage and can fail at a
 * chosen call. The tests cover loading, damaged files, the bytes on disk, failures while executing
 * or adding, and a process killed in the middle of an add.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "ChestsTestUtil.h"
#include "basq/Error.h"
#include "basq/Path.h"
#include "strx/EngineErrors.h"
#include "strx/PostponedStorageOps.h"

using basq::P;
using basq::String;
using strx::CPostponedDataItemHeadUpload;
using strx::CPostponedSimpleStore;
using strx::CPostponedStorageOp;
using strx::CPostponedStorageOpManager;
using WPath = basq::TPathImpl<basq::CWindowsPathTraits>;

namespace {

// Records what it is asked to do; fails the call numbered failAt (from 1).
class RecordingExecuter : public basq::CBase, public strx::IPostponedStorageOpExecuter {
 public:
  // One line per operation that succeeded, in the order of the calls.
  std::vector<std::string> done;
  int calls = 0;
  // 0 never fails, because calls is already 1 when it is first compared.
  int failAt = 0;

  void doPostponedSimpleStore(const String& fileID, const void* data, int32_t size) override {
    // Comes before the recording, so a call that fails leaves no line in done.
    call();
    done.push_back("store " + fileID.toUTF8() + " " + std::string(static_cast<const char*>(data), size));
  }
  void doPostponedDataItemHeadUpload(int64_t slot, const String& expected, const String& actual,
                                     const String& revision, const String& base, const void* data,
                                     int32_t size) override {
    call();
    done.push_back("head " + std::to_string(slot) + " " + expected.toUTF8() + " " + actual.toUTF8() + " " +
                   revision.toUTF8() + " " + base.toUTF8() + " " +
                   std::string(static_cast<const char*>(data), size));
  }

 private:
  void call() {
    if (++calls == failAt) throw strx::CInterruptingError("still offline", String(), 7);
  }
};

class PostponedOpsTest : public ::testing::Test {
 protected:
  strxtest::TempDir dir;
  std::string folder() const { return dir.file("postponedOps"); }
  WPath folderPath() const { return basq::fromHostPath(folder()); }
  // Stores an operation under a name of the test's choosing, past the manager's own numbering, so
  // that gaps and foreign names can be set up.
  void writeOp(const std::string& name, const CPostponedStorageOp& op) {
    std::filesystem::create_directories(folder());
    op.store(basq::fromHostPath(folder() + "/" + name));
  }
  static P<CPostponedStorageOp> store(const char* id, const std::string& data) {
    return new CPostponedSimpleStore(String(id), data.data(), static_cast<int32_t>(data.size()));
  }
};

// Operations run in numeric order: 2 comes before 10, although "postponed_10" sorts first as text.
// The next ID is one above the highest found, so 3 and 7 give 8 and the gap is not filled. Only
// names with a positive number after the prefix count.
TEST_F(PostponedOpsTest, LoadingTable) {
  struct Case {
    const char* label;
    std::vector<std::string> files;      // each holds a store of its own name
    std::vector<std::string> loaded;     // in order
    int64_t nextID;
  } cases[] = {
      {"empty", {}, {}, 1},
      {"3 and 7", {"postponed_7", "postponed_3"}, {"postponed_3", "postponed_7"}, 8},
      {"2 and 10", {"postponed_10", "postponed_2"}, {"postponed_2", "postponed_10"}, 11},
      {"others left alone", {"postponed_x", "postponed_0", "postponed_-4", "other"}, {}, 1},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(folder());
    // Each operation carries its own file name as its ID, so the executer's record shows which
    // file was run and when.
    for (const auto& f : c.files) writeOp(f, *store(f.c_str(), "x"));
    CPostponedStorageOpManager manager(folderPath());
    EXPECT_EQ(manager.getNextOpID(), c.nextID) << c.label;
    EXPECT_EQ(manager.getOpCount(), static_cast<int32_t>(c.loaded.size())) << c.label;
    RecordingExecuter executer;
    manager.execute(executer);
    std::vector<std::string> expected;
    for (const auto& l : c.loaded) expected.push_back("store " + l + " x");
    EXPECT_EQ(executer.done, expected) << c.label;
    // Carried-out files are gone; the ignored ones stay.
    for (const auto& f : c.files) {
      bool loaded = std::find(c.loaded.begin(), c.loaded.end(), f) != c.loaded.end();
      EXPECT_EQ(std::filesystem::exists(folder() + "/" + f), !loaded) << f;
    }
  }
}

TEST_F(PostponedOpsTest, RefusedFiles) {
  std::string good;
  {
    CPostponedStorageOpManager m(folderPath());
    m.add(store("F-a", "abc").get());
    good = strxtest::readFile(folder() + "/postponed_1");
  }
  // The file ends with the 32-bit data length and then the 3 bytes of "abc", so the length starts
  // 7 bytes before the end.
  std::string longLength = good;
  // Still a valid positive int32, but far more than the file holds.
  int32_t huge = 0x7ffffff0;
  std::memcpy(&longLength[good.size() - 3 - 4], &huge, 4);
  std::string negLength = good;
  int32_t neg = -1;
  std::memcpy(&negLength[good.size() - 3 - 4], &neg, 4);
  struct Case {
    const char* label;
    std::string bytes;
    const char* message;  // null: only the class and code count
    // 1 for an unknown version, 0 for an unknown type or a bad length.
    int code;
  } cases[] = {
      {"type 2", "\x02" + good.substr(1), "Invalid postponed storage op type: 2", 0},
      {"store version 2", good.substr(0, 1) + "\x02" + good.substr(2),
       "Invalid version number for postponed simple store data", 1},
      {"head version 2", std::string("\x01\x02", 2), "Invalid version number for postponed data item head upload data",
       1},
      {"length past the end", longLength, nullptr, 0},
      {"negative length", negLength, nullptr, 0},
  };
  for (const Case& c : cases) {
    strxtest::writeFile(folder() + "/postponed_1", c.bytes);
    try {
      // The constructor itself must throw. A damaged file is reported at loading and not skipped,
      // which would silently drop an operation.
      CPostponedStorageOpManager m(folderPath());
      ADD_FAILURE() << c.label;
    } catch (const strx::CStreamFormatError& e) {
      if (c.message) {
        EXPECT_EQ(e.getMessage(), String(c.message)) << c.label;
      }
      EXPECT_EQ(e.getCode(), c.code) << c.label;
    }
  }
}

TEST_F(PostponedOpsTest, AddWritesWholeFilesThatAnOutsideReaderDecodes) {
  CPostponedStorageOpManager manager(folderPath());
  manager.add(store("F-rev-1-B-0", "batch bytes").get());
  manager.add(store("R-1", "").get());
  std::string head(100000, 'h');
  // The slot needs more than 32 bits, so a writer or reader that narrowed it would be caught.
  P<CPostponedStorageOp> headOp(new CPostponedDataItemHeadUpload(0x1234567890, u"E-id", u"A-id", u"rev-1f",
                                                                 String(), head.data(),
                                                                 static_cast<int32_t>(head.size())));
  manager.add(headOp.get());
  // add() gives the operation the name of the file it was stored in.
  EXPECT_EQ(headOp->getInternalFilename(), String("postponed_3"));
  EXPECT_EQ(manager.getNextOpID(), 4);
  // The decoder prints the type first (0 for a store, 1 for a head), then the fields in file
  // order, with the data given as its size and MD5.
  auto rows = chesttest::decode("postponed", {folder() + "/postponed_1", folder() + "/postponed_2",
                                              folder() + "/postponed_3"});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"0", "F-rev-1-B-0", "11", chesttest::md5Hex("batch bytes")}));
  EXPECT_EQ(rows[1], (std::vector<std::string>{"0", "R-1", "0", chesttest::md5Hex("")}));
  EXPECT_EQ(rows[2], (std::vector<std::string>{"1", std::to_string(0x1234567890), "E-id", "A-id", "rev-1f", "",
                                               "100000", chesttest::md5Hex(head)}));
  // Nothing but the three files: no staged leftovers.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder()), {}), 3);

  // A new manager carries them out in order, the empty store as an empty file.
  CPostponedStorageOpManager again(folderPath());
  RecordingExecuter executer;
  again.execute(executer);
  ASSERT_EQ(executer.done.size(), 3u);
  EXPECT_EQ(executer.done[1], "store R-1 ");
  // The two spaces after rev-1f enclose the empty base ID.
  EXPECT_EQ(executer.done[2], "head " + std::to_string(0x1234567890) + " E-id A-id rev-1f  " + head);
}

TEST_F(PostponedOpsTest, FailureInTheMiddleKeepsTheRestInOrder) {
  CPostponedStorageOpManager manager(folderPath());
  for (const char* id : {"F-1", "F-2", "F-3"}) manager.add(store(id, id).get());
  RecordingExecuter executer;
  // The second operation fails after the first has been carried out and its file deleted. A retry
  // therefore begins with F-2 and does not store F-1 twice.
  executer.failAt = 2;
  EXPECT_THROW(manager.execute(executer), strx::CInterruptingError);
  EXPECT_EQ(executer.done, (std::vector<std::string>{"store F-1 F-1"}));
  EXPECT_EQ(manager.getOpCount(), 2);
  EXPECT_FALSE(std::filesystem::exists(folder() + "/postponed_1"));
  EXPECT_TRUE(std::filesystem::exists(folder() + "/postponed_2"));
  executer.failAt = 0;
  manager.execute(executer);
  EXPECT_EQ(executer.done, (std::vector<std::string>{"store F-1 F-1", "store F-2 F-2", "store F-3 F-3"}));
  EXPECT_EQ(manager.getOpCount(), 0);
  // An emptied queue does not start numbering again: the same manager goes on with 4.
  EXPECT_EQ(manager.getNextOpID(), 4);
}

// A failed write uses up its ID and leaves neither a file nor an entry.
TEST_F(PostponedOpsTest, FailedAddLeavesNothing) {
  CPostponedStorageOpManager manager(folderPath());
  // Works only because the manager's constructor has already created the folder. Made after
  // loading, the obstacle is met by add() alone.
  std::filesystem::create_directory(folder() + "/postponed_1");  // the rename cannot replace a folder
  EXPECT_THROW(manager.add(store("F-a", "abc").get()), basq::CError);
  EXPECT_EQ(manager.getOpCount(), 0);
  EXPECT_EQ(manager.getNextOpID(), 2);
  std::filesystem::remove(folder() + "/postponed_1");
  // With the obstacle gone the folder is empty, so the failed add removed its staged file too.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder()), {}), 0);
  manager.add(store("F-b", "b").get());
  EXPECT_TRUE(std::filesystem::exists(folder() + "/postponed_2"));
}

// A child adds large operations in a loop and reports each that returned;
// it is killed at a random moment. The next manager must start, hold every
// reported operation and nothing torn, and leave no staged file behind.
TEST_F(PostponedOpsTest, KilledWhileAddingLosesNothingAcknowledged) {
  std::mt19937 random(12345);
  // Half a megabyte makes each write last long enough for the kill to have a good chance of
  // landing inside one.
  std::string data(512 * 1024, 'd');
  for (int round = 0; round < 6; ++round) {
    // Each round starts from an empty folder, so the last number reported equals the count of
    // operations acknowledged.
    std::filesystem::remove_all(folder());
    int acks[2];
    ASSERT_EQ(pipe(acks), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(acks[0]);
      try {
        CPostponedStorageOpManager manager(folderPath());
        for (int64_t i = 1;; ++i) {
          manager.add(store("F-x", data).get());
          // Sent only after add() has returned, which makes the number a promise that the
          // operation is on disk. Eight bytes go through a pipe in one piece, so the parent never
          // reads half a number.
          if (write(acks[1], &i, sizeof i) != sizeof i) break;
        }
      } catch (...) {
      }
      // Leaves without running the destructors and exit handlers inherited from the parent, and
      // without going on with the remaining tests in the child.
      _exit(1);
    }
    // While the parent held this end open, the reads after the kill would never see the end of the
    // pipe and would block.
    close(acks[1]);
    int64_t acked = 0, n = 0;
    int64_t wanted = 1 + static_cast<int64_t>(random() % 6);
    while (acked < wanted && read(acks[0], &n, sizeof n) == sizeof n) acked = n;
    // Up to 3 ms more, so that the kill falls at varying points of a later add.
    usleep(static_cast<useconds_t>(random() % 3000));
    kill(child, SIGKILL);
    int status = 0;
    // Once the child is reaped, neither the folder nor the pipe can change. The loop below then
    // collects the numbers sent but not yet read.
    waitpid(child, &status, 0);
    while (read(acks[0], &n, sizeof n) == sizeof n) acked = n;
    close(acks[0]);
    // A child that ended by itself had a failing add or write, and the round would prove nothing
    // about a kill.
    ASSERT_TRUE(WIFSIGNALED(status));

    CPostponedStorageOpManager after(folderPath());
    EXPECT_GE(after.getOpCount(), acked) << round;
    // One more is allowed: the kill can fall after a file was completed but before its number was
    // sent.
    EXPECT_LE(after.getOpCount(), acked + 1) << round;
    RecordingExecuter executer;
    after.execute(executer);
    // The full length shows that no torn file was loaded as an operation.
    for (const auto& d : executer.done) ASSERT_EQ(d.size(), std::string("store F-x ").size() + data.size());
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder()), {}), 0) << round;
  }
}

}  // namespace
