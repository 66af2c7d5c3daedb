#pragma once
// A path of any kind the engine handles, held as its backup-form text with
// the path type that reads it (strx/BackupPathType.h). All knowledge of
// separators, names and roots lives in the path type.
//
// Invariant: the path type is never null; the path is empty exactly when
// its type is the empty path type.

#include "basq/Base.h"
#include "basq/Path.h"
#include "strx/BackupPathType.h"

namespace strx {

class CBackupPath;

class CUniversalPathBase : public basq::CBase {
 public:
  CUniversalPathBase(const CUniversalPathBase& o) = default;
  CUniversalPathBase(CUniversalPathBase&& o) noexcept = default;
  CUniversalPathBase& operator=(const CUniversalPathBase& o) = default;
  CUniversalPathBase& operator=(CUniversalPathBase&& o) noexcept = default;
  ~CUniversalPathBase() override = default;

  virtual char16_t getSepChar() const { return m_type->getSepChar(); }
  virtual basq::String getSep() const { return m_type->getSep(); }

  const basq::String& getPath() const { return m_path; }
  basq::String getPipedPrefix() const { return m_path.left(IBackupPathType::getPipedPrefixLength(m_path)); }
  const IBackupPathType& getPathType() const { return *m_type; }
  bool isEmpty() const { return m_type->getTypeID() == IBackupPathType::emptyPath; }
  bool isNative() const { return m_type->isNative(); }
  bool isPathSep(char16_t c) const { return c == getSepChar(); }
  basq::String getName() const { return m_type->getName(m_path); }
  basq::String getOriginalName() const { return m_type->getOriginalName(m_path); }
  basq::String getParentPath() const { return m_type->getParentPath(m_path); }
  basq::String getOriginalParentPath() const { return m_type->getOriginalParentPath(m_path); }
  basq::String getRootPath() const { return m_type->getRootPath(m_path); }
  basq::String getOriginalPathString() const { return m_type->getOriginalPathString(m_path); }
  CNativePath getNativeFilePath() const { return m_type->getNativeFilePath(m_path); }

  bool operator==(const CUniversalPathBase& o) const { return m_path == o.m_path; }
  bool operator!=(const CUniversalPathBase& o) const { return !(m_path == o.m_path); }

  // The longest leading part shared with other that the type takes as a
  // valid path; empty when there is none.
  basq::String getCommonAncestorPath(const basq::String& other) const;
  // A path is its own ancestor. The long-path prefix "\\?\" on one side only
  // is disregarded.
  bool isAncestorOfPath(const basq::String& other) const;
  // The path as a relative Windows path, root first ("C:\a" -> "C\a").
  CNativePath toRelativeNativePath() const;

 protected:
  CUniversalPathBase();
  explicit CUniversalPathBase(const basq::String& backupPath);
  CUniversalPathBase(const basq::String& originalPath, const IBackupPathType& type);

  CUniversalPathBase getParent() const { return CUniversalPathBase(getParentPath()); }
  CUniversalPathBase getRoot() const { return CUniversalPathBase(getRootPath()); }
  CUniversalPathBase cloneAddBackupPathComponent(basq::String component) const;
  CUniversalPathBase cloneAddOriginalPathComponent(basq::String component) const;
  CUniversalPathBase getCommonAncestor(const CUniversalPathBase& other) const {
    return CUniversalPathBase(getCommonAncestorPath(other.m_path));
  }
  CUniversalPathBase cloneAddRelativeVirtualUniversalPath(const CUniversalPathBase& relative) const;
  void setFromBackupPath(const basq::String& backupPath);

  basq::PC<IBackupPathType> m_type;
  basq::String m_path;
};

class CUniversalPath : public CUniversalPathBase {
 public:
  CUniversalPath() = default;
  explicit CUniversalPath(const basq::String& backupPath) : CUniversalPathBase(backupPath) {}
  explicit CUniversalPath(const char16_t* backupPath) : CUniversalPathBase(basq::String(backupPath)) {}
  CUniversalPath(const basq::String& originalPath, const IBackupPathType& type)
      : CUniversalPathBase(originalPath, type) {}
  CUniversalPath(const CUniversalPathBase& o) : CUniversalPathBase(o) {}
  // Normalised (not made absolute); CBadPathError when ".." climbs above
  // the root.
  explicit CUniversalPath(const CNativePath& windowsPath);
  explicit CUniversalPath(const basq::TPathImpl<basq::CUnixPathTraits>& posixPath);
  explicit CUniversalPath(const basq::TPathImpl<basq::CMacPathTraits>& macPath);

  bool isAbsolute() const { return m_type->isAbsolute(m_path); }
  CUniversalPath getParent() const { return CUniversalPathBase::getParent(); }
  CUniversalPath cloneAddBackupPathComponent(basq::String component) const {
    return CUniversalPathBase::cloneAddBackupPathComponent(std::move(component));
  }
  CUniversalPath cloneAddOriginalPathComponent(basq::String component) const {
    return CUniversalPathBase::cloneAddOriginalPathComponent(std::move(component));
  }
  CUniversalPath getCommonAncestor(const CUniversalPathBase& other) const {
    return CUniversalPathBase::getCommonAncestor(other);
  }
  CUniversalPath cloneAddRelativeVirtualUniversalPath(const CUniversalPathBase& relative) const {
    return CUniversalPathBase::cloneAddRelativeVirtualUniversalPath(relative);
  }
  // The rest below ancestor, with this path's marker; the lengths alone
  // are checked.
  CUniversalPath cloneCutOffAncestor(const CUniversalPathBase& ancestor) const;
  bool isAncestorOf(const CUniversalPathBase& other) const { return isAncestorOfPath(other.getPath()); }
  // Only for absolute or empty paths; CNotImplementedError otherwise.
  CBackupPath toBackupPath(const CBackupPath& base) const;
};

}  // namespace strx
