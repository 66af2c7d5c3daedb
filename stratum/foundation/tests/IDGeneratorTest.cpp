/*
 * Checks that generated IDs are lowercase hex and do not repeat, first between two threads and
 * then between two processes. The second test forks a child, holds it at one pipe until the parent
 * is ready, and collects its IDs through another pipe. Both sides' IDs go into one set, whose size
 * reveals any duplicate.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "strx/IDGenerator.h"

using strx::CIDGenerator;

namespace {

std::vector<std::string> makeIDs(int n) {
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) ids.push_back(CIDGenerator::newID().toUTF8());
  return ids;
}

bool isLowerHex(const std::string& s) {
  // The empty string is refused explicitly, as the search for a foreign character would find none
  // in it.
  return !s.empty() && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

TEST(IDGenerator, ThreadsOfOneProcessGetDistinctIDs) {
  std::vector<std::string> a, b;
  // Each thread fills its own vector, and the vectors are read only after both joins, so no lock
  // is needed.
  std::thread t1([&] { a = makeIDs(2); });
  std::thread t2([&] { b = makeIDs(2); });
  t1.join();
  t2.join();
  std::set<std::string> all(a.begin(), a.end());
  all.insert(b.begin(), b.end());
  // Two threads with two IDs each must leave 4 entries; a repeated ID would collapse in the set.
  EXPECT_EQ(all.size(), 4u);
  for (const auto& id : all) EXPECT_TRUE(isLowerHex(id)) << id;
}

TEST(IDGenerator, TwoProcessesAtOnceNeverCollide) {
  const int kCount = 4;
  // The go pipe carries the start signal to the child, the result pipe brings its IDs back.
  int go[2], result[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(result), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child drops the pipe ends it does not use. With its own copy of go's write end open, it
    // would not see the end of the pipe if the parent went away.
    close(go[1]);
    close(result[0]);
    char c;
    // Blocks until the parent writes its byte; the end of the pipe gives 0 and the exit code 2.
    if (read(go[0], &c, 1) != 1) _exit(2);
    std::string out;
    for (const auto& id : makeIDs(kCount)) out += id + "\n";
    bool ok = write(result[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
    // _exit ends the child without running the exit handlers and the remaining tests inherited
    // from the parent.
    _exit(ok ? 0 : 3);
  }
  close(go[0]);
  // The parent must close its write end, otherwise the read loop below would never reach the end
  // of the pipe.
  close(result[1]);
  // Both start together, so the time counts of the two sides overlap.
  ASSERT_EQ(write(go[1], "x", 1), 1);
  std::vector<std::string> mine = makeIDs(kCount);
  std::string theirs;
  char buf[256];
  // A read may deliver any part of the text, so the pieces are appended until the child's exit
  // closes the pipe.
  for (ssize_t n; (n = read(result[0], buf, sizeof buf)) > 0;) theirs.append(buf, static_cast<size_t>(n));
  close(result[0]);
  close(go[1]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::set<std::string> all(mine.begin(), mine.end());
  size_t lines = 0;
  // Lines are counted apart from the set: the count shows that all 4 IDs arrived, and the set of 8
  // shows that none repeats.
  for (size_t pos = 0, nl; (nl = theirs.find('\n', pos)) != std::string::npos; pos = nl + 1, ++lines)
    all.insert(theirs.substr(pos, nl - pos));
  EXPECT_EQ(lines, static_cast<size_t>(kCount));
  EXPECT_EQ(all.size(), static_cast<size_t>(2 * kCount));
}
