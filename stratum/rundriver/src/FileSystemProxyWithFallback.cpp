/*
 * Forwards file system calls to a primary file system until its initialization throws, and from
 * then on to a fallback, without switching back. Each forwarded call first passes through ready,
 * so the choice is settled before the call is made.
 */
#include "strx/FileSystemProxyWithFallback.h"

#include "basq/Log.h"

namespace strx {

using basq::P;

CFileSystemProxyWithFallback::CFileSystemProxyWithFallback(IBackupFileSystem* primary, IBackupFileSystem* fallback,
                                                           CBackupReportWriter* reportWriter)
    : m_primary(primary), m_fallback(fallback), m_reportWriter(reportWriter), m_current(primary) {}

// Returns a counted pointer copied under the lock, so the lock is not held during a file system
// call.
P<IBackupFileSystem> CFileSystemProxyWithFallback::current() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_current;
}

bool CFileSystemProxyWithFallback::isUsingFallback() const { return current() == m_fallback; }

// A throw causes the switch; a wait that merely returns false does not.
bool CFileSystemProxyWithFallback::waitInitialized(int timeoutMillis) {
  P<IBackupFileSystem> fs = current();
  try {
    return fs->waitInitialized(timeoutMillis);
  } catch (const basq::CError& e) {
    if (fs == m_fallback) {
      basq::logError(e, u"Error initializing fallback filesystem. Letting error through.");
      throw;
    }
    // Several threads may fail on the primary together: the one that finds it still current
    // switches and reports, so the warning is written once.
    bool switched = false;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_current == m_primary) {
        m_current = m_fallback;
        switched = true;
      }
    }
    if (switched) {
      basq::logError(e, u"Error initializing primary filesystem. Using fallback filesystem.");
      if (m_reportWriter) m_reportWriter->logWarning(e);
    }
  }
  // The fallback gets the full timeout again, and its errors reach the caller.
  return m_fallback->waitInitialized(timeoutMillis);
}

// Asks current after the wait, since the wait itself may have switched.
P<IBackupFileSystem> CFileSystemProxyWithFallback::ready() {
  waitInitialized(-1);
  return current();
}

// An error of the forwarded call goes to the caller and does not cause a switch.
P<IFileStreamManager> CFileSystemProxyWithFallback::createStreamManager(const CBackupPath& path, bool follow,
                                                                        basq::IFileInfoBase::Type seen) {
  return ready()->createStreamManager(path, follow, seen);
}

P<IFileStreamManager> CFileSystemProxyWithFallback::createStreamManagerWithState(basq::CDataInStream& state) {
  return ready()->createStreamManagerWithState(state);
}

int64_t CFileSystemProxyWithFallback::tryGetTemporaryVolumeID(const CBackupPath& path, bool follow) {
  return ready()->tryGetTemporaryVolumeID(path, follow);
}

void CFileSystemProxyWithFallback::tryGetFileIDs(const CBackupPath& path, bool follow, int64_t& volumeID,
                                                 int64_t& fileID) {
  ready()->tryGetFileIDs(path, follow, volumeID, fileID);
}

P<IBackupFileInfo> CFileSystemProxyWithFallback::getFileInfo(const CBackupPath& path, bool follow) {
  return ready()->getFileInfo(path, follow);
}

P<IBackupFileSystemIterator> CFileSystemProxyWithFallback::createIterator() { return ready()->createIterator(); }

}  // namespace strx
