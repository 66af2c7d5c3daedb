#include "lampwick/PlanHandlers.h"

#include "lampwick/FuncHandler.h"
#include "lampwick/PlanOperations.h"
#include "lampwick/ResponseRecords.h"

namespace Lampwick::Handlers {

namespace Ops = LampwickLib::Api;
namespace Model = LampwickLib::Model;

PlanUtilHandler::PlanUtilHandler(std::shared_ptr<Ops::Api> api) : FamilyHandler(std::move(api)) {
  auto& a = Facade();
  Route("requiredSourceLogins", {.Post = [&a](HandlerContext& c) {
          Model::RequiredLoginsResponse answer;
          answer.Logins = Ops::GetRequiredSourceLoginsForPlan(a, Body<Model::Plan>(c));
          return JsonAnswer(answer);
        }});
  Route("recommendedExcludes", {.Get = [&a](HandlerContext&) {
          Model::RecommendedExcludesResponse answer;
          answer.Excludes = Ops::GetRecommendedExcludesForNewPlans(a);
          return JsonAnswer(answer);
        }});
  Route("registerPlanWithService", {.Post = [&a](HandlerContext& c) {
          a.RegisterPlanWithService(Body<Model::RegisterPlanWithServiceRequest>(c));
          return Response::NoContent();
        }});
  Route("deregisterPlanFromService", {.Post = [&a](HandlerContext& c) {
          a.DeregisterPlanFromService(Body<Model::DeregisterPlanFromServiceRequest>(c));
          return Response::NoContent();
        }});
}

}  // namespace Lampwick::Handlers
