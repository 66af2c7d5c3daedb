#pragma once
// File sets combined: a union takes what any member takes, a difference
// what its first member takes and no later one does, and a union with one
// fixed base folder is a union walked from a single folder. Members may be
// operations themselves.
//
// setReadOnly freezes an operation and, recursively, its members; no locks.

#include "basq/Array.h"
#include "basq/Enum.h"
#include "strx/FileSet.h"

namespace strx {

class CFileSetOperation : public basq::CBase, public virtual IFileSet {
 public:
  using MemberList = basq::TArray<basq::P<IFileSet>>;

  ~CFileSetOperation() override = default;

  // Returns this operation.
  virtual CFileSetOperation* add(IFileSet* member);
  basq::TEnum<basq::P<IFileSet>> getEnum(int start) const;
  basq::P<basq::ITEnum<basq::P<IFileSet>>> getIEnum(int start) const;

  void setReadOnly() override;
  bool getReadOnly() const override { return m_readOnly; }
  void refresh() override;

 protected:
  CFileSetOperation() : m_members(new MemberList()) {}
  // Shares the other's member list.
  CFileSetOperation& operator=(const CFileSetOperation& o);
  void verifyWritable(const char* operation) const;
  // Member by member, in order.
  bool membersEqual(const CFileSetOperation& o) const;

  basq::P<MemberList> m_members;
  bool m_readOnly = false;

 private:
  CFileSetOperation(const CFileSetOperation&);
};

class CFileSetUnion : public CFileSetOperation {
 public:
  CFileSetUnion() = default;
  CFileSetUnion& operator=(const CFileSetUnion& o) {
    CFileSetOperation::operator=(o);
    return *this;
  }

  // The union of what an enumeration of members holds.
  static bool isInSet(basq::TEnum<basq::P<IFileSet>> members, const OptimizedItemInfo& item);
  static bool isInSet(basq::TEnum<basq::P<IFileSet>> members, const IBackupFileInfo& item);
  static bool isAtLeastOnePossibleChildInSet(basq::TEnum<basq::P<IFileSet>> members, const OptimizedItemInfo& item);
  static bool isAtLeastOnePossibleChildInSet(basq::TEnum<basq::P<IFileSet>> members, const IBackupFileInfo& item);
  static bool areAllPossibleChildrenInSet(basq::TEnum<basq::P<IFileSet>> members, const OptimizedItemInfo& item);
  static bool areAllPossibleChildrenInSet(basq::TEnum<basq::P<IFileSet>> members, const IBackupFileInfo& item);
  static basq::P<basq::ITEnum<CBackupPath>> getBaseFolderEnum(basq::TEnum<basq::P<IFileSet>> members);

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
};

class CFileSetDifference : public CFileSetOperation {
 public:
  CFileSetDifference() = default;
  CFileSetDifference& operator=(const CFileSetDifference& o) {
    CFileSetOperation::operator=(o);
    return *this;
  }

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
};

class CFileSetUnionWithSingleFixedBaseFolder : public CFileSetUnion {
 public:
  CFileSetUnionWithSingleFixedBaseFolder() = default;
  CFileSetUnionWithSingleFixedBaseFolder& operator=(const CFileSetUnionWithSingleFixedBaseFolder& o) {
    CFileSetUnion::operator=(o);
    m_fixedBaseFolder = o.m_fixedBaseFolder;
    return *this;
  }

  CBackupPath getFixedBaseFolder() const { return m_fixedBaseFolder; }
  void setFixedBaseFolder(const CBackupPath& folder) { m_fixedBaseFolder = folder; }

  // One fixed base folder lies in or at the other's, and that folder or
  // something below it can belong to the outer union.
  bool overlapsOrTouches(const CFileSetUnionWithSingleFixedBaseFolder& other) const;
  // Takes the other's members; the fixed base folder moves up when the
  // other's is an ancestor.
  void mergeWithOverlappingOrTouchingFileSet(const CFileSetUnionWithSingleFixedBaseFolder& other);

  basq::P<basq::ITEnum<CBackupPath>> getBaseFolderEnum() const override;
  bool isEqual(const IFileSet* other) const override;
  basq::P<IFileSet> deepClone() const override;

 private:
  CBackupPath m_fixedBaseFolder;
};

}  // namespace strx
