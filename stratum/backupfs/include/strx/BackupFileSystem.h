#pragma once
// The backup file system over a base-library file system: backup paths are
// turned into locators by a path-to-URI mapper.

#include <map>
#include <mutex>

#include "basq/FileSystem.h"
#include "strx/BackupFileSystemInterfaces.h"
#include "strx/PathToURIMapper.h"

namespace strx {

// The streams of one file of a base-library file system: the main data
// (stream ID "") alone; a folder or link has none. Where the file system
// reads items as listed, the file is opened from its folder, which must be
// the folder the walk listed (folder, when known), and never through a link
// that took the file's place.
class CFileStreamManager : public basq::CBase, public virtual IFileStreamManager {
 public:
  CFileStreamManager(const CBackupPath& path, bool followSymLinks, basq::IFileSystem* fileSystem,
                     const CPathToURIMapper* mapper, bool hasMainData = true,
                     const basq::CItemIdentity& folder = basq::CItemIdentity());

  const basq::TArray<basq::String>& getStreamIDs() const override { return m_streamIDs; }
  // CInvalidArgError for a stream ID the file does not have.
  basq::P<basq::IInStream> openStream(const basq::String& streamID) override;
  // The backup path, the flag, whether it has the main data and its folder.
  void storeState(basq::CDataOutStream& out) const override;

 private:
  CBackupPath m_path;
  bool m_follow;
  basq::CItemIdentity m_folder;
  basq::P<basq::IFileSystem> m_fileSystem;
  basq::CURI m_uri;
  basq::TArray<basq::String> m_streamIDs;
};

class CBackupFileSystem : public basq::CBase, public virtual IBackupFileSystem {
 public:
  // Either may be null: no file system means the machine's own, no mapper
  // one without mappings.
  CBackupFileSystem(basq::IFileSystem* fileSystem, const CPathToURIMapper* mapper);

  bool waitInitialized(int) override { return true; }
  // The main data stream only for what is a file now, or was when seen.
  basq::P<IFileStreamManager> createStreamManager(const CBackupPath& path, bool followSymLinks,
                                                  basq::IFileInfoBase::Type seen) override;
  basq::P<IFileStreamManager> createStreamManagerWithState(basq::CDataInStream& state) override;
  int64_t tryGetTemporaryVolumeID(const CBackupPath& path, bool followSymLinks) override;
  void tryGetFileIDs(const CBackupPath& path, bool followSymLinks, int64_t& volumeID, int64_t& fileID) override;
  // An entry that does not exist reads as type 0 (unknown).
  basq::P<IBackupFileInfo> getFileInfo(const CBackupPath& path, bool followSymLinks) override;
  basq::P<IBackupFileSystemIterator> createIterator() override;

  basq::CURI mapPathToURI(const CBackupPath& path) const { return m_mapper.mapPathToURI(path); }
  const basq::P<basq::IFileSystem>& getBaseFileSystem() const { return m_fileSystem; }

  // What the walks of this file system saw of each folder: its identity as
  // its parent's listing looked at it, or as its own listing opened it.
  // A folder listed or read later must still be that folder.
  basq::CItemIdentity listedFolder(const CBackupPath& folder) const;
  void noteListedFolder(const CBackupPath& folder, const basq::CItemIdentity& identity);

 private:
  basq::P<basq::IFileSystem> m_fileSystem;
  CPathToURIMapper m_mapper;
  mutable std::mutex m_listedMutex;
  std::map<basq::String, basq::CItemIdentity> m_listed;  // guarded by m_listedMutex
};

}  // namespace strx
