#pragma once
// What file and image plans share of their options: reports, report mail,
// verification, shut-down, missed runs, sleep, automatic starts and
// notifications.

#include "basq/Array.h"
#include "basq/Base.h"
#include "basq/Path.h"
#include "basq/String.h"
#include "basq/Time.h"
#include "strx/EngineEnums.h"
#include "strx/SmtpParams.h"

namespace strx {

class CAppConfig;

class CBackupOptionsBase : public basq::CBase {
 public:
  // Mailing through the web account.
  class CReportMailWebAccountParams : public basq::CBase {
   public:
    CReportMailWebAccountParams() = default;
    CReportMailWebAccountParams(const basq::String& userName,
                                const basq::TPathImpl<basq::CWindowsPathTraits>& userProfilePath)
        : m_userName(userName), m_userProfilePath(userProfilePath) {}
    CReportMailWebAccountParams(const CReportMailWebAccountParams&) = default;
    CReportMailWebAccountParams(CReportMailWebAccountParams&&) = default;
    CReportMailWebAccountParams& operator=(const CReportMailWebAccountParams&) = default;
    CReportMailWebAccountParams& operator=(CReportMailWebAccountParams&&) = default;
    ~CReportMailWebAccountParams() override = default;

    basq::String getUserName() const { return m_userName; }
    const basq::TPathImpl<basq::CWindowsPathTraits>& getUserProfilePath() const { return m_userProfilePath; }

   private:
    basq::String m_userName;
    basq::TPathImpl<basq::CWindowsPathTraits> m_userProfilePath;
  };

  // Mailing through an SMTP server; the password is kept elsewhere.
  class CReportMailSMTPParams : public basq::CBase {
   public:
    CReportMailSMTPParams() = default;
    CReportMailSMTPParams(const basq::String& host, int port, CSmtpParams::ConnectType connectType,
                          const basq::String& loginName, const basq::String& sender,
                          const basq::TArray<basq::String>& recipients)
        : m_host(host),
          m_port(port),
          m_connectType(connectType),
          m_loginName(loginName),
          m_sender(sender),
          m_recipients(recipients) {}
    CReportMailSMTPParams(const CReportMailSMTPParams&) = default;
    CReportMailSMTPParams(CReportMailSMTPParams&&) = default;
    CReportMailSMTPParams& operator=(const CReportMailSMTPParams&) = default;
    CReportMailSMTPParams& operator=(CReportMailSMTPParams&&) = default;
    ~CReportMailSMTPParams() override = default;

    basq::String getHost() const { return m_host; }
    int getPort() const { return m_port; }
    CSmtpParams::ConnectType getConnectType() const { return m_connectType; }
    basq::String getLoginName() const { return m_loginName; }
    basq::String getSender() const { return m_sender; }
    const basq::TArray<basq::String>& getRecipients() const { return m_recipients; }

   private:
    basq::String m_host;
    int m_port = 0;
    CSmtpParams::ConnectType m_connectType = CSmtpParams::connectUnencrypted;
    basq::String m_loginName;
    basq::String m_sender;
    basq::TArray<basq::String> m_recipients;
  };

  CBackupOptionsBase() = default;
  CBackupOptionsBase(const CBackupOptionsBase&) = default;
  CBackupOptionsBase(CBackupOptionsBase&&) = default;
  CBackupOptionsBase& operator=(const CBackupOptionsBase&) = default;
  CBackupOptionsBase& operator=(CBackupOptionsBase&&) = default;
  ~CBackupOptionsBase() override = default;

  // The values a newly made plan starts with, some of them from the
  // configuration (null: the shared one). The report count, mail type and
  // mail parameters stay as they are. Plan constructors do not call it.
  virtual void initWithDefaultsForNewPlan(CAppConfig* config);

  int getMaxReports() const { return m_maxReports; }
  void setMaxReports(int v) { m_maxReports = v; }
  BackupReportMailType getReportMailType() const { return m_reportMailType; }
  void setReportMailType(BackupReportMailType v) { m_reportMailType = v; }
  bool getReportMailOnRealTimeBackups() const { return m_reportMailOnRealTimeBackups; }
  void setReportMailOnRealTimeBackups(bool v) { m_reportMailOnRealTimeBackups = v; }
  const CReportMailWebAccountParams& getReportMailWebAccountParams() const { return m_webAccountParams; }
  void setReportMailWebAccountParams(const CReportMailWebAccountParams& v) { m_webAccountParams = v; }
  const CReportMailSMTPParams& getReportMailSMTPParams() const { return m_smtpParams; }
  void setReportMailSMTPParams(const CReportMailSMTPParams& v) { m_smtpParams = v; }
  bool getAutoVerifyAfterBackup() const { return m_autoVerifyAfterBackup; }
  void setAutoVerifyAfterBackup(bool v) { m_autoVerifyAfterBackup = v; }
  bool getAutoShutDownAfterBackup() const { return m_autoShutDownAfterBackup; }
  void setAutoShutDownAfterBackup(bool v) { m_autoShutDownAfterBackup = v; }
  bool getAutoShutDownAfterDriveConnectedBackup() const { return m_autoShutDownAfterDriveConnectedBackup; }
  void setAutoShutDownAfterDriveConnectedBackup(bool v) { m_autoShutDownAfterDriveConnectedBackup = v; }
  bool getSkipMissedBackups() const { return m_skipMissedBackups; }
  void setSkipMissedBackups(bool v) { m_skipMissedBackups = v; }
  SleepManagement getSleepManagement() const { return m_sleepManagement; }
  void setSleepManagement(SleepManagement v) { m_sleepManagement = v; }
  bool getAutoStartOnFolderChange() const { return m_autoStartOnFolderChange; }
  void setAutoStartOnFolderChange(bool v) { m_autoStartOnFolderChange = v; }
  basq::CTimeSpan getAutoStartMinTimeBetweenBackups() const { return m_autoStartMinTimeBetweenBackups; }
  void setAutoStartMinTimeBetweenBackups(basq::CTimeSpan v) { m_autoStartMinTimeBetweenBackups = v; }
  basq::CTimeSpan getAutoStartMinTimeBeforeStart() const { return m_autoStartMinTimeBeforeStart; }
  void setAutoStartMinTimeBeforeStart(basq::CTimeSpan v) { m_autoStartMinTimeBeforeStart = v; }
  bool getStartOnDriveConnect() const { return m_startOnDriveConnect; }
  void setStartOnDriveConnect(bool v) { m_startOnDriveConnect = v; }
  basq::CTimeSpan getStartOnDriveConnectMinTimeBeforeStart() const { return m_startOnDriveConnectMinTimeBeforeStart; }
  void setStartOnDriveConnectMinTimeBeforeStart(basq::CTimeSpan v) { m_startOnDriveConnectMinTimeBeforeStart = v; }
  NotificationType getNotificationType() const { return m_notificationType; }
  void setNotificationType(NotificationType v) { m_notificationType = v; }

  // The mail parameters of the type not selected take no part.
  bool operator==(const CBackupOptionsBase& o) const;
  bool operator!=(const CBackupOptionsBase& o) const { return !(*this == o); }

 private:
  int m_maxReports = -1;
  BackupReportMailType m_reportMailType = backupReportMailDisabled;
  bool m_reportMailOnRealTimeBackups = true;
  CReportMailWebAccountParams m_webAccountParams;
  CReportMailSMTPParams m_smtpParams;
  bool m_autoVerifyAfterBackup = false;
  bool m_autoShutDownAfterBackup = false;
  bool m_autoShutDownAfterDriveConnectedBackup = true;
  bool m_skipMissedBackups = false;
  SleepManagement m_sleepManagement = sleepAllow;
  bool m_autoStartOnFolderChange = false;
  // The plan options' defaults: a change-started run comes at least 10 minutes after the last
  // one, and a minute after the change or after the drive arrived.
  basq::CTimeSpan m_autoStartMinTimeBetweenBackups = basq::CTimeSpan::fromMinutes(10);
  basq::CTimeSpan m_autoStartMinTimeBeforeStart = basq::CTimeSpan::fromMinutes(1);
  bool m_startOnDriveConnect = false;
  basq::CTimeSpan m_startOnDriveConnectMinTimeBeforeStart = basq::CTimeSpan::fromMinutes(1);
  NotificationType m_notificationType = notificationAll;
};

}  // namespace strx
