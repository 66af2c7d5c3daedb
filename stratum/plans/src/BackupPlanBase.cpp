#include "strx/BackupPlanBase.h"

#include <set>

#include "basq/Log.h"
#include "strx/AppConfig.h"
#include "strx/BackupOptionsBase.h"
#include "strx/BackupPlanUnsupportedError.h"
#include "strx/BackupUserCommands.h"
#include "strx/PlanLogins.h"
#include "strx/Schedule.h"
#include "strx/SecretFiles.h"

namespace strx {

namespace {

[[noreturn]] void raise(const char* feature, const basq::CProps& props = basq::CProps()) {
  throw CBackupPlanUnsupportedError(feature, props);
}

void logFix(const basq::String& what) { basq::logError("Plan fix: " + what); }

bool isSupportedEntry(const CScheduleEntry& e) {
  return (e.getType() == CScheduleEntry::daily || e.getType() == CScheduleEntry::weekly) &&
         e.getOccurrenceStepSize() == 1;
}

}  // namespace

void CBackupPlanBase::verifyURISupported(CAppConfig& config, const basq::CURI& uri, bool source) {
  const basq::String scheme = uri.getScheme().toLower();
  if (uri.isFileURI()) {
    if (!uri.getHost().isEmpty() && !config.getNetworkAccessEnabled())
      raise("network access", basq::CProps{{"uri", uri.toString(true)}});
    return;
  }
  const bool supported =
      source ? config.getBackupSourceURISchemeSupported(scheme) : config.getBackupLocationURISchemeSupported(scheme);
  if (!supported) raise("URI scheme", basq::CProps{{"uri", uri.toString(true)}, {"scheme", scheme}});
}

void CBackupPlanBase::verifySupported(CAppConfig& config, bool fix) {
  const basq::P<CBackupOptionsBase> options = getOptionsBase();

  // 1. Formats, in both modes.
  switch (getBackupFormat()) {
    case backupFormatStandard:
      if (!config.getStandardFormatEnabled()) raise("standard file backup");
      break;
    case backupFormatFileCopy:
      if (!config.getFileCopyFormatEnabled()) raise("file copy backup");
      break;
    case backupFormatFileZIP:
      if (!config.getFileZIPFormatEnabled()) raise("file ZIP backup");
      break;
    case backupFormatImage:
      if (!config.getVMDKImageBackupFormatEnabled()) raise("VMDK image backup");
      break;
    case backupFormatImageVDKE:
      if (!config.getVDKEImageBackupFormatEnabled()) raise("VDKE image backup");
      break;
    case backupFormatImageGrist:
      if (!config.getGristImageBackupFormatEnabled()) raise("Grist image backup");
      break;
    default:
      break;
  }

  // 2. The roots of sources and location that need a login, in both modes.
  std::set<basq::String> sourceRoots;
  getRootURIsNeedingLoginForPlanSources(sourceRoots, this);
  for (const basq::String& root : sourceRoots) verifyURISupported(config, basq::CURI(root), true);
  const basq::CURI locationRoot = getRootURINeedingLoginFromLocation(getLocation().get());
  if (!locationRoot.isEmpty()) verifyURISupported(config, locationRoot, false);

  // 3. Only daily and weekly entries of every period, and one at most.
  if (!config.getAdvancedSchedulingEnabled()) {
    const basq::P<CSchedule> schedule = getSchedule();
    basq::TArray<CScheduleEntry>& entries = schedule->getEntries();
    bool unsupported = false;
    for (size_t i = entries.size(); i-- > 0;) {
      if (isSupportedEntry(entries[i])) continue;
      unsupported = true;
      if (fix) {
        logFix("removing unsupported schedule entry");
        entries.removeAt(i);
      }
    }
    if (entries.size() > 1) {
      if (!fix) raise("complex schedule");
      logFix("too many schedule entries (" + basq::toString(static_cast<int64_t>(entries.size())) +
             "). Removing all but the first.");
      while (entries.size() > 1) entries.removeAt(1);
    }
    if (!fix && unsupported) raise("complex schedule");
  }

  // 4.
  if (!config.getMissedBackupSettingsEnabled() && options->getSkipMissedBackups()) {
    if (!fix) raise("skip missed backups");
    logFix("setting 'skip missed backups' to false");
    options->setSkipMissedBackups(false);
  }

  // 5.
  if (!config.getPowerManagementEnabled()) {
    if (options->getSleepManagement() != sleepAllow) {
      if (!fix) raise("sleep management");
      logFix("setting sleep management to 'allow'");
      options->setSleepManagement(sleepAllow);
    }
    if (options->getAutoShutDownAfterBackup()) {
      if (!fix) raise("auto shutdown");
      logFix("disabling auto shutdown");
      options->setAutoShutDownAfterBackup(false);
      options->setAutoShutDownAfterDriveConnectedBackup(true);
    }
  }

  // 6.
  if (!config.getUserCommandsEnabled()) {
    const basq::P<CBackupUserCommands> commands = getUserCommands();
    const bool inUse = !commands->getCommand(CBackupUserCommands::getConnectName()).getCommandLine().empty() ||
                       !commands->getCommand(CBackupUserCommands::getBeforeStartName()).getCommandLine().empty() ||
                       !commands->getAfterStopCommand().getCommandLine().empty() ||
                       !commands->getDisconnectCommand().getCommandLine().empty();
    if (inUse) {
      if (!fix) raise("user commands");
      logFix("disabling custom user commands");
      commands->setConnectCommand(CUserCommand());
      commands->setBeforeStartCommand(CUserCommand());
      commands->setAfterStopCommand(CUserCommand());
      commands->setDisconnectCommand(CUserCommand());
    }
  }

  // 7. to 12.
  if (!config.getBackupReportEmailsViaSMTPEnabled() && options->getReportMailType() == backupReportMailSMTP) {
    if (!fix) raise("report mails via smtp");
    logFix("disabling backup report mails (because SMTP sending not supported).");
    options->setReportMailType(backupReportMailDisabled);
  }
  if (!config.getBackupReportEmailsViaAccountEnabled() &&
      options->getReportMailType() == backupReportMailWebAccount) {
    if (!fix) raise("report mails via account");
    logFix("disabling backup report mails (because sending via account not supported).");
    options->setReportMailType(backupReportMailDisabled);
  }
  if (!config.getReportEmailOnRealTimeBackupsSettingEnabled() && !options->getReportMailOnRealTimeBackups()) {
    if (!fix) raise("disabled report mails for real-time backups");
    logFix("enabling backup report mails for real-time backups (because setting is not supported).");
    options->setReportMailOnRealTimeBackups(true);
  }
  if (!config.getAutomaticVerificationAfterBackupEnabled() && options->getAutoVerifyAfterBackup()) {
    if (!fix) raise("automatic verification of new backups");
    logFix("disable automatic verification");
    options->setAutoVerifyAfterBackup(false);
  }
  if (!config.startBackupOnFolderChangeEnabled() && options->getAutoStartOnFolderChange()) {
    if (!fix) raise("automatic start on folder change of new backups");
    logFix("disable automatic start on folder change");
    options->setAutoStartOnFolderChange(false);
  }
  if (!config.startBackupOnDriveConnectEnabled() && options->getStartOnDriveConnect()) {
    if (!fix) raise("automatic start of new backups on drive connect");
    logFix("disable automatic start on drive connect");
    options->setStartOnDriveConnect(false);
  }
}

}  // namespace strx
