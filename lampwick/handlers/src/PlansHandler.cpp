#include "lampwick/PlanHandlers.h"

#include "lampwick/FuncHandler.h"
#include "lampwick/PlanOperations.h"
#include "lampwick/ResponseRecords.h"
#include "lampwick/RouteUtil.h"
#include "lampwick/ServiceOperations.h"
#include "lampwick/StatusMonitors.h"

namespace Lampwick::Handlers {

namespace Ops = LampwickLib::Api;
namespace Model = LampwickLib::Model;

PlansHandler::PlansHandler(std::shared_ptr<Ops::Api> api) : FamilyHandler(std::move(api)) {
  auto& a = Facade();
  const auto planId = [](HandlerContext& c) -> const std::string& { return PathParam(c, "planId"); };
  Route("", {.Get = [&a](HandlerContext&) { return JsonAnswer(Ops::ListPlans(a)); },
                     .Post = [&a](HandlerContext& c) {
                       return CreatedAnswer(Ops::CreatePlan(a, Body<Model::CreatePlanRequest>(c)));
                     }});
  Route("{planId}",
        {.Get = [&a, planId](HandlerContext& c) { return JsonAnswer(Ops::GetPlan(a, planId(c))); },
                 .Put = [&a, planId](HandlerContext& c) {
                   return JsonAnswer(Ops::UpdatePlan(a, planId(c), Body<Model::Plan>(c)));
                 },
                 .Delete = [&a, planId](HandlerContext& c) {
                   return ProgressStream(
                       a, c,
                       [&] {
                         return Ops::BeginDeletePlan(a, planId(c), ReadDeleteBackupDataFlag(c.Context.Request),
                                                     c.CancellationToken);
                       },
                       EarlyErrors::AsStream);
                 }});
  Route("{planId}/location",
        {.Get = [&a, planId](HandlerContext& c) { return JsonAnswer(Ops::GetPlanLocation(a, planId(c))); },
                 .Post = [&a, planId](HandlerContext& c) {
                   return ProgressStream(
                       a, c,
                       [&] {
                         return Ops::BeginChangePlanLocation(a, planId(c), Body<Model::ChangePlanLocationRequest>(c),
                                                             c.CancellationToken);
                       },
                       EarlyErrors::AsStream);
                 }});
  Route("{planId}/locationAndCredentials", {.Get = [&a, planId](HandlerContext& c) {
          return JsonAnswer(Ops::GetPlanLocationAndCredentials(a, planId(c)));
        }});
  Route("{planId}/status", {.Get = [&a, planId](HandlerContext& c) {
          // A failure here (an unknown plan) is a plain error answer: nothing is streamed yet.
          auto monitor = std::make_shared<LampwickLib::Status::PlanStatusMonitor>(
              Ops::CreatePlanStatusChecker(a, planId(c)), a, planId(c));
          Util::BackupStatusEventStreamer streamer(std::move(monitor));
          streamer.StreamServerSentEvents(c.CancellationToken, c.Context.Response);
          streamer.Dispose();
          return Response::AlreadySent();
        }});
  Route("{planId}/reports", {.Get = [&a, planId](HandlerContext& c) {
          Model::ListPlanReportsResponse answer;
          answer.Reports = Ops::ListPlanReports(a, planId(c));
          return JsonAnswer(answer);
        }});
  Route("{planId}/reports/{reportId}/open", {.Get = [&a, planId](HandlerContext& c) {
          Ops::OpenPlanReport(a, planId(c), PathParam(c, "reportId"));
          return Response::NoContent();
        }});
  Route("{planId}/reports/{reportId}", {.Delete = [&a, planId](HandlerContext& c) {
          Ops::DeletePlanReport(a, planId(c), PathParam(c, "reportId"));
          return Response::NoContent();
        }});
  Route("{planId}/startBackup", {.Get = [&a, planId](HandlerContext& c) {
          Ops::StartBackup(a, planId(c));
          return OkTextAnswer();
        }});
  Route("{planId}/abortBackup", {.Get = [&a, planId](HandlerContext& c) {
          Ops::AbortBackup(a, planId(c));
          return OkTextAnswer();
        }});
  Route("{planId}/verifySupported", {.Get = [&a, planId](HandlerContext& c) {
          return BooleanAnswer(Ops::IsVerifyPlanSupported(a, planId(c)));
        }});
  Route("{planId}/verify", {.Get = [&a, planId](HandlerContext& c) {
          return LongTaskStream(a, c, [&] { return Ops::BeginVerifyPlan(a, planId(c)); });
        }});
}

}  // namespace Lampwick::Handlers
