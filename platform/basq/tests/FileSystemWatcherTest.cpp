#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "basq/FileSystemWatcher.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"

using namespace basq;

namespace {

class CRecorder : public CBase, public IFileSystemWatcherListener {
 public:
  void onFileSystemChange(const String& path, ChangeKind kind, const CTime& time) override {
    std::lock_guard lock(m_mutex);
    m_seen.push_back({path, kind});
    EXPECT_TRUE(time.isValid());
    m_cond.notify_all();
  }
  // Waits until the path was reported with that kind.
  bool waitFor(const String& path, ChangeKind kind) {
    std::unique_lock lock(m_mutex);
    return m_cond.wait_for(lock, std::chrono::seconds(20), [&] {
      for (const auto& [p, k] : m_seen)
        if (p == path && k == kind) return true;
      return false;
    });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cond;
  std::vector<std::pair<String, ChangeKind>> m_seen;
};

}  // namespace

TEST(FileSystemWatcher, ReportsAFileInAFolderMadeAfterWatchingBegan) {
  strxtest::TempDir dir;
  P<CRecorder> rec(new CRecorder);
  P<CFileSystemWatcher> w(new CFileSystemWatcher(rec, String(dir.str()), true));
  ASSERT_TRUE(w->isWatching());
  std::filesystem::create_directories(dir / "new/deeper");
  strxtest::writeFile(dir / "new/deeper/file.txt", "x");
  EXPECT_TRUE(rec->waitFor(String(dir / "new"), IFileSystemWatcherListener::changeCreated));
  EXPECT_TRUE(rec->waitFor(String(dir / "new/deeper/file.txt"), IFileSystemWatcherListener::changeCreated));
  // And later changes in that folder, now that it has its own watch.
  strxtest::writeFile(dir / "new/deeper/later.txt", "y");
  EXPECT_TRUE(rec->waitFor(String(dir / "new/deeper/later.txt"), IFileSystemWatcherListener::changeModified));
  std::filesystem::remove(dir / "new/deeper/later.txt");
  EXPECT_TRUE(rec->waitFor(String(dir / "new/deeper/later.txt"), IFileSystemWatcherListener::changeDeleted));
  w->stop();
  EXPECT_FALSE(w->isWatching());
}

TEST(FileSystemWatcher, WindowsPathsGoThroughTheDriveMap) {
  strxtest::TempDir dir;
  std::filesystem::create_directories(dir / "root");
  std::filesystem::create_directories(dir / "data/docs");
  strxtest::writeFile(dir / "root/drives.ini", "[drives]\nC=/\nW=" + (dir / "data") + "\n");
  ::setenv("WINSIM_ROOT", (dir / "root").c_str(), 1);
  P<CRecorder> rec(new CRecorder);
  P<CFileSystemWatcher> w(new CFileSystemWatcher(rec, "W:\\docs", true));
  ASSERT_TRUE(w->isWatching());
  strxtest::writeFile(dir / "data/docs/report.txt", "z");
  EXPECT_TRUE(rec->waitFor("W:\\docs\\report.txt", IFileSystemWatcherListener::changeCreated));
}

TEST(FileSystemWatcher, IsNotWatchingWhenTheFolderCannotBeWatched) {
  P<CRecorder> rec(new CRecorder);
  EXPECT_FALSE(P<CFileSystemWatcher>(new CFileSystemWatcher(rec, "/nonexistent/folder", true))->isWatching());
  EXPECT_FALSE(P<CFileSystemWatcher>(new CFileSystemWatcher(rec, "Q:\\unmapped", true))->isWatching());
}
