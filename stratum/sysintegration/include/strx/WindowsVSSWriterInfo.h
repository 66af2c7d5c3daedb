#pragma once
// What VSS writer metadata reports: a writer, its components and their
// file sets. Copies share the element objects of their lists.

#include <cstdint>

#include "basq/Array.h"
#include "basq/Base.h"
#include "basq/Enum.h"
#include "basq/Props.h"
#include "basq/UniqueID.h"

namespace strx {

class CWindowsVSSFileSet : public basq::CBase {
 public:
  CWindowsVSSFileSet(const basq::String& path, const basq::String& filenamePattern, bool recursive,
                     const basq::String& alternateLocation, uint32_t backupTypeMask)
      : m_path(path), m_filenamePattern(filenamePattern), m_recursive(recursive),
        m_alternateLocation(alternateLocation), m_backupTypeMask(backupTypeMask) {}
  const basq::String& getPath() const { return m_path; }
  const basq::String& getFilenamePattern() const { return m_filenamePattern; }
  bool isRecursive() const { return m_recursive; }
  const basq::String& getAlternateLocation() const { return m_alternateLocation; }
  uint32_t getBackupTypeMask() const { return m_backupTypeMask; }

 private:
  basq::String m_path, m_filenamePattern;
  bool m_recursive;
  basq::String m_alternateLocation;
  uint32_t m_backupTypeMask;
};

class CWindowsVSSComponentInfo : public basq::CBase {
 public:
  using FileSets = basq::TArray<basq::P<CWindowsVSSFileSet>>;
  // logicalPath: of the parent, empty for a top-level component. type: 1
  // database, 2 file group.
  CWindowsVSSComponentInfo(const basq::CUniqueID& writerID, const basq::CUniqueID& writerInstanceID,
                           const basq::String& logicalPath, const basq::String& name, const basq::String& description,
                           int type, bool restoreMetadata, bool selectable, bool selectableForRestore,
                           bool notifyOnBackupComplete);

  const basq::CUniqueID& getWriterID() const { return m_writerID; }
  const basq::CUniqueID& getWriterInstanceID() const { return m_writerInstanceID; }
  const basq::String& getParentLogicalPath() const { return m_logicalPath; }
  const basq::String& getName() const { return m_name; }
  int getType() const { return m_type; }
  bool isSelectable() const { return m_selectable; }
  bool needsNotifyOnBackupComplete() const { return m_notifyOnBackupComplete; }

  void addFile(CWindowsVSSFileSet* fileSet) { m_files.add(basq::P<CWindowsVSSFileSet>(fileSet)); }
  void addDatabaseFile(CWindowsVSSFileSet* fileSet) { m_databaseFiles.add(basq::P<CWindowsVSSFileSet>(fileSet)); }
  void addDatabaseLogFile(CWindowsVSSFileSet* fileSet) {
    m_databaseLogFiles.add(basq::P<CWindowsVSSFileSet>(fileSet));
  }
  // In insertion order.
  basq::P<basq::ITEnum<basq::P<CWindowsVSSFileSet>>> enumFiles() const;
  basq::P<basq::ITEnum<basq::P<CWindowsVSSFileSet>>> enumDatabaseFiles() const;
  basq::P<basq::ITEnum<basq::P<CWindowsVSSFileSet>>> enumDatabaseLogFiles() const;

  // name, or parent path + "\" + name.
  basq::String getFullLogicalPath() const;
  // Whether other's parent path is this component's full path or lies below.
  bool isAncestorOf(const CWindowsVSSComponentInfo& other) const;
  basq::CProps getMembersAsProperties() const;

 private:
  basq::CUniqueID m_writerID, m_writerInstanceID;
  basq::String m_logicalPath, m_name, m_description;
  int m_type;
  bool m_restoreMetadata, m_selectable, m_selectableForRestore, m_notifyOnBackupComplete;
  FileSets m_files, m_databaseFiles, m_databaseLogFiles;
};

class CWindowsVSSWriterInfo : public basq::CBase {
 public:
  CWindowsVSSWriterInfo(const basq::CUniqueID& writerID, const basq::CUniqueID& writerInstanceID,
                        const basq::String& writerName)
      : m_writerID(writerID), m_writerInstanceID(writerInstanceID), m_writerName(writerName) {}
  const basq::CUniqueID& getWriterID() const { return m_writerID; }
  const basq::CUniqueID& getWriterInstanceID() const { return m_writerInstanceID; }
  basq::String getWriterName() const { return m_writerName; }
  void addComponentInfo(CWindowsVSSComponentInfo* component) {
    m_componentInfos.add(basq::P<CWindowsVSSComponentInfo>(component));
  }
  basq::P<basq::ITEnum<basq::P<CWindowsVSSComponentInfo>>> enumComponentInfos() const;
  // The first selectable component that is an ancestor of component.
  bool hasComponentSelectableAncestor(const CWindowsVSSComponentInfo& component) const;

 private:
  basq::CUniqueID m_writerID, m_writerInstanceID;
  basq::String m_writerName;
  basq::TArray<basq::P<CWindowsVSSComponentInfo>> m_componentInfos;
};

}  // namespace strx
