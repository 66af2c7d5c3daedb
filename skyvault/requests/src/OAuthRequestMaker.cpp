#include "skyvault/OAuthRequestMaker.h"

#include "basq/Log.h"
#include "basq/Mutex.h"
#include "skyvault/SkyvaultFileSystemBase.h"

namespace skyvault {

using basq::CError;
using basq::CProps;
using basq::String;

void COAuthLogin::loadLoginForUri(const basq::CURI& uri, basq::IMutex& mutex, basq::IFileSystemLoginManager* manager) {
  basq::CMutexLock lock(mutex);
  CProps props;
  if (manager) manager->getLoginInfo(uri, props, &selector);
  if (!props.isEmpty()) {
    this->uri = uri;
    accessToken = props.get("accessToken");
    refreshToken = props.get("refreshToken");
    return;
  }
  throw CError("No oauth login found for specified user.", String(), -1,
               CProps{{"userName", uri.getUserName()}, {"uri", uri.toString(true)}});
}

CProps COAuthLogin::toLoginInfo() const { return CProps{{"accessToken", accessToken}, {"refreshToken", refreshToken}}; }

void COAuthLogin::updateToken(const COAuthResult& result) {
  accessToken = result.getAccessToken();
  refreshToken = result.getRefreshToken();
}

namespace {

basq::CMutex& refreshMutex() {
  static basq::CMutex m;
  return m;
}

}  // namespace

void whileNoRefreshUnderWay(const std::function<void()>& f) {
  basq::CMutexLock refreshing(refreshMutex());
  f();
}

COAuthRequestMaker::COAuthRequestMaker(CRequestRecycler* recycler, const COAuthLogin& login,
                                       COAuthSkyvaultFileSystemBase* fileSystem, const basq::CURI& uri,
                                       const String& method)
    : CRequestMaker(recycler, uri, method), fileSystem(fileSystem), login(login) {
  applyBearer();
}

void COAuthRequestMaker::applyBearer() {
  bearerSent = uri.getScheme().toLower() == "https" && fileSystem && fileSystem->isServiceHost(uri.getHost());
  if (bearerSent)
    setHeader("Authorization", "Bearer " + login.accessToken);
  else
    removeHeader("Authorization");
}

void COAuthRequestMaker::initNewSubRequest(const basq::CURI& newURI, const String& newMethod) {
  refreshedInThisSubRequest = false;
  renewalsInThisSubRequest = 0;
  CRequestMaker::initNewSubRequest(newURI, newMethod);
  applyBearer();
}

void COAuthRequestMaker::onAnswered() {
  if (bearerSent && fileSystem) fileSystem->noteAccessTokenTaken(login.accessToken);
}

void COAuthRequestMaker::onSubRequestStarting(bool isRetry) {
  CRequestMaker::onSubRequestStarting(isRetry);
  if (bearerSent && fileSystem) fileSystem->noteAccessTokenSent(login.accessToken);
}

bool COAuthRequestMaker::tryOAuthRefresh() {
  const String what = "(for " + method + " on " + uriForLog(uri) + ")";
  if (login.refreshToken.isEmpty()) {
    basq::logWarning("Error: Authorization expired, but no refresh token available. Complete Re-Authorization needed - "
                     "letting through. " +
                     what);
    return false;
  }
  // Chosen: enough for requests that share tokens that live a few
  // requests each, and a bound where a service takes none.
  constexpr int32_t kMostRenewals = 32;
  if (renewalsInThisSubRequest >= kMostRenewals) {
    basq::logError("Skyvault: Got expired authorization errors " + basq::toString(int64_t(kMostRenewals)) +
                   " times in a row, each time with renewed authorization " + what + ".");
    return false;
  }
  // One refresh at a time in the process, and never with a refresh token
  // that another request traded meanwhile: the newest tokens the login
  // manager holds are taken first, as a token older than those is no
  // refusal, only stale. A token that others sent too may have been used
  // up by them, their answers still on the way: it is refreshed again. Only
  // one that this request alone sent, right after it refreshed it, and that
  // the service never took, was refused: it would be refused again.
  basq::CMutexLock refreshing(refreshMutex());
  if (fileSystem->takeRenewedLogin(login)) {
    ++renewalsInThisSubRequest;
    basq::logWarning("Skyvault: Using the authorization refreshed meanwhile " + what);
    applyBearer();
    return true;
  }
  if (refreshedInThisSubRequest && fileSystem->timesAccessTokenSent(login.accessToken) <= 1 &&
      !fileSystem->wasAccessTokenTaken(login.accessToken)) {
    basq::logError("Skyvault: Got expired authorization error again, directly after refreshing the authorization " +
                   what + ".");
    return false;
  }
  refreshedInThisSubRequest = true;
  ++renewalsInThisSubRequest;
  basq::logWarning("Skyvault: Refreshing authorization " + what);
  const String oldToken = login.accessToken;
  try {
    basq::P<COAuthResult> result = COAuthClient::refreshAuthorize(fileSystem->getOAuthProxyBaseURI(),
                                                                  fileSystem->getOAuthAppID(), login.refreshToken);
    login.updateToken(*result);
  } catch (const std::exception& e) {
    basq::logError(e, "Error refreshing authorization - letting through. " + what);
    throw;
  }
  // The proxy traded the old refresh token when it answered: until the new
  // pair is stored, a stopped process leaves its login signed out, so the
  // store comes before anything else that takes time.
  fileSystem->accessTokenRenewed(oldToken, login.accessToken);
  fileSystem->updateOAuthLoginInfo(login);
  basq::logWarning("Skyvault: Finished refreshing authorization " + what);
  applyBearer();
  return true;
}

}  // namespace skyvault
