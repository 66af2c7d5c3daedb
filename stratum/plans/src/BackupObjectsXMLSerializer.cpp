#include "strx/BackupObjectsXMLSerializer.h"

#include <cstdio>
#include <vector>

#include "basq/Error.h"
#include "strx/BackupRules.h"
#include "strx/BackupRulesXMLSerializer.h"
#include "strx/EngineEnums.h"
#include "strx/FileSystemBackupLocation.h"
#include "strx/PathConversions.h"
#include "strx/SmtpParams.h"
#include "PlanXML.h"

namespace strx {

using basq::CTimeSpan;
using basq::CURI;
using basq::P;
using basq::String;
using namespace planxml;
using Versioning = CImageBackupOptions::CVersioningOptions;

namespace {

int32_t parseInt32(const String& text) { return static_cast<int32_t>(basq::parseInt64(text, false)); }
String decimal(int64_t value) { return basq::toString(value); }

// Hours, minutes and seconds of two digits each ("00:10:00").
String durationText(CTimeSpan span) {
  const bool negative = span.toMicros() < 0;
  const long long s = static_cast<long long>((negative ? -span : span).toSeconds());
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s%02lld:%02lld:%02lld", negative ? "-" : "", s / 3600, s / 60 % 60, s % 60);
  return String(buf);
}

CTimeSpan durationAttribute(const wxXmlNode* node, const char* name, const char* absent) {
  return CTimeSpan::fromTimeStringSeconds(attribute(node, name, absent));
}

String versioningSuffix(size_t i) { return i == 0 ? String() : "-" + decimal(static_cast<int64_t>(i) + 1); }

bool isNamed(const wxXmlNode* node, const String& name) { return paneli::fromWX(node->GetName()) == name; }

// The joined recipients, and back: empty pieces dropped, nothing trimmed.
String joinRecipients(const basq::TArray<String>& recipients) {
  String out;
  for (const String& r : recipients) {
    if (!out.isEmpty()) out += u",";
    out += r;
  }
  return out;
}

basq::TArray<String> splitRecipients(const String& text) {
  basq::TArray<String> out;
  for (const String& piece : text.split(u',', true))
    if (!piece.isEmpty()) out.add(piece);
  return out;
}

// A URI's path as a Windows path, normalised without a current folder.
String relativeWindowsPath(const String& uriPath) {
  std::vector<String> kept;
  for (const String& c : uriPath.split(u'/', true)) {
    if (c.isEmpty() || c == u".") continue;
    if (c == u"..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(c);
  }
  String out;
  for (const String& c : kept) out += (out.isEmpty() ? String() : String(u"\\")) + c;
  return out;
}

}  // namespace

// Rules wrapper.

P<IBackupRules> CBackupObjectsXMLSerializer::createRulesFromXML(wxXmlNode* node, bool including) {
  P<CBackupRules> rules = basq::makeP<CBackupRules>();
  forEachElement(node, [&](wxXmlNode* child) {
    if (planxml::isNamed(child, "rule")) rules->add(CBackupRulesXMLSerializer::createRuleFromXML(child, including).get());
  });
  return rules;
}

wxXmlNode* CBackupObjectsXMLSerializer::createXMLNodeFromRules(const IBackupRules* rules) {
  NodePtr node = element("rules");
  P<basq::ITEnum<P<CRule>>> all = rules->getIEnum();
  P<CRule> rule;
  while (all->next(rule)) node->AddChild(CBackupRulesXMLSerializer::createXMLNodeFromRule(rule.get()));
  return node.release();
}

// Options.

void CBackupObjectsXMLSerializer::parseOptionsBaseNodes(wxXmlNode* node, CBackupOptionsBase& o) {
  if (planxml::isNamed(node, "max-reports")) {
    o.setMaxReports(parseInt32(text(node)));
  } else if (planxml::isNamed(node, "report-mailing")) {
    const String type = attribute(node, "type");
    const BackupReportMailType mailType =
        !type.isEmpty() ? backupReportMailTypeToInt(type)
                        : (exactBool(attribute(node, "enabled", "false")) ? backupReportMailWebAccount
                                                                          : backupReportMailDisabled);
    o.setReportMailType(mailType);
    o.setReportMailOnRealTimeBackups(exactBool(attribute(node, "sendOnRealtimeBackup", "true")));
    if (mailType == backupReportMailWebAccount) {
      o.setReportMailWebAccountParams(CBackupOptionsBase::CReportMailWebAccountParams(
          attribute(node, "username"), basq::TPathImpl<basq::CWindowsPathTraits>(attribute(node, "userprofilepath"))));
    } else if (mailType == backupReportMailSMTP) {
      o.setReportMailSMTPParams(CBackupOptionsBase::CReportMailSMTPParams(
          attribute(node, "host"), parseInt32(attribute(node, "port", "0")),
          CSmtpParams::connectTypeToInt(attribute(node, "connecttype", "unencrypted")), attribute(node, "loginname"),
          attribute(node, "sender"), splitRecipients(attribute(node, "recipients"))));
    }
  } else if (planxml::isNamed(node, "shutdown-after-backup")) {
    o.setAutoShutDownAfterBackup(exactBool(attribute(node, "enabled", "false")));
    o.setAutoShutDownAfterDriveConnectedBackup(exactBool(attribute(node, "driveConnected", "true")));
  } else if (planxml::isNamed(node, "skip-missed-backups")) {
    o.setSkipMissedBackups(exactBool(attribute(node, "enabled", "false")));
  } else if (planxml::isNamed(node, "automatic-verification")) {
    o.setAutoVerifyAfterBackup(exactBool(attribute(node, "enabled", "false")));
  } else if (planxml::isNamed(node, "sleep-management")) {
    o.setSleepManagement(sleepManagementToInt(text(node)));
  } else if (planxml::isNamed(node, "automatic-startnFolderChange")) {
    o.setAutoStartOnFolderChange(exactBool(attribute(node, "enabled", "false")));
    o.setAutoStartMinTimeBetweenBackups(durationAttribute(node, "minTimeBetweenBackups", "00:10:00"));
    o.setAutoStartMinTimeBeforeStart(durationAttribute(node, "minTimeBeforeStart", "00:01:00"));
  } else if (planxml::isNamed(node, "notifications")) {
    o.setNotificationType(notificationTypeToInt(attribute(node, "type", "all")));
  } else if (planxml::isNamed(node, "startOnDriveConnect")) {
    o.setStartOnDriveConnect(exactBool(attribute(node, "enabled", "false")));
    o.setStartOnDriveConnectMinTimeBeforeStart(durationAttribute(node, "minTimeBeforeStart", "00:01:00"));
  }
}

void CBackupObjectsXMLSerializer::addOptionsBaseNodes(wxXmlNode* parent, const CBackupOptionsBase& o) {
  const BackupReportMailType mailType = o.getReportMailType();
  if (mailType != backupReportMailDisabled && mailType != backupReportMailWebAccount &&
      mailType != backupReportMailSMTP)
    throw basq::CError(
        "Internal error in CBackupObjectsXMLSerializer::addOptionsBaseNodes: unexpected backup report mail type: " +
        decimal(mailType));
  addTextElement(parent, "max-reports", decimal(o.getMaxReports()));

  NodePtr mailing = element("report-mailing");
  addAttribute(mailing.get(), "enabled", boolText(mailType == backupReportMailWebAccount));
  addAttribute(mailing.get(), "type", backupReportMailTypeToString(mailType));
  addAttribute(mailing.get(), "sendOnRealtimeBackup", boolText(o.getReportMailOnRealTimeBackups()));
  if (mailType == backupReportMailWebAccount) {
    const auto& web = o.getReportMailWebAccountParams();
    addAttribute(mailing.get(), "username", web.getUserName());
    addAttribute(mailing.get(), "userprofilepath", web.getUserProfilePath().toString());
  } else if (mailType == backupReportMailSMTP) {
    const auto& smtp = o.getReportMailSMTPParams();
    addAttribute(mailing.get(), "host", smtp.getHost());
    addAttribute(mailing.get(), "port", decimal(smtp.getPort()));
    addAttribute(mailing.get(), "connecttype", CSmtpParams::connectTypeToString(smtp.getConnectType()));
    addAttribute(mailing.get(), "loginname", smtp.getLoginName());
    addAttribute(mailing.get(), "sender", smtp.getSender());
    addAttribute(mailing.get(), "recipients", joinRecipients(smtp.getRecipients()));
  }
  addChild(parent, std::move(mailing));

  NodePtr shutdown = element("shutdown-after-backup");
  addAttribute(shutdown.get(), "enabled", boolText(o.getAutoShutDownAfterBackup()));
  addAttribute(shutdown.get(), "driveConnected", boolText(o.getAutoShutDownAfterDriveConnectedBackup()));
  addChild(parent, std::move(shutdown));
  NodePtr skip = element("skip-missed-backups");
  addAttribute(skip.get(), "enabled", boolText(o.getSkipMissedBackups()));
  addChild(parent, std::move(skip));
  NodePtr verify = element("automatic-verification");
  addAttribute(verify.get(), "enabled", boolText(o.getAutoVerifyAfterBackup()));
  addChild(parent, std::move(verify));
  addTextElement(parent, "sleep-management", sleepManagementToString(o.getSleepManagement()));
  NodePtr folderChange = element("automatic-startnFolderChange");
  addAttribute(folderChange.get(), "enabled", boolText(o.getAutoStartOnFolderChange()));
  addAttribute(folderChange.get(), "minTimeBetweenBackups", durationText(o.getAutoStartMinTimeBetweenBackups()));
  addAttribute(folderChange.get(), "minTimeBeforeStart", durationText(o.getAutoStartMinTimeBeforeStart()));
  addChild(parent, std::move(folderChange));
  NodePtr notifications = element("notifications");
  addAttribute(notifications.get(), "type", notificationTypeToString(o.getNotificationType()));
  addChild(parent, std::move(notifications));
  NodePtr driveConnect = element("startOnDriveConnect");
  addAttribute(driveConnect.get(), "enabled", boolText(o.getStartOnDriveConnect()));
  addAttribute(driveConnect.get(), "minTimeBeforeStart", durationText(o.getStartOnDriveConnectMinTimeBeforeStart()));
  addChild(parent, std::move(driveConnect));
}

P<CBackupOptions> CBackupObjectsXMLSerializer::createBackupOptionsFromXML(wxXmlNode* node) {
  P<CBackupOptions> o = basq::makeP<CBackupOptions>();
  forEachElement(node, [&](wxXmlNode* child) {
    if (planxml::isNamed(child, "compress"))
      o->setCompressID(compressIDToInt(text(child)));
    else if (planxml::isNamed(child, "cipher"))
      o->setCipherID(cipherIDToInt(text(child)));
    else if (planxml::isNamed(child, "report-type"))
      o->setReportType(reportTypeToInt(text(child)));
    else if (planxml::isNamed(child, "format"))
      o->setFormat(backupFormatToInt(text(child)));
    else if (planxml::isNamed(child, "data-retention-days"))
      o->setDataRetentionPeriod(CTimeSpan::fromDays(basq::parseInt64(text(child), false)));
    else
      parseOptionsBaseNodes(child, *o);
  });
  return o;
}

wxXmlNode* CBackupObjectsXMLSerializer::createXMLNodeFromBackupOptions(const CBackupOptions& o) {
  NodePtr node = element("backup-options");
  addTextElement(node.get(), "format", backupFormatToString(o.getFormat()));
  addTextElement(node.get(), "compress", compressIDToString(o.getCompressID()));
  addTextElement(node.get(), "cipher", cipherIDToString(o.getCipherID()));
  addTextElement(node.get(), "report-type", reportTypeToString(o.getReportType()));
  addOptionsBaseNodes(node.get(), o);
  const CTimeSpan retention = o.getDataRetentionPeriod(false);
  if (retention.isValid()) {
    const int32_t minutes = static_cast<int32_t>(retention.toMicros() / 60000000);
    addTextElement(node.get(), "data-retention-days", decimal(minutes / 1440));
  }
  return node.release();
}

P<CImageBackupOptions> CBackupObjectsXMLSerializer::createImageBackupOptionsFromXML(wxXmlNode* node) {
  P<CImageBackupOptions> o = basq::makeP<CImageBackupOptions>();
  basq::TArray<Versioning>& alternatives = o->getVersioningOptionAlternatives();
  alternatives.clear();
  for (size_t i = 0;; ++i) {
    const String s = versioningSuffix(i);
    CImageBackupOptions::VersioningMode mode = CImageBackupOptions::desiredFull;
    int desired = -1, incremental = -1;
    bool allowDelete = false, found = false, anyChild = false;
    Versioning alternative;
    forEachElement(node, [&](wxXmlNode* child) {
      anyChild = true;
      if (isNamed(child, "max-backups-to-keep" + s)) {
        alternative.setMaxBackupsToKeep(parseInt32(text(child)));
        found = true;
      } else if (isNamed(child, "versioning-mode" + s)) {
        mode = CImageBackupOptions::versioningModeFromString(text(child));
        found = true;
      } else if (isNamed(child, "allow-to-delete-backup-before-creating-next-one" + s)) {
        allowDelete = basq::parseBool(text(child));
        found = true;
      } else if (isNamed(child, "desired-full-backups" + s)) {
        desired = parseInt32(text(child));
        found = true;
      } else if (isNamed(child, "incremental-backups-between-full" + s)) {
        incremental = parseInt32(text(child));
        found = true;
      } else if (i == 0) {
        if (planxml::isNamed(child, "compress-new-full-revisions")) {
          o->setCompressNewFullRevisions(basq::parseBool(text(child)));
        } else if (planxml::isNamed(child, "format")) {
          const BackupFormat format = backupFormatToInt(text(child));
          if (format != backupFormatImage && format != backupFormatImageGrist && format != backupFormatImageVDKE)
            throw basq::CError(
                "INTERNAL ERROR: Unexpected backup format in "
                "CBackupObjectsXMLSerializer::createImageBackupOptionsFromXML: " +
                text(child));
          o->setFormat(format);
        } else {
          parseOptionsBaseNodes(child, *o);
        }
      }
    });
    if (!anyChild || !found) break;
    if (mode == CImageBackupOptions::desiredFull)
      alternative.initDesiredFull(desired, allowDelete);
    else if (mode == CImageBackupOptions::incrementalBetweenFull)
      alternative.initIncrementalBetweenFull(incremental);
    else
      alternative.initInfiniteIncremental();
    alternatives.add(alternative);
  }
  if (alternatives.isEmpty()) alternatives.add(Versioning());
  return o;
}

wxXmlNode* CBackupObjectsXMLSerializer::createXMLNodeFromImageBackupOptions(const CImageBackupOptions& o) {
  NodePtr node = element("image-backup-options");
  const basq::TArray<Versioning>& alternatives = o.getVersioningOptionAlternatives();
  for (size_t i = 0; i < alternatives.size(); ++i) {
    const Versioning& v = alternatives[i];
    const int mode = v.getMode();
    if (mode < CImageBackupOptions::desiredFull || mode > CImageBackupOptions::infiniteIncremental)
      throw basq::CError(
          "INTERNAL ERROR: unexpected versioning mode in "
          "CBackupObjectsXMLSerializer::createXMLNodeFromImageBackupOptions: " +
          decimal(mode));
    const std::string s = versioningSuffix(i).toUTF8();
    addTextElement(node.get(), ("max-backups-to-keep" + s).c_str(), decimal(v.getMaxBackupsToKeep()));
    addTextElement(node.get(), ("versioning-mode" + s).c_str(),
                   CImageBackupOptions::versioningModeToString(v.getMode()));
    addTextElement(node.get(), ("allow-to-delete-backup-before-creating-next-one" + s).c_str(),
                   boolText(v.getAllowToDeleteBackupBeforeCreatingNextOne()));
    int desired = 1;
    const int incremental = v.getMaxReverseIncrementalBackupsBeforeMostRecentFull();
    if (mode == CImageBackupOptions::desiredFull) {
      desired = v.getDesiredFullBackups();
    } else if (mode == CImageBackupOptions::incrementalBetweenFull) {
      desired = incremental < 0 ? 2 : v.getMaxBackupsToKeep() / (incremental + 1);
      if (desired < 1) desired = 1;
    }
    addTextElement(node.get(), ("desired-full-backups" + s).c_str(), decimal(desired));
    if (mode == CImageBackupOptions::incrementalBetweenFull)
      addTextElement(node.get(), ("incremental-backups-between-full" + s).c_str(), decimal(incremental));
  }
  addTextElement(node.get(), "compress-new-full-revisions", boolText(o.getCompressNewFullRevisions()));
  addTextElement(node.get(), "format", backupFormatToString(o.getFormat()));
  addOptionsBaseNodes(node.get(), o);
  return node.release();
}

// Location, destination folder, source volumes.

P<IBackupLocation> CBackupObjectsXMLSerializer::createLocationFromXML(wxXmlNode* node) {
  const String type = attribute(node, "type");
  String name;
  CURI staticParent;
  CVolumeBasedURI dynamicParent;
  const char* emptyNameError;
  if (type == u"harddisk") {
    name = attribute(node, "id");
    staticParent = CURI(CNativePath(convertAnyPathToNativePath(attribute(node, "parent-folder"))), false);
    const String volume = attribute(node, "dyn-parent-folder-volume-id");
    const String path = attribute(node, "dyn-parent-folder-path");
    dynamicParent = volume.isEmpty() && path.isEmpty()
                        ? CVolumeBasedURI(basq::CVolumeID(), staticParent)
                        : CVolumeBasedURI(basq::CVolumeID::fromString(volume),
                                          CURI(CNativePath(convertAnyPathToNativePath(path)), false));
    emptyNameError = "Backup location name can only be empty if the parent folder is also empty.";
  } else if (type == u"filesystem") {
    const String nameText = attribute(node, "name"), id = attribute(node, "id");
    if (nameText.isEmpty()) {
      name = id;
    } else {
      name = nameText;
      if (!id.isEmpty() && id != nameText)
        throw basq::CError("Both 'id' and 'name' are defined in backup location XML, but they are not equal.",
                           String(), -1, basq::CProps{{"name", nameText}, {"id", id}});
    }
    staticParent = CURI(attribute(node, "parent-folder-uri"));
    const String volume = attribute(node, "dyn-parent-folder-volume-id");
    const String uri = attribute(node, "dyn-parent-folder-uri");
    dynamicParent = volume.isEmpty() && uri.isEmpty()
                        ? CVolumeBasedURI(basq::CVolumeID(), staticParent)
                        : CVolumeBasedURI(basq::CVolumeID::fromString(volume), CURI(uri));
    emptyNameError = "Backup location subFolderName can only be empty if the parent folder is also empty.";
  } else if (type == u"remote") {
    throw basq::CError("Old-style 'remote' backup locations are not supported anymore.");
  } else {
    throw basq::CError("Unknown location type");
  }
  if (name.isEmpty() && !dynamicParent.isEmpty()) throw basq::CError(emptyNameError);
  if (name.isEmpty()) return basq::makeP<CFileSystemBackupLocation>();
  return basq::makeP<CFileSystemBackupLocation>(name, dynamicParent, staticParent);
}

wxXmlNode* CBackupObjectsXMLSerializer::createXMLNodeFromLocation(const IBackupLocation* location) {
  const auto* fs = dynamic_cast<const CFileSystemBackupLocation*>(location);
  if (!fs) throw basq::CError("Unknown location type");
  const String name = fs->getSubFolderName();
  const CURI staticParent = fs->getStaticParentFolderURI();
  const CVolumeBasedURI dynamicParent = fs->getDynamicParentFolderURI();
  const CURI dynamicURI = dynamicParent.getRelativeURIOnVolumeOrAbsoluteURI();
  NodePtr node = element("location");
  if (staticParent.isFileURI() && (!dynamicURI.hasScheme() || dynamicURI.isFileURI())) {
    addAttribute(node.get(), "type", u"harddisk");
    addAttribute(node.get(), "id", name);
    addAttribute(node.get(), "parent-folder", staticParent.toFilePath().toString());
    addAttribute(node.get(), "dyn-parent-folder-volume-id", dynamicParent.getVolumeID().toString());
    addAttribute(node.get(), "dyn-parent-folder-path", dynamicURI.toFilePath().toString());
  } else {
    addAttribute(node.get(), "type", u"filesystem");
    addAttribute(node.get(), "id", name);
    addAttribute(node.get(), "name", name);
    addAttribute(node.get(), "parent-folder-uri", staticParent.toString(true));
    addAttribute(node.get(), "dyn-parent-folder-volume-id", dynamicParent.getVolumeID().toString());
    addAttribute(node.get(), "dyn-parent-folder-uri", dynamicURI.toString(true));
  }
  return node.release();
}

CVolumeBasedURI CBackupObjectsXMLSerializer::createImageDestFolderFromXML(wxXmlNode* node) {
  const basq::CVolumeID volume = basq::CVolumeID::fromString(attribute(node, "volume-id"));
  CURI uri;
  if (hasAttribute(node, "uri"))
    uri = CURI(attribute(node, "uri"));
  else if (hasAttribute(node, "path"))
    uri = CURI(convertAnyPathToNativePath(attribute(node, "path")));
  else
    throw basq::CError("Cannot read image destination folder from XML: neither 'uri' nor 'path' attributes exist.");
  return CVolumeBasedURI(volume, uri);
}

wxXmlNode* CBackupObjectsXMLSerializer::createXMLNodeFromImageDestFolder(const CVolumeBasedURI& folder) {
  const CURI uri = folder.getRelativeURIOnVolumeOrAbsoluteURI();
  String path;
  if (!uri.hasScheme() && !uri.getPath().startsWith(u"/"))
    path = relativeWindowsPath(uri.getPath());
  else if (uri.isFileURI())
    path = uri.toFilePath().toString();
  else
    path = u"invalid_path_please_update_your_software";
  NodePtr node = element("dest-folder");
  addAttribute(node.get(), "volume-id", folder.getVolumeID().toString());
  addAttribute(node.get(), "path", path);
  addAttribute(node.get(), "uri", uri.toString(true));
  return node.release();
}

wxXmlNode* CBackupObjectsXMLSerializer::createXMLNodeFromImageSourceVolumes(
    const basq::TArray<basq::CVolumeID>& volumes) {
  NodePtr node = element("source-volume-list");
  for (const basq::CVolumeID& id : volumes) {
    NodePtr volume = element("source-volume");
    addAttribute(volume.get(), "volume-id", id.toString());
    addChild(node.get(), std::move(volume));
  }
  return node.release();
}

void CBackupObjectsXMLSerializer::initImageSourceVolumesFromXML(wxXmlNode* node,
                                                                basq::TArray<basq::CVolumeID>& volumes) {
  basq::TArray<basq::CVolumeID> read;
  forEachElement(node, [&](wxXmlNode* child) {
    if (planxml::isNamed(child, "source-volume")) read.add(basq::CVolumeID::fromString(attribute(child, "volume-id")));
  });
  volumes = std::move(read);
}

// Schedule.

String CBackupObjectsXMLSerializer::getStringFromWeekDay(basq::CTimeFields::WeekDay weekDay) {
  static const char* const kNames[] = {"monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"};
  return weekDay >= 0 && weekDay <= 6 ? String(kNames[weekDay]) : String(u"monday");
}

basq::CTimeFields::WeekDay CBackupObjectsXMLSerializer::getWeekDayFromString(const String& name) {
  for (int d = 0; d <= 6; ++d)
    if (getStringFromWeekDay(static_cast<basq::CTimeFields::WeekDay>(d)) == name)
      return static_cast<basq::CTimeFields::WeekDay>(d);
  return basq::CTimeFields::monday;
}

P<CSchedule> CBackupObjectsXMLSerializer::createScheduleFromXML(wxXmlNode* node) {
  P<CSchedule> schedule = basq::makeP<CSchedule>();
  const String date = attribute(node, "reference-date");
  if (!date.isEmpty()) {
    int y, mo, d, h, mi, s;
    char end;
    if (std::sscanf(date.toUTF8().c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &end) != 6)
      throw basq::CError("Invalid schedule reference date: '" + date + "'");
    basq::CTimeFields fields;
    fields.setDate(y, mo, d);
    fields.setTime(h, mi, s);
    schedule->setEnableTime(fields.toTimeUTC());
  }
  forEachElement(node, [&](wxXmlNode* child) {
    CScheduleEntry::Type type;
    if (planxml::isNamed(child, "daily"))
      type = CScheduleEntry::daily;
    else if (planxml::isNamed(child, "weekly"))
      type = CScheduleEntry::weekly;
    else if (planxml::isNamed(child, "monthly"))
      type = CScheduleEntry::monthly;
    else
      return;
    const int32_t minutes = parseInt32(attribute(child, "start-minutes-of-day", "0"));
    const int32_t step = parseInt32(attribute(child, "occurrence-step-size", "1"));
    const int32_t hour = minutes / 60;
    const basq::CTimeFields::WeekDay weekDay = type == CScheduleEntry::weekly
                                                   ? getWeekDayFromString(attribute(child, "start-weekday", "monday"))
                                                   : basq::CTimeFields::none;
    const int32_t day = type == CScheduleEntry::monthly ? parseInt32(attribute(child, "start-day-of-month", "1")) : 0;
    schedule->getEntries().add(CScheduleEntry(type, hour, minutes - 60 * hour, 0, weekDay, day, step));
  });
  return schedule;
}

wxXmlNode* CBackupObjectsXMLSerializer::createXMLNodeFromSchedule(const CSchedule* schedule) {
  try {
    NodePtr node = element("schedule");
    const basq::CTimeFields f = basq::CTimeFields::fromTimeUTC(schedule->getEnableTime());
    char date[64];
    std::snprintf(date, sizeof date, "%04d-%02d-%02dT%02d:%02d:%02d", f.year, f.month, f.day, f.hour, f.minute,
                  f.second);
    addAttribute(node.get(), "reference-date", date);
    for (const CScheduleEntry& e : schedule->getEntries()) {
      NodePtr entry;
      switch (e.getType()) {
        case CScheduleEntry::daily: entry = element("daily"); break;
        case CScheduleEntry::weekly:
          entry = element("weekly");
          addAttribute(entry.get(), "start-weekday", getStringFromWeekDay(e.getWeekDay()));
          break;
        case CScheduleEntry::monthly:
          entry = element("monthly");
          addAttribute(entry.get(), "start-day-of-month", decimal(e.getDayOfMonth()));
          break;
        default:
          throw basq::CError(
              "Internal error in CBackupObjectsXMLSerializer::createXMLNodeFromSchedule: unexpected schedule entry "
              "type: " +
              decimal(e.getType()));
      }
      addAttribute(entry.get(), "start-minutes-of-day", decimal(int64_t(e.getHour()) * 60 + e.getMinute()));
      addAttribute(entry.get(), "occurrence-step-size", decimal(e.getOccurrenceStepSize()));
      addChild(node.get(), std::move(entry));
    }
    return node.release();
  } catch (basq::CError& e) {
    e.addTrace("CBackupObjectsXMLSerializer::createXMLNodeFromSchedule");
    throw;
  }
}

// User commands and proxy folders.

P<CBackupUserCommands> CBackupObjectsXMLSerializer::createUserCommandsFromXML(wxXmlNode* node) {
  P<CBackupUserCommands> commands = basq::makeP<CBackupUserCommands>();
  forEachElement(node, [&](wxXmlNode* child) {
    if (!planxml::isNamed(child, "user-command")) return;
    commands->setCommand(attribute(child, "name"),
                         CUserCommand(attribute(child, "commandline"),
                                      basq::parseBool(attribute(child, "abort-if-fails", "false"))));
  });
  return commands;
}

wxXmlNode* CBackupObjectsXMLSerializer::createXMLNodeFromUserCommands(const CBackupUserCommands* commands) {
  NodePtr node = element("user-command-list");
  for (const auto& [slot, command] : commands->getCommandMap()) {
    NodePtr c = element("user-command");
    addAttribute(c.get(), "name", slot);
    addAttribute(c.get(), "commandline", command.getCommandLine());
    addAttribute(c.get(), "abort-if-fails", boolText(command.getAbortIfFails()));
    // Each before the ones already written.
    wxXmlNode* first = node->GetChildren();
    if (first)
      node->InsertChild(c.release(), first);
    else
      node->AddChild(c.release());
  }
  return node.release();
}

void CBackupObjectsXMLSerializer::initUserProxyFoldersFromXML(wxXmlNode* node, IBackupPlanBase& plan) {
  basq::TArray<CNativePath> folders;
  forEachElement(node, [&](wxXmlNode* child) {
    if (!planxml::isNamed(child, "user-proxy-folder")) return;
    const String path = attribute(child, "path");
    if (path.isEmpty()) return;
    folders.add(CNativePath(path, basq::CWindowsPathTraits::pathNeedsToBeNormalizedToBeValid(path)));
  });
  plan.setUserProxyFolders(folders);
}

wxXmlNode* CBackupObjectsXMLSerializer::createXMLNodeFromUserProxyFolders(const IBackupPlanBase& plan) {
  basq::TArray<CNativePath> folders;
  plan.getUserProxyFolders(folders);
  NodePtr node = element("user-proxy-folder-list");
  for (const CNativePath& folder : folders) {
    NodePtr f = element("user-proxy-folder");
    addAttribute(f.get(), "path", folder.toString());
    addChild(node.get(), std::move(f));
  }
  return node.release();
}

}  // namespace strx
