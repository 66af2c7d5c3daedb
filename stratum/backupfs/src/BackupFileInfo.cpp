#include "strx/BackupFileInfo.h"

namespace strx {

CBackupFileInfo::CBackupFileInfo(const CBackupPath& path, basq::IFileInfoBase* info)
    : basq::CFileInfoBase(info), m_backupPath(path) {
  // The folder index keeps a link's target in this form; without it a
  // restored link would point nowhere.
  if (getType() == basq::IFileInfoBase::typeSymLink && !getSymLinkTargetPath().isEmpty())
    m_symLinkTarget = CUniversalPath(getSymLinkTargetPath());
}

CBackupFileInfo::CBackupFileInfo(IBackupFileInfo* other)
    : basq::CFileInfoBase(other),
      m_backupPath(other->getBackupPath()),
      m_symLinkTarget(other->getSymLinkTargetUniversalPath()) {}

}  // namespace strx
