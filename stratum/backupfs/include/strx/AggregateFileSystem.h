#pragma once
// A backup file system made of several: each member serves the backup
// paths that begin with its root name.

#include <utility>
#include <vector>

#include "strx/BackupFileSystemInterfaces.h"

namespace strx {

class CAggregateFileSystemDescription : public basq::CBase {
 public:
  struct Entry {
    basq::String rootName;
    basq::P<IBackupFileSystem> fileSystem;
  };

  CAggregateFileSystemDescription() = default;

  // An empty root name serves every path (the native file system); such
  // entries stay behind all named ones.
  void add(const basq::String& rootName, IBackupFileSystem* fileSystem);
  // The first entry whose root name is empty or begins the path at a
  // component boundary; CError "No matching filesystem found" (domain
  // "agfs", code 0, property "path") when none does.
  basq::P<IBackupFileSystem> find(const CBackupPath& path) const;
  // The same, as the entry's index.
  size_t findIndex(const CBackupPath& path) const;
  const std::vector<Entry>& getEntries() const { return m_entries; }

 private:
  std::vector<Entry> m_entries;
};

class CAggregateFileSystem : public basq::CBase, public virtual IBackupFileSystem {
 public:
  explicit CAggregateFileSystem(CAggregateFileSystemDescription* description) : m_description(description) {}

  // True when every member is ready.
  bool waitInitialized(int timeoutMillis) override;
  basq::P<IFileStreamManager> createStreamManager(const CBackupPath& path, bool followSymLinks,
                                                  basq::IFileInfoBase::Type seen) override;
  // The state names the member first, then holds the member's own state.
  basq::P<IFileStreamManager> createStreamManagerWithState(basq::CDataInStream& state) override;
  int64_t tryGetTemporaryVolumeID(const CBackupPath& path, bool followSymLinks) override;
  void tryGetFileIDs(const CBackupPath& path, bool followSymLinks, int64_t& volumeID, int64_t& fileID) override;
  basq::P<IBackupFileInfo> getFileInfo(const CBackupPath& path, bool followSymLinks) override;
  basq::P<IBackupFileSystemIterator> createIterator() override;

  basq::P<CAggregateFileSystemDescription> getDescription() const { return m_description; }

 private:
  basq::P<CAggregateFileSystemDescription> m_description;
};

}  // namespace strx
