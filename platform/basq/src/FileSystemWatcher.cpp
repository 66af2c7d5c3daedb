/*
 * Watches a folder, and on request its subfolders, through inotify and passes changes to a
 * listener under the kind of path the caller gave. The constructor sets up the watches and then
 * starts a thread that runs readEvents, which maps each event's watch descriptor back to a folder
 * and calls report. The map of watches and the listener are shared between threads under the
 * mutex, which is released before the listener is called. If setup fails, a warning is logged and
 * isWatching stays false.
 */
#include "basq/FileSystemWatcher.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "FDWatchThread.h"
#include "basq/Path.h"
#include "basq/Log.h"
#include "basq/Thread.h"

namespace basq {
namespace {

constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                           IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

// Accepts a drive letter alone or followed by a separator: "C:", "C:\a" and "C:/a" pass, "C:a"
// does not.
bool isWindowsPath(const String& p) {
  return p.size() >= 2 && p[1] == ':' && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) &&
         (p.size() == 2 || p[2] == '\\' || p[2] == '/');
}

}  // namespace

CFileSystemWatcher::CFileSystemWatcher(IFileSystemWatcherListener* listener, const String& path, bool recursive, bool)
    : m_path(path), m_recursive(recursive), m_listener(listener) {
  if (isWindowsPath(path)) {
    TPathImpl<CWindowsPathTraits> windows(path, true);
    m_windowsRoot = windows.toString();
    while (m_windowsRoot.endsWith("\\")) m_windowsRoot = m_windowsRoot.left(m_windowsRoot.size() - 1);
    try {
      m_hostRoot = toHostPath(windows);
    } catch (const CError& e) {
      logWarning(e, "File system watcher: no host folder for " + path);
      return;
    }
  } else {
    m_hostRoot = path.toUTF8();
  }
  while (m_hostRoot.size() > 1 && m_hostRoot.back() == '/') m_hostRoot.pop_back();
  m_fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (m_fd < 0) {
    logWarning("File system watcher: inotify is not available for " + path);
    return;
  }
  if (!addWatch(m_hostRoot)) {
    logWarning("File system watcher: cannot watch " + path + ": " + getSysErrorMessage(errno));
    return;
  }
  // The root's watch is already in place here. Contents found now existed beforehand, so they are
  // watched but not reported.
  if (m_recursive) addTree(m_hostRoot, false);
  m_watching = true;
  // The watcher stops this thread before it goes.
  m_thread = new detail::CFDWatchThread("basq.fileSystemWatcher", m_fd, [this] { readEvents(); });
  m_thread->start();
}

CFileSystemWatcher::~CFileSystemWatcher() { stop(); }

bool CFileSystemWatcher::isWatching() const {
  std::lock_guard lock(m_mutex);
  return m_watching;
}

void CFileSystemWatcher::stop() {
  // The thread must end before the descriptor is closed, since readEvents uses m_fd without the
  // lock. A second call, such as the destructor's after an explicit stop, finds nothing left to
  // do.
  if (m_thread) {
    m_thread->stopWatching();
    m_thread = nullptr;
  }
  std::lock_guard lock(m_mutex);
  m_watching = false;
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
  m_watches.clear();
  m_listener = nullptr;  // breaks the cycle with a listener that holds us
}

bool CFileSystemWatcher::addWatch(const std::string& hostFolder) {
  int wd = ::inotify_add_watch(m_fd, hostFolder.c_str(), kMask);
  if (wd < 0) return false;
  std::lock_guard lock(m_mutex);
  // inotify returns the same descriptor for a folder it already watches, so a folder renamed
  // within the tree gets its new path here instead of a second entry.
  m_watches[wd] = hostFolder;
  return true;
}

void CFileSystemWatcher::addTree(const std::string& hostFolder, bool reportContents) {
  std::error_code ec;
  namespace fs = std::filesystem;
  for (fs::recursive_directory_iterator it(hostFolder, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    // Whatever arrived before the folder's watch was in place.
    if (reportContents) report(it->path().string(), IFileSystemWatcherListener::changeCreated);
    // is_directory follows symbolic links, hence the extra test: linked folders are not watched.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      if (!addWatch(it->path().string()))
        logWarning("File system watcher: cannot watch " + String(it->path().string()));
    }
  }
}

void CFileSystemWatcher::report(const std::string& hostPath, IFileSystemWatcherListener::ChangeKind kind) {
  String path;
  if (m_windowsRoot.isEmpty()) {
    path = String(hostPath);
  } else {
    // Cuts off the host root and its slash. With "/data/c" standing for "C:\work",
    // "/data/c/a/b.txt" is cut at 8 to "a/b.txt" and reported as "C:\work\a\b.txt". A root of "/"
    // is itself the slash, so only 1 is cut.
    std::string rel = hostPath.size() > m_hostRoot.size() ? hostPath.substr(m_hostRoot == "/" ? 1 : m_hostRoot.size() + 1)
                                                          : std::string();
    String r(rel);
    r.replace("/", "\\");
    path = r.isEmpty() ? m_windowsRoot : m_windowsRoot + "\\" + r;
  }
  P<IFileSystemWatcherListener> l;
  {
    std::lock_guard lock(m_mutex);
    l = m_listener;
  }
  if (!l) return;
  try {
    l->onFileSystemChange(path, kind, CTime::now());
  } catch (const std::exception& e) {
    logWarning(e, "File system watcher listener failed", "CFileSystemWatcher");
  }
}

void CFileSystemWatcher::readEvents() {
  alignas(inotify_event) char buf[16384];
  for (;;) {
    ssize_t n = ::read(m_fd, buf, sizeof buf);
    // The descriptor is non-blocking, so read fails once the queue is drained, and control goes
    // back to the watch thread.
    if (n <= 0) return;
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      p += sizeof(inotify_event) + ev->len;
      // Must come before the map lookup: an overflow event belongs to no watch and would be
      // dropped there. It is reported for the root, since the lost events could concern any
      // folder.
      if (ev->mask & IN_Q_OVERFLOW) {
        report(m_hostRoot, IFileSystemWatcherListener::changeOverflow);
        continue;
      }
      std::string folder;
      {
        std::lock_guard lock(m_mutex);
        auto it = m_watches.find(ev->wd);
        if (it == m_watches.end()) continue;
        folder = it->second;
        if (ev->mask & IN_IGNORED) {
          m_watches.erase(it);
          continue;
        }
      }
      std::string full = ev->len ? (folder == "/" ? "/" : folder + "/") + ev->name : folder;
      using L = IFileSystemWatcherListener;
      if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
        // A subfolder's removal or move is reported by its parent's watch, so only the root, which
        // has no watched parent, is reported here.
        if (folder == m_hostRoot) report(full, L::changeDeleted);
        continue;
      }
      if (ev->mask & IN_CREATE) report(full, L::changeCreated);
      if (ev->mask & (IN_MODIFY | IN_CLOSE_WRITE)) report(full, L::changeModified);
      if (ev->mask & IN_DELETE) report(full, L::changeDeleted);
      if (ev->mask & IN_MOVED_FROM) report(full, L::changeRenamedFrom);
      if (ev->mask & IN_MOVED_TO) report(full, L::changeRenamedTo);
      if (ev->mask & IN_ATTRIB) report(full, L::changeAttributes);
      if (m_recursive && (ev->mask & IN_ISDIR) && (ev->mask & (IN_CREATE | IN_MOVED_TO))) {
        // The watch comes first and the scan second, so nothing created in between is missed; such
        // an item may be reported twice.
        if (addWatch(full)) addTree(full, true);
      }
    }
  }
}

}  // namespace basq
