#pragma once
// The backup file system that reads a run's sources through a shadow copy
// set. Every path handed in is an original path; it is mapped to the same
// file inside the set's copy, read there, and reported back in its original
// form, so the backup records original paths while the data comes from the
// point-in-time copy. A volume left out of the set maps to itself and is
// read live. Nothing is ever written through this file system.
//
// The first operation that needs the set's path mapper waits for the set
// without limit; a set that could not be made fails it with the error that
// ended the set's thread.

#include "basq/FileSystem.h"
#include "strx/BackupFileInfo.h"
#include "strx/BackupFileSystem.h"
#include "strx/FolderQueueIterator.h"
#include "strx/PathToURIMapper.h"
#include "strx/VolumeShadowCopy.h"

namespace strx {

// A file's information read from its shadow, answering with its original
// path and name.
class CShadowOnDemandFileInfo : public basq::COnDemandFileInfo {
 public:
  CShadowOnDemandFileInfo(const CWindowsPath& originalPath, const CWindowsPath& shadowPath, bool followSymLinks);
  const basq::String& getOriginalPath() const { return m_originalPath; }
  basq::CURI getURI() override { return basq::CURI(CWindowsPath(m_originalPath), true); }
  // The last component of the original path; a root gives its whole text.
  basq::String getName() override;

 private:
  basq::String m_originalPath;
  basq::String m_name;
};

// The main data of a file, read from its shadow. Its saved state keeps the
// original path, so a run resumed over a new set reads the new set's copy.
class CShadowFileStreamManager : public CFileStreamManager {
 public:
  // seen: as IBackupFileSystem::createStreamManager takes it.
  CShadowFileStreamManager(const CWindowsPath& originalPath, bool streamFlag, const CShadowPathMapper* pathMapper,
                           basq::IFileSystem* fileSystem, const CPathToURIMapper* uriMapper,
                           basq::IFileInfoBase::Type seen = basq::IFileInfoBase::typeUnknown);
  // CStreamFormatError for a state version other than 1 and 2.
  static basq::P<CShadowFileStreamManager> createWithState(basq::CDataInStream& in,
                                                           const CShadowPathMapper* pathMapper,
                                                           basq::IFileSystem* fileSystem,
                                                           const CPathToURIMapper* uriMapper);
  void storeState(basq::CDataOutStream& out) const override;

 private:
  CWindowsPath m_originalPath;
  bool m_streamFlag;
};

class CShadowFileSystem : public basq::CBase, public virtual IBackupFileSystem {
 public:
  CShadowFileSystem(CVolumeShadowCopy* shadowCopy, basq::IFileSystem* fileSystem, const CPathToURIMapper* mapper);
  ~CShadowFileSystem() override;

  // False while the set is being made (up to the time-out; -1 without
  // limit); the creating thread's error when it failed.
  bool waitInitialized(int timeoutMillis) override;
  basq::P<IFileStreamManager> createStreamManager(const CBackupPath& path, bool followSymLinks,
                                                  basq::IFileInfoBase::Type seen) override;
  basq::P<IFileStreamManager> createStreamManagerWithState(basq::CDataInStream& state) override;
  int64_t tryGetTemporaryVolumeID(const CBackupPath& path, bool followSymLinks) override;
  void tryGetFileIDs(const CBackupPath& path, bool followSymLinks, int64_t& volumeID, int64_t& fileID) override;
  basq::P<IBackupFileInfo> getFileInfo(const CBackupPath& path, bool followSymLinks) override;
  // Does not wait for the set; its first listing does.
  basq::P<IBackupFileSystemIterator> createIterator() override;

  const basq::P<CVolumeShadowCopy>& getShadowCopy() const { return m_shadowCopy; }
  // Waits for the set; the error that ended it when it failed.
  basq::P<CShadowPathMapper> getPathMapper();
  basq::IFileSystem* getBaseFileSystem() const { return m_fileSystem; }

 protected:
  void ensureReady();

 private:
  basq::P<CVolumeShadowCopy> m_shadowCopy;
  basq::P<basq::IFileSystem> m_fileSystem;
  CPathToURIMapper m_pathToURIMapper;
  std::mutex m_mutex;  // guards m_pathMapper's first fill
  basq::P<CShadowPathMapper> m_pathMapper;
};

// Lists each queued original folder from its shadow; items carry their
// original backup paths.
class CShadowFileSystemIterator : public CFolderQueueIterator {
 public:
  explicit CShadowFileSystemIterator(CShadowFileSystem* owner) : m_owner(owner) {}

 protected:
  Listing listFolder(const CBackupPath& folder) override;
  basq::P<IBackupFileInfo> followLink(const basq::P<IBackupFileInfo>& item) override;

 private:
  basq::P<CShadowFileSystem> m_owner;
};

}  // namespace strx
