#pragma once
// COAuthLogin: the tokens of one OAuth login and the selector under which
// the login manager holds them. COAuthRequestMaker: the base of the OAuth
// providers' request makers; it sends the access token as a bearer token
// and, when the provider's error handler reports an expired token
// (tryOAuthRefresh), renews it through the OAuth proxy, writes the new
// pair back through the file system, and lets the request be repeated.
// One refresh runs at a time: a request that met an expired token while
// another refreshed takes that one's tokens, since a proxy that rotates
// refresh tokens refuses one that was traded already.
//
// The bearer token goes only over https to the provider's own hosts: a
// sub-request to another URL (a download link, a next page, an upload
// session) goes without "Authorization".

#include <functional>

#include "basq/Base.h"
#include "basq/FileSystemLogin.h"
#include "basq/Mutex.h"
#include "basq/Props.h"
#include "basq/URISelector.h"
#include "skyvault/OAuthClient.h"
#include "skyvault/RequestMaker.h"

namespace skyvault {

class COAuthSkyvaultFileSystemBase;

// Runs f while no refresh of this process is under way, holding new ones
// off until it returns. Between the proxy's trade of a refresh token and
// the store of its successor, a process that stops leaves a login whose
// refresh token is dead: no one can close that moment, but a deliberate
// stop (a kill test's) can wait for it to pass.
void whileNoRefreshUnderWay(const std::function<void()>& f);

class COAuthLogin : public basq::CBase {
 public:
  COAuthLogin() = default;
  COAuthLogin(const COAuthLogin& o)
      : basq::CBase(), accessToken(o.accessToken), refreshToken(o.refreshToken), selector(o.selector), uri(o.uri) {}
  COAuthLogin& operator=(const COAuthLogin& o) {
    accessToken = o.accessToken;
    refreshToken = o.refreshToken;
    selector = o.selector;
    uri = o.uri;
    return *this;
  }

  // Under the mutex: the login manager's login for the URI (its selector
  // kept); throws "No oauth login found for specified user." when there is
  // none (also without a login manager).
  void loadLoginForUri(const basq::CURI& uri, basq::IMutex& mutex, basq::IFileSystemLoginManager* manager);
  // "accessToken" and "refreshToken".
  basq::CProps toLoginInfo() const;
  void updateToken(const COAuthResult& result);

  basq::String accessToken;
  basq::String refreshToken;  // may be empty
  basq::CURISelector selector;
  basq::CURI uri;  // the URI it was loaded for; empty when made otherwise
};

class COAuthRequestMaker : public CRequestMaker {
 public:
  // The file system is not counted: it outlives its makers.
  COAuthRequestMaker(CRequestRecycler* recycler, const COAuthLogin& login, COAuthSkyvaultFileSystemBase* fileSystem,
                     const basq::CURI& uri, const basq::String& method);

  const COAuthLogin& getLogin() const { return login; }

 protected:
  void initNewSubRequest(const basq::CURI& newURI, const basq::String& newMethod) override;
  // For the provider's onError on an expired token: true when the tokens
  // were renewed (then return Retry), false when the error is to take its
  // course; a failed refresh throws.
  bool tryOAuthRefresh();
  void onAnswered() override;
  void onSubRequestStarting(bool isRetry) override;

  COAuthSkyvaultFileSystemBase* fileSystem;
  COAuthLogin login;
  bool refreshedInThisSubRequest = false;

 private:
  void applyBearer();

  bool bearerSent = false;
  int32_t renewalsInThisSubRequest = 0;
};

}  // namespace skyvault
