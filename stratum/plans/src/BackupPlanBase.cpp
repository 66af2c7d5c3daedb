#include "strx/BackupPlanBase.h"

#include <functional>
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

void verifyFormatSupported(CAppConfig& config, BackupFormat format) {
  struct Row {
    BackupFormat format;
    bool (CAppConfig::*enabled)() const;
    const char* feature;
  };
  static const Row rows[] = {
      {backupFormatStandard, &CAppConfig::getStandardFormatEnabled, "standard file backup"},
      {backupFormatFileCopy, &CAppConfig::getFileCopyFormatEnabled, "file copy backup"},
      {backupFormatFileZIP, &CAppConfig::getFileZIPFormatEnabled, "file ZIP backup"},
      {backupFormatImage, &CAppConfig::getVMDKImageBackupFormatEnabled, "VMDK image backup"},
      {backupFormatImageVDKE, &CAppConfig::getVDKEImageBackupFormatEnabled, "VDKE image backup"},
      {backupFormatImageGrist, &CAppConfig::getGristImageBackupFormatEnabled, "Grist image backup"},
  };
  for (const Row& row : rows)
    if (row.format == format && !(config.*row.enabled)()) raise(row.feature);
}

void verifyScheduleSupported(basq::TArray<CScheduleEntry>& entries, bool fix) {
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

// Each option that the configuration does not support: refused, or in
// fix mode set to what the configuration allows. In this order, and each
// looks at the options as the fixes before it left them.
void verifyOptionsSupported(CAppConfig& config, CBackupOptionsBase& options, CBackupUserCommands& commands,
                            bool fix) {
  struct Rule {
    bool supported;
    std::function<bool()> inUse;
    const char* feature;
    const char* fixText;
    std::function<void()> apply;
  };
  const bool power = config.getPowerManagementEnabled();
  const Rule rules[] = {
      {config.getMissedBackupSettingsEnabled(), [&] { return options.getSkipMissedBackups(); }, "skip missed backups",
       "setting 'skip missed backups' to false", [&] { options.setSkipMissedBackups(false); }},
      {power, [&] { return options.getSleepManagement() != sleepAllow; }, "sleep management",
       "setting sleep management to 'allow'", [&] { options.setSleepManagement(sleepAllow); }},
      {power, [&] { return options.getAutoShutDownAfterBackup(); }, "auto shutdown", "disabling auto shutdown",
       [&] {
         options.setAutoShutDownAfterBackup(false);
         options.setAutoShutDownAfterDriveConnectedBackup(true);
       }},
      {config.getUserCommandsEnabled(),
       [&] {
         return !commands.getCommand(CBackupUserCommands::getConnectName()).getCommandLine().empty() ||
                !commands.getCommand(CBackupUserCommands::getBeforeStartName()).getCommandLine().empty() ||
                !commands.getAfterStopCommand().getCommandLine().empty() ||
                !commands.getDisconnectCommand().getCommandLine().empty();
       },
       "user commands", "disabling custom user commands",
       [&] {
         commands.setConnectCommand(CUserCommand());
         commands.setBeforeStartCommand(CUserCommand());
         commands.setAfterStopCommand(CUserCommand());
         commands.setDisconnectCommand(CUserCommand());
       }},
      {config.getBackupReportEmailsViaSMTPEnabled(),
       [&] { return options.getReportMailType() == backupReportMailSMTP; }, "report mails via smtp",
       "disabling backup report mails (because SMTP sending not supported).",
       [&] { options.setReportMailType(backupReportMailDisabled); }},
      {config.getBackupReportEmailsViaAccountEnabled(),
       [&] { return options.getReportMailType() == backupReportMailWebAccount; }, "report mails via account",
       "disabling backup report mails (because sending via account not supported).",
       [&] { options.setReportMailType(backupReportMailDisabled); }},
      {config.getReportEmailOnRealTimeBackupsSettingEnabled(),
       [&] { return !options.getReportMailOnRealTimeBackups(); }, "disabled report mails for real-time backups",
       "enabling backup report mails for real-time backups (because setting is not supported).",
       [&] { options.setReportMailOnRealTimeBackups(true); }},
      {config.getAutomaticVerificationAfterBackupEnabled(), [&] { return options.getAutoVerifyAfterBackup(); },
       "automatic verification of new backups", "disable automatic verification",
       [&] { options.setAutoVerifyAfterBackup(false); }},
      {config.startBackupOnFolderChangeEnabled(), [&] { return options.getAutoStartOnFolderChange(); },
       "automatic start on folder change of new backups", "disable automatic start on folder change",
       [&] { options.setAutoStartOnFolderChange(false); }},
      {config.startBackupOnDriveConnectEnabled(), [&] { return options.getStartOnDriveConnect(); },
       "automatic start of new backups on drive connect", "disable automatic start on drive connect",
       [&] { options.setStartOnDriveConnect(false); }},
  };
  for (const Rule& rule : rules) {
    if (rule.supported || !rule.inUse()) continue;
    if (!fix) raise(rule.feature);
    logFix(rule.fixText);
    rule.apply();
  }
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
  // 1. Formats, in both modes.
  verifyFormatSupported(config, getBackupFormat());

  // 2. The roots of sources and location that need a login, in both modes.
  std::set<basq::String> sourceRoots;
  getRootURIsNeedingLoginForPlanSources(sourceRoots, this);
  for (const basq::String& root : sourceRoots) verifyURISupported(config, basq::CURI(root), true);
  const basq::CURI locationRoot = getRootURINeedingLoginFromLocation(getLocation().get());
  if (!locationRoot.isEmpty()) verifyURISupported(config, locationRoot, false);

  // 3. Only daily and weekly entries of every period, and one at most.
  if (!config.getAdvancedSchedulingEnabled()) verifyScheduleSupported(getSchedule()->getEntries(), fix);

  // 4. to 12.
  verifyOptionsSupported(config, *getOptionsBase(), *getUserCommands(), fix);
}

}  // namespace strx
