#include "strx/BackupOptionsBase.h"

#include "strx/AppConfig.h"
#include "strx/BackupOptions.h"

namespace strx {

namespace {
const CAppConfig& configOrShared(CAppConfig* config) { return config ? *config : *CAppConfig::get(); }
}  // namespace

void CBackupOptionsBase::initWithDefaultsForNewPlan(CAppConfig* config) {
  const CAppConfig& c = configOrShared(config);
  m_sleepManagement = c.getPowerManagementEnabled() ? sleepAllowInBatteryMode : sleepAllow;
  m_autoShutDownAfterBackup = false;
  m_autoShutDownAfterDriveConnectedBackup = true;
  m_autoVerifyAfterBackup = false;
  m_autoStartOnFolderChange = false;
  // The same start delays as the member defaults (see the header).
  m_autoStartMinTimeBeforeStart = basq::CTimeSpan::fromMinutes(1);
  m_autoStartMinTimeBetweenBackups = basq::CTimeSpan::fromMinutes(10);
  m_skipMissedBackups = false;
  m_notificationType = notificationAll;
  m_reportMailOnRealTimeBackups = true;
  m_startOnDriveConnect = false;
  m_startOnDriveConnectMinTimeBeforeStart = basq::CTimeSpan::fromMinutes(1);
}

void CBackupOptions::initWithDefaultsForNewPlan(CAppConfig* config) {
  CBackupOptionsBase::initWithDefaultsForNewPlan(config);
  const CAppConfig& c = configOrShared(config);
  m_cipherID = cipherAES256CBC;
  m_format = backupFormatStandard;
  setAutoVerifyAfterBackup(false);
  setAutoStartOnFolderChange(false);
  setNotificationType(notificationAll);
  m_compressID = c.getFileZIPFormatEnabled() ? compressZLib : compressNull;
  const bool reports = c.getBackupReportsEnabled();
  m_reportType = reports ? reportTypeShort : reportTypeNone;
  setMaxReports(reports ? 10 : -1);
  setReportMailType(backupReportMailDisabled);
  m_dataRetentionPeriod = basq::CTimeSpan::fromDays(c.getVersioningEnabled() ? 30 : 0);
}

bool CBackupOptionsBase::operator==(const CBackupOptionsBase& o) const {
  if (m_maxReports != o.m_maxReports || m_reportMailType != o.m_reportMailType) return false;
  if (m_reportMailType == backupReportMailWebAccount &&
      (m_webAccountParams.getUserName() != o.m_webAccountParams.getUserName() ||
       m_webAccountParams.getUserProfilePath() != o.m_webAccountParams.getUserProfilePath()))
    return false;
  if (m_reportMailType == backupReportMailSMTP &&
      (m_smtpParams.getRecipients() != o.m_smtpParams.getRecipients() ||
       m_smtpParams.getHost() != o.m_smtpParams.getHost() || m_smtpParams.getPort() != o.m_smtpParams.getPort() ||
       m_smtpParams.getConnectType() != o.m_smtpParams.getConnectType() ||
       m_smtpParams.getLoginName() != o.m_smtpParams.getLoginName() ||
       m_smtpParams.getSender() != o.m_smtpParams.getSender()))
    return false;
  return m_reportMailOnRealTimeBackups == o.m_reportMailOnRealTimeBackups &&
         m_autoVerifyAfterBackup == o.m_autoVerifyAfterBackup &&
         m_autoShutDownAfterBackup == o.m_autoShutDownAfterBackup &&
         m_autoShutDownAfterDriveConnectedBackup == o.m_autoShutDownAfterDriveConnectedBackup &&
         m_skipMissedBackups == o.m_skipMissedBackups && m_sleepManagement == o.m_sleepManagement &&
         m_autoStartOnFolderChange == o.m_autoStartOnFolderChange &&
         m_autoStartMinTimeBetweenBackups == o.m_autoStartMinTimeBetweenBackups &&
         m_autoStartMinTimeBeforeStart == o.m_autoStartMinTimeBeforeStart &&
         m_startOnDriveConnect == o.m_startOnDriveConnect &&
         m_startOnDriveConnectMinTimeBeforeStart == o.m_startOnDriveConnectMinTimeBeforeStart &&
         m_notificationType == o.m_notificationType;
}

}  // namespace strx
