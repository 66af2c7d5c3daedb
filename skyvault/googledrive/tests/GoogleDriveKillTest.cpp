// Runs killed with SIGKILL at any moment and started again until one ends:
// the tree on the server is then whole, every file holds its bytes, and no
// title stands twice in a folder (a rerun knows nothing of the dead run's
// cache and lists what it finds).

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>

#include "GoogleDriveTestSupport.h"
#include "strxtest/ChildProgram.h"

using basq::P;
using gdrivetest::SignedInDrive;

namespace {

const int kFolders = 4, kFiles = 6;

std::string path(int folder, int file) {
  return "/root/backup/d" + std::to_string(folder) + (file < 0 ? "" : "/f" + std::to_string(file) + ".bin");
}
std::string content(int folder, int file) { return std::string(size_t(1000 + 37 * file), char('a' + folder + file)); }

}  // namespace

// The child: stores the whole tree into the server the parent started.
TEST(GoogleDriveKillChild, StoresTheTree) {
  const char* port = std::getenv("STRX_DRIVE_KILL_PORT");
  if (!port) GTEST_SKIP() << "started by GoogleDriveKill only";
  P<basq::CFileSystemLoginManager> logins = new basq::CFileSystemLoginManager();
  logins->setLoginInfo(basq::CURISelector::fromURI(basq::CURI("googledrive://ann@drive/"), true),
                       basq::CProps{{"accessToken", "at-first"}, {"refreshToken", "rt-first"}});
  const std::string base = std::string("https://127.0.0.1:") + port;
  P<skyvault::CGoogleDriveFileSystem> fs = new skyvault::CGoogleDriveFileSystem(
      new skyvault::CRequestRecycler(10), basq::CURI(basq::String(base + "/oauth")), "test-app",
      basq::String(std::string("127.0.0.1:") + port), "localhost");
  fs->setLoginManager(logins);
  for (int folder = 0; folder < kFolders; ++folder) {
    fs->ensureFolderExists(SignedInDrive::uri(path(folder, -1)), 0);
    std::vector<P<basq::IBackgroundOp>> ops;
    for (int file = 0; file < kFiles; ++file) {
      const std::string bytes = content(folder, file);
      P<basq::TBuffer<unsigned char>> b = new basq::TBuffer<unsigned char>();
      b->append(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
      ops.push_back(fs->backgroundStore(SignedInDrive::uri(path(folder, file)), int64_t(bytes.size()),
                                        new basq::CBufferStream(b), true, nullptr));
    }
    for (auto& op : ops) {
      ASSERT_TRUE(op->waitFinished(120000));
      op->throwErrorIfFailed();
    }
  }
}

TEST(GoogleDriveKill, KilledRunsRerunUntilDoneLeaveAWholeTreeWithoutDuplicateTitles) {
  SignedInDrive d;
  const char* bin = std::getenv("STRX_TEST_BINARY_DIR");
  ASSERT_TRUE(bin);
  setenv("STRX_DRIVE_KILL_PORT", std::to_string(d.server.port).c_str(), 1);
  const std::vector<std::string> child{std::string(bin) + "/skyvault_tests", "--gtest_filter=GoogleDriveKillChild.*"};
  int killed = 0, exit = -1;
  for (int round = 0; round < 40 && exit != 0; ++round) {
    // Later rounds live longer, so one of them ends on a loaded machine too.
    const int after = round < 30 ? 150 + 120 * round : -1;
    exit = strxtest::runChildProgram(child, after);
    if (exit == -SIGKILL) ++killed;
    else ASSERT_EQ(exit, 0) << "the child failed in round " << round;
  }
  unsetenv("STRX_DRIVE_KILL_PORT");
  ASSERT_EQ(exit, 0);
  EXPECT_GT(killed, 0);
  RecordProperty("killedRuns", killed);
  RecordProperty("apiRequests", int(d.server.requestCount()));
  // No title twice in one folder.
  Json::Value tree = d.server.tree();
  std::map<std::pair<std::string, std::string>, int> titles;
  for (const std::string& id : tree.getMemberNames())
    for (const Json::Value& p : tree[id]["parents"]) ++titles[{p["id"].asString(), tree[id]["title"].asString()}];
  for (const auto& [key, n] : titles) EXPECT_EQ(n, 1) << key.second << " in " << key.first;
  // Every file whole, read by a file system that knows nothing yet.
  for (int folder = 0; folder < kFolders; ++folder)
    for (int file = 0; file < kFiles; ++file) EXPECT_EQ(gdrivetest::readAll(d, path(folder, file)), content(folder, file));
  EXPECT_EQ(gdrivetest::names(d, "/root/backup").size(), size_t(kFolders));
}
