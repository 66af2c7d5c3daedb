#pragma once
// The file set of one selection rule: base folders, a name pattern, whether
// it reaches below the direct contents of a base folder, whether folders
// are transparent (every entry judged by its own name) or opaque (an entry
// judged by the top folder it lies in below its base folder), letter case
// and the entry types it takes.
//
// Frozen with setReadOnly; a frozen set refuses every change and refresh,
// deepClone gives a writable copy. No locks: changes must not race with
// questions.

#include "basq/Array.h"
#include "basq/Enum.h"
#include "strx/BackupPathSet.h"
#include "strx/PlanInterfaces.h"
#include "strx/UniversalPath.h"

namespace strx {

// One entry prepared once and matched against any number of file sets.
struct IFileSet::OptimizedItemInfo {
  OptimizedItemInfo() = default;
  explicit OptimizedItemInfo(const IBackupFileInfo& info);

  TypeMask type = 0;
  basq::String name;
  CBackupPath path;
  CBackupPath parentPath;
  basq::String lowerName;
  CBackupPath lowerPath;
};

class CFileSet : public basq::CBase, public virtual IFileSet {
 public:
  enum RecursionType : int32_t { NonRecursive = 0, Recursive = 1 };
  enum FolderTransparencyType : int32_t { FoldersOpaque = 0, FoldersTransparent = 1 };
  enum CaseSensitivityType : int32_t { CaseInsensitive = 0, CaseSensitive = 1 };

  CFileSet();
  CFileSet(const CBackupPathSet& baseFolders, const basq::String& namePattern, RecursionType recursion,
           FolderTransparencyType transparency, CaseSensitivityType caseSensitivity);
  CFileSet(const CFileSet& o);
  // The read-only flag is not copied.
  CFileSet& operator=(const CFileSet& o);
  ~CFileSet() override = default;

  void setBaseFolderPathSet(const CBackupPathSet& baseFolders);
  void setNamePattern(const basq::String& pattern);
  void setRecursive(bool recursive);
  void setFoldersTransparent(bool transparent);
  void setCaseSensitive(bool caseSensitive);
  void setFileTypeMask(TypeMask mask);

  CBackupPathSet getBaseFolderPathSet() const { return m_baseFolderPathSet; }
  const basq::String& getNamePattern() const { return m_namePattern; }
  bool isRecursive() const { return m_recursive; }
  bool areFoldersTransparent() const { return m_foldersTransparent; }
  bool isCaseSensitive() const { return m_caseSensitive; }
  TypeMask getFileTypeMask() const { return m_fileTypeMask; }

  // The lowercase pattern, the pattern flags and read-only take no part.
  bool operator==(const CFileSet& o) const;
  bool operator!=(const CFileSet& o) const { return !(*this == o); }

  void setReadOnly() override { m_readOnly = true; }
  bool getReadOnly() const override { return m_readOnly; }
  // Reads drives and volumes anew for selector-form base folders.
  void refresh() override;
  basq::P<basq::ITEnum<CBackupPath>> getBaseFolderEnum() const override;
  bool areAnyInclusionPartsMatchAnywhere() const override;
  bool isAtLeastOnePossibleChildInSet(const OptimizedItemInfo& item) const override;
  bool isAtLeastOnePossibleChildInSet(const IBackupFileInfo& item) const override;
  bool areAllPossibleChildrenInSet(const OptimizedItemInfo& item) const override;
  bool areAllPossibleChildrenInSet(const IBackupFileInfo& item) const override;
  bool isInSet(const OptimizedItemInfo& item) const override;
  bool isInSet(const IBackupFileInfo& item) const override;
  bool isOriginallyIncludingBaseFolder(const CBackupPath& path) const override;
  bool isEqual(const IFileSet* other) const override;
  basq::P<IFileSet> deepClone() const override;

 protected:
  const basq::String& casedNamePattern() const { return m_caseSensitive ? m_namePattern : m_lowerNamePattern; }
  bool casedNameMatchesPattern(const basq::String& casedName) const;
  bool quickCheckMatchPossible(const OptimizedItemInfo& item) const;
  bool isFileObjectInBaseSet(const OptimizedItemInfo& item, CUniversalPath* relative) const;
  static CBackupPath getFileInfoNormalizedPath(const IBackupFileInfo* info) { return info->getBackupPath(); }
  void verifyWritable(const char* operation) const;

 private:
  CBackupPathSet m_baseFolderPathSet;
  basq::P<basq::TArray<CBackupPath>> m_baseFolders;
  basq::P<IBackupPathSelector> m_selector;
  basq::String m_namePattern;
  basq::String m_lowerNamePattern;
  bool m_matchesAll = false;
  bool m_literal = false;
  bool m_recursive = false;
  bool m_foldersTransparent = true;
  bool m_caseSensitive = false;
  TypeMask m_fileTypeMask = TypeAll;
  bool m_readOnly = false;
};

}  // namespace strx
