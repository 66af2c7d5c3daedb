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

COAuthRequestMaker::COAuthRequestMaker(CRequestRecycler* recycler, const COAuthLogin& login,
                                       COAuthSkyvaultFileSystemBase* fileSystem, const basq::CURI& uri,
                                       const String& method)
    : CRequestMaker(recycler, uri, method), fileSystem(fileSystem), login(login) {
  applyBearer();
}

void COAuthRequestMaker::applyBearer() {
  const bool ours = uri.getScheme().toLower() == "https" && fileSystem && fileSystem->isServiceHost(uri.getHost());
  if (ours)
    setHeader("Authorization", "Bearer " + login.accessToken);
  else
    removeHeader("Authorization");
}

void COAuthRequestMaker::initNewSubRequest(const basq::CURI& newURI, const String& newMethod) {
  refreshedInThisSubRequest = false;
  tookRenewedInThisSubRequest = false;
  CRequestMaker::initNewSubRequest(newURI, newMethod);
  applyBearer();
}

bool COAuthRequestMaker::tryOAuthRefresh() {
  const String what = "(for " + method + " on " + uriForLog(uri) + ")";
  if (login.refreshToken.isEmpty()) {
    basq::logWarning("Error: Authorization expired, but no refresh token available. Complete Re-Authorization needed - "
                     "letting through. " +
                     what);
    return false;
  }
  if (refreshedInThisSubRequest) {
    basq::logError("Skyvault: Got expired authorization error again, directly after refreshing the authorization " +
                   what + ".");
    return false;
  }
  // One refresh at a time in the process: requests that met the same
  // expired token take the first one's result, since a proxy that rotates
  // refresh tokens refuses the old one once it was traded. A taken token
  // may have expired too by the time it is sent: then this request
  // refreshes it.
  basq::CMutexLock refreshing(refreshMutex());
  if (!tookRenewedInThisSubRequest && fileSystem->takeRenewedLogin(login)) {
    tookRenewedInThisSubRequest = true;
    basq::logWarning("Skyvault: Using the authorization refreshed meanwhile " + what);
    applyBearer();
    return true;
  }
  refreshedInThisSubRequest = true;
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
  basq::logWarning("Skyvault: Finished refreshing authorization " + what);
  fileSystem->accessTokenRenewed(oldToken, login.accessToken);
  fileSystem->updateOAuthLoginInfo(login);
  applyBearer();
  return true;
}

}  // namespace skyvault
