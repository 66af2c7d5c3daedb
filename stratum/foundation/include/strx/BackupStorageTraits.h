#pragma once
// What a data-based backup storage can do and how it behaves.

#include "basq/Base.h"
#include "basq/Stream.h"
#include "basq/Time.h"

namespace strx {

class CBackupStorageTraits : public basq::CBase {
 public:
  CBackupStorageTraits() = default;
  CBackupStorageTraits(const basq::CTimeSpan& maxStoreTimeDeviation, bool deleteAllowed, bool dataBasedEnumAllowed,
                       bool needsRegularMaintenance, bool synchronous, int nonEmptyFileOverhead,
                       bool needsEncryptKeyForPostFolderRevisionMaintenance, bool listRunsReturnsOnlyRequestedRuns)
      : m_maxStoreTimeDeviation(maxStoreTimeDeviation),
        m_deleteAllowed(deleteAllowed),
        m_dataBasedEnumAllowed(dataBasedEnumAllowed),
        m_needsRegularMaintenance(needsRegularMaintenance),
        m_synchronous(synchronous),
        m_nonEmptyFileOverhead(nonEmptyFileOverhead),
        m_needsEncryptKeyForPostFolderRevisionMaintenance(needsEncryptKeyForPostFolderRevisionMaintenance),
        m_listRunsReturnsOnlyRequestedRuns(listRunsReturnsOnlyRequestedRuns) {}
  CBackupStorageTraits(const CBackupStorageTraits&) = default;
  CBackupStorageTraits(CBackupStorageTraits&&) = default;
  CBackupStorageTraits& operator=(const CBackupStorageTraits&) = default;
  CBackupStorageTraits& operator=(CBackupStorageTraits&&) = default;
  ~CBackupStorageTraits() override = default;

  basq::CTimeSpan getMaxStoreTimeDeviation() const { return m_maxStoreTimeDeviation; }
  void setMaxStoreTimeDeviation(const basq::CTimeSpan& v) { m_maxStoreTimeDeviation = v; }
  bool isDeleteAllowed() const { return m_deleteAllowed; }
  void setDeleteAllowed(bool v) { m_deleteAllowed = v; }
  bool isDataBasedEnumAllowed() const { return m_dataBasedEnumAllowed; }
  void setDataBasedEnumAllowed(bool v) { m_dataBasedEnumAllowed = v; }
  bool getNeedsRegularMaintenance() const { return m_needsRegularMaintenance; }
  void setNeedsRegularMaintenance(bool v) { m_needsRegularMaintenance = v; }
  bool isSynchronous() const { return m_synchronous; }
  void setSynchronous(bool v) { m_synchronous = v; }
  int getNonEmptyFileOverhead() const { return m_nonEmptyFileOverhead; }
  void setNonEmptyFileOverhead(int v) { m_nonEmptyFileOverhead = v; }
  bool getNeedsEncryptKeyForPostFolderRevisionMaintenance() const {
    return m_needsEncryptKeyForPostFolderRevisionMaintenance;
  }
  void setNeedsEncryptKeyForPostFolderRevisionMaintenance(bool v) {
    m_needsEncryptKeyForPostFolderRevisionMaintenance = v;
  }
  bool getListRunsReturnsOnlyRequestedRuns() const { return m_listRunsReturnsOnlyRequestedRuns; }
  void setListRunsReturnsOnlyRequestedRuns(bool v) { m_listRunsReturnsOnlyRequestedRuns = v; }

  bool operator==(const CBackupStorageTraits& o) const;
  bool operator!=(const CBackupStorageTraits& o) const { return !(*this == o); }

  // Version byte 1, then the eight fields in order.
  void store(basq::CDataOutStream& out) const;
  void load(basq::CDataInStream& in);

 private:
  basq::CTimeSpan m_maxStoreTimeDeviation;
  bool m_deleteAllowed = true;
  bool m_dataBasedEnumAllowed = true;
  bool m_needsRegularMaintenance = true;
  bool m_synchronous = false;
  int m_nonEmptyFileOverhead = 0;
  bool m_needsEncryptKeyForPostFolderRevisionMaintenance = true;
  bool m_listRunsReturnsOnlyRequestedRuns = false;
};

}  // namespace strx
