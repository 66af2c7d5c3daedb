/*
 * Watches real folders and checks which changes are reported and under which paths. A change is
 * made on disk, the watcher calls the recorder, and the test waits for the expected line to turn
 * up in the recorder's list. Reports may come late, in between others or more than once, so the
 * tests look for one line and do not compare the whole list.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "basq/FileSystemWatcher.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"
#include "strxtest/WaitFor.h"

using namespace basq;

namespace {

// Keeps reports as text such as "created /x/y". The mutex guards the list, as reports can arrive
// while the test is looking at it.
class CRecorder : public CBase, public IFileSystemWatcherListener {
 public:
  void onFileSystemChange(const String& path, ChangeKind kind, const CTime& time) override {
    std::lock_guard lock(m_mutex);
    m_seen.push_back(text(path, kind));
    EXPECT_TRUE(time.isValid());
  }
  // Waits until the path was reported with that kind.
  bool waitForReport(const String& path, ChangeKind kind) {
    const std::string want = text(path, kind);
    return strxtest::waitFor(
        "the report " + want,
        [&] {
          // Copies the list under the lock, so that the search runs without holding up further
          // reports.
          std::lock_guard lock(m_mutex);
          return m_seen;
        },
        [&](const std::vector<std::string>& seen) { return std::find(seen.begin(), seen.end(), want) != seen.end(); });
  }

 private:
  static std::string text(const String& path, ChangeKind kind) {
    static const char* const names[] = {"?",          "created",    "modified", "deleted", "renamed from",
                                        "renamed to", "attributes", "overflow"};
    // The kind is used as an index, so the names must stay in the order of the ChangeKind numbers
    // 1 to 7; any other number reads "?".
    return std::string(kind >= 1 && kind <= 7 ? names[kind] : names[0]) + " " + path.toUTF8();
  }
  std::mutex m_mutex;
  std::vector<std::string> m_seen;
};

}  // namespace

TEST(FileSystemWatcher, ReportsAFileInAFolderMadeAfterWatchingBegan) {
  strxtest::TempDir dir;
  P<CRecorder> rec(new CRecorder);
  P<CFileSystemWatcher> w(new CFileSystemWatcher(rec, String(dir.str()), true));
  ASSERT_TRUE(w->isWatching());
  // Makes two levels and then a file at once, so they can exist before the watcher has a watch on
  // "new". It has to report what it finds there as well.
  std::filesystem::create_directories(dir / "new/deeper");
  strxtest::writeFile(dir / "new/deeper/file.txt", "x");
  EXPECT_TRUE(rec->waitForReport(String(dir / "new"), IFileSystemWatcherListener::changeCreated));
  EXPECT_TRUE(rec->waitForReport(String(dir / "new/deeper/file.txt"), IFileSystemWatcherListener::changeCreated));
  // And later changes in that folder, now that it has its own watch.
  strxtest::writeFile(dir / "new/deeper/later.txt", "y");
  EXPECT_TRUE(rec->waitForReport(String(dir / "new/deeper/later.txt"), IFileSystemWatcherListener::changeModified));
  std::filesystem::remove(dir / "new/deeper/later.txt");
  EXPECT_TRUE(rec->waitForReport(String(dir / "new/deeper/later.txt"), IFileSystemWatcherListener::changeDeleted));
  w->stop();
  EXPECT_FALSE(w->isWatching());
}

TEST(FileSystemWatcher, WindowsPathsGoThroughTheDriveMap) {
  strxtest::TempDir dir;
  std::filesystem::create_directories(dir / "root");
  std::filesystem::create_directories(dir / "data/docs");
  // The drive map must be in place before the watcher is made: W:\docs then leads to data/docs,
  // and reports have to name the Windows path again.
  strxtest::writeFile(dir / "root/drives.ini", "[drives]\nC=/\nW=" + (dir / "data") + "\n");
  ::setenv("WINSIM_ROOT", (dir / "root").c_str(), 1);
  P<CRecorder> rec(new CRecorder);
  P<CFileSystemWatcher> w(new CFileSystemWatcher(rec, "W:\\docs", true));
  ASSERT_TRUE(w->isWatching());
  strxtest::writeFile(dir / "data/docs/report.txt", "z");
  EXPECT_TRUE(rec->waitForReport("W:\\docs\\report.txt", IFileSystemWatcherListener::changeCreated));
}

TEST(FileSystemWatcher, IsNotWatchingWhenTheFolderCannotBeWatched) {
  P<CRecorder> rec(new CRecorder);
  // A folder that is missing or on an unmapped drive does not make the constructor throw; the
  // caller learns of it from isWatching alone.
  EXPECT_FALSE(P<CFileSystemWatcher>(new CFileSystemWatcher(rec, "/nonexistent/folder", true))->isWatching());
  EXPECT_FALSE(P<CFileSystemWatcher>(new CFileSystemWatcher(rec, "Q:\\unmapped", true))->isWatching());
}
