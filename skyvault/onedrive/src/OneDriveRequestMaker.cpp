#include "skyvault/OneDriveRequestMaker.h"

#include "skyvault/JSON.h"
#include "skyvault/OneDriveFileSystem.h"

namespace skyvault {

using basq::CError;
using basq::CProps;
using basq::String;

namespace {

String textOf(const Json::Value& object, const char* name) {
  if (!object.isObject() || !object.isMember(name)) return String();
  const Json::Value& v = object[name];
  if (v.isObject() || v.isArray() || v.isNull()) return String();
  return decodeJsonStringVal(v);
}

// 0 when none, or none that fits.
int32_t toWaitMillis(const String& seconds) {
  try {
    const int64_t s = basq::parseInt64(seconds);
    if (s <= 0) return 0;
    return s > INT32_MAX / 1000 ? INT32_MAX : static_cast<int32_t>(s * 1000);
  } catch (const CError&) {
    return 0;
  }
}

}  // namespace

COneDriveRequestMaker::COneDriveRequestMaker(CRequestRecycler* recycler, const COAuthLogin& login,
                                             COneDriveFileSystem* fileSystem, const basq::CURI& uri,
                                             const String& method)
    : COAuthRequestMaker(recycler, login, fileSystem, uri, method), oneDriveFileSystem(fileSystem) {
  setServiceKeyForRateLimiter("-onedrive-");
  resetAuthorizationHeaderIfNeeded();
  const String userAgent = fileSystem ? fileSystem->getUserAgentHeaderOverride() : String();
  if (!userAgent.isEmpty()) setHeader("User-Agent", userAgent);
}

void COneDriveRequestMaker::removeAuthorizationHeader() {
  if (authorizationRemoved) return;
  removeHeader("Authorization");
  authorizationRemoved = true;
}

void COneDriveRequestMaker::resetAuthorizationHeaderIfNeeded() {
  if (!authorizationRemoved) return;
  setHeader("Authorization", "Bearer " + login.accessToken);
  authorizationRemoved = false;
}

bool COneDriveRequestMaker::parseErrorObjectFromResponse(const netloom::CNetRequest* request,
                                                         const Json::Value& answer, CProps& props,
                                                         basq::TSet<String>* innerCodes) {
  const size_t pathLength = request ? basq::CURI(request->getURL()).getPath().size() : 0;
  return parseErrorObjectFromResponse(pathLength, answer, props, innerCodes);
}

bool COneDriveRequestMaker::parseErrorObjectFromResponse(size_t urlPathLength, const Json::Value& answer,
                                                         CProps& props, basq::TSet<String>* innerCodes) {
  if (!answer.isObject() || !answer.isMember("error") || answer["error"].isNull()) return false;
  const Json::Value& error = answer["error"];
  const String code = textOf(error, "code");
  const String message = textOf(error, "message");
  if (!code.isEmpty()) {
    props.set("oneDrive.code", code);
    props.set("oneDrive.message", message);
  }
  if (error.isObject() && error["retryAfterSeconds"].isIntegral())
    props.set("oneDrive.retryAfterSeconds", String::fromUTF8(std::to_string(error["retryAfterSeconds"].asInt64())));
  int n = 0;
  auto addInner = [&](const String& inner) {
    if (innerCodes) innerCodes->add(inner);
    props.set("oneDrive.innerCode" + String::fromUTF8(std::to_string(n)), inner);
    ++n;
  };
  const Json::Value* current = &error;
  for (;;) {
    const Json::Value* inner = nullptr;
    if (current->isObject() && (*current)["innerError"].isObject())
      inner = &(*current)["innerError"];
    else if (current->isObject() && (*current)["innererror"].isObject())
      inner = &(*current)["innererror"];
    if (!inner) break;
    const String innerCode = textOf(*inner, "code");
    if (innerCode.isEmpty()) break;
    addInner(innerCode);
    current = inner;
  }
  if (code == "invalidRequest" || code == "UnknownError") {
    const String lower = message.toLower();
    String derived;
    if (lower.contains(String("path exceeds maximum length")) || lower.contains(String("path is too long")) ||
        lower.contains(String("maxurllength")))
      derived = "pathIsTooLong";
    else if (lower.contains(String("parameter exceeds maximum length")))
      derived = "parameterIsTooLong";
    else if (lower.startsWith("one of the provided arguments is not acceptable")) {
      if (urlPathLength > 350) derived = "pathIsTooLong";
    } else if (lower.contains(String("length of the url for this request exceeds")))
      derived = "pathIsTooLong";
    if (!derived.isEmpty()) addInner(derived);
  }
  return true;
}

void COneDriveRequestMaker::getInnerOneDriveCodesFromError(const CError& error, basq::TSet<String>& codes) {
  for (int n = 0;; ++n) {
    const String key = "oneDrive.innerCode" + String::fromUTF8(std::to_string(n));
    if (!error.hasProp(key)) return;
    codes.add(error.getProp(key));
  }
}

bool COneDriveRequestMaker::isRateLimitError(const CError& error, int32_t status, int32_t& waitMillis) {
  const String code = error.getProp("oneDrive.code");
  const String retryAfter = error.getProp("oneDrive.retryAfterSeconds");
  if (!retryAfter.isEmpty()) {
    waitMillis = toWaitMillis(retryAfter);
    if (status == 503 || code == "serviceNotAvailable") return true;
  }
  if (code == "activityLimitReached") {
    // "... try again in 35 seconds."
    const String message = error.getProp("oneDrive.message");
    const String::size_type at = message.find(String(" seconds"));
    if (at != String::npos && at > 0) {
      String::size_type start = at;
      while (start > 0 && message[start - 1] >= u'0' && message[start - 1] <= u'9') --start;
      const int32_t wait = start < at ? toWaitMillis(message.mid(start, at - start)) : 0;
      if (wait > 0) waitMillis = wait;
    }
    return true;
  }
  return CRequestMaker::isRateLimitError(error, status, waitMillis);
}

bool COneDriveRequestMaker::isNonRateLimitWaitAndRetryError(const CError& error, int32_t status,
                                                            int32_t& waitMillis, bool& onlyIfFirstTry) {
  onlyIfFirstTry = false;
  basq::TSet<String> inner;
  getInnerOneDriveCodesFromError(error, inner);
  const String code = error.getProp("oneDrive.code");
  const String retryAfter = error.getProp("oneDrive.retryAfterSeconds");
  if (!retryAfter.isEmpty()) waitMillis = toWaitMillis(retryAfter);
  if (code == "unauthenticated" && inner.contains("invalidSignature")) return true;
  if (status == 409 && code == "resourceModified") return true;
  if (code == "UnknownError" && status != 404) return true;
  if (code != "UnknownError" && status == 504) return true;
  if (((status == 503 && code != "UnknownError") || code == "serviceNotAvailable") && retryAfter.isEmpty())
    return true;
  return CRequestMaker::isNonRateLimitWaitAndRetryError(error, status, waitMillis, onlyIfFirstTry);
}

}  // namespace skyvault
