#pragma once
// Makes backup file systems on demand over one base file system and one
// path-to-URI mapper.

#include "basq/FileSystem.h"
#include "basq/Signal.h"
#include "strx/BackupFileSystemInterfaces.h"
#include "strx/PathToURIMapper.h"

namespace strx {

class IBackupFileSystemFactory : public virtual basq::IBase {
 public:
  virtual basq::P<IBackupFileSystem> createFileSystem(basq::CSignal* signal) = 0;
};

class CBackupFileSystemFactory : public basq::CBase, public virtual IBackupFileSystemFactory {
 public:
  // Either may be null; the mapper is copied.
  CBackupFileSystemFactory(basq::IFileSystem* fileSystem, const CPathToURIMapper* mapper);
  CBackupFileSystemFactory(const CBackupFileSystemFactory& o)
      : basq::CBase(), m_fileSystem(o.m_fileSystem), m_mapper(o.m_mapper), m_hasMapper(o.m_hasMapper) {}
  CBackupFileSystemFactory& operator=(const CBackupFileSystemFactory& o) {
    m_fileSystem = o.m_fileSystem;
    m_mapper = o.m_mapper;
    m_hasMapper = o.m_hasMapper;
    return *this;
  }

  // A new file system on every call; the signal is not used.
  basq::P<IBackupFileSystem> createFileSystem(basq::CSignal* signal) override;

 private:
  basq::P<basq::IFileSystem> m_fileSystem;
  CPathToURIMapper m_mapper;
  bool m_hasMapper = false;
};

}  // namespace strx
