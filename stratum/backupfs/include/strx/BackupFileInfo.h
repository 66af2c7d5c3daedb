#pragma once
// File information records of the backup file systems.

#include "basq/FileSystem.h"
#include "strx/BackupFileSystemInterfaces.h"

namespace strx {

// Plain values: the base library's file information with a backup path and
// a symbolic-link target.
class CBackupFileInfo : public basq::CFileInfoBase, public virtual IBackupFileInfo {
 public:
  CBackupFileInfo() = default;
  // Copies every answer of info (fetching what it fetches on demand).
  CBackupFileInfo(const CBackupPath& path, basq::IFileInfoBase* info);
  explicit CBackupFileInfo(IBackupFileInfo* other);
  CBackupFileInfo(const CBackupFileInfo& o) = default;
  CBackupFileInfo& operator=(const CBackupFileInfo& o) = default;

  basq::String getBackupName() const override { return m_backupPath.getName(); }
  CBackupPath getBackupPath() const override { return m_backupPath; }
  CUniversalPath getSymLinkTargetUniversalPath() const override { return m_symLinkTarget; }
  void setBackupPath(const CBackupPath& path) { m_backupPath = path; }
  void setSymLinkTargetUniversalPath(const CUniversalPath& target) { m_symLinkTarget = target; }

 private:
  CBackupPath m_backupPath;
  CUniversalPath m_symLinkTarget;
};

// A base-library file information seen as the item at a backup path (its
// answers are read once, here).
class CBASQFileInfoAsBackupFileInfo : public CBackupFileInfo {
 public:
  CBASQFileInfoAsBackupFileInfo(const basq::IFileInfoBase* info, const CBackupPath& path)
      : CBackupFileInfo(path, const_cast<basq::IFileInfoBase*>(info)) {}
};

}  // namespace strx
