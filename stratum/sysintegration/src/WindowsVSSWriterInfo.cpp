#include "strx/WindowsVSSWriterInfo.h"

namespace strx {

using basq::P;
using basq::String;

namespace {

template <class T>
P<basq::ITEnum<P<T>>> enumOf(const basq::TArray<P<T>>& list) {
  return P<basq::ITEnum<P<T>>>(new basq::TEnum<P<T>>(std::vector<P<T>>(list.begin(), list.end())));
}

}  // namespace

CWindowsVSSComponentInfo::CWindowsVSSComponentInfo(const basq::CUniqueID& writerID,
                                                   const basq::CUniqueID& writerInstanceID,
                                                   const String& logicalPath, const String& name,
                                                   const String& description, int type, bool restoreMetadata,
                                                   bool selectable, bool selectableForRestore,
                                                   bool notifyOnBackupComplete)
    : m_writerID(writerID), m_writerInstanceID(writerInstanceID), m_logicalPath(logicalPath), m_name(name),
      m_description(description), m_type(type), m_restoreMetadata(restoreMetadata), m_selectable(selectable),
      m_selectableForRestore(selectableForRestore), m_notifyOnBackupComplete(notifyOnBackupComplete) {}

P<basq::ITEnum<P<CWindowsVSSFileSet>>> CWindowsVSSComponentInfo::enumFiles() const { return enumOf(m_files); }
P<basq::ITEnum<P<CWindowsVSSFileSet>>> CWindowsVSSComponentInfo::enumDatabaseFiles() const {
  return enumOf(m_databaseFiles);
}
P<basq::ITEnum<P<CWindowsVSSFileSet>>> CWindowsVSSComponentInfo::enumDatabaseLogFiles() const {
  return enumOf(m_databaseLogFiles);
}

String CWindowsVSSComponentInfo::getFullLogicalPath() const {
  return m_logicalPath.isEmpty() ? m_name : m_logicalPath + u"\\" + m_name;
}

bool CWindowsVSSComponentInfo::isAncestorOf(const CWindowsVSSComponentInfo& other) const {
  const String full = getFullLogicalPath();
  const String& path = other.m_logicalPath;
  if (!path.startsWith(full)) return false;
  return path.length() == full.length() || path[full.length()] == u'\\';
}

basq::CProps CWindowsVSSComponentInfo::getMembersAsProperties() const {
  auto text = [](bool b) { return String(b ? u"true" : u"false"); };
  basq::CProps p;
  p.set(u"writer-id", m_writerID.toString());
  p.set(u"writer-instance-id", m_writerInstanceID.toString());
  p.set(u"logical-path", m_logicalPath);
  p.set(u"name", m_name);
  p.set(u"type", basq::toString(m_type));
  p.set(u"selectable", text(m_selectable));
  p.set(u"description", m_description);
  p.set(u"restore-metadata", text(m_restoreMetadata));
  p.set(u"selectable-for-restore", text(m_selectableForRestore));
  p.set(u"notify-on-backupcomplete", text(m_notifyOnBackupComplete));
  return p;
}

P<basq::ITEnum<P<CWindowsVSSComponentInfo>>> CWindowsVSSWriterInfo::enumComponentInfos() const {
  return enumOf(m_componentInfos);
}

bool CWindowsVSSWriterInfo::hasComponentSelectableAncestor(const CWindowsVSSComponentInfo& component) const {
  for (const auto& c : m_componentInfos)
    if (c->isSelectable() && c->isAncestorOf(component)) return true;
  return false;
}

}  // namespace strx
