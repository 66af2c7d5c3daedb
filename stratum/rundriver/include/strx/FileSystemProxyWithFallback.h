#pragma once
// A backup file system that reads through a primary one (the snapshot's)
// and, once that fails to become ready, through a fallback one (the live
// files) for the rest of its life, with one warning in the run's report.

#include <mutex>

#include "strx/BackupFileSystemInterfaces.h"
#include "strx/BackupReportWriter.h"

namespace strx {

class CFileSystemProxyWithFallback : public basq::CBase, public virtual IBackupFileSystem {
 public:
  // The report writer may be null.
  CFileSystemProxyWithFallback(IBackupFileSystem* primary, IBackupFileSystem* fallback,
                               CBackupReportWriter* reportWriter);

  // An error of the primary switches to the fallback (once) and asks it
  // with the same time-out; an error of the fallback passes through.
  bool waitInitialized(int timeoutMillis) override;
  // Each waits without limit first, then asks the current file system.
  basq::P<IFileStreamManager> createStreamManager(const CBackupPath& path, bool followSymLinks,
                                                  basq::IFileInfoBase::Type seen) override;
  basq::P<IFileStreamManager> createStreamManagerWithState(basq::CDataInStream& state) override;
  int64_t tryGetTemporaryVolumeID(const CBackupPath& path, bool followSymLinks) override;
  void tryGetFileIDs(const CBackupPath& path, bool followSymLinks, int64_t& volumeID, int64_t& fileID) override;
  basq::P<IBackupFileInfo> getFileInfo(const CBackupPath& path, bool followSymLinks) override;
  basq::P<IBackupFileSystemIterator> createIterator() override;

  bool isUsingFallback() const;

 private:
  basq::P<IBackupFileSystem> current() const;
  basq::P<IBackupFileSystem> ready();
  basq::P<IBackupFileSystem> m_primary, m_fallback;
  basq::P<CBackupReportWriter> m_reportWriter;
  mutable std::mutex m_mutex;  // guards m_current
  basq::P<IBackupFileSystem> m_current;
};

}  // namespace strx
