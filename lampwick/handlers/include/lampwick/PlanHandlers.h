#pragma once
// The two plan families: "plans/**" (listing, creating, changing and
// deleting plans, their location, reports, backup start and abort,
// verification) and "planUtil/**" (aids to plan editing and the plans'
// registration with the backup service, which the administrator helper
// serves too).

#include <memory>

#include "lampwick/Api.h"
#include "lampwick/RouteUtil.h"

namespace Lampwick::Handlers {

class PlansHandler : public FamilyHandler {
 public:
  explicit PlansHandler(std::shared_ptr<LampwickLib::Api::Api> api);
};

class PlanUtilHandler : public FamilyHandler {
 public:
  explicit PlanUtilHandler(std::shared_ptr<LampwickLib::Api::Api> api);
};

}  // namespace Lampwick::Handlers
