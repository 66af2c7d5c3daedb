#pragma once
// OauthTask: waits for the end of a sign-in that beginOauth began. It has
// no thread: each poll asks the OAuth proxy once whether the user has
// finished. Its result is the login (Ziza::OauthResult "loginInfo"); the
// tokens go nowhere else, no log line included.

#include "basq/Base.h"
#include "basq/String.h"
#include "hgwy/LongTask.h"
#include "skyvault/OAuthClient.h"

namespace hgwy {

class OauthTask : public LongTask {
 public:
  OauthTask(skyvault::COAuthClient* client, const basq::String& recordId, const basq::String& recordSecret);

  void updateCachedStatusInfo() override;
  double getProgress() override { return -1.0; }
  bool isFinished() override { return m_oauthResult || m_error; }
  std::shared_ptr<ApiCoreError> getError() override { return m_error; }
  std::string getResultJson() override;
  // The result text of a finished sign-in's login: null when it gave no
  // pairs.
  static std::string resultJson(const basq::CProps& login);

 private:
  basq::P<skyvault::COAuthClient> m_client;
  const basq::String m_recordId;
  const basq::String m_recordSecret;
  basq::P<skyvault::COAuthResult> m_oauthResult;
  std::shared_ptr<ApiCoreError> m_error;
};

}  // namespace hgwy
