#pragma once
// COneDriveRequestMaker: the base of every request to Microsoft Graph. It
// shares the rate limiter of the service key "-onedrive-", sends the
// User-Agent override on its first request, reads Graph's error object
// into the error ("oneDrive.code", "oneDrive.message",
// "oneDrive.retryAfterSeconds", "oneDrive.innerCode0", ...) and classifies
// failures for the engine's retry policy by those codes and the wait Graph
// asks for.

#include <json/json.h>

#include "basq/Map.h"
#include "skyvault/OAuthRequestMaker.h"

namespace skyvault {

class COneDriveFileSystem;

class COneDriveRequestMaker : public COAuthRequestMaker {
 public:
  COneDriveRequestMaker(CRequestRecycler* recycler, const COAuthLogin& login, COneDriveFileSystem* fileSystem,
                        const basq::CURI& uri, const basq::String& method);

  // The monitor of a job and the upload URL are polled without credentials.
  void removeAuthorizationHeader();
  void resetAuthorizationHeaderIfNeeded();

  // False when the answer holds no "error". The request (may be null) gives
  // only its URL path's length, which decides one derived code.
  static bool parseErrorObjectFromResponse(const netloom::CNetRequest* request, const Json::Value& answer,
                                           basq::CProps& props, basq::TSet<basq::String>* innerCodes);
  static bool parseErrorObjectFromResponse(size_t urlPathLength, const Json::Value& answer, basq::CProps& props,
                                           basq::TSet<basq::String>* innerCodes);
  static void getInnerOneDriveCodesFromError(const basq::CError& error, basq::TSet<basq::String>& codes);

 protected:
  bool isRateLimitError(const basq::CError& error, int32_t status, int32_t& waitMillis) override;
  bool isNonRateLimitWaitAndRetryError(const basq::CError& error, int32_t status, int32_t& waitMillis,
                                       bool& onlyIfFirstTry) override;

  COneDriveFileSystem* oneDriveFileSystem;
  bool authorizationRemoved = false;
};

}  // namespace skyvault
