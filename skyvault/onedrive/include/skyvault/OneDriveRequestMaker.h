#pragma once
// COneDriveRequestMaker: the base of every request to Microsoft Graph. It
// shares the rate limiter of the service key "-onedrive-", sends the
// User-Agent override on its first request, reads Graph's error object
// into the error ("oneDrive.code", "oneDrive.message",
// "oneDrive.retryAfterSeconds", "oneDrive.innerCode0", ...) and classifies
// failures for the engine's retry policy by those codes and the wait Graph
// asks for. A 202 with a "location" makes it follow the job's monitor URL
// (without credentials) until the job completes or fails; a job whose
// status stays the same for 30 minutes fails, naming the job.
//
// Concrete makers fill onSuccessImpl and onErrorImpl; a verdict thrown by
// a success hook ends the run as it stands (a synchronous run hands it to
// onError, which lets it pass untouched).

#include <json/json.h>

#include "basq/Map.h"
#include "basq/Time.h"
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
  // The answer's body, else the error's "serverMessage", as JSON.
  static bool getJsonResponseFromRequest(const basq::CError& error, netloom::CNetRequest* request,
                                         Json::Value& json, int32_t status);

  // How long a job may report the same status before it counts as stuck. Chosen: a job that
  // shows no change for 30 minutes ends the wait with an error instead of being polled for ever.
  static constexpr int64_t kStuckJobMillis = 30LL * 60 * 1000;

 protected:
  SuccessAction onSuccess(netloom::CNetRequest* request) final;
  ErrorAction onError(basq::CError& error, netloom::CNetRequest* request, int32_t status) final;
  // The OneDrive handling; the ID-based maker puts its walk in front.
  virtual SuccessAction handleSuccess(netloom::CNetRequest* request);
  virtual ErrorAction handleError(basq::CError& error, netloom::CNetRequest* request, int32_t status);

  bool isRateLimitError(const basq::CError& error, int32_t status, int32_t& waitMillis) override;
  bool isNonRateLimitWaitAndRetryError(const basq::CError& error, int32_t status, int32_t& waitMillis,
                                       bool& onlyIfFirstTry) override;

  virtual SuccessAction onSuccessImpl(netloom::CNetRequest* request);
  virtual ErrorAction onErrorImpl(basq::CError& error, netloom::CNetRequest* request, int32_t status,
                                  const basq::String& code, const basq::TSet<basq::String>& innerCodes);

  bool initMonitorAsyncJob(netloom::CNetRequest* request);
  void initNextMonitorAsyncJobStep();
  void resetMonitorAsyncJob();

  // The engine's bookkeeping of a success, for makers that call it directly.
  void recordSuccess(netloom::CNetRequest* request) { CRequestMaker::onSuccess(request); }
  int32_t getTryCount() const { return tryCount; }
  void setFinishedWithoutRequest() { noRequestNeeded = true; }

  COneDriveFileSystem* oneDriveFileSystem;
  bool isMonitoringAsyncJob = false;
  basq::P<netloom::CNetRequest> acceptedRequest;
  basq::CURI monitorURI;
  int32_t monitorStep = 0;
  bool authorizationRemoved = false;

 private:
  void checkJobProgress(const basq::String& statusText);

  bool m_verdictPending = false;
  basq::CURI m_bearerlessURI;
  basq::String m_lastJobStatus;
  basq::CTime m_lastJobStatusTime;
};

}  // namespace skyvault
