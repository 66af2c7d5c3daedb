#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>

#include "LocalStorageTestUtil.h"
#include "strx/LocalStorageWriteCache.h"

using basq::P;
using chesttest::CTestLocalStorage;

namespace {

// What a stored name holds: its own text repeated, of a length it decides.
std::string contentOf(const std::string& name) {
  size_t length = 50 + std::hash<std::string>()(name) % 3000;
  std::string data;
  while (data.size() < length) data += name;
  return data.substr(0, length);
}

class KillTest : public ::testing::Test, public chesttest::StorageFolder {
 protected:
  // Killing a process loses no written page, so the syncs play no part in
  // what this test checks; on a memory file system they cost nothing.
  KillTest() {
    if (std::filesystem::is_directory("/dev/shm")) {
      std::string tmpl = "/dev/shm/strxtest-kill-XXXXXX";
      if (mkdtemp(tmpl.data())) shm = tmpl;
    }
    if (!shm.empty()) baseFolder = shm + "/storage";
  }
  ~KillTest() override {
    std::error_code ec;
    if (!shm.empty()) std::filesystem::remove_all(shm, ec);
  }
  std::string shm;
  std::map<std::string, std::string> acked;  // name -> MD5 of what it holds

  // A child stores numbered files through the write cache (flushed past
  // `cacheSize` files) and reports each name once storeFile has returned; it
  // dies by SIGKILL at the flush checkpoint `checkpoint` (0: never), or when
  // the parent kills it after `killAfter` reports (0: never).
  void runChild(int round, int checkpoint, int killAfter, std::mt19937& random, int cacheSize = 20) {
    int acks[2];
    ASSERT_EQ(pipe(acks), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(acks[0]);
      if (checkpoint > 0)
        strx::CLocalStorageWriteCache::setFlushCheckpointHook([checkpoint](int n) {
          if (n == checkpoint) raise(SIGKILL);
        });
      try {
        P<CTestLocalStorage> s = open(true);
        s->getWriteCache()->setMaxEntries(cacheSize);
        for (int i = 0; i < 1000; ++i) {
          std::string name = "F-r" + std::to_string(round) + "-" + std::to_string(i);
          s->put(name, contentOf(name));
          if (write(acks[1], &i, sizeof i) != sizeof i) break;
        }
      } catch (...) {
        _exit(2);
      }
      _exit(0);
    }
    close(acks[1]);
    int n = 0, got = 0;
    while (read(acks[0], &n, sizeof n) == sizeof n) {
      std::string name = "F-r" + std::to_string(round) + "-" + std::to_string(n);
      acked[name] = chesttest::md5Hex(contentOf(name));
      if (++got == killAfter) {
        usleep(static_cast<useconds_t>(random() % 2000));
        kill(child, SIGKILL);
      }
    }
    close(acks[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << round;
  }

  // Reads back what this round acknowledged and a sample of the earlier
  // rounds (all of them when `all`), then checks the closed folder: the cache
  // is empty and every file lies at a four-level place (no stray, no ".bak");
  // with `all` also that the index equals what the files' headers say.
  void verify(int round, bool all, std::mt19937& random) {
    {
      P<CTestLocalStorage> s = open(true);
      std::string thisRound = "F-r" + std::to_string(round) + "-";
      for (const auto& [name, md5] : acked)
        if (all || name.rfind(thisRound, 0) == 0 || random() % 40 == 0) {
          ASSERT_EQ(chesttest::md5Hex(s->get(name)), md5) << round << " " << name;
        }
    }
    EXPECT_TRUE(std::filesystem::is_empty(base() + "/writeCache")) << round;
    for (const auto& e : std::filesystem::recursive_directory_iterator(base())) {
      std::string rel = std::filesystem::relative(e.path(), base()).string();
      if (e.is_directory() || rel.rfind("index", 0) == 0 || rel == "writeCache.lock") continue;
      ASSERT_EQ(std::count(rel.begin(), rel.end(), '/'), 3) << round << " " << rel;
      ASSERT_EQ(rel.find_first_not_of("0123456789/"), std::string::npos) << round << " " << rel;
    }
    if (all) {
      auto rows = tree();
      for (const auto& r : rows) ASSERT_NE(r[0], "other") << round << " " << r[1];
      ASSERT_EQ(indexRows(), treeAsIndexRows()) << round;
    }
  }
};

TEST_F(KillTest, AcknowledgedStoresSurviveKill9) {
  std::mt19937 random(20261227);
  int round = 0;
  // Every checkpoint of a flush of 21 files: 21 registrations, the commit,
  // 21 moves, the end. Earlier rounds leave cache files that later children
  // adopt, so those flushes hold more files and shift the positions.
  for (int checkpoint = 1; checkpoint <= 44; ++checkpoint, ++round) {
    runChild(round, checkpoint, 0, random);
    verify(round, checkpoint % 11 == 0, random);
  }
  for (int i = 0; i < 4; ++i, ++round) {
    runChild(round, 0, 1 + static_cast<int>(random() % 1000), random);
    verify(round, i == 3, random);
  }
  EXPECT_GT(acked.size(), 44u * 20);
}

// The same at the size a run flushes at: all files of a flush are synced at
// once before its commit, so a kill anywhere in that longer stretch loses
// nothing acknowledged either.
TEST_F(KillTest, AcknowledgedStoresSurviveKill9InAFullSizeFlush) {
  const int full = strx::CLocalStorageWriteCache::kMaxEntries;
  const int flushPoints = 2 * (full + 1) + 2;  // registrations, the commit, moves, the end
  std::mt19937 random(20261229);
  int round = 0;
  for (int checkpoint : {1, full / 2, full + 1, full + 2, full + 3, full + full / 2, flushPoints - 1, flushPoints}) {
    runChild(round, checkpoint, 0, random, full);
    verify(round, false, random);
    ++round;
  }
  for (int i = 0; i < 3; ++i, ++round) {
    runChild(round, 0, 1 + static_cast<int>(random() % 1000), random, full);
    verify(round, i == 2, random);
  }
  EXPECT_GT(acked.size(), static_cast<size_t>(8 * full));
}

}  // namespace
