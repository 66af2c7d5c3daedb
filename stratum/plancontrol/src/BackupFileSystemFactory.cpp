#include "strx/BackupFileSystemFactory.h"

#include "strx/BackupFileSystem.h"

namespace strx {

CBackupFileSystemFactory::CBackupFileSystemFactory(basq::IFileSystem* fileSystem, const CPathToURIMapper* mapper)
    : m_fileSystem(fileSystem), m_hasMapper(mapper != nullptr) {
  if (mapper) m_mapper = *mapper;
}

basq::P<IBackupFileSystem> CBackupFileSystemFactory::createFileSystem(basq::CSignal*) {
  return new CBackupFileSystem(m_fileSystem.get(), m_hasMapper ? &m_mapper : nullptr);
}

}  // namespace strx
