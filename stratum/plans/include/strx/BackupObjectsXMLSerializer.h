#pragma once
// The stored XML form of a plan's parts: options of both plan kinds,
// location, image destination folder and source volumes, schedule, user
// commands and user proxy folders, and the rules wrapper. Stored plans
// outlive versions of the software, so every name and value form here,
// legacy spellings included ("automatic-startnFolderChange", "harddisk",
// the unnumbered first versioning group), is kept exactly.
//
// Readers look at element children only and skip unknown ones; attributes
// that are absent read as their default text. Writers return a new node
// tree the caller owns. Errors are basq::CError with an empty domain and
// code -1 unless stated; converters' errors pass through.

#include <wx/xml/xml.h>

#include "basq/Array.h"
#include "basq/Time.h"
#include "basq/Volume.h"
#include "strx/BackupOptions.h"
#include "strx/BackupUserCommands.h"
#include "strx/ImageBackupOptions.h"
#include "strx/PlanInterfaces.h"
#include "strx/Schedule.h"
#include "strx/VolumeBasedURI.h"

namespace strx {

class CBackupObjectsXMLSerializer {
 public:
  CBackupObjectsXMLSerializer() = delete;

  // "rules": the user rules of a collection; each read rule takes the
  // section's including flag.
  static basq::P<IBackupRules> createRulesFromXML(wxXmlNode* node, bool including);
  static wxXmlNode* createXMLNodeFromRules(const IBackupRules* rules);

  // "backup-options" of a file plan.
  static basq::P<CBackupOptions> createBackupOptionsFromXML(wxXmlNode* node);
  static wxXmlNode* createXMLNodeFromBackupOptions(const CBackupOptions& options);
  // "image-backup-options": versioning groups named with "", "-2", "-3"...;
  // reading stops at the first missing group.
  static basq::P<CImageBackupOptions> createImageBackupOptionsFromXML(wxXmlNode* node);
  static wxXmlNode* createXMLNodeFromImageBackupOptions(const CImageBackupOptions& options);

  // "location", in the form "harddisk" (both parents file URIs) or
  // "filesystem"; always a CFileSystemBackupLocation.
  static basq::P<IBackupLocation> createLocationFromXML(wxXmlNode* node);
  static wxXmlNode* createXMLNodeFromLocation(const IBackupLocation* location);
  // "dest-folder".
  static CVolumeBasedURI createImageDestFolderFromXML(wxXmlNode* node);
  static wxXmlNode* createXMLNodeFromImageDestFolder(const CVolumeBasedURI& folder);
  // "source-volume-list".
  static wxXmlNode* createXMLNodeFromImageSourceVolumes(const basq::TArray<basq::CVolumeID>& volumes);
  static void initImageSourceVolumesFromXML(wxXmlNode* node, basq::TArray<basq::CVolumeID>& volumes);

  // "schedule": the enable time to the second, entry times to the minute.
  static basq::P<CSchedule> createScheduleFromXML(wxXmlNode* node);
  static wxXmlNode* createXMLNodeFromSchedule(const CSchedule* schedule);
  // "monday".."sunday"; other values give "monday", other names Monday.
  static basq::String getStringFromWeekDay(basq::CTimeFields::WeekDay weekDay);
  static basq::CTimeFields::WeekDay getWeekDayFromString(const basq::String& name);

  // "user-command-list", written in descending order of the slot names.
  static basq::P<CBackupUserCommands> createUserCommandsFromXML(wxXmlNode* node);
  static wxXmlNode* createXMLNodeFromUserCommands(const CBackupUserCommands* commands);
  // "user-proxy-folder-list".
  static void initUserProxyFoldersFromXML(wxXmlNode* node, IBackupPlanBase& plan);
  static wxXmlNode* createXMLNodeFromUserProxyFolders(const IBackupPlanBase& plan);

 protected:
  // Applies one of the common option elements; other names do nothing.
  static void parseOptionsBaseNodes(wxXmlNode* node, CBackupOptionsBase& options);
  static void addOptionsBaseNodes(wxXmlNode* parent, const CBackupOptionsBase& options);
};

}  // namespace strx
