#pragma once
// The stored XML form of a plan: the plan element of both kinds
// ("backup-plan", "image-backup-plan") and its parts: options of both plan
// kinds, location, image destination folder and source volumes, schedule,
// smart rule infos with their virtual file factories, user commands and
// user proxy folders, and the rules wrapper. Stored plans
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
#include "basq/Map.h"
#include "basq/Time.h"
#include "basq/Volume.h"
#include "strx/BackupOptions.h"
#include "strx/BackupUserCommands.h"
#include "strx/ImageBackupOptions.h"
#include "strx/PlanInterfaces.h"
#include "strx/Schedule.h"
#include "strx/VolumeBasedURI.h"

namespace strx {

class CImageBackupPlan;
class CVirtualFileFactory;
class CVirtualFolderFactory;
class CVirtualFolderFactoryBase;
class CVirtualMountPointFactory;
class CVirtualRootFolderFactory;
class CVirtualRootMountPointFactory;

class CBackupObjectsXMLSerializer {
 public:
  CBackupObjectsXMLSerializer() = delete;

  // A plan element of either kind; warn asks for a logged warning for each
  // virtual file dropped from the smart rule infos. An image plan is read
  // only while an image format (VMDK, VDKE or Grist) is on in the process
  // configuration, else CBackupPlanUnsupportedError.
  static basq::P<IBackupPlanBase> createPlanFromXML(wxXmlNode* node, bool warn);
  // CUnknownBackupPlanTypeError for a plan of neither kind (and null).
  static wxXmlNode* createXMLNodeFromPlan(const IBackupPlanBase* plan);
  static basq::P<IBackupPlan> createFileBasedPlanFromXML(wxXmlNode* node, bool warn);
  static basq::P<CImageBackupPlan> createImageBasedPlanFromXML(wxXmlNode* node, bool warn);
  static wxXmlNode* createXMLNodeFromFileBasedPlan(const IBackupPlan* plan);
  static wxXmlNode* createXMLNodeFromImageBasedPlan(const CImageBackupPlan* plan);

  // "smart-info": one element per application whose root factory is set,
  // written in reverse table order; a reader takes the last child of an
  // application element.
  static basq::P<ISmartRuleInfos> createSmartRuleInfosFromXML(wxXmlNode* node, bool warn);
  static wxXmlNode* createXMLNodeFromSmartRuleInfos(const ISmartRuleInfos* infos);
  // "root-folder" or "root-mount-point"; null for another element.
  static basq::P<IVirtualRootFactory> createVirtualRootFactoryFromXML(wxXmlNode* node, bool warn);
  static wxXmlNode* createXMLNodeFromVirtualRootFactory(const IVirtualRootFactory* factory);
  static basq::P<CVirtualRootFolderFactory> createVirtualRootFolderFactoryFromXML(wxXmlNode* node, bool warn);
  static basq::P<CVirtualRootMountPointFactory> createVirtualRootMountPointFactoryFromXML(wxXmlNode* node, bool warn);
  static basq::P<CVirtualFolderFactory> createVirtualFolderFactoryFromXML(wxXmlNode* node, bool warn);
  static basq::P<CVirtualMountPointFactory> createVirtualMountPointFactoryFromXML(wxXmlNode* node, bool warn);
  static basq::P<CVirtualFileFactory> createVirtualFileFactoryFromXML(wxXmlNode* node);
  static wxXmlNode* createXMLNodeFromVirtualRootFolderFactory(const CVirtualRootFolderFactory* factory);
  static wxXmlNode* createXMLNodeFromVirtualRootMountPointFactory(const CVirtualRootMountPointFactory* factory);
  static wxXmlNode* createXMLNodeFromVirtualFolderFactory(const CVirtualFolderFactory* factory);
  static wxXmlNode* createXMLNodeFromVirtualMountPointFactory(const CVirtualMountPointFactory* factory);
  static wxXmlNode* createXMLNodeFromVirtualFileFactory(const CVirtualFileFactory* factory);
  // "folder", "file" and "mount-point" children; a file named with ":" is
  // dropped.
  static void addVirtualFileObjectFactoryChildrenFromXML(wxXmlNode* node, CVirtualFolderFactoryBase* folder,
                                                         bool warn);
  static void addVirtualFileObjectFactoryChildrenToXMLNode(wxXmlNode* node, const CVirtualFolderFactoryBase* folder);
  // Null when no non-empty text was found.
  static basq::P<basq::TSet<basq::String>> createExcludeRealPathsFromChildNodes(wxXmlNode* node);
  static basq::P<basq::TSet<basq::String>> createExcludeNamePatternsFromChildNodes(wxXmlNode* node);
  static void addExcludeRealPathChildNodes(wxXmlNode* node, const basq::TSet<basq::String>* paths);
  static void addExcludeNamePatternChildNodes(wxXmlNode* node, const basq::TSet<basq::String>* patterns);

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
  // "backup-options" holding format "image" and compression "--invalid--":
  // readers that took an image plan for a file plan refuse it.
  static wxXmlNode* createLegacyLoadPreventionXMLNode();
  // Applies one of the common option elements; other names do nothing.
  static void parseOptionsBaseNodes(wxXmlNode* node, CBackupOptionsBase& options);
  static void addOptionsBaseNodes(wxXmlNode* parent, const CBackupOptionsBase& options);
};

}  // namespace strx
