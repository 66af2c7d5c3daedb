#pragma once
// Repairs the backup service when the user asks for it: starts it when it
// is installed but stopped, and installs it again from the application
// folder's service program when it is missing, does not start or does not
// start with the machine. Made for one repair.

#include "basq/Base.h"
#include "basq/Path.h"
#include "strx/ServiceConfiguration.h"

namespace hgwy {

class ServiceFixer : public basq::CBase {
 public:
  using WindowsPath = basq::TPathImpl<basq::CWindowsPathTraits>;

  // The service's control folder is the configuration's; its program lies
  // in the application folder's "bin_x64".
  ServiceFixer(strx::CConfiguration* configuration, const WindowsPath& appFolder);

  // Errors of reinstalling (no service program, a time-out, a service that
  // does not start) end the repair and are thrown.
  void fixService();

  WindowsPath getServiceProgramPath() const;

 private:
  bool startsAutomatically();
  void reinstall();

  basq::P<strx::CConfiguration> m_configuration;
  WindowsPath m_appFolder;
};

}  // namespace hgwy
