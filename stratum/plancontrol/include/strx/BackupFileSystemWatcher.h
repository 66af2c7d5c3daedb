#pragma once
// CBackupFileSystemWatcher: watches the base folders of a file plan's sets
// and answers whether a change that belongs to the plan happened in a time
// window. Changes are recorded as they come (one event per path, with its
// latest time); whether an event counts is decided only when asked, once,
// and items found not to count go to an ignore list so their later changes
// are dropped at once. The local backup destination is always ignored, so
// writing the backup never counts. Nothing is stored.
//
// Threads: the base watcher's threads record changes; the controller's
// thread asks. Each folder watcher's mutex guards its events and ignore
// list; the list mutex guards the list of folder watchers.

#include "basq/Array.h"
#include "basq/FileSystemWatcher.h"
#include "basq/Mutex.h"
#include "basq/Path.h"
#include "basq/Time.h"
#include "strx/AggregateFileSystem.h"
#include "strx/FileSetOperations.h"
#include "strx/PlanInterfaces.h"
#include "strx/UniversalPath.h"

namespace strx {

class CBackupFileSystemWatcher : public basq::CBase {
 public:
  using WindowsPath = basq::TPathImpl<basq::CWindowsPathTraits>;
  class CPlanFolderWatcher;

  // With a null plan or file system nothing is watched.
  CBackupFileSystemWatcher(IBackupPlan* plan, CAggregateFileSystem* fileSystem);
  ~CBackupFileSystemWatcher() override;

  // Whether a relevant change happened at or before `end`, after events
  // older than `start` were dropped; either may be invalid.
  bool hasSomethingChanged(const basq::CTime& start, const basq::CTime& end);
  // Drops irrelevant events and, when `time` is valid, those older.
  void cleanUpOldEvent(const basq::CTime& time);
  bool isWatching();
  void stopWatching();

  // Both made absolute and normalised; true when equal or `path` lies below
  // `folder`.
  static bool isPathEqualOrBelow(const WindowsPath& folder, const WindowsPath& path);

 private:
  basq::CMutex m_listMutex;
  basq::TArray<basq::P<CPlanFolderWatcher>> m_watchers;  // guarded by m_listMutex
};

// Watches one real folder for one file set.
class CBackupFileSystemWatcher::CPlanFolderWatcher : public basq::CBase,
                                                     public virtual basq::IFileSystemWatcherListener {
 public:
  class CWatcherChangeEvent : public basq::CBase {
   public:
    CWatcherChangeEvent(const WindowsPath& path, const basq::CTime& time) : m_path(path), m_time(time) {}
    WindowsPath m_path;
    basq::CTime m_time;
    int32_t m_relevance = -1;  // -1 not decided, 0 not relevant, 1 relevant
  };

  // virtualRoot is null for a native base folder.
  CPlanFolderWatcher(CAggregateFileSystem* fileSystem, const WindowsPath& folder, const CBackupPath& baseFolder,
                     CFileSetUnionWithSingleFixedBaseFolder* fileSet, IVirtualFolder* virtualRoot,
                     const basq::TArray<WindowsPath>& ignoredFolders);

  void onFileSystemChange(const basq::String& path, ChangeKind kind, const basq::CTime& time) override;
  CBackupPath createBackupPath(const WindowsPath& path);
  // Decides the undecided events up to `end`; the latest relevant time, or
  // invalid.
  basq::CTime getRecentChangedEventTime(const basq::CTime& end);
  // Returns how many events there were before.
  int cleanUpOldEvents(const basq::CTime& time);
  bool isWatching();
  void stopWatching();
  void addIgnoredFolder(const WindowsPath& path);
  void addIgnoredFolders(const basq::TArray<WindowsPath>& paths);

 private:
  bool isIgnoredLocked(const WindowsPath& path) const;
  void addIgnoredFolderLocked(const WindowsPath& path);

  basq::P<CFileSetUnionWithSingleFixedBaseFolder> m_fileSet;
  basq::P<CAggregateFileSystem> m_fileSystem;
  basq::CMutex m_mutex;
  // guarded by m_mutex
  basq::P<basq::CFileSystemWatcher> m_folderWatcher;
  CUniversalPath m_watchedFolder;
  CBackupPath m_baseFolder;
  basq::P<IVirtualFolder> m_virtualRoot;
  basq::TArray<WindowsPath> m_ignoredFolders;
  basq::TArray<basq::P<CWatcherChangeEvent>> m_events;
};

}  // namespace strx
