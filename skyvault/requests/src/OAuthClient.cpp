/*
 * Signs a user in through an OAuth proxy and renews the tokens later. beginAuthorize makes a
 * record at the proxy and shows the sign-in address; the caller then polls tryFinishAuthorize with
 * the record ID and secret it was given until a result comes back. Both that exchange and
 * refreshAuthorize end in doTokenPost, which posts a form and turns the answer into a
 * COAuthResult. These entry points check the proxy's address before they send anything, and
 * doTokenPost relies on that.
 */
#include "skyvault/OAuthClient.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "basq/Log.h"
#include "netloom/HTTPUtils.h"
#include "netloom/NetHeaders.h"
#include "netloom/NetRequestError.h"
#include "skyvault/JSON.h"

namespace skyvault {

using basq::CError;
using basq::CProps;
using basq::P;
using basq::String;

namespace {

const char* kRedirectPrefix = "basqextauth:";
// Chosen: a lifetime longer than a year is taken as a year, so no cast of it overflows.
constexpr double kMaxTokenLifetimeSeconds = 365.0 * 24 * 3600;

// A proxy's error text that repeats what was sent (a code, a refresh
// token) must not carry it into messages and logs.
String scrubbed(String text, const std::vector<String>& secrets) {
  for (const String& s : secrets) {
    // An empty string is found at position 0 each time, so without this skip the loop below would
    // not end.
    if (s.isEmpty()) continue;
    size_t at;
    while ((at = text.u16().find(s.u16())) != std::u16string::npos) text.u16().replace(at, s.u16().size(), u"***");
  }
  return text;
}

void scrubProps(CError& e, const std::vector<String>& secrets) {
  const CProps props = e.getProps();
  for (const auto& entry : props.entries()) {
    const String clean = scrubbed(entry.second, secrets);
    if (clean != entry.second) e.setProp(entry.first, clean);
  }
}

// Takes localhost, the IPv6 loopback address and dotted numbers of four parts that begin with 127.
// A name such as 127.example.com fails at its first letter, and 127.1 is refused because it has
// only two parts.
bool isLoopbackHost(String host) {
  host = host.toLower();
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  const std::string h = host.toUTF8();
  if (h.rfind("127.", 0) != 0) return false;
  int parts = 2;  // "127" and what follows its dot
  for (size_t i = 4; i < h.size(); ++i) {
    if (h[i] == '.')
      ++parts;
    else if (h[i] < '0' || h[i] > '9')
      return false;
  }
  return parts == 4;
}

void tryThrowOAuthError(const Json::Value& body, const std::vector<String>& secrets) {
  const String error = decodeJsonStringVal(body["error"]);
  if (!error.isEmpty())
    throw COAuthError(scrubbed(error, secrets), scrubbed(decodeJsonStringVal(body["error_description"]), secrets));
}

}  // namespace

// COAuthLogin::loadLoginForUri reads a login under the same names accessToken and refreshToken, so
// the two must stay in step. The expiry time is not part of the login info.
CProps COAuthResult::toLoginInfo() const {
  return CProps{{"accessToken", m_accessToken}, {"accessTokenType", m_accessTokenType}, {"refreshToken", m_refreshToken}};
}

COAuthError::COAuthError(const String& error, const String& description)
    : CError(makeErrorMessage(error, description), getErrorCodeDomain(), getErrorCode(error), CProps{{"error", error}}) {}

String COAuthError::makeErrorMessage(const String& error, const String& description) {
  return description.isEmpty() ? error : description;
}

// The code is the name's place in the list counted from 1, so invalid_grant gives 3, and 0 stands
// for a name not listed. Inserting or reordering names changes the codes, and the loop bound must
// match the list's length.
int64_t COAuthError::getErrorCode(const String& error) {
  static const char* const names[] = {"invalid_request",     "invalid_client", "invalid_grant",
                                      "unauthorized_client", "unsupported_grant_type", "invalid_scope",
                                      "temporarily_unavailable"};
  for (int i = 0; i < 7; ++i)
    if (error == names[i]) return i + 1;
  return 0;
}

COAuthClient::COAuthClient(const basq::CURI& proxyBaseURI, const String& clientID, const String& language,
                           const String& serviceID, const String& purpose, URLOpener urlOpener)
    : m_proxyBaseURI(proxyBaseURI),
      m_clientID(clientID),
      m_language(language),
      m_serviceID(serviceID),
      m_purpose(purpose),
      m_urlOpener(std::move(urlOpener)) {
  if (!m_urlOpener) throw CError("INTERNAL ERROR: an OAuth sign-in needs a way to show its address.");
}

// Codes and tokens travel to this address, so plain http passes only for a loopback host.
void COAuthClient::verifyProxyURI(const basq::CURI& proxyBaseURI) {
  const String scheme = proxyBaseURI.getScheme().toLower();
  if (scheme == "https" || (scheme == "http" && isLoopbackHost(proxyBaseURI.getHost()))) return;
  throw CError("The OAuth proxy must be reached over https.", String(), -1,
               CProps{{"uri", proxyBaseURI.toString(true)}});
}

void COAuthClient::initRequest(netloom::CNetRequest& request, const basq::CURI& uri) {
  request.reset();
  request.setURL(uri.toString(false));
}

void COAuthClient::beginAuthorize(String& recordID, String& secret) {
  verifyProxyURI(m_proxyBaseURI);
  P<netloom::CNetRequest> request = new netloom::CNetRequest();
  initRequest(*request, m_proxyBaseURI << "record");
  request->setHTTPMethod("POST");
  const std::string body = "{ \"client_id\": " + toJSONLiteral(m_clientID) + ",\n  \"lang\": " +
                           toJSONLiteral(m_language) + " }";
  P<basq::TBuffer<unsigned char>> bytes = new basq::TBuffer<unsigned char>(body.size());
  std::copy(body.begin(), body.end(), bytes->getData());
  request->setSendDataBuffer(bytes);
  P<netloom::CNetHeaders> headers = new netloom::CNetHeaders();
  headers->add("Content-Type", "application/json");
  request->setCustomHTTPHeaders(headers);
  request->perform();

  Json::Value answer;
  parseJSON(*request, answer);
  recordID = decodeJsonStringVal(answer["recordID"]);
  secret = decodeJsonStringVal(answer["secret"]);
  if (recordID.isEmpty()) throw CError("INTERNAL ERROR: OAuth proxy has not returned a record ID.");
  if (secret.isEmpty()) throw CError("INTERNAL ERROR: OAuth proxy has not returned a secret.");

  // tryFinishAuthorize builds the same redirect address from the record ID for the token request;
  // OAuth requires the two to match. The secret stays out of the address that is opened.
  const String redirect = kRedirectPrefix + recordID;
  const String scope = m_serviceID + "." + m_purpose;
  const String query = "response_type=code&client_id=" + basq::CURI::escape(m_clientID) +
                       "&redirect_uri=" + basq::CURI::escape(redirect) + "&scope=" + basq::CURI::escape(scope);
  const String url = (m_proxyBaseURI << "authorize").toString(false) + "?" + query;
  m_urlOpener(url);
}

// Returns null while the proxy has no code yet, which tells the caller to ask again later. An
// error field in the answer ends the attempt with a COAuthError, and a code is exchanged for
// tokens at once.
P<COAuthResult> COAuthClient::tryFinishAuthorize(const String& recordID, const String& secret) {
  verifyProxyURI(m_proxyBaseURI);
  P<netloom::CNetRequest> request = new netloom::CNetRequest();
  initRequest(*request, m_proxyBaseURI << "record" << recordID);
  P<netloom::CNetHeaders> headers = new netloom::CNetHeaders();
  headers->add("basqsecret", secret);
  request->setCustomHTTPHeaders(headers);
  try {
    request->perform();
  } catch (const std::exception& e) {
    basq::logError(e, "Error polling OAuth authorization status.");
    throw;
  }
  Json::Value answer;
  parseJSON(*request, answer);
  tryThrowOAuthError(answer, {secret});
  const String code = decodeJsonStringVal(answer["code"]);
  if (code.isEmpty()) return nullptr;
  CProps fields;
  fields.set("client_id", m_clientID);
  fields.set("client_secret", "-");
  fields.set("code", code);
  fields.set("grant_type", "authorization_code");
  fields.set("redirect_uri", kRedirectPrefix + recordID);
  request->reset();
  return doTokenPost(*request, m_proxyBaseURI, fields);
}

P<COAuthResult> COAuthClient::refreshAuthorize(const String& refreshToken) {
  return refreshAuthorize(m_proxyBaseURI, m_clientID, refreshToken);
}

P<COAuthResult> COAuthClient::refreshAuthorize(const basq::CURI& proxyBaseURI, const String& clientID,
                                               const String& refreshToken) {
  verifyProxyURI(proxyBaseURI);
  P<netloom::CNetRequest> request = new netloom::CNetRequest();
  CProps fields;
  fields.set("client_id", clientID);
  fields.set("client_secret", "-");
  fields.set("grant_type", "refresh_token");
  fields.set("refresh_token", refreshToken);
  P<COAuthResult> result = doTokenPost(*request, proxyBaseURI, fields);
  // A server may leave the refresh token out when the old one stays in use.
  // COAuthLogin::updateToken copies whatever the result holds, so an empty one here would wipe the
  // login's token, and tryOAuthRefresh could not renew it again.
  if (result->getRefreshToken().isEmpty()) result->setRefreshToken(refreshToken);
  return result;
}

// Returns quietly when the body holds no readable OAuth error, so that the caller can rethrow the
// request's own failure.
void COAuthClient::tryThrowErrorFromResponseBody(const netloom::CNetRequest& request) {
  Json::Value body;
  if (!tryParseJSON(request, body)) return;
  String error, description;
  // Valid JSON need not be an object: for an array JsonCpp throws on the lookup by name, and that
  // too counts as no OAuth error.
  try {
    error = decodeJsonStringVal(body["error"]);
    description = decodeJsonStringVal(body["error_description"]);
  } catch (const std::exception&) {
    return;
  }
  if (!error.isEmpty()) throw COAuthError(error, description);
}

P<COAuthResult> COAuthClient::doTokenPost(netloom::CNetRequest& request, const basq::CURI& proxyBaseURI,
                                          const CProps& fields) {
  const std::vector<String> secrets = {fields.get("code"), fields.get("refresh_token")};
  initRequest(request, proxyBaseURI << "token");
  // The fields go out in ascending order of their names.
  const std::string body = netloom::formURLEncode(fields, false).toLatin1();
  P<basq::TBuffer<unsigned char>> bytes = new basq::TBuffer<unsigned char>(body.size());
  std::copy(body.begin(), body.end(), bytes->getData());
  request.setSendDataBuffer(bytes);
  request.setHTTPMethod("POST");
  P<netloom::CNetHeaders> headers = new netloom::CNetHeaders();
  headers->add("Content-Type", "application/x-www-form-urlencoded");
  request.setCustomHTTPHeaders(headers);
  try {
    // The inner handler may throw a COAuthError in place of the request's error. Handlers of one
    // try do not catch what a sibling throws, so it takes the outer try to bring either error to
    // the property scrubbing and the log.
    try {
      request.perform();
    } catch (const netloom::CNetRequestError&) {
      tryThrowErrorFromResponseBody(request);
      throw;
    }
  } catch (CError& e) {
    scrubProps(e, secrets);
    basq::logError(e, "Error getting OAuth tokens from server.");
    throw;
  } catch (const std::exception& e) {
    basq::logError(e, "Error getting OAuth tokens from server.");
    throw;
  }
  Json::Value answer;
  parseJSON(request, answer);
  return resultFromTokenAnswer(answer);
}

// Only the access token is required. expires_in may come as a JSON number or as a string, since
// both are read as text first.
P<COAuthResult> COAuthClient::resultFromTokenAnswer(const Json::Value& answer) {
  const String accessToken = decodeJsonStringVal(answer["access_token"]);
  const String tokenType = decodeJsonStringVal(answer["token_type"]);
  const String refreshToken = decodeJsonStringVal(answer["refresh_token"]);
  const String expiresIn = decodeJsonStringVal(answer["expires_in"]);
  if (accessToken.isEmpty()) throw CError("No access token received from OAuth server in token response.");
  basq::CTime validUntil;
  // A lifetime of 3600 gives now plus 3,600,000,000 microseconds. With a missing, zero, negative
  // or unreadable one validUntil keeps its default value, and the tokens are still returned.
  if (!expiresIn.isEmpty()) {
    try {
      const double seconds = basq::parseSimpleDouble(expiresIn);
      // Thrown to the handler just below, so an infinite lifetime is logged and ignored, not cut
      // to a year.
      if (!std::isfinite(seconds))
        throw CError("The lifetime is not a finite number", String(), -1, CProps{{"expires_in", expiresIn}});
      // The server's text must not overflow the time: no token lives longer
      // than a year, and one refused earlier is refreshed anyway.
      if (seconds > 0)
        validUntil = basq::CTime::now() +
                     basq::CTimeSpan::fromMicros(static_cast<int64_t>(std::min(seconds, kMaxTokenLifetimeSeconds) * 1e6));
    } catch (const CError& e) {
      basq::logError(e, "Error parsing expires_in field in OAuth token response. Ignoring.");
    }
  }
  return new COAuthResult(accessToken, tokenType, validUntil, refreshToken);
}

}  // namespace skyvault
