#pragma once
// CFileSystemWatcher: reports changes below a folder, on a thread of its
// own, through inotify. Recursive watches pick up folders made after
// watching began (and what was put in them before their watch was added).
// A Windows path ("C:\data") is watched through the machine's drive map
// and changes are reported as Windows paths too; host paths stay host paths.

#include <map>
#include <mutex>

#include "basq/Base.h"
#include "basq/String.h"
#include "basq/Time.h"

namespace basq {

namespace detail {
class CFDWatchThread;
}

class IFileSystemWatcherListener : public virtual IBase {
 public:
  enum ChangeKind : int {
    changeCreated = 1,
    changeModified = 2,
    changeDeleted = 3,
    changeRenamedFrom = 4,
    changeRenamedTo = 5,
    changeAttributes = 6,
    // Events were lost; everything below the watched folder may have changed.
    changeOverflow = 7,
  };
  // Called on the watcher's thread.
  virtual void onFileSystemChange(const String& path, ChangeKind kind, const CTime& time) = 0;
};

class CFileSystemWatcher : public CBase {
 public:
  // Starts watching at once; isWatching tells whether that worked. flag
  // has no meaning on this platform. The listener is held until stop.
  CFileSystemWatcher(IFileSystemWatcherListener* listener, const String& path, bool recursive, bool flag = false);
  ~CFileSystemWatcher() override;
  CFileSystemWatcher(const CFileSystemWatcher&) = delete;
  CFileSystemWatcher& operator=(const CFileSystemWatcher&) = delete;

  bool isWatching() const;
  void stop();
  const String& getPath() const { return m_path; }

 private:
  void addTree(const std::string& hostFolder, bool reportContents);
  bool addWatch(const std::string& hostFolder);
  void readEvents();
  void report(const std::string& hostPath, IFileSystemWatcherListener::ChangeKind kind);

  mutable std::mutex m_mutex;
  String m_path;
  std::string m_hostRoot;
  String m_windowsRoot;  // empty when the path was a host path
  bool m_recursive;
  int m_fd = -1;
  bool m_watching = false;
  std::map<int, std::string> m_watches;
  P<IFileSystemWatcherListener> m_listener;
  P<detail::CFDWatchThread> m_thread;
};

}  // namespace basq
