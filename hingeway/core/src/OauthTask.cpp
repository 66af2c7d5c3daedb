/*
 * Follows an authorization by polling: each status update of an unfinished task asks the client to
 * finish it for the stored record id and secret. The login obtained goes out as JSON.
 */
#include "hgwy/OauthTask.h"

#include "basq/Log.h"
#include "hgwy/InterfaceRecords.h"
#include "hgwy/JsonText.h"
#include "hgwy/PlanConverter.h"

namespace hgwy {

OauthTask::OauthTask(skyvault::COAuthClient* client, const basq::String& recordId, const basq::String& recordSecret)
    : m_client(client), m_recordId(recordId), m_recordSecret(recordSecret) {
  basq::logInfo(u"OauthTask begins...");
}

void OauthTask::updateCachedStatusInfo() {
  if (isFinished()) return;
  try {
    // An empty result without an exception means neither success nor failure, so nothing is logged
    // and a later update can ask again.
    m_oauthResult = m_client->tryFinishAuthorize(m_recordId, m_recordSecret);
  } catch (const std::exception& e) {
    basq::logError(e, u"Oauth authorization failed");
    m_error = std::make_shared<ApiCoreError>(makeUnknownErrorCode(), e.what());
  }
  if (m_error)
    basq::log(basq::LogError, u"OauthTask failed: " + basq::String::fromUTF8(m_error->what()));
  else if (m_oauthResult)
    basq::logInfo(u"OauthTask finished successfully");
}

std::string OauthTask::getResultJson() {
  // Empty while pending and after a failure alike.
  if (!m_oauthResult) return std::string();
  return resultJson(m_oauthResult->toLoginInfo());
}

std::string OauthTask::resultJson(const basq::CProps& login) {
  Ziza::OauthResult result;
  result.setLoginInfo(toApiLoginInfo(login));
  return Ziza::toJsonText(result.toJson());
}

}  // namespace hgwy
