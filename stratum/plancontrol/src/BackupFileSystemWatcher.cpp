#include "strx/BackupFileSystemWatcher.h"

#include "basq/Files.h"
#include "basq/Log.h"
#include "strx/BackupPlanBase.h"
#include "strx/FileSetIteration.h"
#include "strx/FileSystemBackupLocation.h"
#include "strx/FileSystemIteratorFilterWorker.h"
#include "strx/PlanSources.h"
#include "strx/VirtualFileSystem.h"

namespace strx {

namespace {

using WindowsPath = CBackupFileSystemWatcher::WindowsPath;

// A plan's sources are whole trees.
constexpr bool kWatchSubfolders = true;

// A deleted item can only be judged by its name.
basq::IFileInfoBase::Type typeFromName(const WindowsPath& path) {
  const basq::String name = path.getName();
  const size_t dot = name.find(u'.');
  return dot != basq::String::npos && dot > 0 ? basq::IFileInfoBase::typeFile : basq::IFileInfoBase::typeFolder;
}

}  // namespace

bool CBackupFileSystemWatcher::isPathEqualOrBelow(const WindowsPath& folder, const WindowsPath& path) {
  const basq::String f = folder.toAbsolute().toString(), p = path.toAbsolute().toString();
  if (f == p) return true;
  if (f.isEmpty() || p.isEmpty() || p.length() <= f.length() || p.left(f.length()) != f) return false;
  return f.last() == u'\\' || p[f.length()] == u'\\';
}

CBackupFileSystemWatcher::CBackupFileSystemWatcher(IBackupPlan* plan, CAggregateFileSystem* fileSystem) {
  if (!plan || !fileSystem) return;
  try {
    basq::TArray<WindowsPath> ignored;
    basq::PC<IBackupLocation> location = static_cast<const IBackupPlanBase&>(*plan).getLocation();
    const auto* fsLocation = dynamic_cast<const CFileSystemBackupLocation*>(location.get());
    if (!fsLocation) throw basq::CCastError("IBackupLocation", "CFileSystemBackupLocation");
    const basq::CURI destination = fsLocation->getBackupFolderURI();
    if (destination.isFileURI()) ignored.add(WindowsPath(destination.getPath()));

    basq::P<basq::ITEnum<basq::P<IFileSet>>> planSets = createFileSetIEnumFromPlan(plan);
    if (!planSets) return;
    basq::P<basq::ITEnum<basq::P<IFileSet>>> sets = optimizeFileSetsForIterationAndFixBaseFolders(planSets.get());
    if (!sets) return;
    basq::P<IFileSet> set;
    while (sets->next(set)) {
      CBackupPath baseFolder;
      try {
        basq::P<CFileSetUnionWithSingleFixedBaseFolder> union_ = dynamic_cast<CFileSetUnionWithSingleFixedBaseFolder*>(set.get());
        if (!union_) throw basq::CCastError("IFileSet", "CFileSetUnionWithSingleFixedBaseFolder");
        if (union_->areAnyInclusionPartsMatchAnywhere())
          basq::logWarning(
              "Ignoring fileset in CBackupFileSystemWatcher: 'Match anywhere' filesets has no base folders to be "
              "monitored.");
        baseFolder = union_->getFixedBaseFolder();
        const IBackupPathType::PathTypeID type = baseFolder.getPathType().getTypeID();
        if (type == IBackupPathType::emptyPath) continue;
        auto addWatcher = [&](const WindowsPath& folder, IVirtualFolder* root) {
          basq::P<CPlanFolderWatcher> watcher(
              new CPlanFolderWatcher(fileSystem, folder, baseFolder, union_.get(), root, ignored));
          if (!watcher->isWatching()) return;
          basq::CMutexLock lock(m_listMutex);
          m_watchers.add(watcher);
        };
        if (baseFolder.isNative()) {
          const WindowsPath native = baseFolder.getNativeFilePath();
          if (native.toString().isEmpty()) {
            basq::logWarning("CBackupFileSystemWatcher ignored fileset base folder '" + baseFolder.getPath() +
                             "', because of empty native file path");
            continue;
          }
          if (ignored.contains(native)) continue;
          addWatcher(native, nullptr);
        } else if (type == IBackupPathType::virtualFileSystemPath) {
          try {
            basq::P<IBackupFileSystem> member = fileSystem->getDescription()->find(baseFolder);
            auto* virtualFs = dynamic_cast<CVirtualFileSystem*>(member.get());
            if (!virtualFs) throw basq::CError("Missing CVirtualFileSystem instance");
            basq::P<IVirtualFolder> root = virtualFs->getRoot();
            if (!root) throw basq::CError("No root folder in virtual file system.");
            basq::P<IVirtualFileObjectFactory> factory = root->createFactory();
            if (!factory) throw basq::CError("Cannot get the file object factory.");
            basq::P<basq::ITEnum<basq::String>> folders = factory->getBaseFoldersOfContainedRealObjects();
            if (!folders) throw basq::CError("Cannot get base folder enum.");
            basq::String folder;
            while (folders->next(folder)) {
              if (folder.isEmpty()) continue;
              bool isIgnored = false;
              for (const WindowsPath& i : ignored)
                if (i.isSamePath(WindowsPath(folder))) isIgnored = true;
              if (!isIgnored) addWatcher(WindowsPath(folder), root.get());
            }
          } catch (basq::CError& e) {
            e.addTrace("CBackupFileSystemWatcher::CBackupFileSystemWatcher");
            basq::logWarning(e, "Error while adding watcher for virtual fileset base folder '" + baseFolder.getPath() +
                                    "'. Ignoring fileset...");
          } catch (const std::exception& e) {
            basq::logWarning(e, "Exception while adding watcher for virtual fileset base folder '" +
                                    baseFolder.getPath() + "'. Ignoring fileset...");
          }
        } else {
          basq::logWarning("Ignoring fileset base folder '" + baseFolder.getPath() +
                           "' because it is not a supported path type.");
        }
      } catch (basq::CError& e) {
        e.addTrace("CBackupFileSystemWatcher::CBackupFileSystemWatcher");
        basq::logWarning(e, "CFileSetWatcher ignored fileset base folder '" + baseFolder.getPath() +
                                "' because of an error.");
      } catch (const std::exception& e) {
        basq::logWarning(e, "CFileSetWatcher ignored fileset base folder '" + baseFolder.getPath() +
                                "' because of an exception.");
      }
    }
  } catch (basq::CError& e) {
    e.addTrace("CBackupFileSystemWatcher::CBackupFileSystemWatcher");
    throw;
  }
}

CBackupFileSystemWatcher::~CBackupFileSystemWatcher() {
  try {
    stopWatching();
  } catch (...) {
    basq::onExceptionInDestructorIgnored("strx::CBackupFileSystemWatcher");
  }
}

bool CBackupFileSystemWatcher::hasSomethingChanged(const basq::CTime& start, const basq::CTime& end) {
  try {
    if (start.isValid() && end.isValid() && end < start) {
      cleanUpOldEvent(start);
      return false;
    }
    basq::CTime latest;
    {
      // Folder watchers are asked one after the other: each pass is a
      // handful of path tests, not worth threads of its own.
      basq::CMutexLock lock(m_listMutex);
      for (const basq::P<CPlanFolderWatcher>& w : m_watchers) {
        w->cleanUpOldEvents(start);
        if (!end.isValid()) continue;
        const basq::CTime t = w->getRecentChangedEventTime(end);
        // A change the watcher's thread noted after the drop may still be
        // older than the start.
        if (start.isValid() && t.isValid() && t < start) continue;
        if (t.isValid() && (!latest.isValid() || latest < t)) latest = t;
      }
    }
    cleanUpOldEvent(latest);
    return latest.isValid();
  } catch (basq::CError& e) {
    e.addTrace("CBackupFileSystemWatcher::hasSomethingChanged");
    throw;
  }
}

void CBackupFileSystemWatcher::cleanUpOldEvent(const basq::CTime& time) {
  basq::CMutexLock lock(m_listMutex);
  for (const basq::P<CPlanFolderWatcher>& w : m_watchers) w->cleanUpOldEvents(time);
}

bool CBackupFileSystemWatcher::isWatching() {
  basq::CMutexLock lock(m_listMutex);
  for (const basq::P<CPlanFolderWatcher>& w : m_watchers)
    if (w->isWatching()) return true;
  return false;
}

void CBackupFileSystemWatcher::stopWatching() {
  basq::CMutexLock lock(m_listMutex);
  for (const basq::P<CPlanFolderWatcher>& w : m_watchers) w->stopWatching();
  m_watchers.clear();
}

// --- one folder

using FolderWatcher = CBackupFileSystemWatcher::CPlanFolderWatcher;

FolderWatcher::CPlanFolderWatcher(CAggregateFileSystem* fileSystem, const WindowsPath& folder,
                                  const CBackupPath& baseFolder, CFileSetUnionWithSingleFixedBaseFolder* fileSet,
                                  IVirtualFolder* virtualRoot, const basq::TArray<WindowsPath>& ignoredFolders)
    : m_fileSet(fileSet),
      m_fileSystem(fileSystem),
      m_watchedFolder(folder),
      m_baseFolder(baseFolder),
      m_virtualRoot(virtualRoot),
      m_ignoredFolders(ignoredFolders) {
  try {
    basq::CMutexLock lock(m_mutex);
    if (!m_watchedFolder.isEmpty() && !m_baseFolder.isEmpty() && m_fileSet && m_fileSystem) {
      m_folderWatcher = new basq::CFileSystemWatcher(this, folder.toString(), kWatchSubfolders);
      if (!m_folderWatcher->isWatching()) {
        m_folderWatcher->stop();
        m_folderWatcher = nullptr;
        m_fileSet = nullptr;
        m_virtualRoot = nullptr;
        m_ignoredFolders.clear();
      }
    } else {
      m_fileSet = nullptr;
      m_virtualRoot = nullptr;
      m_watchedFolder = CUniversalPath();
      m_ignoredFolders.clear();
    }
  } catch (basq::CError& e) {
    e.addTrace("CBackupFileSystemWatcher::CPlanFolderWatcher::CPlanFolderWatcher");
    throw;
  }
}

bool FolderWatcher::isIgnoredLocked(const WindowsPath& path) const {
  for (const WindowsPath& folder : m_ignoredFolders)
    if (folder.toString() == path.toString() || CBackupFileSystemWatcher::isPathEqualOrBelow(folder, path))
      return true;
  return false;
}

void FolderWatcher::onFileSystemChange(const basq::String& pathText, ChangeKind, const basq::CTime& time) {
  if (pathText.isEmpty()) return;
  const WindowsPath path(pathText);
  basq::CMutexLock lock(m_mutex);
  if (isIgnoredLocked(path)) return;
  for (const basq::P<CWatcherChangeEvent>& e : m_events)
    if (e->m_path.toString() == path.toString()) {
      e->m_time = time;
      return;
    }
  m_events.add(new CWatcherChangeEvent(path, time));
}

CBackupPath FolderWatcher::createBackupPath(const WindowsPath& path) {
  try {
    basq::CMutexLock lock(m_mutex);
    const CUniversalPath changed(path);
    if (m_watchedFolder.isEmpty() || !m_watchedFolder.isAncestorOfPath(changed.getPath())) return CBackupPath();
    CUniversalPath rest = changed.cloneCutOffAncestor(m_watchedFolder);
    if (rest.isEmpty()) return m_baseFolder;
    if (rest.getPathType().getTypeID() != IBackupPathType::virtualFileSystemPath) {
      basq::String text = rest.getOriginalPathString();
      const basq::String ownSep = rest.getSep();
      basq::PC<IBackupPathType> virtualType = IBackupPathType::get(IBackupPathType::virtualFileSystemPath);
      text.replace(ownSep, virtualType->getSep());
      rest = CUniversalPath(text, *virtualType);
    }
    return m_baseFolder.cloneAddRelativeVirtualUniversalPath(rest);
  } catch (basq::CError& e) {
    e.addTrace("CBackupFileSystemWatcherCPlanFolderWatcher::createBackupPath");
    throw;
  }
}

basq::CTime FolderWatcher::getRecentChangedEventTime(const basq::CTime& end) {
  try {
    basq::TArray<basq::P<CWatcherChangeEvent>> events;
    basq::P<CFileSetUnionWithSingleFixedBaseFolder> fileSet;
    basq::P<IVirtualFolder> root;
    basq::P<CAggregateFileSystem> fileSystem;
    {
      basq::CMutexLock lock(m_mutex);
      events = m_events;
      fileSet = m_fileSet;
      root = m_virtualRoot;
      fileSystem = m_fileSystem;
    }
    basq::CTime result;
    // A file system still starting gets 500 ms; the question is asked again on a later step.
    if (!end.isValid() || !fileSystem || !fileSystem->waitInitialized(500)) return result;
    basq::TArray<WindowsPath> noted;
    for (const basq::P<CWatcherChangeEvent>& e : events) {
      // A later change of the same path moves the event's time in place.
      basq::CTime time;
      int relevance;
      {
        basq::CMutexLock lock(m_mutex);
        time = e->m_time;
        relevance = e->m_relevance;
      }
      if (time > end) continue;
      if (relevance == -1) {
        basq::P<IBackupFileInfo> info;
        if (root) {
          try {
            basq::IFileInfoBase::Type type = typeFromName(e->m_path);
            const CBackupPath path = root->findVirtualBackupPath(CUniversalPath(e->m_path), &type);
            if (!path.isEmpty()) info = new CDummyBackupFileInfo(path, typeFromName(e->m_path));
          } catch (const std::exception&) {
            info = nullptr;
          }
        } else {
          const CBackupPath path = createBackupPath(e->m_path);
          if (!path.isEmpty()) {
            basq::IFileInfoBase::Type type;
            try {
              type = basq::folderExists(e->m_path)  ? basq::IFileInfoBase::typeFolder
                     : basq::fileExists(e->m_path) ? basq::IFileInfoBase::typeFile
                                                   : typeFromName(e->m_path);
            } catch (const std::exception&) {
              type = typeFromName(e->m_path);
            }
            info = new CDummyBackupFileInfo(path, type);
          }
        }
        const bool relevant = info && fileSet && fileSet->isInSet(*info);
        // Items that are not folders leave for good; a folder may still
        // hold items of the set.
        if (!relevant && info && fileSet && info->getType() != basq::IFileInfoBase::typeFolder) noted.add(e->m_path);
        relevance = relevant ? 1 : 0;
        basq::CMutexLock lock(m_mutex);
        e->m_relevance = relevance;
      }
      if (relevance == 1 && (!result.isValid() || result < time)) result = time;
    }
    if (!noted.isEmpty()) addIgnoredFolders(noted);
    return result;
  } catch (basq::CError& e) {
    e.addTrace("CBackupFileSystemWatcher::CPlanFolderWatcher::getRecentChangedEventTime");
    throw;
  }
}

int FolderWatcher::cleanUpOldEvents(const basq::CTime& time) {
  basq::CMutexLock lock(m_mutex);
  const int before = static_cast<int>(m_events.size());
  basq::TArray<basq::P<CWatcherChangeEvent>> kept;
  for (const basq::P<CWatcherChangeEvent>& e : m_events) {
    if (!e || e->m_relevance == 0 || !e->m_time.isValid()) continue;
    if (time.isValid() && e->m_time < time) continue;
    kept.add(e);
  }
  m_events = kept;
  return before;
}

bool FolderWatcher::isWatching() {
  basq::CMutexLock lock(m_mutex);
  return m_fileSet && m_fileSystem && !m_watchedFolder.isEmpty() && !m_baseFolder.isEmpty() && m_folderWatcher &&
         m_folderWatcher->isWatching();
}

void FolderWatcher::stopWatching() {
  basq::P<basq::CFileSystemWatcher> watcher;
  {
    basq::CMutexLock lock(m_mutex);
    watcher = m_folderWatcher;
    m_folderWatcher = nullptr;
    m_fileSet = nullptr;
    m_fileSystem = nullptr;
    m_virtualRoot = nullptr;
    m_watchedFolder = CUniversalPath();
    m_ignoredFolders.clear();
    m_events.clear();
  }
  // Outside the lock: the watcher's thread may be waiting for it.
  if (watcher) watcher->stop();
}

void FolderWatcher::addIgnoredFolderLocked(const WindowsPath& path) {
  if (path.toString().isEmpty()) return;
  for (const WindowsPath& f : m_ignoredFolders)
    if (f.toString() == path.toString()) return;
  m_ignoredFolders.add(path);
  basq::TArray<basq::P<CWatcherChangeEvent>> kept;
  for (const basq::P<CWatcherChangeEvent>& e : m_events) {
    if (!e || e->m_relevance == 0 || !e->m_time.isValid()) continue;
    if (e->m_path.toString() == path.toString() || CBackupFileSystemWatcher::isPathEqualOrBelow(path, e->m_path))
      continue;
    kept.add(e);
  }
  m_events = kept;
}

void FolderWatcher::addIgnoredFolder(const WindowsPath& path) {
  basq::CMutexLock lock(m_mutex);
  addIgnoredFolderLocked(path);
}

void FolderWatcher::addIgnoredFolders(const basq::TArray<WindowsPath>& paths) {
  basq::CMutexLock lock(m_mutex);
  for (const WindowsPath& p : paths) addIgnoredFolderLocked(p);
}

}  // namespace strx
