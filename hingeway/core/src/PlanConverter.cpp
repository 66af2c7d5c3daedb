/*
 * Translates backup plans, with their rules, schedules, formats and logins, between the engine's
 * objects and the API's records. toApiPlan builds a record; in the other direction toEnginePlan
 * checks the plan type against the storage format and hands over to a file or an image builder,
 * and two wrappers add the storage location. Enums pass through tables that serve both directions.
 * The two ways are not plain mirrors: fixed default exclusions are dropped on the way out and
 * added on the way back, and smart rules travel as a bare type.
 */
#include "hgwy/PlanConverter.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <vector>

#include "basq/Error.h"
#include "basq/Path.h"
#include "basq/Time.h"
#include "basq/URISelector.h"
#include "basq/Volume.h"
#include "hgwy/ApiCoreError.h"
#include "hgwy/ApiCoreHelpers.h"
#include "hgwy/FixedDefaultExclusions.h"
#include "hgwy/SmartRuleRoots.h"
#include "strx/AppConfig.h"
#include "strx/BackupObjectsXMLSerializer.h"
#include "strx/BackupOptions.h"
#include "strx/BackupPlan.h"
#include "strx/BackupRules.h"
#include "strx/BackupRulesBuilder.h"
#include "strx/FileSystemBackupLocation.h"
#include "strx/ImageBackupOptions.h"
#include "strx/ImageBackupPlan.h"
#include "strx/Rule.h"
#include "strx/Schedule.h"
#include "strx/SmartRuleInfos.h"
#include "strx/StorageProviders.h"
#include "wirekit/NetPaths.h"

namespace hgwy {

using basq::CURI;
using basq::P;
using basq::String;

namespace {

using WindowsPath = basq::TPathImpl<basq::CWindowsPathTraits>;

std::string utf8(const String& s) { return s.toUTF8(); }
String text(const std::string& s) { return String::fromUTF8(s); }

// One enum's table: the engine's number and the API's text.
struct EnumRow {
  int engine;
  const char* api;
};

// The number is appended directly to unknownMessage, so the message has to end in a separator: a
// format of 7 gives "Unknown BackupFormat value: 7".
template <size_t N>
std::string apiValue(const EnumRow (&rows)[N], int engine, const char* unknownMessage) {
  for (const EnumRow& row : rows)
    if (row.engine == engine) return row.api;
  throw std::runtime_error(unknownMessage + std::to_string(engine));
}

// Matches the text exactly, so "Daily" is refused where "daily" is known. The result is a plain
// int that the callers cast to the engine's enum, which is why the table's numbers must equal the
// enum's.
template <size_t N>
int engineValue(const EnumRow (&rows)[N], const Ziza::GenericEnum& value, const char* enumName) {
  for (const EnumRow& row : rows)
    if (value.getValue() == row.api) return row.engine;
  throw std::runtime_error(std::string("Unknown ") + enumName + " value: " + value.getValue());
}

// The start of each name matters as well as its number: toEnginePlan tells file formats from image
// formats by the prefix "file" or "image".
constexpr EnumRow kStorageFormats[] = {{1, "fileStandard"}, {2, "fileCopy"},   {3, "imageVmdk"},
                                       {4, "imageGrist"},   {5, "fileZip"},    {6, "imageVdke"}};
constexpr EnumRow kReportMailTypes[] = {{0, "disabled"}, {1, "webAccount"}, {2, "smtp"}};
constexpr EnumRow kReportTypes[] = {{0, "disabled"}, {1, "summary"}, {2, "short"}, {3, "full"}};
constexpr EnumRow kSleepManagement[] = {{0, "prevent"}, {1, "allow"}, {2, "allowInBatteryMode"}};
constexpr EnumRow kConnectTypes[] = {{0, "unencrypted"}, {1, "ssl"}, {2, "starttls"}};
constexpr EnumRow kEntryTypes[] = {{0, "daily"}, {1, "weekly"}, {2, "monthly"}};
// The empty text has a row of its own because toEngineSchedule converts the week day of each
// entry, including daily and monthly ones that have none. Without the row those entries would be
// refused as unknown.
constexpr EnumRow kWeekDays[] = {{-1, ""},         {0, "monday"}, {1, "tuesday"}, {2, "wednesday"},
                                 {3, "thursday"},  {4, "friday"}, {5, "saturday"}, {6, "sunday"}};

// One row serves both directions: id() recognises an engine rule on the way out, and make() builds
// the rule anew on the way back.
struct SmartRule {
  const char* type;
  String (*id)();
  P<strx::CRule> (*make)();
};
using Builder = strx::CBackupRulesBuilder;
// A new smart rule needs a row here. An engine rule whose id has no row goes out as an ordinary
// include, and an API type without a row makes newSmartInclusionRule throw.
const SmartRule kSmartRules[] = {
    {"userDocumentsFolder", &Builder::getInclusionUserDocumentsFolderId, &Builder::newInclusionUserDocumentsFolder},
    {"userPicturesFolder", &Builder::getInclusionUserPicturesFolderId, &Builder::newInclusionUserPicturesFolder},
    {"userMusicFolder", &Builder::getInclusionUserMusicFolderId, &Builder::newInclusionUserMusicFolder},
    {"userVideosFolder", &Builder::getInclusionUserVideosFolderId, &Builder::newInclusionUserVideosFolder},
    {"userDownloadsFolder", &Builder::getInclusionUserDownloadsFolderId, &Builder::newInclusionUserDownloadsFolder},
    {"googleChrome", &Builder::getInclusionChromeId, &Builder::newInclusionChrome},
    {"favorites", &Builder::getInclusionFavoritesId, &Builder::newInclusionFavorites},
    {"firefox", &Builder::getInclusionFirefoxId, &Builder::newInclusionFirefox},
    {"thunderbird", &Builder::getInclusionThunderbirdId, &Builder::newInclusionThunderbird},
    {"microsoftEdge", &Builder::getInclusionMicrosoftEdgeId, &Builder::newInclusionMicrosoftEdge},
    {"outlook", &Builder::getInclusionOutlookId, &Builder::newInclusionOutlook},
    {"windowsCommApps", &Builder::getInclusionWindowsCommunicationsAppsId,
     &Builder::newInclusionWindowsCommunicationsApps},
    {"windowsContacts", &Builder::getInclusionWindowsContactsId, &Builder::newInclusionWindowsContacts},
};

// Records compare by content; the not-null flag is no content.
template <class R>
bool isDefaultRecord(const R& record) {
  // The flag is set on both copies, so only real content can make the JSON differ. A record that
  // was sent with every field at its default therefore counts as not given.
  R copy(record), empty;
  copy.setKnownToBeNotNull(true);
  empty.setKnownToBeNotNull(true);
  return copy.toJson() == empty.toJson();
}

// --- engine to record

Ziza::Schedule toApiSchedule(const strx::CSchedule* schedule) {
  // A null schedule comes out as a default record, which toEngineSchedule turns back into null.
  Ziza::Schedule result;
  if (!schedule) return result;
  // An invalid time is left out of the record instead of being formatted.
  if (schedule->getEnableTime().isValid())
    result.setEnableTime(utf8(basq::CTimeFields(schedule->getEnableTime(), 1).toISODateTime(3)));
  Ziza::ScheduleEntryList entries;
  for (size_t i = 0; i < schedule->getEntries().size(); ++i) {
    const strx::CScheduleEntry& entry = schedule->getEntries().get(i);
    Ziza::ScheduleEntry api;
    api.setEntryType(Ziza::ScheduleEntryType(
        apiValue(kEntryTypes, entry.getType(), "Unknown strx::CScheduleEntry::Type value: ")));
    api.setHour(entry.getHour());
    api.setMinute(entry.getMinute());
    api.setSecond(entry.getSecond());
    api.setStepSize(entry.getOccurrenceStepSize());
    // The week day and the day of month go out only with the entry type that uses them. The other
    // entries keep default params.
    if (entry.getType() == strx::CScheduleEntry::weekly) {
      Ziza::ScheduleWeeklyParams weekly;
      Ziza::ScheduleWeekDay day;
      day.setValue(apiValue(kWeekDays, entry.getWeekDay(), "Unknown CTimeFields::WeekDay value: "));
      weekly.setWeekDay(day);
      api.setWeeklyParams(weekly);
    }
    if (entry.getType() == strx::CScheduleEntry::monthly) {
      Ziza::ScheduleMonthlyParams monthly;
      monthly.setDayOfMonth(entry.getDayOfMonth());
      api.setMonthlyParams(monthly);
    }
    entries.AddLast(api);
  }
  result.setEntries(entries);
  return result;
}

// Fills the web account and the SMTP part whatever mail type is selected, so an unknown SMTP
// connect type throws even when mail is disabled. The way back is narrower: fillEngineOptionsBase
// reads just the part that the selected type names.
Ziza::BackupReportSendParams toApiReportSendParams(const strx::CBackupOptionsBase& options) {
  const auto& web = options.getReportMailWebAccountParams();
  Ziza::BackupReportSendParamsForWebAccount webAccount;
  webAccount.setUserName(utf8(web.getUserName()));
  webAccount.setUserProfilePath(utf8(basq::CWindowsPathTraits::toAPIPath(web.getUserProfilePath())));

  const auto& mail = options.getReportMailSMTPParams();
  Ziza::BackupReportSendParamsForSmtp smtp;
  Ziza::StringList recipients;
  for (size_t i = 0; i < mail.getRecipients().size(); ++i) recipients.AddLast(utf8(mail.getRecipients().get(i)));
  smtp.setRecipientEmailAddresses(recipients);
  smtp.setHost(utf8(mail.getHost()));
  smtp.setPort(mail.getPort());
  smtp.setConnectionType(Ziza::InternetConnectionType(apiValue(
      kConnectTypes, mail.getConnectType(), "Unknown value for netloom::CSMTPParams::ConnectType: ")));
  smtp.setLoginName(utf8(mail.getLoginName()));
  smtp.setSenderEmailAddress(utf8(mail.getSender()));

  Ziza::BackupReportSendParams params;
  params.setWebAccount(webAccount);
  params.setSmtp(smtp);
  return params;
}

// Without a match the result is a default type, which toApiRules recognises by isNull() and treats
// as an ordinary rule.
Ziza::FileBackupSmartRuleType toApiSmartRuleType(const String& id) {
  for (const SmartRule& rule : kSmartRules)
    if (id == rule.id()) return Ziza::FileBackupSmartRuleType(rule.type);
  return Ziza::FileBackupSmartRuleType();
}

// Splits one engine list in two: recognised smart rules are appended to smartRules by type alone,
// and the rest are returned in their order. An including rule whose first id is the documents
// folder's becomes just "userDocumentsFolder", and its paths are not sent. The second id plays no
// part in this test.
Ziza::List<Ziza::FileBackupRule> toApiRules(const strx::IBackupRules& rules,
                                            Ziza::List<Ziza::FileBackupSmartRule>& smartRules) {
  Ziza::List<Ziza::FileBackupRule> result;
  for (P<basq::ITEnum<P<strx::CRule>>> e = rules.getIEnum(); e->hasMore();) {
    const P<strx::CRule> rule = e->next();
    if (rule->isIncluding()) {
      const Ziza::FileBackupSmartRuleType type = toApiSmartRuleType(rule->getID1());
      if (!type.isNull()) {
        Ziza::FileBackupSmartRule smart;
        smart.setSmartRuleType(type);
        smartRules.AddLast(smart);
        continue;
      }
    } else if (FixedDefaultExclusionManager::isFixedDefaultExclusionRule(*rule)) {
      continue;  // never shown; the way back adds them again
    }
    result.AddLast(toApiRule(*rule));
  }
  return result;
}

Ziza::FileBackupParams toApiFileBackupParams(const strx::IBackupPlanBase& base) {
  // An image plan fails this cast and gets default file params, so toApiPlan can call both param
  // converters for any plan.
  const auto* plan = dynamic_cast<const strx::IBackupPlan*>(&base);
  if (!plan) return Ziza::FileBackupParams();
  const strx::CBackupOptions& options = *plan->getOptions();
  Ziza::FileBackupParams params;
  // The cast drops fractions of a second: 1,999,999 microseconds become 1 second.
  params.setDataRetentionSeconds(
      static_cast<int32_t>(options.getDataRetentionPeriod(true).toMicros() / 1000000));
  // Formats 2 and 5 share the one-to-one sub type. The storage format, sent separately by
  // toApiPlan, still tells the two apart.
  const int format = plan->getBackupFormat();
  if (format == 1)
    params.setBackupSubType(Ziza::FileBackupSubType::Standard());
  else if (format == 2 || format == 5)
    params.setBackupSubType(Ziza::FileBackupSubType::OneToOne());
  else
    throw std::runtime_error("Unexpected BackupFormat value while converting to FileBackupSubType: " +
                             std::to_string(format));
  Ziza::List<Ziza::FileBackupSmartRule> smartRules;
  // Both calls append to the same smartRules list, so it is stored in the params only after the
  // second one.
  params.setIncludes(toApiRules(*plan->getInclusionRules(), smartRules));
  params.setExcludes(toApiRules(*plan->getExclusionRules(), smartRules));
  params.setSmartRules(smartRules);
  params.setReportLevelOfDetail(Ziza::FileBackupReportLevelOfDetail(
      apiValue(kReportTypes, options.getReportType(), "Unknown strx::ReportType value: ")));
  return params;
}

Ziza::ImageBackupParams toApiImageBackupParams(const strx::IBackupPlanBase& base) {
  // The counterpart of the cast in toApiFileBackupParams: any plan that is not an image plan
  // yields default params.
  const auto* plan = dynamic_cast<const strx::CImageBackupPlan*>(&base);
  if (!plan) return Ziza::ImageBackupParams();
  Ziza::ImageBackupParams params;
  Ziza::StringList volumes;
  for (size_t i = 0; i < plan->getSourceVolumeIDs().size(); ++i)
    volumes.AddLast(utf8(plan->getSourceVolumeIDs().get(i).toString()));
  params.setSourceVolumeIds(volumes);
  const strx::CImageBackupOptions::CVersioningOptions versioning = plan->getOptions()->getActiveVersioningOptions();
  params.setVersionsToKeep(versioning.getMaxBackupsToKeep());
  params.setIncrementalVersionsBetweenFull(versioning.getMaxReverseIncrementalBackupsBeforeMostRecentFull());
  return params;
}

// The file copy format is tested first because it counts as uncompressed whatever compress id the
// options hold. After that a file plan answers by its compress id, and an image plan by its flag
// for new full revisions.
bool isPlanCompressed(const strx::IBackupPlanBase& base) {
  if (base.getBackupFormat() == strx::backupFormatFileCopy) return false;
  if (const auto* file = dynamic_cast<const strx::IBackupPlan*>(&base))
    return file->getOptions()->getCompressID() != strx::compressNull;
  if (const auto* image = dynamic_cast<const strx::CImageBackupPlan*>(&base))
    return image->getOptions()->getCompressNewFullRevisions();
  throw basq::CError(u"PlanConverter: Unexpected plan type: neither IBackupPlan nor CImageBackupPlan", String(), -1);
}

// The format decides first. Formats 1 and 5 can be either, so the cipher id is consulted; format 6
// is always encrypted, and 2, 3 and 4 never are. A file plan in format 2 thus reports false even
// with a cipher id set.
bool isPlanEncrypted(const strx::IBackupPlanBase& base) {
  const int format = base.getBackupFormat();
  switch (format) {
    case 1:
    case 5: {
      const auto* file = dynamic_cast<const strx::IBackupPlan*>(&base);
      // The null test makes an object that is no file plan count as unencrypted.
      return file && file->getOptions()->getCipherID() != strx::cipherNull;
    }
    case 6:
      return true;
    case 2:
    case 3:
    case 4:
      return false;
    default:
      throw std::runtime_error("Unknown strx::BackupFormat value: " + std::to_string(format));
  }
}

// --- record to engine

// The plan file holds the enable time to the second and the entries'
// times to the minute: what it would not read back as it was is refused,
// so that no plan is stored that cannot be loaded.
void checkStoredFormOf(const strx::CSchedule& schedule, const std::string& enableTime) {
  P<strx::CSchedule> back;
  // Writes the schedule to XML and reads it back. An exception on either leg leaves back null,
  // which the test below treats the same as a changed time, so the caller sees one kind of
  // refusal.
  try {
    // The serializer hands over a raw node, and the unique_ptr frees it even if reading it back
    // throws.
    const std::unique_ptr<wxXmlNode> node(strx::CBackupObjectsXMLSerializer::createXMLNodeFromSchedule(&schedule));
    back = strx::CBackupObjectsXMLSerializer::createScheduleFromXML(node.get());
  } catch (const std::exception&) {
  }
  // Both sides go through toCTime() because the file keeps the enable time to the second.
  if (!back || back->getEnableTime().toCTime() != schedule.getEnableTime().toCTime())
    throw ApiCoreError::invalidRequestData("schedule.enableTime \"" + enableTime +
                                           "\" is outside the years a plan can keep (1 to 9999).");
}

// Returns null for a default record, and fillEnginePlanBase then puts an empty schedule in its
// place. Once any field is set, the enable time is mandatory. The entries are converted first, so
// an unknown entry type is reported before a missing time.
P<strx::CSchedule> toEngineSchedule(const Ziza::Schedule& schedule) {
  if (isDefaultRecord(schedule)) return nullptr;
  P<strx::CSchedule> result(new strx::CSchedule());
  for (const Ziza::ScheduleEntry& entry : schedule.getEntries()) {
    result->getEntries().add(strx::CScheduleEntry(
        static_cast<strx::CScheduleEntry::Type>(engineValue(kEntryTypes, entry.getEntryType(), "ScheduleEntryType")),
        entry.getHour(), entry.getMinute(), entry.getSecond(),
        static_cast<basq::CTimeFields::WeekDay>(
            engineValue(kWeekDays, entry.getWeeklyParams().getWeekDay(), "ScheduleWeekDay")),
        entry.getMonthlyParams().getDayOfMonth(), entry.getStepSize()));
  }
  const std::string& enableTime = schedule.getEnableTime();
  if (enableTime.empty())
    throw ApiCoreError::invalidRequestData("schedule.enableTime must be a date and time, not empty.");
  // Only the parse error is turned into a request error; any other exception passes through
  // unchanged.
  try {
    result->setEnableTime(basq::CTimeFields::parseISODateTime(text(enableTime)).toTime());
  } catch (const basq::CParseError&) {
    throw ApiCoreError::invalidRequestData("schedule.enableTime \"" + enableTime + "\" is no ISO 8601 date and time.");
  }
  checkStoredFormOf(*result, enableTime);
  return result;
}

// The engine's defaults are loaded first and the record's values written over them. Swapping the
// order would lose the record's values. A null send type or sleep management is skipped, and the
// default then stays.
void fillEngineOptionsBase(strx::CBackupOptionsBase& options, const Ziza::Plan& plan) {
  options.initWithDefaultsForNewPlan(strx::CAppConfig::get().get());
  options.setMaxReports(plan.getMaxReports());
  const Ziza::BackupReportSendType& sendType = plan.getReportSendType();
  if (!sendType.isNull()) {
    options.setReportMailType(
        static_cast<strx::BackupReportMailType>(engineValue(kReportMailTypes, sendType, "BackupReportSendType")));
    // Each branch reads just its own params. With "disabled" neither runs, and the account
    // settings sent along are not stored.
    if (sendType.getValue() == "webAccount") {
      const auto& web = plan.getReportSendParams().getWebAccount();
      options.setReportMailWebAccountParams(strx::CBackupOptionsBase::CReportMailWebAccountParams(
          text(web.getUserName()), WindowsPath(text(web.getUserProfilePath()))));
    } else if (sendType.getValue() == "smtp") {
      const auto& smtp = plan.getReportSendParams().getSmtp();
      basq::TArray<String> recipients;
      for (const std::string& r : smtp.getRecipientEmailAddresses()) recipients.add(text(r));
      // The password stays out of the plan: it goes to the control folder.
      options.setReportMailSMTPParams(strx::CBackupOptionsBase::CReportMailSMTPParams(
          text(smtp.getHost()), smtp.getPort(),
          static_cast<strx::CSmtpParams::ConnectType>(
              engineValue(kConnectTypes, smtp.getConnectionType(), "InternetConnectionType")),
          text(smtp.getLoginName()), text(smtp.getSenderEmailAddress()), recipients));
    }
  }
  options.setReportMailOnRealTimeBackups(plan.getRealtimeBackupParams().isSendBackupReports());
  options.setAutoShutDownAfterBackup(plan.isShutdownAfterBackup());
  options.setStartOnDriveConnect(plan.isStartOnDriveConnect());
  // The two flags are combined, so allowing the shutdown has no effect by itself: with start on
  // drive connect off and the shutdown allowed, false is stored. toApiPlan later reports this
  // combined value.
  options.setAutoShutDownAfterDriveConnectedBackup(plan.isStartOnDriveConnect() &&
                                                   plan.getStartOnDriveConnectParams().isShutdownAfterBackupAllowed());
  options.setSkipMissedBackups(plan.isSkipMissedBackups());
  if (!plan.getSleepManagement().isNull())
    options.setSleepManagement(static_cast<strx::SleepManagement>(
        engineValue(kSleepManagement, plan.getSleepManagement(), "SystemSleepManagement")));
  options.setAutoVerifyAfterBackup(plan.isVerifyAfterBackup());
  options.setAutoStartOnFolderChange(plan.isRealtimeBackupEnabled());
}

// The part common to file and image plans. Both builders call it before they set options of their
// own, because it loads the defaults those options are meant to override.
void fillEnginePlanBase(strx::IBackupPlanBase& engine, const Ziza::Plan& plan, const String& controlFolder) {
  engine.setName(text(plan.getName()));
  engine.setAppLangID(text(plan.getAppLangId()));
  engine.setControlFolder(controlFolder);
  P<strx::CSchedule> schedule = toEngineSchedule(plan.getSchedule());
  // The engine plan is given an empty schedule, not a null one, when the record has none.
  if (!schedule) schedule = new strx::CSchedule();
  engine.setSchedule(schedule.get());
  fillEngineOptionsBase(*engine.getOptionsBase(), plan);
}

// Only a selector that is a single Windows path goes through the conversion; others are returned
// as parsed. If Z: is mapped to \\nas\data, the selector Z:\docs is stored as \\nas\data\docs,
// which does not depend on the drive letter being mapped when the backup runs.
strx::CBackupPathSet toEnginePathSet(const std::string& selector) {
  const String selection = text(selector);
  strx::CBackupPathSet parsed(selection);
  if (!parsed.isSinglePathForm() ||
      strx::IBackupPathType::getTypeIDFromBackupPath(selection) != strx::IBackupPathType::windowsPath)
    return parsed;
  // A path on a mapped drive is kept as the path on the share.
  const strx::CNativePath native = strx::CBackupPath(selection).getNativeFilePath();
  return strx::CBackupPathSet(strx::CBackupPath(wirekit::convertWindowsNetPathToUNCRoot(native), strx::CNativePath()));
}

P<strx::CFileSet> toEngineFileSet(const Ziza::FileSet& fileSet) {
  // An empty pattern means every name.
  const String pattern = fileSet.getNamePattern().empty() ? String(u"*") : text(fileSet.getNamePattern());
  // Opaque folders and case-insensitive matching are fixed here and have no field in the record.
  // toApiRule sends back only the base folder, the recursion flag and the pattern.
  return new strx::CFileSet(toEnginePathSet(fileSet.getBaseFolderSelector()), pattern,
                            fileSet.isRecursive() ? strx::CFileSet::Recursive : strx::CFileSet::NonRecursive,
                            strx::CFileSet::FoldersOpaque, strx::CFileSet::CaseInsensitive);
}

// The record has no include or exclude flag of its own: the list it came from decides, and the
// caller passes that as including. Both ids are carried over, so rules can still be recognised by
// id later.
P<strx::CBackupRules> toEngineRules(const Ziza::List<Ziza::FileBackupRule>& rules, bool including) {
  P<strx::CBackupRules> result(new strx::CBackupRules());
  // The temporary P owns the new rule until the end of the full statement, so the raw pointer
  // given to add() is valid throughout the call.
  for (const Ziza::FileBackupRule& rule : rules)
    result->add(P<strx::CRule>(new strx::CRule(toEngineFileSet(rule.getFileSet()).get(), including,
                                               text(rule.getId1()), text(rule.getId2())))
                    .get());
  return result;
}

// The engine's builder makes the rule from scratch, so its paths and ids are those the builder
// gives now, not ones saved from an earlier conversion.
P<strx::CRule> newSmartInclusionRule(const Ziza::FileBackupSmartRuleType& type) {
  for (const SmartRule& rule : kSmartRules)
    if (type.getValue() == rule.type) return rule.make();
  throw basq::CError(u"Internal error: cannot convert unexpected smart rule type: " + text(type.getValue()), String(),
                     -1);
}

// Base fields and defaults come first, then the file options, then the rules. Inclusions have to
// be complete before the smart rule roots are derived from them.
P<strx::IBackupPlanBase> toEngineFilePlan(const Ziza::Plan& plan, const String& controlFolder) {
  P<strx::CBackupPlan> engine(new strx::CBackupPlan(text(plan.getId())));
  fillEnginePlanBase(*engine, plan, controlFolder);
  const Ziza::FileBackupParams& params = plan.getFileBackupParams();
  strx::CBackupOptions& options = *engine->getOptions();
  // Any sub type text other than "oneToOne" is handled as standard.
  const bool oneToOne = params.getBackupSubType().getValue() == "oneToOne";
  options.setCompressID(plan.isCompressed() ? strx::compressZLib : strx::compressNull);
  // The cipher mode follows the sub type, not the storage format: one-to-one plans get CTR and
  // standard plans CBC, even when the record names a format explicitly.
  options.setCipherID(!plan.isEncrypted() ? strx::cipherNull
                      : oneToOne          ? strx::cipherAES256CTR
                                          : strx::cipherAES256CBC);
  const Ziza::BackupStorageFormat& format = plan.getStorageFormat();
  if (format.isNull()) throw ApiCoreError::invalidRequestData("storageFormat should not be null. Use 'unspecified' instead");
  // Here the sub type and the flags choose the format. Standard plans get the standard format.
  // One-to-one plans get a plain file copy, or ZIP as soon as compression or encryption is on:
  // compressed and unencrypted gives ZIP, neither gives the copy.
  if (format.getValue() == "unspecified")
    options.setFormat(!oneToOne                                   ? strx::backupFormatStandard
                      : plan.isCompressed() || plan.isEncrypted() ? strx::backupFormatFileZIP
                                                                  : strx::backupFormatFileCopy);
  else
    options.setFormat(toEngineBackupFormat(format));
  // A null level keeps the report type from the defaults loaded above.
  if (!params.getReportLevelOfDetail().isNull())
    options.setReportType(static_cast<strx::ReportType>(
        engineValue(kReportTypes, params.getReportLevelOfDetail(), "FileBackupReportLevelOfDetail")));
  // Negative periods are raised to zero: -5 is stored as 0 seconds.
  options.setDataRetentionPeriod(basq::CTimeSpan::fromSeconds(std::max(params.getDataRetentionSeconds(), 0)));

  P<strx::CBackupRules> inclusions = toEngineRules(params.getIncludes(), true);
  // Smart rules are appended after the ordinary includes, and the list must already hold them when
  // addSmartRuleVirtualRoots reads it below.
  for (const Ziza::FileBackupSmartRule& smart : params.getSmartRules())
    inclusions->add(newSmartInclusionRule(smart.getSmartRuleType()).get());
  P<strx::CSmartRuleInfos> infos(new strx::CSmartRuleInfos());
  addSmartRuleVirtualRoots(*infos, *inclusions);
  engine->setSmartRuleInfos(infos.get());
  engine->setInclusionRules(inclusions.get());

  P<strx::CBackupRules> exclusions = toEngineRules(params.getExcludes(), false);
  // Adds the rules that toApiRules leaves out of the record. Without this step a plan that was
  // read and sent back would lose them.
  FixedDefaultExclusionManager::get()->addFixedDefaultExclusions(*exclusions);
  engine->setExclusionRules(exclusions.get());
  return engine;
}

// The scheme matters only when the storage format is "unspecified"; with an explicit format it has
// no influence.
P<strx::IBackupPlanBase> toEngineImagePlan(const Ziza::Plan& plan, const String& scheme,
                                           const String& controlFolder) {
  P<strx::CImageBackupPlan> engine(new strx::CImageBackupPlan(text(plan.getId())));
  fillEnginePlanBase(*engine, plan, controlFolder);
  const Ziza::ImageBackupParams& params = plan.getImageBackupParams();
  // A GPT disk holds 128 partitions: 4,096 volumes fill 32 such disks, more
  // than any machine backs up; a longer list is no machine's.
  constexpr size_t kMaxSourceVolumes = 4096;
  // Checked before any id is parsed. Exactly 4,096 volumes pass and 4,097 are refused.
  if (params.getSourceVolumeIds().size() > kMaxSourceVolumes)
    throw std::invalid_argument("An image plan names " + std::to_string(params.getSourceVolumeIds().size()) +
                                " volumes, more than the " + std::to_string(kMaxSourceVolumes) +
                                " volumes a machine can have");
  for (const std::string& id : params.getSourceVolumeIds())
    engine->getSourceVolumeIDs().add(basq::CVolumeID::fromString(text(id)));
  strx::CImageBackupOptions& options = *engine->getOptions();
  strx::CImageBackupOptions::CVersioningOptions versioning;
  // A negative count asks for incrementals without end, so -1 selects the infinite mode, while 0
  // and 5 are passed on as the number between two fulls.
  if (params.getIncrementalVersionsBetweenFull() < 0)
    versioning.initInfiniteIncremental();
  else
    versioning.initIncrementalBetweenFull(params.getIncrementalVersionsBetweenFull());
  // The number of backups to keep is independent of the mode chosen above, and is set in both
  // cases.
  versioning.setMaxBackupsToKeep(params.getVersionsToKeep());
  options.setVersioningOptions(versioning);
  options.setCompressNewFullRevisions(plan.isCompressed());
  const strx::StorageProvider* provider = strx::findStorageProvider(scheme);
  // No provider for the scheme counts as not local, and that gives the grist format whatever the
  // encryption flag says. For a local provider the flag decides between the VDKE and the plain
  // image format.
  if (plan.getStorageFormat().getValue() == "unspecified")
    options.setFormat(!(provider && provider->local) ? strx::backupFormatImageGrist
                      : plan.isEncrypted()           ? strx::backupFormatImageVDKE
                                                     : strx::backupFormatImage);
  else
    options.setFormat(toEngineBackupFormat(plan.getStorageFormat()));
  return engine;
}

}  // namespace

// --- engine to record

std::shared_ptr<Ziza::Plan> toApiPlan(const strx::IBackupPlanBase* plan, const Ziza::UriLoginList& sourceUriLogins) {
  // Null in, null out: a missing plan is not an error here.
  if (!plan) return nullptr;
  auto api = std::make_shared<Ziza::Plan>();
  api->setId(utf8(plan->getID()));
  api->setName(utf8(plan->getName()));
  const int format = plan->getBackupFormat();
  // This check comes before the format is used, because the plan type below treats every number
  // other than 3, 4 and 6 as a file format.
  if (format < 1 || format > 6) throw std::runtime_error("Unknown BackupFormat value: " + std::to_string(format));
  api->setPlanType(format == 3 || format == 4 || format == 6 ? Ziza::BackupPlanType::Image()
                                                             : Ziza::BackupPlanType::File());
  api->setStorageFormat(toApiStorageFormat(static_cast<strx::BackupFormat>(format)));
  api->setAppLangId(utf8(plan->tryGetAppLangID()));
  api->setSchedule(toApiSchedule(plan->getSchedule().get()));
  api->setCompressed(isPlanCompressed(*plan));
  api->setEncrypted(isPlanEncrypted(*plan));
  const strx::CBackupOptionsBase& options = *plan->getOptionsBase();
  api->setMaxReports(options.getMaxReports());
  api->setReportSendType(Ziza::BackupReportSendType(
      apiValue(kReportMailTypes, options.getReportMailType(), "Unknown value for BackupReportMailType: ")));
  api->setReportSendParams(toApiReportSendParams(options));
  api->setShutdownAfterBackup(options.getAutoShutDownAfterBackup());
  api->setSkipMissedBackups(options.getSkipMissedBackups());
  api->setSleepManagement(Ziza::SystemSleepManagement(
      apiValue(kSleepManagement, options.getSleepManagement(), "Unknown strx::SleepManagement value: ")));
  api->setVerifyAfterBackup(options.getAutoVerifyAfterBackup());
  api->setRealtimeBackupEnabled(options.getAutoStartOnFolderChange());
  Ziza::RealtimeBackupParams realtime;
  realtime.setSendBackupReports(options.getReportMailOnRealTimeBackups());
  api->setRealtimeBackupParams(realtime);
  api->setStartOnDriveConnect(options.getStartOnDriveConnect());
  Ziza::StartOnDriveConnectParams driveConnect;
  driveConnect.setShutdownAfterBackupAllowed(options.getAutoShutDownAfterDriveConnectedBackup());
  api->setStartOnDriveConnectParams(driveConnect);
  // Both param records are always set. The one that does not fit the plan's kind is a default
  // record, so a reader has to go by the plan type.
  api->setFileBackupParams(toApiFileBackupParams(*plan));
  api->setImageBackupParams(toApiImageBackupParams(*plan));
  // The source logins are passed in by the caller and not read from the engine plan.
  api->setSourceUriLogins(sourceUriLogins);
  return api;
}

// Whether the rule includes or excludes is not in the record; the list the caller puts it into
// says that.
Ziza::FileBackupRule toApiRule(const strx::CRule& rule) {
  Ziza::FileBackupRule api;
  api.setId1(utf8(rule.getID1()));
  api.setId2(utf8(rule.getID2()));
  Ziza::FileSet fileSet;
  const P<const strx::CFileSet> set = rule.getFileSet();
  fileSet.setBaseFolderSelector(utf8(set->getBaseFolderPathSet().getSelectionString()));
  fileSet.setRecursive(set->isRecursive());
  fileSet.setNamePattern(utf8(set->getNamePattern()));
  api.setFileSet(fileSet);
  return api;
}

Ziza::NameValuePairList toApiLoginInfo(const basq::CProps& props) {
  Ziza::NameValuePairList pairs;
  for (const auto& [name, value] : props) {
    Ziza::NameValuePair pair;
    pair.setName(utf8(name));
    pair.setAssociatedValue(utf8(value));
    pairs.AddLast(pair);
  }
  return pairs;
}

basq::CProps toEngineLoginInfo(const Ziza::NameValuePairList& pairs) {
  basq::CProps props;
  for (const Ziza::NameValuePair& pair : pairs) props.add(text(pair.getName()), text(pair.getAssociatedValue()));
  return props;
}

// Flattens selectors, which can cover many URIs, into one record per URI. One scheme, two hosts,
// no port and three paths give 1 x 2 x 1 x 3 = 6 records, all with the same login info.
Ziza::UriLoginList toApiUriLogins(const basq::CFileSystemLoginManager& logins) {
  Ziza::UriLoginList result;
  for (const auto& [selector, props] : logins.getLoginList()) {
    const Ziza::NameValuePairList info = toApiLoginInfo(props);
    // Every combination of the selector's parts, each set in sorted order;
    // an empty set is one absent value.
    auto sorted = [](auto values) {
      std::sort(values.begin(), values.end());
      return values;
    };
    const std::vector<String> hosts = selector.getHosts().empty() ? std::vector<String>{String()}
                                                                  : sorted(selector.getHosts());
    // A port of -1 stands for no port, as the empty string does for an absent host or path.
    const std::vector<int> ports = selector.getPorts().empty() ? std::vector<int>{-1} : sorted(selector.getPorts());
    const std::vector<String> paths = selector.getPaths().empty() ? std::vector<String>{String()}
                                                                  : sorted(selector.getPaths());
    for (const String& scheme : sorted(selector.getSchemes()))
      for (const String& host : hosts)
        for (int port : ports)
          for (const String& path : paths) {
            CURI uri;
            uri.setScheme(scheme).setHost(host).setPort(port).setPath(path);
            if (selector.hasUserName()) uri.setUserName(selector.getUserName());
            Ziza::UriLogin login;
            login.setBaseUri(utf8(uri.toString(false)));
            login.setLoginInfo(info);
            result.AddLast(login);
          }
  }
  return result;
}

// Each base URI becomes a selector of its own. Records that toApiUriLogins split from one selector
// are not joined again.
P<basq::CFileSystemLoginManager> toEngineLoginManager(const Ziza::UriLoginList& logins) {
  P<basq::CFileSystemLoginManager> manager(new basq::CFileSystemLoginManager());
  for (const Ziza::UriLogin& login : logins)
    manager->setLoginInfo(basq::CURISelector::fromURI(CURI(text(login.getBaseUri())), false),
                          toEngineLoginInfo(login.getLoginInfo()));
  return manager;
}

// Joins the logins for the sources with the one for the storage. The storage login is set last,
// and only if both it and the storage URI are non-empty.
P<basq::CFileSystemLoginManager> makePlanLoginManager(const CURI& storageUri, const basq::CProps& storageLogin,
                                                      const Ziza::UriLoginList& sourceUriLogins) {
  P<basq::CFileSystemLoginManager> manager = toEngineLoginManager(sourceUriLogins);
  if (!storageLogin.isEmpty() && !storageUri.isEmpty())
    manager->setLoginInfo(basq::CURISelector::fromURI(storageUri, false), storageLogin);
  return manager;
}

bool isEmptyPlanRecord(const Ziza::Plan& plan) { return isDefaultRecord(plan); }

// Returns null for an empty record, so callers must be ready for that or use toEnginePlanOrRefuse.
// The scheme is passed on for image plans only.
P<strx::IBackupPlanBase> toEnginePlan(const Ziza::Plan& plan, const String& scheme, const String& controlFolder) {
  if (isDefaultRecord(plan)) return nullptr;
  const std::string type = plan.getPlanType().getValue();
  // The stored plan's kind follows from its format: a format of the other
  // kind would store another plan than the one sent.
  const std::string format = plan.getStorageFormat().isNull() ? std::string() : plan.getStorageFormat().getValue();
  // rfind with position 0 is a prefix test: "fileZip" starts with "file" and passes for a file
  // plan, while an image plan with "fileZip" is refused. A null or "unspecified" format skips the
  // test and is left to the builders.
  if ((type == "file" || type == "image") && !format.empty() && format != "unspecified" &&
      format.rfind(type, 0) != 0)
    throw ApiCoreError::invalidRequestData("A plan of planType " + type + " cannot have the storageFormat " + format +
                                           ".");
  if (type == "file") return toEngineFilePlan(plan, controlFolder);
  if (type == "image") return toEngineImagePlan(plan, scheme, controlFolder);
  throw std::runtime_error("Unknown BackupPlanType value: " + type);
}

// Turns the null of an empty record into a request error, so the callers can use the result
// without a check.
P<strx::IBackupPlanBase> toEnginePlanOrRefuse(const Ziza::Plan& plan, const String& scheme,
                                              const String& controlFolder) {
  P<strx::IBackupPlanBase> engine = toEnginePlan(plan, scheme, controlFolder);
  if (!engine) throw ApiCoreError::invalidRequestData("The plan is empty.");
  return engine;
}

// The scheme of the storage URL goes into the conversion, where it can decide an image plan's
// format. The location is set on the finished plan.
P<strx::IBackupPlanBase> toEnginePlanForStorageUrl(const Ziza::Plan& plan, const std::string& storageUrl,
                                                   const String& controlFolder) {
  const CURI uri(text(storageUrl));
  P<strx::IBackupPlanBase> engine = toEnginePlanOrRefuse(plan, uri.getScheme(), controlFolder);
  engine->setLocation(makeFileSystemBackupLocation(uri, true).get());
  return engine;
}

// Accepts a null location: the scheme is then empty, and the null is passed on to setLocation.
P<strx::IBackupPlanBase> toEnginePlanAtLocation(const Ziza::Plan& plan, strx::CFileSystemBackupLocation* location,
                                                const String& controlFolder) {
  const String scheme = location ? location->getStaticParentFolderURI().getScheme() : String();
  P<strx::IBackupPlanBase> engine = toEnginePlanOrRefuse(plan, scheme, controlFolder);
  engine->setLocation(location);
  return engine;
}

// Null is caught before the table lookup to give it a message of its own. "unspecified" has no row
// in the table, so callers must resolve it first.
strx::BackupFormat toEngineBackupFormat(const Ziza::BackupStorageFormat& format) {
  if (format.isNull()) throw std::runtime_error("Cannot convert null BackupStorageFormat to strx::BackupFormat");
  return static_cast<strx::BackupFormat>(engineValue(kStorageFormats, format, "BackupStorageFormat"));
}

// The reverse lookup in the same table, so a format converted here and back gives the same number.
// A number without a row throws.
Ziza::BackupStorageFormat toApiStorageFormat(strx::BackupFormat format) {
  return Ziza::BackupStorageFormat(apiValue(kStorageFormats, format, "Unknown BackupFormat value: "));
}

}  // namespace hgwy
