#pragma once
// The options of a file plan: format, cipher, compressor, report type and
// data retention on top of the shared options.

#include "basq/Time.h"
#include "strx/BackupOptionsBase.h"
#include "strx/EngineEnums.h"

namespace strx {

class CBackupOptions : public CBackupOptionsBase {
 public:
  CBackupOptions() = default;
  CBackupOptions(const CBackupOptions&) = default;
  CBackupOptions(CBackupOptions&&) = default;
  CBackupOptions& operator=(const CBackupOptions&) = default;
  CBackupOptions& operator=(CBackupOptions&&) = default;
  ~CBackupOptions() override = default;

  // Also: standard format, aes256cbc; zlib only where the ZIP format is on;
  // short reports (10 kept) where reports are on; 30 days of retention
  // where versioning is on, else 0 days.
  void initWithDefaultsForNewPlan(CAppConfig* config) override;

  CompressID getCompressID() const { return m_compressID; }
  void setCompressID(CompressID v) { m_compressID = v; }
  CipherID getCipherID() const { return m_cipherID; }
  void setCipherID(CipherID v) { m_cipherID = v; }
  ReportType getReportType() const { return m_reportType; }
  void setReportType(ReportType v) { m_reportType = v; }
  // With zeroIfInvalid, an unset period reads as 0 days.
  basq::CTimeSpan getDataRetentionPeriod(bool zeroIfInvalid) const {
    return zeroIfInvalid && !m_dataRetentionPeriod.isValid() ? basq::CTimeSpan::fromDays(0) : m_dataRetentionPeriod;
  }
  void setDataRetentionPeriod(basq::CTimeSpan v) { m_dataRetentionPeriod = v; }
  BackupFormat getFormat() const { return m_format; }
  void setFormat(BackupFormat v) { m_format = v; }

  bool operator==(const CBackupOptions& o) const {
    return CBackupOptionsBase::operator==(o) && m_compressID == o.m_compressID && m_cipherID == o.m_cipherID &&
           m_reportType == o.m_reportType && m_dataRetentionPeriod == o.m_dataRetentionPeriod &&
           m_format == o.m_format;
  }
  bool operator!=(const CBackupOptions& o) const { return !(*this == o); }

 private:
  CompressID m_compressID = compressZLib;
  CipherID m_cipherID = cipherAES256CBC;
  ReportType m_reportType = reportTypeNone;
  basq::CTimeSpan m_dataRetentionPeriod = basq::CTimeSpan::invalid();
  BackupFormat m_format = backupFormatStandard;
};

}  // namespace strx
