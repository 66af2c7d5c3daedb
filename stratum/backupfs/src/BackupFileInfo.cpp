#include "strx/BackupFileInfo.h"

namespace strx {

CBackupFileInfo::CBackupFileInfo(const CBackupPath& path, basq::IFileInfoBase* info)
    : basq::CFileInfoBase(info), m_backupPath(path) {}

CBackupFileInfo::CBackupFileInfo(IBackupFileInfo* other)
    : basq::CFileInfoBase(other),
      m_backupPath(other->getBackupPath()),
      m_symLinkTarget(other->getSymLinkTargetUniversalPath()) {}

}  // namespace strx
