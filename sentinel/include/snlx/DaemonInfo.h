#pragma once
// The identity under which a service is installed: its default ID, names,
// start type, the access it needs, its program and extra arguments.

#include "basq/Array.h"
#include "basq/Base.h"
#include "basq/Path.h"
#include "basq/String.h"

namespace snlx {

class CDaemonInfo : public basq::CBase {
 public:
  using WindowsPath = basq::TPathImpl<basq::CWindowsPathTraits>;

  CDaemonInfo() = default;
  CDaemonInfo(const CDaemonInfo& o) = default;
  CDaemonInfo(CDaemonInfo&& o) = default;
  CDaemonInfo& operator=(const CDaemonInfo& o) = default;
  CDaemonInfo& operator=(CDaemonInfo&& o) = default;

  void setDefaultID(const basq::String& id) { m_defaultID = id; }
  void setDisplayName(const basq::String& name) { m_displayName = name; }
  void setDescription(const basq::String& description) { m_description = description; }
  void setExePath(const WindowsPath& path) { m_exePath = path; }
  void setAutoStart(bool on) { m_autoStart = on; }
  void setNeedsLANAccess(bool on) { m_needsLANAccess = on; }
  void setNeedsAdminAccess(bool on) { m_needsAdminAccess = on; }

  const basq::String& getDefaultID() const { return m_defaultID; }
  const basq::String& getDisplayName() const { return m_displayName; }
  const basq::String& getDescription() const { return m_description; }
  const WindowsPath& getExePath() const { return m_exePath; }
  bool getAutoStart() const { return m_autoStart; }
  bool getNeedsLANAccess() const { return m_needsLANAccess; }
  bool getNeedsAdminAccess() const { return m_needsAdminAccess; }
  // Extra arguments of the installed command line, after "daemon".
  basq::TArray<basq::String>& getParams() { return m_params; }
  const basq::TArray<basq::String>& getParams() const { return m_params; }
  // Services this one depends on.
  basq::TArray<basq::String>& getDependencies() { return m_dependencies; }
  const basq::TArray<basq::String>& getDependencies() const { return m_dependencies; }

 private:
  basq::String m_defaultID, m_displayName, m_description;
  bool m_autoStart = false, m_needsLANAccess = false, m_needsAdminAccess = true;
  WindowsPath m_exePath;
  basq::TArray<basq::String> m_params, m_dependencies;
};

}  // namespace snlx
