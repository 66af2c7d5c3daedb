#pragma once
// OAuth 2.0 sign-in and token refresh through the maker's OAuth proxy (no
// client secret: "-" stands in its place). beginAuthorize registers a
// record at the proxy and hands the address of its authorisation page to
// the caller's opener (a browser, a message to the user);
// tryFinishAuthorize is polled until the proxy reports the code, which it
// trades for tokens; refreshAuthorize trades a refresh token for a new
// access token. The proxy is reached over https only (plain http to this
// machine's loopback addresses is allowed). Tokens and the record's secret
// never reach a log line or an error property.
//
// Every call runs synchronously on the caller's thread with a request of
// its own; a client may be used from several threads one call at a time.

#include <json/json.h>

#include <functional>

#include "basq/Base.h"
#include "basq/Error.h"
#include "basq/Props.h"
#include "basq/String.h"
#include "basq/Time.h"
#include "basq/URI.h"
#include "netloom/NetRequest.h"

namespace skyvault {

class COAuthResult : public basq::CBase {
 public:
  COAuthResult(const basq::String& accessToken, const basq::String& accessTokenType, basq::CTime validUntil,
               const basq::String& refreshToken)
      : m_accessToken(accessToken),
        m_accessTokenType(accessTokenType),
        m_validUntil(validUntil),
        m_refreshToken(refreshToken) {}

  const basq::String& getAccessToken() const { return m_accessToken; }
  const basq::String& getAccessTokenType() const { return m_accessTokenType; }
  // The invalid time when the proxy gave no positive lifetime.
  basq::CTime getAccessTokenValidUntil() const { return m_validUntil; }
  const basq::String& getRefreshToken() const { return m_refreshToken; }
  void setRefreshToken(const basq::String& token) { m_refreshToken = token; }
  // "accessToken", "accessTokenType", "refreshToken".
  basq::CProps toLoginInfo() const;

 private:
  basq::String m_accessToken;
  basq::String m_accessTokenType;
  basq::CTime m_validUntil;
  basq::String m_refreshToken;
};

// An error the proxy or the service named in OAuth form (RFC 6749).
class COAuthError : public basq::CError {
 public:
  COAuthError(const basq::String& error, const basq::String& description);
  COAuthError() : COAuthError(basq::String(), basq::String()) {}
  BASQ_ERROR_CLONE(COAuthError)

  static basq::String makeErrorMessage(const basq::String& error, const basq::String& description);
  static const char* getErrorCodeDomain() { return "oauth"; }
  // 1 invalid_request ... 7 temporarily_unavailable, 0 anything else.
  static int64_t getErrorCode(const basq::String& error);
};

class COAuthClient : public basq::CBase {
 public:
  using URLOpener = std::function<void(const basq::String& url)>;

  static basq::String purposeAppDataAccess() { return "appDataAccess"; }
  static basq::String purposeGenericFileAccess() { return "genericFileAccess"; }

  // urlOpener shows the user the address to sign in at; it is required.
  COAuthClient(const basq::CURI& proxyBaseURI, const basq::String& clientID, const basq::String& language,
               const basq::String& serviceID, const basq::String& purpose, URLOpener urlOpener);

  // Both out-parameters are filled; throws when either comes back empty.
  void beginAuthorize(basq::String& recordID, basq::String& secret);
  // Null while the user has not finished.
  basq::P<COAuthResult> tryFinishAuthorize(const basq::String& recordID, const basq::String& secret);
  basq::P<COAuthResult> refreshAuthorize(const basq::String& refreshToken);
  static basq::P<COAuthResult> refreshAuthorize(const basq::CURI& proxyBaseURI, const basq::String& clientID,
                                                const basq::String& refreshToken);

  const basq::String& getServiceID() const { return m_serviceID; }

  // A token endpoint's answer; throws without an access token.
  static basq::P<COAuthResult> resultFromTokenAnswer(const Json::Value& answer);

  // Throws unless the URI is https, or http to a loopback address.
  static void verifyProxyURI(const basq::CURI& proxyBaseURI);

 protected:
  static basq::P<COAuthResult> doTokenPost(netloom::CNetRequest& request, const basq::CURI& proxyBaseURI,
                                           const basq::CProps& fields);
  static void initRequest(netloom::CNetRequest& request, const basq::CURI& uri);
  static void tryThrowErrorFromResponseBody(const netloom::CNetRequest& request);

 private:
  basq::CURI m_proxyBaseURI;
  basq::String m_clientID;
  basq::String m_language;
  basq::String m_serviceID;
  basq::String m_purpose;
  URLOpener m_urlOpener;
};

}  // namespace skyvault
