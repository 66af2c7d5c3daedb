/*
 * Paces requests to services so that their rate limits are respected, with one limiter per service
 * key or host, handed out by a shared manager. A caller takes a record from a limiter, asks
 * checkStart again after each wait until it is told to start or abort, and then reports the
 * answer. The answers drive the phases: a demand to wait leads to Hot, or to Abort once an
 * incident has lasted too long; both run out into CoolingDown, and a later answer without such a
 * demand restores Cool. A change of phase deals the waiting records new time slots. The limiter's
 * lock is taken before a record's, never the reverse, and must be recursive because methods call
 * one another while holding it.
 */
#include "skyvault/RequestRateLimiter.h"

#include <cmath>
#include <cstdio>
#include <vector>

#include "basq/Log.h"
#include "basq/SafeGlobalSlot.h"

namespace skyvault {

using basq::CMutexLock;
using basq::CTime;
using basq::CTimeSpan;
using basq::String;

namespace {

// Callers may pass an invalid time to mean the present moment.
CTime orNow(CTime t) { return t.isValid() ? t : CTime::now(); }

// As the wide printf format "%f" writes it.
String fmt(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%f", v);
  return String(buf);
}

// The percentage is cut, not rounded: a share of 0.109 counts as 10 and still passes a threshold
// of 10. A share of -1 becomes -100 and fails the lower bound, so it never counts as nearly used
// up.
bool nearlyUsedUp(double remainingShare, int32_t nearLimitPercent) {
  const double percent = std::trunc(remainingShare * 100.0);
  return percent >= 0 && percent <= nearLimitPercent;
}

}  // namespace

// ------------------------------------------------------------ the record

void CRequestRateLimiter::CRequest::markStarted(CTime t) {
  CMutexLock lock(m_mutex);
  m_startTime = orNow(t);
  // Set once and kept through retries, while m_startTime moves with each attempt; handleAbort
  // measures a request's whole struggle from here.
  if (!m_firstStartTime.isValid()) m_firstStartTime = m_startTime;
}

void CRequestRateLimiter::CRequest::markEnded(CTime t) {
  CMutexLock lock(m_mutex);
  m_endTime = orNow(t);
}

CTime CRequestRateLimiter::CRequest::getScheduledTime() const {
  CMutexLock lock(m_mutex);
  return m_scheduledTime;
}
bool CRequestRateLimiter::CRequest::isScheduled() const {
  CMutexLock lock(m_mutex);
  return m_isScheduled;
}
CTime CRequestRateLimiter::CRequest::getFirstStartTime() const {
  CMutexLock lock(m_mutex);
  return m_firstStartTime;
}
CTime CRequestRateLimiter::CRequest::getStartTime() const {
  CMutexLock lock(m_mutex);
  return m_startTime;
}
CTime CRequestRateLimiter::CRequest::getEndTime() const {
  CMutexLock lock(m_mutex);
  return m_endTime;
}

// The map holds plain pointers, so the record must leave it before the memory goes. Otherwise
// reschedulePendingRequests could follow a dangling pointer.
void CRequestRateLimiter::CRequest::deleteThis() const {
  {
    CMutexLock lock(m_limiter->m_mutex);
    m_limiter->removeRequestFromMap(this);
  }
  delete this;
}

// ------------------------------------------------------------ the limiter

CRequestRateLimiter::CRequestRateLimiter(const String& name, double initialRateLimit, double minRateLimit)
    : m_name(name), m_minRateLimit(minRateLimit == -1.0 ? 3.0 : minRateLimit) {
  // A limit given by the caller can fall but never rise: raises are off, and the count of 1 keeps
  // onWaitResponse from turning them on after a decrease.
  if (initialRateLimit > 0) {
    m_currRateLimit = initialRateLimit;
    m_increaseAllowed = false;
    m_increaseCount = 1;
  }
}

// The new record has no slot yet; its first checkStart gives it one. The time argument is ignored.
basq::P<CRequestRateLimiter::CRequest> CRequestRateLimiter::newRequest(CTime) {
  CMutexLock lock(m_mutex);
  return basq::P<CRequest>(new CRequest(this));
}

void CRequestRateLimiter::onRequestDelete(const CRequest* request) {
  CMutexLock lock(m_mutex);
  removeRequestFromMap(request);
}

CRequestRateLimiter::Phase CRequestRateLimiter::getPhase() const {
  CMutexLock lock(m_mutex);
  return m_phase;
}
CRequestRateLimiter::Cause CRequestRateLimiter::getCause() const {
  CMutexLock lock(m_mutex);
  return m_cause;
}
CTime CRequestRateLimiter::getPhaseEndTime() const {
  CMutexLock lock(m_mutex);
  return m_phaseEndTime;
}

String CRequestRateLimiter::phaseToString(int32_t phase) {
  switch (phase) {
    case Cool: return "Cool";
    case Hot: return "Hot";
    case CoolingDown: return "CoolingDown";
    case Abort: return "Abort";
    default: return "<unknown phase>";
  }
}

void CRequestRateLimiter::log(const String& text) const { basq::logWarning("Request rate limiter [" + m_name + "]: " + text); }

void CRequestRateLimiter::scheduleRequest(CRequest* request, CTime t) {
  CMutexLock lock(m_mutex);
  int64_t spacingMillis = 0;
  // 1000 ms apart outside Cool; under a limit, just over 1000 ms divided by the limit (126 ms
  // at 8 a second), so the limit is never quite reached.
  if (m_phase != Cool) spacingMillis = 1000;
  else if (m_currRateLimit > 0) spacingMillis = 1 - static_cast<int64_t>(-1000.0 / m_currRateLimit);
  // Slots follow the last one handed out, not the last real start, so requests that arrive
  // together queue up one behind the other.
  CTime candidate = m_lastScheduledTime + CTimeSpan::fromMillis(spacingMillis);
  // A slot in the past moves up to t, so idle time is not saved up for a later burst.
  if (!m_lastScheduledTime.isValid() || candidate < t) candidate = t;
  // No slot falls inside Hot or Abort. With an end at 10 s, the first waiting record gets 10 s and
  // the next ones 11 s and 12 s, since each builds on the slot before.
  if ((m_phase == Hot || m_phase == Abort) && m_phaseEndTime.isValid() && candidate < m_phaseEndTime)
    candidate = m_phaseEndTime;
  while (m_pendingRequests.count(candidate.toMicros())) candidate += CTimeSpan::fromMicros(1);
  {
    CMutexLock recordLock(request->m_mutex);
    request->m_isScheduled = true;
    request->m_scheduledTime = candidate;
  }
  // The key is the slot in microseconds, and the loop above has moved it on until it was free;
  // without that, two records with equal slots would overwrite each other. While a record is
  // scheduled, its m_scheduledTime must stay equal to its key, because removal looks it up that
  // way.
  m_pendingRequests[candidate.toMicros()] = request;
  m_lastScheduledTime = candidate;
}

void CRequestRateLimiter::reschedulePendingRequests(CTime t) {
  CMutexLock lock(m_mutex);
  // Plain pointers: a record leaves the map under this lock before it is
  // freed, so none can go while we hold it. Taking counted references here
  // could revive a record whose last reference is already gone.
  std::vector<CRequest*> records;
  for (const auto& [slot, record] : m_pendingRequests)
    if (record->isScheduled()) records.push_back(record);
  m_pendingRequests.clear();
  // Spacing restarts from the newest real start. The old value belonged to slots just thrown away
  // and would push the new ones needlessly far out.
  m_lastScheduledTime = m_startTimes.empty() ? CTime() : CTime::fromMicros(*m_startTimes.rbegin());
  for (CRequest* record : records) scheduleRequest(record, t);
}

void CRequestRateLimiter::removeRequestFromMap(const CRequest* request) {
  CMutexLock lock(m_mutex);
  CMutexLock recordLock(request->m_mutex);
  if (!request->m_isScheduled) return;
  // The slot may be held by another record, so the entry goes only if it points to this one.
  auto it = m_pendingRequests.find(request->m_scheduledTime.toMicros());
  if (it != m_pendingRequests.end() && it->second == request) m_pendingRequests.erase(it);
}

// Decides whether a request may go now. A wait is a hint to ask again, not a promise: with a slot
// 5 s away in Cool under a limit, the answer is 1000 ms, and the next call judges afresh.
CRequestRateLimiter::StartInfo CRequestRateLimiter::checkStart(CRequest* request, CTime t) {
  CMutexLock lock(m_mutex);
  t = orNow(t);
  // This has to come first, or a Hot or Abort phase that has already run out would still shape the
  // slot and the answer.
  handleAutomaticPhaseChanges(t);
  StartInfo info;
  // A record that already has a slot keeps it, so asking repeatedly does not send it to the back
  // of the queue.
  if (!request->isScheduled()) scheduleRequest(request, t);
  CTime cap;
  // A wait is capped 1 s past the phase's end, or 1 s from now, so a change of phase is seen soon.
  if (m_phase == Hot || m_phase == Abort) cap = m_phaseEndTime + CTimeSpan::fromSeconds(1);
  else if (m_phase == CoolingDown || m_currRateLimit > 0) cap = t + CTimeSpan::fromSeconds(1);
  CTime end = std::min(request->getScheduledTime(), cap);
  // Whole milliseconds only: a slot 999 microseconds away gives 0, and the request starts now.
  info.waitMillis = (end - t).toMicros() / 1000;
  if (m_phase == Abort) {
    info.action = StartInfo::Abort;
  } else if (info.waitMillis >= 1) {
    info.action = StartInfo::Wait;
  } else {
    info.action = StartInfo::Start;
    info.waitMillis = 0;
    m_startTimes.insert(t.toMicros());
    // The slot must be freed before the flag is cleared, because removeRequestFromMap returns at
    // once for an unscheduled record. The scheduled time itself stays, and
    // onNonWaitNonLimitResponse reads it later.
    removeRequestFromMap(request);
    CMutexLock recordLock(request->m_mutex);
    request->m_isScheduled = false;
  }
  info.cause = m_cause;
  return info;
}

// Time alone ends just Hot and Abort, and both lead to CoolingDown, not straight to Cool.
// CoolingDown has no end time and waits for an answer that proves the service is willing again.
void CRequestRateLimiter::handleAutomaticPhaseChanges(CTime t) {
  CMutexLock lock(m_mutex);
  if (!m_phaseEndTime.isValid() || m_phaseEndTime > t) return;
  if (m_phase == Abort) enterCoolingDownPhase("abort phase ended", t);
  else if (m_phase == Hot) enterCoolingDownPhase("hot phase ended", t);
}

// An invalid duration makes the phase open-ended. The text is built before m_phase changes, since
// it names the old phase.
void CRequestRateLimiter::enterPhase(const String& reason, Phase phase, CTime t, CTimeSpan duration) {
  CMutexLock lock(m_mutex);
  String text = "Switching to " + phaseToString(phase) + " phase (from " + phaseToString(m_phase) + " phase; ";
  if (duration.isValid()) text += "duration: " + fmt(static_cast<double>(duration.toMicros()) / 1e6) + " seconds; ";
  log(text + " reason: " + reason + ")");
  m_phase = phase;
  m_phaseStartTime = t;
  m_phaseEndTime = duration.isValid() ? t + duration : CTime();
  // Must follow the assignments above, because scheduleRequest reads the new phase and its end to
  // place the slots.
  reschedulePendingRequests(t);
}

void CRequestRateLimiter::enterCoolPhase(const String& reason, CTime t) { enterPhase(reason, Cool, t, CTimeSpan::invalid()); }

void CRequestRateLimiter::enterCoolingDownPhase(const String& reason, CTime t) {
  enterPhase(reason, CoolingDown, t, CTimeSpan::invalid());
}

void CRequestRateLimiter::enterHotPhase(const String& reason, Cause cause, CTime t, CTimeSpan duration) {
  CMutexLock lock(m_mutex);
  // The other phases leave the cause alone, so during CoolingDown it still tells why the last Hot
  // phase began.
  m_cause = cause;
  enterPhase(reason, Hot, t, duration);
}

void CRequestRateLimiter::enterAbortPhase(const String& reason, CTime t) {
  // Abort lasts 30 minutes: a service that keeps refusing is given time before it is tried again.
  enterPhase(reason, Abort, t, CTimeSpan::fromMinutes(30));
}

// Picks the longer hint, but trusts the reset time only when the share is nearly used up. A
// retry-after of 500 ms with a reset in 3 s then gives 3000 and sets usedReset; with plenty left
// it stays at 500.
int64_t CRequestRateLimiter::calcWaitTimeMillisFromHeaderValues(double remainingShare, int64_t resetSeconds,
                                                                bool& usedReset, int64_t retryAfterMillis) {
  usedReset = false;
  int64_t wait = retryAfterMillis;
  if (resetSeconds >= 1 && nearlyUsedUp(remainingShare, kNearLimitPercent) && resetSeconds * 1000 > retryAfterMillis) {
    wait = resetSeconds * 1000;
    usedReset = true;
  }
  return wait < 0 ? 0 : wait;
}

// Returns true if the wait was changed. With the rate limit values 2000 and 1000, a missing hint
// of 0 becomes 2000, while a hint of 400 becomes 1000.
bool CRequestRateLimiter::clipWaitTimeMillis(int64_t& wait, int64_t defaultMillis, int64_t minimumMillis,
                                             int64_t maximumMillis) {
  if (wait < 1) {
    wait = defaultMillis;
    return true;
  }
  bool changed = false;
  if (wait < minimumMillis) {
    wait = minimumMillis;
    changed = true;
  }
  if (wait > maximumMillis) {
    wait = maximumMillis;
    changed = true;
  }
  return changed;
}

void CRequestRateLimiter::onRateLimitResponse(CRequest* request, int64_t retryAfterMillis, CTime t, double& remainingShare,
                                              int64_t resetSeconds) {
  onWaitResponse(request, retryAfterMillis, t, remainingShare, resetSeconds, true);
}

void CRequestRateLimiter::onWaitAndRetryResponse(CRequest* request, int64_t retryAfterMillis, CTime t,
                                                 double& remainingShare, int64_t resetSeconds) {
  onWaitResponse(request, retryAfterMillis, t, remainingShare, resetSeconds, false);
}

void CRequestRateLimiter::onWaitResponse(CRequest* request, int64_t retryAfterMillis, CTime t, double remainingShare,
                                         int64_t resetSeconds, bool rateLimit) {
  CMutexLock lock(m_mutex);
  t = orNow(t);
  handleAutomaticPhaseChanges(t);
  // Runs before the limit is touched: if it enters Abort, both the decrease and the Hot phase
  // below are skipped.
  handleAbort(t, request);
  // Only the first refusal in Cool lowers the limit. It then switches to Hot, so late refusals
  // from the same burst extend the wait without cutting the limit again.
  if (rateLimit && m_phase == Cool) {
    if (m_currRateLimit <= 0) {
      // The first limit is 8 requests a second: below what the services allow, raised as they bear it.
      m_currRateLimit = 8.0;
      m_increaseAllowed = true;
      log("activating rate limiting with an initial limit of " + fmt(m_currRateLimit) + " requests / second.");
    } else {
      const double old = m_currRateLimit;
      // From 8 the limit falls to 6.4, 5.12, 4.096 and 3.2768; the next step, about 2.62, is
      // lifted to the default minimum of 3.
      m_currRateLimit = old * 0.8;
      // Once a raise has been followed by a refusal, the ceiling is known and raising stops for
      // good. Without an earlier raise it stays allowed.
      m_increaseAllowed = m_increaseCount == 0;
      log("decreasing rate limit down to " + fmt(m_currRateLimit) + " requests / second (oldLimit: " + fmt(old) + ").");
    }
    if (m_minRateLimit > m_currRateLimit) {
      m_currRateLimit = m_minRateLimit;
      log("new limit is below minimum. Setting to " + fmt(m_currRateLimit) + " requests / second.");
    }
  }
  if (m_phase != Abort) {
    bool usedReset = false;
    int64_t wait = calcWaitTimeMillisFromHeaderValues(remainingShare, resetSeconds, usedReset, retryAfterMillis);
    // Defaults and lower bounds of the Hot phase, so a missing or tiny hint cannot spin: a rate limit
    // 2000 ms, at least 1000; a wait-and-retry answer 200 ms, at least 100.
    constexpr int64_t kRateLimitDefaultMillis = 2000, kRateLimitMinimumMillis = 1000;
    constexpr int64_t kRetryDefaultMillis = 200, kRetryMinimumMillis = 100;
    const bool clipped =
        rateLimit ? clipWaitTimeMillis(wait, kRateLimitDefaultMillis, kRateLimitMinimumMillis, m_maxHotMillis)
                  : clipWaitTimeMillis(wait, kRetryDefaultMillis, kRetryMinimumMillis, m_maxHotMillis);
    String reason = rateLimit ? "got rate limit response" : "got non-rate-limit wait-and-retry response";
    reason += clipped ? " (clipped duration)" : usedReset ? " (RateLimit duration)" : " (RetryAfter duration)";
    enterHotPhase(reason, rateLimit ? RateLimit : WaitAndRetry, t, CTimeSpan::fromMillis(wait));
  }
  garbageCollect(t);
}

void CRequestRateLimiter::onSuccessResponse(CRequest* request, CTime t, double& remainingShare, int64_t resetSeconds) {
  onNonWaitNonLimitResponse(request, t, remainingShare, resetSeconds);
}

void CRequestRateLimiter::onOtherErrorResponse(CRequest* request, CTime t, double& remainingShare, int64_t resetSeconds) {
  onNonWaitNonLimitResponse(request, t, remainingShare, resetSeconds);
}

// Handles success and other errors alike: either shows that the service is no longer asking
// callers to wait.
void CRequestRateLimiter::onNonWaitNonLimitResponse(CRequest* request, CTime t, double remainingShare,
                                                    int64_t resetSeconds) {
  CMutexLock lock(m_mutex);
  t = orNow(t);
  // Any such answer ends the incident, so the time counted towards Abort starts over at the next
  // refusal.
  m_incidentStartTime = CTime();
  int64_t headerWait = 0;
  // The headers can announce a limit before it is hit, so even a success may lead to Hot.
  if (resetSeconds >= 1 && nearlyUsedUp(remainingShare, m_nearLimitPercent)) headerWait = resetSeconds * 1000;
  if (headerWait >= 1) {
    const bool clipped = headerWait < 1000 || headerWait > m_maxHotMillis;
    const int64_t duration = std::min<int64_t>(std::max<int64_t>(headerWait, 1000), m_maxHotMillis);
    enterHotPhase(String("got rate limit header") + (clipped ? " (clipped duration)" : ""), RateLimit, t,
                  CTimeSpan::fromMillis(duration));
    garbageCollect(t);
    return;
  }
  handleAutomaticPhaseChanges(t);
  const CTime s = request->getScheduledTime();
  // A request scheduled before the cool-down began says nothing about the service's present state,
  // so its answer does not restore Cool.
  if (m_phase == CoolingDown && s >= m_phaseStartTime) {
    enterCoolPhase("got non-rate-limit response", t);
  } else if (m_phase == Cool && m_currRateLimit > 0 && m_increaseAllowed &&
             (!m_nextIncreaseTime.isValid() || m_nextIncreaseTime <= s)) {
    // The limit rises after 15 s near it, and again 30 s later at the soonest, so a rise is earned.
    const CTimeSpan window = CTimeSpan::fromSeconds(15);
    const double average = calcAverageRequestsPerSecond(s, window);
    // At a limit of 8 the bar is 7.2 a second, that is 108 starts within the 15 s; the limit then
    // becomes 9.6. A limit that was hardly used has not been tested and stays.
    if (average >= 0.9 * m_currRateLimit) {
      const double old = m_currRateLimit;
      m_currRateLimit = old * 1.2;
      log("Increasing rate limit to " + fmt(m_currRateLimit) + " because in the last " +
          basq::toString(window.toMicros() / 1000000) +
          " seconds we have been close to the old limit and nothing happened (oldLimit: " + fmt(old) +
          ", actualRate: " + fmt(average) + ").");
      ++m_increaseCount;
      m_nextIncreaseTime = t + CTimeSpan::fromSeconds(30);
      // Waiting records hold slots spaced for the old limit; this moves them closer together.
      reschedulePendingRequests(t);
    }
  }
  garbageCollect(t);
}

// Measures how long the service has kept this request waiting. If the incident began at 10 s, the
// request first started at 4 s, its last attempt ran from 38 s to 40 s and t is 40 s, the length
// is 36 - 2 = 34 s.
void CRequestRateLimiter::handleAbort(CTime t, CRequest* request) {
  CMutexLock lock(m_mutex);
  if (!m_incidentStartTime.isValid()) m_incidentStartTime = t;
  if (m_phase == Abort) return;
  CTime firstStart, start, end;
  {
    CMutexLock recordLock(request->m_mutex);
    firstStart = request->m_firstStartTime;
    start = request->m_startTime;
    end = request->m_endTime;
  }
  if (!firstStart.isValid()) return;
  const CTime begin = std::min(m_incidentStartTime, firstStart);
  int64_t lengthMillis = (t - begin).toMicros() / 1000;
  // The last attempt's own running time is not waiting, so it is taken off. The caller must mark
  // the end before reporting the answer, or the end of an earlier attempt is paired with the new
  // start.
  if (start.isValid() && end.isValid()) lengthMillis -= (end - start).toMicros() / 1000;
  if (lengthMillis < 0) lengthMillis = 0;
  if (lengthMillis >= m_abortTimeoutMillis) enterAbortPhase("rate limit incident duration exceeded abort timeout", t);
}

void CRequestRateLimiter::garbageCollect(CTime t) {
  CMutexLock lock(m_mutex);
  // Start times older than 5 minutes are dropped: no window looks further back.
  const int64_t limit = (t - CTimeSpan::fromMinutes(5)).toMicros();
  m_startTimes.erase(m_startTimes.begin(), m_startTimes.upper_bound(limit));
}

// Counts starts from t - window to t, both ends included, and divides by the full window: 60
// starts in a 5 s burst count as 4 a second over 15 s. A lone start gives 0.
double CRequestRateLimiter::calcAverageRequestsPerSecond(CTime t, CTimeSpan window) const {
  CMutexLock lock(m_mutex);
  if (!t.isValid()) return 0.0;
  const int64_t from = (t - window).toMicros();
  auto first = m_startTimes.lower_bound(from);
  auto last = m_startTimes.upper_bound(t.toMicros());
  const auto count = std::distance(first, last);
  if (count <= 1) return 0.0;
  return static_cast<double>(count) / (static_cast<double>(window.toMicros()) / 1e6);
}

// ------------------------------------------------------------ the manager

namespace {
basq::CSafeGlobalSlot g_managerSlot;
}

basq::P<CRequestRateLimiterManager> CRequestRateLimiterManager::get() {
  auto* holder = g_managerSlot.use<basq::P<CRequestRateLimiterManager>>(
      []() -> void* { return new basq::P<CRequestRateLimiterManager>(new CRequestRateLimiterManager()); },
      [](void* p) {
        // Deleting the holder drops just one reference. Clearing the limiters first releases them
        // even if someone still holds the manager.
        disposeGlobalInstance();
        delete static_cast<basq::P<CRequestRateLimiterManager>*>(p);
      });
  return *holder;
}

// The rate arguments matter only when the limiter is created; later calls with the same key get
// the existing one with its learned limit. Lookup and insertion share one lock, so two threads
// cannot create rivals for one key.
basq::P<CRequestRateLimiter> CRequestRateLimiterManager::getLimiterForURI(const basq::CURI& uri, const String& serviceKey,
                                                                          double initialRateLimit, double minRateLimit) {
  CMutexLock lock(m_mutex);
  String key = serviceKey;
  // Without a service key the lowercased host is used, so spellings that differ in case share a
  // limiter. A given key is taken as it stands.
  if (key.isEmpty()) {
    key = uri.getHost();
    key.MakeLower();
  }
  auto it = m_limiters.find(key);
  if (it != m_limiters.end()) return it->second;
  basq::P<CRequestRateLimiter> limiter = new CRequestRateLimiter(key, initialRateLimit, minRateLimit);
  m_limiters[key] = limiter;
  return limiter;
}

// The next lookup creates a fresh limiter with no learned limit or phase, while anyone still
// holding an old one goes on using it.
void CRequestRateLimiterManager::clearAllLimiters() {
  CMutexLock lock(m_mutex);
  m_limiters.clear();
}

void CRequestRateLimiterManager::dispose() { m_limiters.clear(); }

void CRequestRateLimiterManager::disposeGlobalInstance() {
  auto* holder = static_cast<basq::P<CRequestRateLimiterManager>*>(g_managerSlot.peek());
  if (holder && *holder) (*holder)->dispose();
}

}  // namespace skyvault
