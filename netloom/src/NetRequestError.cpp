#include "netloom/NetRequestError.h"

namespace netloom {

using basq::CProps;
using basq::String;

namespace {
const char* const kHttpDomain = "http";
const char* const kCurlDomain = "curl";
}  // namespace

CNetRequestError::CNetRequestError(int32_t responseCode, const String& reasonPhrase, const String& serverMessage,
                                   const String& url, const String& httpMethod)
    : basq::CError(makeErrorText(responseCode, reasonPhrase), kHttpDomain, responseCode),
      m_responseCodeDomain(kHttpDomain),
      m_responseCode(responseCode),
      m_serverMessage(serverMessage),
      m_reasonPhrase(reasonPhrase),
      m_url(url),
      m_httpMethod(httpMethod) {
  m_props.set("responseCodeDomain", kHttpDomain);
  m_props.set("responseCode", basq::toString(responseCode));
  m_props.set("httpStatusLine", basq::toString(responseCode) + " " + reasonPhrase);
  if (!serverMessage.isEmpty()) m_props.set("serverMessage", serverMessage);
  if (!url.isEmpty()) m_props.set("url", url);
  if (!httpMethod.isEmpty()) m_props.set("httpMethod", httpMethod);
}

CNetRequestError::CNetRequestError(const basq::CError& wrapped) : basq::CError(wrapped) {}

CNetRequestError::CNetRequestError(const CNetRequestError& o) = default;
CNetRequestError& CNetRequestError::operator=(const CNetRequestError& o) = default;
CNetRequestError::~CNetRequestError() = default;

int32_t CNetRequestError::getResponseCode(const CProps& props) {
  String v = props.get("responseCode");
  if (v.isEmpty()) return -1;
  return static_cast<int32_t>(basq::parseInt64(v, false));
}

String CNetRequestError::getResponseCodeDomain(const CProps& props) { return props.get("responseCodeDomain"); }

String CNetRequestError::makeErrorText(int32_t responseCode, const String& reasonPhrase) {
  return "The server returned an error (http " + basq::toString(responseCode) + " " + reasonPhrase + ")";
}

int32_t getHTTPStatusCodeFromErrorParams(const CProps& props) {
  if (CNetRequestError::getResponseCodeDomain(props) == kHttpDomain) return CNetRequestError::getResponseCode(props);
  return -1;
}

namespace {
int32_t ownHTTPStatusCode(const basq::CError& e) {
  if (e.getDomain() == kHttpDomain) return static_cast<int32_t>(e.getCode());
  int32_t status = getHTTPStatusCodeFromErrorParams(e.getProps());
  // Another curl failure may carry the status of an earlier answer (a
  // redirect, say); only "HTTP error returned" (22) or an error status counts.
  if (e.getDomain() == kCurlDomain && e.getCode() != 22 && status < 400) return -1;
  return status;
}
}  // namespace

int32_t getHTTPStatusCodeFromError(const basq::CError& e) {
  // A file-system error that wraps a failed request keeps the status only
  // in its cause.
  for (const basq::CError* c = &e; c; c = c->getCause().get()) {
    int32_t status = ownHTTPStatusCode(*c);
    if (status != -1) return status;
  }
  return -1;
}

bool isNetworkOrServiceDownError(const basq::CError& e) {
  const String& domain = e.getDomain();
  int64_t code = e.getCode();
  if (domain == kCurlDomain) {
    switch (code) {
      case 5: case 6: case 7: case 35: case 55: case 56:
        return true;
      default:
        break;
    }
  } else if (domain == basq::sysErrorDomain()) {
    return code == 12007 || code == 12029;
  }
  int32_t status = getHTTPStatusCodeFromError(e);
  return status == 502 || status == 504;
}

bool isNetworkOrServiceDownError(const std::exception& e) {
  const auto* ce = dynamic_cast<const basq::CError*>(&e);
  return ce && isNetworkOrServiceDownError(*ce);
}

}  // namespace netloom
