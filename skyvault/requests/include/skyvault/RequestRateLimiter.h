#pragma once
// The per-service request rate limiter. Every attempt of a request maker
// asks its service's limiter for a start slot first and reports the answer
// back; from the answers the limiter learns a requests-per-second limit,
// spaces the starts to it, holds everything back for a while after a
// rate-limit answer (Hot), lets one request a second through afterwards
// (CoolingDown), raises the limit again when starts run close to it without
// trouble, and answers Abort for 30 minutes once one rate-limit incident has
// lasted 410 seconds.
//
// One limiter exists per service key; CRequestRateLimiterManager keeps them
// for the whole process. Every operation runs under the limiter's
// re-entrant lock; a record's own lock is always taken after it. Times
// passed as unset mean now (CTime::now, which tests may replace).

#include <cstdint>
#include <map>
#include <set>

#include "basq/Base.h"
#include "basq/Map.h"
#include "basq/Mutex.h"
#include "basq/String.h"
#include "basq/Time.h"
#include "basq/URI.h"

namespace skyvault {

class CRequestMaker;

class CRequestRateLimiter : public basq::CBase {
 public:
  enum Phase : int32_t { Cool = 0, Hot = 1, CoolingDown = 2, Abort = 3 };
  enum Cause : int32_t { None = 0, RateLimit = 1, WaitAndRetry = 2 };
  // The answer of the start check.
  struct StartInfo {
    enum Action : int32_t { Start = 0, Wait = 1, Abort = 2 };
    int32_t action = Start;
    int64_t waitMillis = 0;
    Cause cause = None;
  };

  // One logical request through all its retries, as the limiter sees it.
  class CRequest : public basq::CBase {
   public:
    explicit CRequest(CRequestRateLimiter* limiter) : m_limiter(limiter) {}
    void markStarted(basq::CTime t = basq::CTime());
    void markEnded(basq::CTime t = basq::CTime());

    basq::CTime getScheduledTime() const;
    bool isScheduled() const;
    basq::CTime getFirstStartTime() const;
    basq::CTime getStartTime() const;
    basq::CTime getEndTime() const;
    CRequestRateLimiter* getLimiter() const { return m_limiter; }

   protected:
    // Leaves the pending map under the limiter's lock before it goes.
    void deleteThis() const override;

   private:
    friend class CRequestRateLimiter;
    basq::P<CRequestRateLimiter> m_limiter;
    mutable basq::CMutex m_mutex;
    basq::CTime m_scheduledTime GUARDED_BY(m_mutex);
    bool m_isScheduled GUARDED_BY(m_mutex) = false;
    basq::CTime m_firstStartTime GUARDED_BY(m_mutex);
    basq::CTime m_startTime GUARDED_BY(m_mutex);
    basq::CTime m_endTime GUARDED_BY(m_mutex);
  };

  CRequestRateLimiter() : CRequestRateLimiter(basq::String(), -1.0, -1.0) {}
  // An initial limit above 0 is in force at once and never raised; a
  // minimum of exactly -1.0 means 3 requests a second.
  CRequestRateLimiter(const basq::String& name, double initialRateLimit, double minRateLimit);

  basq::P<CRequest> newRequest(basq::CTime t = basq::CTime());
  void onRequestDelete(const CRequest* request);

  Phase getPhase() const;
  Cause getCause() const;
  basq::CTime getPhaseEndTime() const;
  // Read without the lock: may see a value being changed.
  double getCurrRateLimit() const { return m_currRateLimit; }
  const basq::String& getName() const { return m_name; }
  static basq::String phaseToString(int32_t phase);

  // So a refusing service cannot hold a run for ever: an incident of 410 s aborts, a Hot phase lasts at most 200 s,
  // and a quota share of 10 % or less makes its reset time believed.
  static constexpr int32_t kAbortTimeoutMillis = 410000;
  static constexpr int32_t kMaxHotMillis = 200000;
  static constexpr int32_t kNearLimitPercent = 10;

  // The wait that the rate-limit headers ask for; `usedReset` tells whether
  // the reset time counted.
  static int64_t calcWaitTimeMillisFromHeaderValues(double remainingShare, int64_t resetSeconds, bool& usedReset,
                                                    int64_t retryAfterMillis);
  // A wait below 1 becomes the default; otherwise it is kept within
  // [minimum, maximum]. True when the wait was changed.
  static bool clipWaitTimeMillis(int64_t& wait, int64_t defaultMillis, int64_t minimumMillis, int64_t maximumMillis);

 protected:
  // The request maker is the only caller of the start check and the answers.
  friend class CRequestMaker;

  StartInfo checkStart(CRequest* request, basq::CTime t = basq::CTime());
  void onRateLimitResponse(CRequest* request, int64_t retryAfterMillis, basq::CTime t, double& remainingShare,
                           int64_t resetSeconds);
  void onWaitAndRetryResponse(CRequest* request, int64_t retryAfterMillis, basq::CTime t, double& remainingShare,
                              int64_t resetSeconds);
  void onSuccessResponse(CRequest* request, basq::CTime t, double& remainingShare, int64_t resetSeconds);
  void onOtherErrorResponse(CRequest* request, basq::CTime t, double& remainingShare, int64_t resetSeconds);

  void scheduleRequest(CRequest* request, basq::CTime t);
  void reschedulePendingRequests(basq::CTime t);
  void removeRequestFromMap(const CRequest* request);
  void handleAutomaticPhaseChanges(basq::CTime t);
  void handleAbort(basq::CTime t, CRequest* request);
  void enterPhase(const basq::String& reason, Phase phase, basq::CTime t, basq::CTimeSpan duration);
  void enterCoolPhase(const basq::String& reason, basq::CTime t);
  void enterCoolingDownPhase(const basq::String& reason, basq::CTime t);
  void enterHotPhase(const basq::String& reason, Cause cause, basq::CTime t, basq::CTimeSpan duration);
  void enterAbortPhase(const basq::String& reason, basq::CTime t);
  void garbageCollect(basq::CTime t);
  double calcAverageRequestsPerSecond(basq::CTime t, basq::CTimeSpan window) const;

 private:
  void onWaitResponse(CRequest* request, int64_t retryAfterMillis, basq::CTime t, double remainingShare,
                      int64_t resetSeconds, bool rateLimit);
  void onNonWaitNonLimitResponse(CRequest* request, basq::CTime t, double remainingShare, int64_t resetSeconds);
  void log(const basq::String& text) const;

  mutable basq::CMutex m_mutex;
  basq::String m_name;
  double m_minRateLimit;
  int32_t m_abortTimeoutMillis = kAbortTimeoutMillis;
  int32_t m_maxHotMillis = kMaxHotMillis;
  Phase m_phase GUARDED_BY(m_mutex) = Cool;
  Cause m_cause GUARDED_BY(m_mutex) = None;
  basq::CTime m_phaseStartTime GUARDED_BY(m_mutex);
  basq::CTime m_phaseEndTime GUARDED_BY(m_mutex);
  double m_currRateLimit = -1.0;
  basq::CTime m_nextIncreaseTime GUARDED_BY(m_mutex);
  bool m_increaseAllowed GUARDED_BY(m_mutex) = true;
  int64_t m_increaseCount GUARDED_BY(m_mutex) = 0;
  basq::CTime m_incidentStartTime GUARDED_BY(m_mutex);
  int32_t m_nearLimitPercent = kNearLimitPercent;
  // Slot in microseconds to the record holding it; no reference held (a
  // record leaves the map before it dies).
  std::map<int64_t, CRequest*> m_pendingRequests GUARDED_BY(m_mutex);
  basq::CTime m_lastScheduledTime GUARDED_BY(m_mutex);
  // Start times in microseconds, kept for five minutes.
  std::set<int64_t> m_startTimes GUARDED_BY(m_mutex);
};

// The process-wide registry of limiters, one per service key.
class CRequestRateLimiterManager : public basq::CBase {
 public:
  static basq::P<CRequestRateLimiterManager> get();

  // The key is the service key, or the URI's host in lower case when that
  // is empty. The limits matter only to the call that makes the limiter.
  basq::P<CRequestRateLimiter> getLimiterForURI(const basq::CURI& uri, const basq::String& serviceKey,
                                                double initialRateLimit, double minRateLimit);
  // Limiters still held elsewhere live on; the next lookup makes new ones.
  void clearAllLimiters();

 protected:
  // Without the lock: the global slot's teardown calls it.
  void dispose() NO_THREAD_SAFETY_ANALYSIS;
  static void disposeGlobalInstance();

 private:
  basq::CMutex m_mutex;
  std::map<basq::String, basq::P<CRequestRateLimiter>> m_limiters GUARDED_BY(m_mutex);
};

}  // namespace skyvault
