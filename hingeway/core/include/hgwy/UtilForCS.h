#pragma once
// Small services of the bridge for the API program that belong to no
// record or task. Every operation is static; texts cross as UTF-8.

#include <memory>
#include <string>

#include "basq/URI.h"
#include "hgwy/Plan.h"

namespace hgwy {

class UtilForCS {
 public:
  // A path on a mapped network drive as the share's UNC path, in the form
  // the Windows API takes; any other path as it is.
  static std::string convertNetDrivePathToHostBased(const std::string& path);
  // toHostBasedUri (ApiCoreHelpers.h) as the URI's complete text.
  static std::string convertNetDriveUriToHostBased(const std::string& uri);
  // The plan as the engine would store it at that storage: converted into
  // the engine's plan (its location made from the URI) and back, with the
  // record's own source logins. Normalises the plan and writes its paths on
  // mapped drives host-based.
  static std::shared_ptr<Ziza::Plan> convertPlanToStrxAndBack(const std::shared_ptr<Ziza::Plan>& plan,
                                                              const basq::CURI& storageUri);
};

}  // namespace hgwy
