#pragma once
// A path inside a backup's namespace: a universal path whose text names
// its own path type.

#include "strx/UniversalPath.h"

namespace strx {

class CBackupPath : public CUniversalPathBase {
 public:
  CBackupPath() = default;
  explicit CBackupPath(const basq::String& backupPath) : CUniversalPathBase(backupPath) {}
  CBackupPath(const basq::String& originalPath, const IBackupPathType& type) : CUniversalPathBase(originalPath, type) {}
  // path made absolute against base (the current folder when base is
  // empty), as a Windows backup path.
  CBackupPath(const CNativePath& path, const CNativePath& base);
  // path made absolute against base, as a POSIX backup path.
  CBackupPath(const basq::TPathImpl<basq::CUnixPathTraits>& path, const basq::TPathImpl<basq::CUnixPathTraits>& base);
  // The type is read anew from the copied text.
  CBackupPath(const CBackupPath& o) : CUniversalPathBase(o.m_path) {}
  CBackupPath(CBackupPath&& o) noexcept = default;
  CBackupPath& operator=(const CBackupPath& o) = default;
  CBackupPath& operator=(CBackupPath&& o) noexcept = default;

  static CBackupPath fromBackupPathString(const basq::String& backupPath) { return CBackupPath(backupPath); }
  static CBackupPath fromLegacyBackupPath(const basq::String& legacyPath);

  bool isAbsolute() const { return m_type->isAbsolute(m_path); }
  CBackupPath getParent() const { return CBackupPath(getParentPath()); }
  CBackupPath getRoot() const { return CBackupPath(getRootPath()); }
  CBackupPath cloneAddBackupPathComponent(basq::String component) const {
    return CBackupPath(CUniversalPathBase::cloneAddBackupPathComponent(std::move(component)).getPath());
  }
  CBackupPath cloneAddOriginalPathComponent(basq::String component) const {
    return CBackupPath(CUniversalPathBase::cloneAddOriginalPathComponent(std::move(component)).getPath());
  }
  CBackupPath cloneAddRelativeVirtualUniversalPath(const CUniversalPathBase& relative) const {
    return CBackupPath(CUniversalPathBase::cloneAddRelativeVirtualUniversalPath(relative).getPath());
  }
  bool isAncestorOf(const CUniversalPathBase& other) const { return isAncestorOfPath(other.getPath()); }
  // The longest ancestor the two share; the empty path when none.
  CBackupPath getCommonAncestor(const CBackupPath& other) const {
    return CBackupPath(getCommonAncestorPath(other.getPath()));
  }
  bool operator<(const CBackupPath& o) const { return m_path < o.m_path; }
};

}  // namespace strx
