#include "strx/FileSetOperations.h"

#include "basq/Log.h"
#include "strx/BackupFileInfo.h"

namespace strx {

using MemberEnum = basq::TEnum<basq::P<IFileSet>>;

namespace {

template <class Ask>
bool anyMember(MemberEnum members, Ask ask) {
  basq::P<IFileSet> m;
  while (members.next(m))
    if (ask(*m)) return true;
  return false;
}

}  // namespace

// --- CFileSetOperation

CFileSetOperation& CFileSetOperation::operator=(const CFileSetOperation& o) {
  m_members = o.m_members;
  m_readOnly = o.m_readOnly;
  return *this;
}

void CFileSetOperation::verifyWritable(const char* operation) const {
  if (!m_readOnly) return;
  basq::logError(basq::String("INTERNAL ERROR: Attempted write operation on read-only CFileSetOperation object: ") +
                 operation);
  throw basq::CError("Internal error. Attempted write operation on read-only CFileSetOperation object.",
                     basq::String(), -1, basq::CProps{{u"op", basq::String(operation)}});
}

CFileSetOperation* CFileSetOperation::add(IFileSet* member) {
  verifyWritable("add");
  m_members->add(basq::P<IFileSet>(member));
  return this;
}

basq::TEnum<basq::P<IFileSet>> CFileSetOperation::getEnum(int start) const {
  return MemberEnum(std::vector<basq::P<IFileSet>>(m_members->begin(), m_members->end()),
                    static_cast<size_t>(start < 0 ? 0 : start));
}

basq::P<basq::ITEnum<basq::P<IFileSet>>> CFileSetOperation::getIEnum(int start) const {
  return basq::P<basq::ITEnum<basq::P<IFileSet>>>(new MemberEnum(getEnum(start)));
}

bool CFileSetOperation::membersEqual(const CFileSetOperation& o) const {
  if (m_members->getCount() != o.m_members->getCount()) return false;
  for (size_t i = 0; i < m_members->getCount(); ++i)
    if (!(*m_members)[i]->isEqual((*o.m_members)[i].get())) return false;
  return true;
}

void CFileSetOperation::setReadOnly() {
  m_readOnly = true;
  for (const basq::P<IFileSet>& m : *m_members) m->setReadOnly();
}

void CFileSetOperation::refresh() {
  verifyWritable("refresh");
  for (const basq::P<IFileSet>& m : *m_members) m->refresh();
}

// --- CFileSetUnion

bool CFileSetUnion::isInSet(MemberEnum members, const OptimizedItemInfo& item) {
  return anyMember(std::move(members), [&](const IFileSet& s) { return s.isInSet(item); });
}
bool CFileSetUnion::isInSet(MemberEnum members, const IBackupFileInfo& item) {
  return isInSet(std::move(members), OptimizedItemInfo(item));
}
bool CFileSetUnion::isAtLeastOnePossibleChildInSet(MemberEnum members, const OptimizedItemInfo& item) {
  return anyMember(std::move(members), [&](const IFileSet& s) { return s.isAtLeastOnePossibleChildInSet(item); });
}
bool CFileSetUnion::isAtLeastOnePossibleChildInSet(MemberEnum members, const IBackupFileInfo& item) {
  return isAtLeastOnePossibleChildInSet(std::move(members), OptimizedItemInfo(item));
}
bool CFileSetUnion::areAllPossibleChildrenInSet(MemberEnum members, const OptimizedItemInfo& item) {
  return anyMember(std::move(members), [&](const IFileSet& s) { return s.areAllPossibleChildrenInSet(item); });
}
bool CFileSetUnion::areAllPossibleChildrenInSet(MemberEnum members, const IBackupFileInfo& item) {
  return areAllPossibleChildrenInSet(std::move(members), OptimizedItemInfo(item));
}
basq::P<basq::ITEnum<CBackupPath>> CFileSetUnion::getBaseFolderEnum(MemberEnum members) {
  std::vector<CBackupPath> all;
  basq::P<IFileSet> m;
  while (members.next(m)) {
    basq::P<basq::ITEnum<CBackupPath>> e = m->getBaseFolderEnum();
    CBackupPath p;
    while (e->next(p)) all.push_back(p);
  }
  return basq::P<basq::ITEnum<CBackupPath>>(new basq::TEnum<CBackupPath>(std::move(all)));
}

basq::P<basq::ITEnum<CBackupPath>> CFileSetUnion::getBaseFolderEnum() const { return getBaseFolderEnum(getEnum(0)); }
bool CFileSetUnion::areAnyInclusionPartsMatchAnywhere() const {
  return anyMember(getEnum(0), [](const IFileSet& s) { return s.areAnyInclusionPartsMatchAnywhere(); });
}
bool CFileSetUnion::isAtLeastOnePossibleChildInSet(const OptimizedItemInfo& item) const {
  return isAtLeastOnePossibleChildInSet(getEnum(0), item);
}
bool CFileSetUnion::isAtLeastOnePossibleChildInSet(const IBackupFileInfo& item) const {
  return isAtLeastOnePossibleChildInSet(OptimizedItemInfo(item));
}
bool CFileSetUnion::areAllPossibleChildrenInSet(const OptimizedItemInfo& item) const {
  return areAllPossibleChildrenInSet(getEnum(0), item);
}
bool CFileSetUnion::areAllPossibleChildrenInSet(const IBackupFileInfo& item) const {
  return areAllPossibleChildrenInSet(OptimizedItemInfo(item));
}
bool CFileSetUnion::isInSet(const OptimizedItemInfo& item) const { return isInSet(getEnum(0), item); }
bool CFileSetUnion::isInSet(const IBackupFileInfo& item) const { return isInSet(OptimizedItemInfo(item)); }
bool CFileSetUnion::isOriginallyIncludingBaseFolder(const CBackupPath& path) const {
  return anyMember(getEnum(0), [&](const IFileSet& s) { return s.isOriginallyIncludingBaseFolder(path); });
}


bool CFileSetUnion::isEqual(const IFileSet* other) const {
  const CFileSetUnion* o = dynamic_cast<const CFileSetUnion*>(other);
  return o && membersEqual(*o);
}

basq::P<IFileSet> CFileSetUnion::deepClone() const {
  basq::P<CFileSetUnion> copy(new CFileSetUnion());
  for (const basq::P<IFileSet>& m : *m_members) copy->add(m->deepClone().get());
  return copy;
}

// --- CFileSetDifference

basq::P<basq::ITEnum<CBackupPath>> CFileSetDifference::getBaseFolderEnum() const {
  if (m_members->isEmpty()) return basq::P<basq::ITEnum<CBackupPath>>(new basq::TEnum<CBackupPath>());
  return (*m_members)[0]->getBaseFolderEnum();
}
bool CFileSetDifference::areAnyInclusionPartsMatchAnywhere() const {
  return !m_members->isEmpty() && (*m_members)[0]->areAnyInclusionPartsMatchAnywhere();
}
bool CFileSetDifference::isOriginallyIncludingBaseFolder(const CBackupPath& path) const {
  return !m_members->isEmpty() && (*m_members)[0]->isOriginallyIncludingBaseFolder(path);
}
bool CFileSetDifference::isInSet(const OptimizedItemInfo& item) const {
  return !m_members->isEmpty() && (*m_members)[0]->isInSet(item) && !CFileSetUnion::isInSet(getEnum(1), item);
}
bool CFileSetDifference::isInSet(const IBackupFileInfo& item) const { return isInSet(OptimizedItemInfo(item)); }
// Conservative both ways: something below can be in the difference only if
// the subtrahends do not take everything below; everything below is in it
// only if no subtrahend can take anything below.
bool CFileSetDifference::isAtLeastOnePossibleChildInSet(const OptimizedItemInfo& item) const {
  return !m_members->isEmpty() && (*m_members)[0]->isAtLeastOnePossibleChildInSet(item) &&
         !CFileSetUnion::areAllPossibleChildrenInSet(getEnum(1), item);
}
bool CFileSetDifference::isAtLeastOnePossibleChildInSet(const IBackupFileInfo& item) const {
  return isAtLeastOnePossibleChildInSet(OptimizedItemInfo(item));
}
bool CFileSetDifference::areAllPossibleChildrenInSet(const OptimizedItemInfo& item) const {
  return !m_members->isEmpty() && (*m_members)[0]->areAllPossibleChildrenInSet(item) &&
         !CFileSetUnion::isAtLeastOnePossibleChildInSet(getEnum(1), item);
}
bool CFileSetDifference::areAllPossibleChildrenInSet(const IBackupFileInfo& item) const {
  return areAllPossibleChildrenInSet(OptimizedItemInfo(item));
}

bool CFileSetDifference::isEqual(const IFileSet* other) const {
  const CFileSetDifference* o = dynamic_cast<const CFileSetDifference*>(other);
  return o && membersEqual(*o);
}

basq::P<IFileSet> CFileSetDifference::deepClone() const {
  basq::P<CFileSetDifference> copy(new CFileSetDifference());
  for (const basq::P<IFileSet>& m : *m_members) copy->add(m->deepClone().get());
  return copy;
}

// --- CFileSetUnionWithSingleFixedBaseFolder

basq::P<basq::ITEnum<CBackupPath>> CFileSetUnionWithSingleFixedBaseFolder::getBaseFolderEnum() const {
  return basq::P<basq::ITEnum<CBackupPath>>(new basq::TEnum<CBackupPath>(std::vector<CBackupPath>{m_fixedBaseFolder}));
}

bool CFileSetUnionWithSingleFixedBaseFolder::isEqual(const IFileSet* other) const {
  const auto* o = dynamic_cast<const CFileSetUnionWithSingleFixedBaseFolder*>(other);
  return o && membersEqual(*o) && m_fixedBaseFolder.getPath() == o->m_fixedBaseFolder.getPath();
}

basq::P<IFileSet> CFileSetUnionWithSingleFixedBaseFolder::deepClone() const {
  basq::P<CFileSetUnionWithSingleFixedBaseFolder> copy(new CFileSetUnionWithSingleFixedBaseFolder());
  copy->m_fixedBaseFolder = m_fixedBaseFolder;
  for (const basq::P<IFileSet>& m : *m_members) copy->add(m->deepClone().get());
  return copy;
}

bool CFileSetUnionWithSingleFixedBaseFolder::overlapsOrTouches(
    const CFileSetUnionWithSingleFixedBaseFolder& other) const {
  if (m_fixedBaseFolder.getPath() == other.m_fixedBaseFolder.getPath()) return true;
  const CFileSetUnionWithSingleFixedBaseFolder* outer;
  CBackupPath inner;
  if (m_fixedBaseFolder.isAncestorOf(other.m_fixedBaseFolder)) {
    outer = this;
    inner = other.m_fixedBaseFolder;
  } else if (other.m_fixedBaseFolder.isAncestorOf(m_fixedBaseFolder)) {
    outer = &other;
    inner = m_fixedBaseFolder;
  } else {
    return false;
  }
  basq::P<CBackupFileInfo> folder(new CBackupFileInfo());
  folder->setBackupPath(inner);
  folder->m_type = basq::IFileInfoBase::typeFolder;
  return outer->isAtLeastOnePossibleChildInSet(*folder) || outer->isInSet(*folder);
}

void CFileSetUnionWithSingleFixedBaseFolder::mergeWithOverlappingOrTouchingFileSet(
    const CFileSetUnionWithSingleFixedBaseFolder& other) {
  // The whole merge is refused before anything is appended.
  verifyWritable("add");
  const std::vector<basq::P<IFileSet>> theirs(other.m_members->begin(), other.m_members->end());
  for (const basq::P<IFileSet>& m : theirs) add(m.get());
  if (other.m_fixedBaseFolder.isAncestorOf(m_fixedBaseFolder)) m_fixedBaseFolder = other.m_fixedBaseFolder;
}

}  // namespace strx
