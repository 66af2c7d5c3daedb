#pragma once
// The identity under which the service framework installs the backup
// service.

#include "basq/Base.h"
#include "basq/Path.h"

namespace snlx {

class CDaemonInfo : public basq::CBase {
 public:
  void setDefaultID(const basq::String& id) { m_defaultID = id; }
  void setDisplayName(const basq::String& name) { m_displayName = name; }
  void setDescription(const basq::String& description) { m_description = description; }
  void setExePath(const basq::TPathImpl<basq::CWindowsPathTraits>& path) { m_exePath = path; }
  void setAutoStart(bool on) { m_autoStart = on; }
  void setNeedsLANAccess(bool on) { m_needsLANAccess = on; }
  void setNeedsAdminAccess(bool on) { m_needsAdminAccess = on; }

  const basq::String& getDefaultID() const { return m_defaultID; }
  const basq::String& getDisplayName() const { return m_displayName; }
  const basq::String& getDescription() const { return m_description; }
  const basq::TPathImpl<basq::CWindowsPathTraits>& getExePath() const { return m_exePath; }
  bool getAutoStart() const { return m_autoStart; }
  bool getNeedsLANAccess() const { return m_needsLANAccess; }
  bool getNeedsAdminAccess() const { return m_needsAdminAccess; }

 private:
  basq::String m_defaultID, m_displayName, m_description;
  basq::TPathImpl<basq::CWindowsPathTraits> m_exePath;
  bool m_autoStart = false, m_needsLANAccess = false, m_needsAdminAccess = false;
};

}  // namespace snlx

namespace strx {

// The service's identity from the product configuration, with the program.
basq::P<snlx::CDaemonInfo> makeBackupDaemonInfo(const basq::TPathImpl<basq::CWindowsPathTraits>& exePath);

}  // namespace strx
