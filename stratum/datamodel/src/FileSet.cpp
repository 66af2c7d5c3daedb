#include "strx/FileSet.h"

#include <wx/string.h>

#include "basq/Log.h"

namespace strx {

IFileSet::OptimizedItemInfo::OptimizedItemInfo(const IBackupFileInfo& info)
    : type(fromFileInfoTypeToTypeMask(const_cast<IBackupFileInfo&>(info).getType())),
      name(info.getBackupName()),
      path(info.getBackupPath()),
      parentPath(path.getParent()),
      lowerName(name.Lower()),
      lowerPath(path.getPath().Lower()) {}

CFileSet::CFileSet() : m_baseFolders(new basq::TArray<CBackupPath>()) { refresh(); }

CFileSet::CFileSet(const CBackupPathSet& baseFolders, const basq::String& namePattern, RecursionType recursion,
                   FolderTransparencyType transparency, CaseSensitivityType caseSensitivity)
    : m_baseFolders(new basq::TArray<CBackupPath>()),
      m_recursive(recursion == Recursive),
      m_foldersTransparent(transparency == FoldersTransparent),
      m_caseSensitive(caseSensitivity == CaseSensitive) {
  m_baseFolderPathSet = baseFolders;
  refresh();
  setNamePattern(namePattern);
}

CFileSet::CFileSet(const CFileSet& o)
    : basq::IBase(), IFileSet(), basq::CBase(), m_baseFolders(new basq::TArray<CBackupPath>()) {
  *this = o;
}

CFileSet& CFileSet::operator=(const CFileSet& o) {
  verifyWritable("operator=");
  m_recursive = o.m_recursive;
  m_foldersTransparent = o.m_foldersTransparent;
  m_caseSensitive = o.m_caseSensitive;
  m_fileTypeMask = o.m_fileTypeMask;
  m_namePattern = o.m_namePattern;
  m_matchesAll = o.m_matchesAll;
  m_literal = o.m_literal;
  m_lowerNamePattern = o.m_lowerNamePattern;
  setBaseFolderPathSet(o.m_baseFolderPathSet);
  return *this;
}

void CFileSet::verifyWritable(const char* operation) const {
  if (!m_readOnly) return;
  basq::logError(basq::String("INTERNAL ERROR: Attempted write operation on read-only CFileSet: ") + operation);
  throw basq::CError("Internal error. Attempted write operation on read-only CFileSet.", basq::String(), -1,
                     basq::CProps{{u"op", basq::String(operation)}});
}

void CFileSet::setBaseFolderPathSet(const CBackupPathSet& baseFolders) {
  verifyWritable("setBaseFolderPathSet");
  m_baseFolderPathSet = baseFolders;
  refresh();
}

void CFileSet::setNamePattern(const basq::String& pattern) {
  verifyWritable("setNamePattern");
  m_namePattern = pattern;
  m_lowerNamePattern = pattern.Lower();
  m_matchesAll = pattern == u"*";
  m_literal = !pattern.contains(u'*') && !pattern.contains(u'?');
}

void CFileSet::setRecursive(bool v) {
  verifyWritable("setRecursive");
  m_recursive = v;
}
void CFileSet::setFoldersTransparent(bool v) {
  verifyWritable("setFoldersTransparent");
  m_foldersTransparent = v;
}
void CFileSet::setCaseSensitive(bool v) {
  verifyWritable("setCaseSensitive");
  m_caseSensitive = v;
}
void CFileSet::setFileTypeMask(TypeMask mask) {
  verifyWritable("setFileTypeMask");
  m_fileTypeMask = mask;
}

bool CFileSet::operator==(const CFileSet& o) const {
  return m_caseSensitive == o.m_caseSensitive && m_recursive == o.m_recursive &&
         m_foldersTransparent == o.m_foldersTransparent && m_baseFolderPathSet == o.m_baseFolderPathSet &&
         m_fileTypeMask == o.m_fileTypeMask && m_namePattern == o.m_namePattern;
}

bool CFileSet::isEqual(const IFileSet* other) const {
  const CFileSet* o = dynamic_cast<const CFileSet*>(other);
  return o && *this == *o;
}

basq::P<IFileSet> CFileSet::deepClone() const { return basq::P<IFileSet>(new CFileSet(*this)); }

void CFileSet::refresh() {
  verifyWritable("refresh");
  basq::P<basq::TArray<CBackupPath>> roots(new basq::TArray<CBackupPath>());
  m_baseFolderPathSet.getIterationRootFolders(*roots);
  m_baseFolders = roots;
  m_selector = m_baseFolderPathSet.createSelector();
}

basq::P<basq::ITEnum<CBackupPath>> CFileSet::getBaseFolderEnum() const {
  return basq::P<basq::ITEnum<CBackupPath>>(new basq::TEnum<CBackupPath>(m_baseFolders->begin(), m_baseFolders->end()));
}

bool CFileSet::areAnyInclusionPartsMatchAnywhere() const { return m_baseFolderPathSet.getSelectionString().isEmpty(); }

bool CFileSet::isOriginallyIncludingBaseFolder(const CBackupPath& path) const {
  for (const CBackupPath& base : *m_baseFolders)
    if (base.getPath() == path.getPath()) return true;
  return false;
}

bool CFileSet::casedNameMatchesPattern(const basq::String& casedName) const {
  if (m_matchesAll) return true;
  if (m_literal) return casedName == casedNamePattern();
  return wxString::FromUTF8(casedName.toUTF8()).Matches(wxString::FromUTF8(casedNamePattern().toUTF8()));
}

bool CFileSet::quickCheckMatchPossible(const OptimizedItemInfo& item) const {
  if (m_fileTypeMask == TypeFile)
    return item.type == TypeFile && casedNameMatchesPattern(m_caseSensitive ? item.name : item.lowerName);
  if (!m_literal) return true;
  const basq::String& text = m_caseSensitive ? item.path.getPath() : item.lowerPath.getPath();
  return text.contains(casedNamePattern());
}

bool CFileSet::isFileObjectInBaseSet(const OptimizedItemInfo& item, CUniversalPath* relative) const {
  if (!m_selector->selectsPath(item.parentPath, m_recursive, relative)) return false;
  if (relative) {
    if (relative->getPathType().getTypeID() != IBackupPathType::emptyPath)
      *relative = relative->cloneAddBackupPathComponent(item.name);
    else
      *relative = CUniversalPath(item.path).cloneCutOffAncestor(item.parentPath);
  }
  return true;
}

bool CFileSet::isInSet(const OptimizedItemInfo& item) const {
  if (m_fileTypeMask == 0) return false;
  if (!quickCheckMatchPossible(item)) return false;
  CUniversalPath relative;
  if (!isFileObjectInBaseSet(item, &relative)) return false;
  basq::String name;
  TypeMask bit;
  if (m_foldersTransparent || relative.isAbsolute()) {
    name = m_caseSensitive ? item.name : item.lowerName;
    bit = item.type;
  } else {
    const basq::String& text = relative.getPath();
    const basq::String rest = text.mid(IBackupPathType::getPipedPrefixLength(text));
    const size_t p = rest.find(relative.getSep());
    if (p == basq::String::npos) {
      name = rest;
      bit = item.type;
    } else {
      name = rest.left(p);
      bit = p + 1 >= rest.length() ? item.type : TypeMask(TypeFolder);
    }
    if (!m_caseSensitive) name = name.Lower();
  }
  if ((m_fileTypeMask & bit) != bit) return false;
  return casedNameMatchesPattern(name);
}

bool CFileSet::isAtLeastOnePossibleChildInSet(const OptimizedItemInfo& item) const {
  if (item.type != TypeFolder || m_fileTypeMask == 0) return false;
  if (areAnyInclusionPartsMatchAnywhere()) return true;
  for (const CBackupPath& base : *m_baseFolders)
    if (item.path.isAncestorOf(base)) return true;
  if (!m_recursive) return false;
  if (m_foldersTransparent) return isFileObjectInBaseSet(item, nullptr);
  return isInSet(item);
}

bool CFileSet::areAllPossibleChildrenInSet(const OptimizedItemInfo& item) const {
  if (item.type != TypeFolder) return true;
  if (m_fileTypeMask == 0) return false;
  const bool anywhere = areAnyInclusionPartsMatchAnywhere();
  if (!m_recursive && !anywhere) return false;
  const bool in = isInSet(item);
  if (in && !m_foldersTransparent && !anywhere) return true;
  if (m_fileTypeMask != TypeAll || !m_matchesAll) return false;
  if (in || anywhere) return true;
  return isOriginallyIncludingBaseFolder(item.path);
}

bool CFileSet::isInSet(const IBackupFileInfo& item) const { return isInSet(OptimizedItemInfo(item)); }
bool CFileSet::isAtLeastOnePossibleChildInSet(const IBackupFileInfo& item) const {
  return isAtLeastOnePossibleChildInSet(OptimizedItemInfo(item));
}
bool CFileSet::areAllPossibleChildrenInSet(const IBackupFileInfo& item) const {
  return areAllPossibleChildrenInSet(OptimizedItemInfo(item));
}

}  // namespace strx
