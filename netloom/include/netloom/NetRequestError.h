#pragma once
// The error of a failed HTTP request, and the classification of any error by
// the HTTP status it stands for and by whether the network or the service is
// down.
//
// Error code domains told apart: "http" (an HTTP status), "sys" (a Windows or
// WinHTTP error number), "curl" (a libcurl error number; never raised here,
// classified when it comes from elsewhere). The facts of a response error
// also travel in properties ("responseCodeDomain", "responseCode",
// "httpStatusLine", "serverMessage", "url", "httpMethod"), so a clone or an
// error raised again with the same properties still classifies.

#include <cstdint>
#include <exception>

#include "basq/Error.h"
#include "basq/Props.h"
#include "basq/String.h"

namespace netloom {

class CNetRequestError : public basq::CError {
 public:
  // From a response whose status is outside 200..299: domain "http", the
  // status as code, the properties above (empty texts leave theirs out).
  CNetRequestError(int32_t responseCode, const basq::String& reasonPhrase, const basq::String& serverMessage,
                   const basq::String& url, const basq::String& httpMethod);
  // Around the error that ended a request: message, domain, code,
  // properties and cause stay the wrapped error's; response code -1.
  explicit CNetRequestError(const basq::CError& wrapped);
  CNetRequestError(const CNetRequestError& o);
  CNetRequestError& operator=(const CNetRequestError& o);
  ~CNetRequestError() override;

  BASQ_ERROR_CLONE(CNetRequestError)

  int32_t getResponseCode() const { return m_responseCode; }
  basq::String getResponseCodeDomain() const { return m_responseCodeDomain; }
  // "responseCode" of the properties; -1 when missing or empty. A value the
  // integer parser refuses throws the parser's error.
  static int32_t getResponseCode(const basq::CProps& props);
  static basq::String getResponseCodeDomain(const basq::CProps& props);
  // "The server returned an error (http 404 Not Found)".
  static basq::String makeErrorText(int32_t responseCode, const basq::String& reasonPhrase);

 private:
  basq::String m_responseCodeDomain;
  int32_t m_responseCode = -1;
  basq::String m_serverMessage;
  basq::String m_reasonPhrase;
  basq::String m_url;
  basq::String m_httpMethod;
};

// The HTTP status that error properties carry, or -1.
int32_t getHTTPStatusCodeFromErrorParams(const basq::CProps& props);
// The HTTP status an error stands for, the first one found along its cause
// chain, or -1 when none is known.
int32_t getHTTPStatusCodeFromError(const basq::CError& e);
// Name not resolved, cannot connect, TLS connect, send or receive failures,
// and 502 or 504 answers.
bool isNetworkOrServiceDownError(const basq::CError& e);
// False for anything that is not a basq::CError.
bool isNetworkOrServiceDownError(const std::exception& e);

}  // namespace netloom
