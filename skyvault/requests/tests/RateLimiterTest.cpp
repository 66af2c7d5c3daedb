#include <gtest/gtest.h>

#include <vector>

#include "SkyvaultTestSupport.h"
#include "skyvault/RateLimitError.h"
#include "skyvault/RequestRateLimiter.h"

using basq::CTime;
using basq::CTimeSpan;
using basq::P;
using basq::String;
using skyvault::CRateLimitError;
using skyvault::CRequestRateLimiter;
using skyvault::CRequestRateLimiterManager;
using Record = skyvault::CRequestRateLimiter::CRequest;
using StartInfo = skyvault::CRequestRateLimiter::StartInfo;
using skyvaulttest::countLogLines;

namespace {

// The algorithms take explicit times, so no clock is needed.
class Limiter : public CRequestRateLimiter {
 public:
  using CRequestRateLimiter::calcAverageRequestsPerSecond;
  using CRequestRateLimiter::checkStart;
  using CRequestRateLimiter::CRequestRateLimiter;
  using CRequestRateLimiter::onOtherErrorResponse;
  using CRequestRateLimiter::onRateLimitResponse;
  using CRequestRateLimiter::onSuccessResponse;
  using CRequestRateLimiter::onWaitAndRetryResponse;

  void rateLimit(Record* r, int64_t wait, CTime t, double share = 1.0, int64_t reset = 0) {
    onRateLimitResponse(r, wait, t, share, reset);
  }
  void waitAndRetry(Record* r, int64_t wait, CTime t, double share = 1.0, int64_t reset = 0) {
    onWaitAndRetryResponse(r, wait, t, share, reset);
  }
  void success(Record* r, CTime t, double share = 1.0, int64_t reset = 0) { onSuccessResponse(r, t, share, reset); }

  // Runs one request through the start checks from t, sleeping as told;
  // returns the time it started.
  CTime startAt(Record* r, CTime t) {
    for (int i = 0; i < 10000; ++i) {
      StartInfo info = checkStart(r, t);
      if (info.action == StartInfo::Start) {
        r->markStarted(t);
        return t;
      }
      EXPECT_EQ(info.action, StartInfo::Wait);
      t += CTimeSpan::fromMillis(info.waitMillis);
    }
    ADD_FAILURE() << "never started";
    return t;
  }

  // From a Hot phase back to Cool: the phase ends, and an ordinary answer
  // to a request slotted in CoolingDown follows. Returns the time after.
  CTime coolDown(CTime t) {
    if (getPhaseEndTime().isValid() && t < getPhaseEndTime()) t = getPhaseEndTime();
    P<Record> r = newRequest();
    t = startAt(r, t);
    success(r, t);
    EXPECT_EQ(getPhase(), Cool);
    return t;
  }
};

const CTime T0 = CTime::fromMicros(1'800'000'000'000'000);

CTime at(int64_t millis) { return T0 + CTimeSpan::fromMillis(millis); }

std::string prefix(const char* name) { return std::string("Request rate limiter [") + name + "]: "; }

}  // namespace

TEST(RateLimiter, EachRateLimitInTheCoolPhaseLowersTheLimitDownToTheMinimum) {
  struct Case {
    double minimum;
    std::vector<double> limits;
    bool clampedAtEnd;
  } cases[] = {
      {-1.0, {8.0, 6.4, 5.12, 4.096, 3.2768, 3.0}, true},
      {2.0, {8.0, 6.4, 5.12, 4.096, 3.2768, 2.62144}, false},
  };
  for (const auto& c : cases) {
    basq::P<basq::CLogCapture> log = new basq::CLogCapture();
    P<Limiter> limiter = new Limiter("svc", -1.0, c.minimum);
    EXPECT_EQ(limiter->getCurrRateLimit(), -1.0);
    CTime t = T0;
    for (double expected : c.limits) {
      P<Record> r = limiter->newRequest();
      t = limiter->startAt(r, t);
      limiter->rateLimit(r, -1, t);
      EXPECT_NEAR(limiter->getCurrRateLimit(), expected, 1e-9) << c.minimum;
      EXPECT_EQ(limiter->getPhase(), CRequestRateLimiter::Hot);
      t = limiter->coolDown(t);
    }
    const std::string p = prefix("svc");
    EXPECT_TRUE(log->contains(String(p + "activating rate limiting with an initial limit of 8.000000 requests / second.")));
    EXPECT_TRUE(log->contains(String(p + "decreasing rate limit down to 6.400000 requests / second (oldLimit: 8.000000).")));
    EXPECT_TRUE(log->contains(String(p + "decreasing rate limit down to 2.621440 requests / second (oldLimit: 3.276800).")));
    EXPECT_EQ(log->contains(String(p + "new limit is below minimum. Setting to 3.000000 requests / second.")), c.clampedAtEnd);
  }
}

TEST(RateLimiter, AHotPhaseLastsTheClippedWait) {
  struct Case {
    bool rateLimit;
    int64_t wait;
    double share;
    int64_t reset;
    int64_t hotMillis;
    const char* reason;
  } cases[] = {
      {true, -1, 1.0, 0, 2000, "got rate limit response (clipped duration)"},
      {true, 500, 1.0, 0, 1000, "got rate limit response (clipped duration)"},
      {true, 5000, 1.0, 0, 5000, "got rate limit response (RetryAfter duration)"},
      {true, 300000, 1.0, 0, 200000, "got rate limit response (clipped duration)"},
      {true, 2000, 0.05, 30, 30000, "got rate limit response (RateLimit duration)"},
      {true, 2000, 0.11, 30, 2000, "got rate limit response (RetryAfter duration)"},
      {true, 40000, 0.05, 30, 40000, "got rate limit response (RetryAfter duration)"},
      {false, -1, 1.0, 0, 200, "got non-rate-limit wait-and-retry response (clipped duration)"},
      {false, 50, 1.0, 0, 100, "got non-rate-limit wait-and-retry response (clipped duration)"},
      {false, 2500, 1.0, 0, 2500, "got non-rate-limit wait-and-retry response (RetryAfter duration)"},
      {false, 0, 0.0, 12, 12000, "got non-rate-limit wait-and-retry response (RateLimit duration)"},
  };
  for (const auto& c : cases) {
    basq::P<basq::CLogCapture> log = new basq::CLogCapture();
    P<Limiter> limiter = new Limiter("k", -1.0, -1.0);
    P<Record> r = limiter->newRequest();
    limiter->startAt(r, T0);
    if (c.rateLimit) limiter->rateLimit(r, c.wait, T0, c.share, c.reset);
    else limiter->waitAndRetry(r, c.wait, T0, c.share, c.reset);
    EXPECT_EQ(limiter->getPhase(), CRequestRateLimiter::Hot) << c.reason;
    EXPECT_EQ(limiter->getCause(), c.rateLimit ? CRequestRateLimiter::RateLimit : CRequestRateLimiter::WaitAndRetry);
    EXPECT_EQ((limiter->getPhaseEndTime() - T0).toMillis(), c.hotMillis) << c.reason << " " << c.wait;
    EXPECT_TRUE(log->contains(String(c.reason))) << c.reason;
  }
  // The whole line once; two blanks stand before "reason".
  basq::P<basq::CLogCapture> log = new basq::CLogCapture();
  P<Limiter> limiter = new Limiter("k", -1.0, -1.0);
  P<Record> r = limiter->newRequest();
  limiter->rateLimit(r, -1, T0);
  EXPECT_TRUE(log->contains(String(prefix("k") + "Switching to Hot phase (from Cool phase; duration: 2.000000 seconds;  "
                                                 "reason: got rate limit response (clipped duration))")));
}

TEST(RateLimiter, AnOrdinaryAnswerWhoseHeadersSayTheQuotaIsNearlyUsedUpMakesItHot) {
  struct Case {
    double share;
    int64_t reset;
    bool hot;
    int64_t hotMillis;
    const char* reason;
  } cases[] = {
      {0.05, 30, true, 30000, "got rate limit header)"},
      {0.10, 30, true, 30000, "got rate limit header)"},
      {0.11, 30, false, 0, ""},
      {0.0, 500, true, 200000, "got rate limit header (clipped duration)"},
      {-0.5, 30, false, 0, ""},
      {0.05, 0, false, 0, ""},
  };
  for (const auto& c : cases) {
    basq::P<basq::CLogCapture> log = new basq::CLogCapture();
    P<Limiter> limiter = new Limiter("k", -1.0, -1.0);
    P<Record> r = limiter->newRequest();
    limiter->startAt(r, T0);
    limiter->success(r, T0, c.share, c.reset);
    EXPECT_EQ(limiter->getPhase(), c.hot ? CRequestRateLimiter::Hot : CRequestRateLimiter::Cool) << c.share;
    if (!c.hot) continue;
    EXPECT_EQ(limiter->getCause(), CRequestRateLimiter::RateLimit);
    EXPECT_EQ((limiter->getPhaseEndTime() - T0).toMillis(), c.hotMillis);
    EXPECT_TRUE(log->contains(String(c.reason))) << c.reason;
  }
}

TEST(RateLimiter, RequestsAskingAtOnceGetSlotsSpacedByTheLimit) {
  struct Case {
    double limit;
    int64_t spacing;
  } cases[] = {{8.0, 126}, {3.0, 334}, {100.0, 11}};
  for (const auto& c : cases) {
    P<Limiter> limiter = new Limiter("k", c.limit, -1.0);
    std::vector<P<Record>> records;
    for (int i = 0; i < 12; ++i) records.push_back(limiter->newRequest());
    for (int i = 0; i < 12; ++i) {
      StartInfo info = limiter->checkStart(records[i], T0);
      EXPECT_EQ(records[i]->getScheduledTime(), at(i * c.spacing)) << c.limit << " " << i;
      // A waiting request asks again at least once a second.
      const int64_t wait = std::min<int64_t>(i * c.spacing, 1000);
      EXPECT_EQ(info.waitMillis, wait);
      EXPECT_EQ(info.action, wait ? StartInfo::Wait : StartInfo::Start);
    }
  }
  // No limit: no spacing.
  P<Limiter> free = new Limiter("k", -1.0, -1.0);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(free->checkStart(free->newRequest(), T0).action, StartInfo::Start);
}

TEST(RateLimiter, DuringAHotPhaseNothingStartsAndSlotsBeginAtItsEndASecondApart) {
  P<Limiter> limiter = new Limiter("k", -1.0, -1.0);
  P<Record> failing = limiter->newRequest();
  limiter->startAt(failing, T0);
  limiter->rateLimit(failing, 5000, T0);  // Hot until 5 s
  std::vector<P<Record>> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(limiter->newRequest());
    StartInfo info = limiter->checkStart(waiting[i], at(1000));
    EXPECT_EQ(info.action, StartInfo::Wait);
    EXPECT_EQ(waiting[i]->getScheduledTime(), at(5000 + 1000 * i));
    // Until its slot, or a second after the phase end, whichever is earlier.
    EXPECT_EQ(info.waitMillis, std::min<int64_t>(4000 + 1000 * i, 5000));
    EXPECT_EQ(info.cause, CRequestRateLimiter::RateLimit);
  }
  EXPECT_EQ(limiter->checkStart(waiting[0], at(4999)).action, StartInfo::Wait);
  // At the end the phase is CoolingDown: one start a second.
  EXPECT_EQ(limiter->checkStart(waiting[0], at(5000)).action, StartInfo::Start);
  EXPECT_EQ(limiter->getPhase(), CRequestRateLimiter::CoolingDown);
  StartInfo second = limiter->checkStart(waiting[1], at(5000));
  EXPECT_EQ(second.action, StartInfo::Wait);
  EXPECT_EQ(second.waitMillis, 1000);
  // An answer to a request slotted before CoolingDown began keeps the phase;
  // one slotted in it (the waiting ones were slotted anew at its start)
  // returns to Cool.
  limiter->success(failing, at(5100));
  EXPECT_EQ(limiter->getPhase(), CRequestRateLimiter::CoolingDown);
  limiter->success(waiting[0], at(5200));
  EXPECT_EQ(limiter->getPhase(), CRequestRateLimiter::Cool);
}

TEST(RateLimiter, StartsCloseToTheLimitFor15SecondsRaiseItOnceIn30Seconds) {
  basq::P<basq::CLogCapture> log = new basq::CLogCapture();
  P<Limiter> limiter = new Limiter("k", -1.0, -1.0);
  P<Record> first = limiter->newRequest();
  limiter->rateLimit(first, -1, T0);
  CTime t = limiter->coolDown(T0);
  ASSERT_NEAR(limiter->getCurrRateLimit(), 8.0, 1e-9);
  // Back to back at the limit for 16 seconds.
  P<Record> last;
  const CTime begin = t;
  while (t < begin + CTimeSpan::fromSeconds(16)) {
    last = limiter->newRequest();
    t = limiter->startAt(last, t);
  }
  limiter->success(last, t);
  EXPECT_NEAR(limiter->getCurrRateLimit(), 9.6, 1e-9);
  EXPECT_EQ(countLogLines(*log, "Increasing rate limit to 9.600000 because in the last 15 seconds we have been close to "
                                "the old limit and nothing happened (oldLimit: 8.000000, actualRate: "),
            1);
  // Within the next 30 seconds no raise, however close the starts run.
  const CTime raised = t;
  while (t < raised + CTimeSpan::fromSeconds(29)) {
    last = limiter->newRequest();
    t = limiter->startAt(last, t);
    limiter->success(last, t);
  }
  EXPECT_NEAR(limiter->getCurrRateLimit(), 9.6, 1e-9);
  while (t < raised + CTimeSpan::fromSeconds(31)) {
    last = limiter->newRequest();
    t = limiter->startAt(last, t);
  }
  limiter->success(last, t);
  EXPECT_NEAR(limiter->getCurrRateLimit(), 11.52, 1e-9);
  // A fall after a raise: never raised again.
  limiter->rateLimit(last, -1, t);
  t = limiter->coolDown(t);
  const double fallen = limiter->getCurrRateLimit();
  EXPECT_NEAR(fallen, 11.52 * 0.8, 1e-9);
  const CTime afterFall = t;
  while (t < afterFall + CTimeSpan::fromSeconds(50)) {
    last = limiter->newRequest();
    t = limiter->startAt(last, t);
    limiter->success(last, t);
  }
  EXPECT_EQ(limiter->getCurrRateLimit(), fallen);
}

TEST(RateLimiter, ALimitGivenAtConstructionIsNeverRaised) {
  P<Limiter> limiter = new Limiter("k", 5.0, -1.0);
  CTime t = T0;
  P<Record> last;
  while (t < T0 + CTimeSpan::fromSeconds(40)) {
    last = limiter->newRequest();
    t = limiter->startAt(last, t);
    limiter->success(last, t);
  }
  EXPECT_EQ(limiter->getCurrRateLimit(), 5.0);
}

TEST(RateLimiter, AnIncidentOf410SecondsAbortsFor30MinutesThenCoolsDown) {
  basq::P<basq::CLogCapture> log = new basq::CLogCapture();
  P<Limiter> limiter = new Limiter("k", -1.0, -1.0);
  P<Record> r = limiter->newRequest();
  limiter->startAt(r, T0);
  for (int64_t s = 0; s < 410; s += 10) {
    r->markStarted(at(s * 1000));
    limiter->rateLimit(r, 1000, at(s * 1000));
    ASSERT_EQ(limiter->getPhase(), CRequestRateLimiter::Hot) << s;
  }
  // The time the latest attempt took does not count.
  r->markStarted(at(405000));
  r->markEnded(at(410000));
  limiter->rateLimit(r, 1000, at(410000));
  EXPECT_EQ(limiter->getPhase(), CRequestRateLimiter::Hot);
  r->markStarted(at(410000));
  r->markEnded(at(410000));
  limiter->rateLimit(r, 1000, at(410000));
  EXPECT_EQ(limiter->getPhase(), CRequestRateLimiter::Abort);
  EXPECT_TRUE(log->contains(String(prefix("k") + "Switching to Abort phase (from Hot phase; duration: 1800.000000 seconds;  "
                                                 "reason: rate limit incident duration exceeded abort timeout)")));
  P<Record> later = limiter->newRequest();
  StartInfo info = limiter->checkStart(later, at(410000 + 60000));
  EXPECT_EQ(info.action, StartInfo::Abort);
  EXPECT_EQ(info.waitMillis, 1800000 - 60000);
  EXPECT_EQ(info.cause, CRequestRateLimiter::RateLimit);
  // Further rate limits in the abort phase change nothing.
  limiter->rateLimit(r, 1000, at(500000));
  EXPECT_EQ(limiter->getPhaseEndTime(), at(410000 + 1800000));
  EXPECT_EQ(limiter->checkStart(later, at(410000 + 1800000 - 1)).action, StartInfo::Abort);
  EXPECT_EQ(limiter->checkStart(later, at(410000 + 1800000)).action, StartInfo::Start);
  EXPECT_EQ(limiter->getPhase(), CRequestRateLimiter::CoolingDown);
  EXPECT_TRUE(log->contains(String(prefix("k") + "Switching to CoolingDown phase (from Abort phase;  reason: abort phase ended)")));
}

TEST(RateLimiter, AnOrdinaryAnswerEndsTheIncident) {
  P<Limiter> limiter = new Limiter("k", -1.0, -1.0);
  P<Record> r = limiter->newRequest();
  limiter->startAt(r, T0);
  limiter->waitAndRetry(r, -1, at(0));
  limiter->rateLimit(r, -1, at(300000));
  P<Record> other = limiter->newRequest();
  double share = 1.0;
  limiter->onOtherErrorResponse(other, at(300500), share, 0);
  // Counted from the first start of the request that gets the next one.
  limiter->rateLimit(r, -1, at(409000));
  EXPECT_EQ(limiter->getPhase(), CRequestRateLimiter::Hot);
  limiter->rateLimit(r, -1, at(410000));
  EXPECT_EQ(limiter->getPhase(), CRequestRateLimiter::Abort);
}

TEST(RateLimiter, ARecordDroppedWhileItWaitsLeavesItsSlotAndMovesNoOther) {
  P<Limiter> limiter = new Limiter("k", 8.0, -1.0);
  P<Record> a = limiter->newRequest(), b = limiter->newRequest(), c = limiter->newRequest();
  limiter->checkStart(a, T0);
  limiter->checkStart(b, T0);
  limiter->checkStart(c, T0);
  b = nullptr;
  EXPECT_EQ(c->getScheduledTime(), at(252));
  P<Record> d = limiter->newRequest();
  limiter->checkStart(d, T0);
  EXPECT_EQ(d->getScheduledTime(), at(378));
  // A phase change reslots the waiting ones from the last real start.
  limiter->rateLimit(a, 2000, at(10));
  EXPECT_EQ(c->getScheduledTime(), at(2010));
  EXPECT_EQ(d->getScheduledTime(), at(3010));
}

TEST(RateLimiter, TheAverageRateCountsStartsInsideTheWindow) {
  P<Limiter> limiter = new Limiter("k", -1.0, -1.0);
  EXPECT_EQ(limiter->calcAverageRequestsPerSecond(T0, CTimeSpan::fromSeconds(15)), 0.0);
  for (int i = 0; i <= 30; ++i) limiter->startAt(limiter->newRequest(), at(i * 500));
  EXPECT_DOUBLE_EQ(limiter->calcAverageRequestsPerSecond(at(15000), CTimeSpan::fromSeconds(15)), 31.0 / 15);
  EXPECT_DOUBLE_EQ(limiter->calcAverageRequestsPerSecond(at(22500), CTimeSpan::fromSeconds(15)), 16.0 / 15);
  EXPECT_EQ(limiter->calcAverageRequestsPerSecond(at(29999), CTimeSpan::fromSeconds(15)), 0.0);  // one start only
}

TEST(RateLimiter, WaitsFromHeadersAndClipping) {
  bool used = false;
  EXPECT_EQ(CRequestRateLimiter::calcWaitTimeMillisFromHeaderValues(0.05, 30, used, 2000), 30000);
  EXPECT_TRUE(used);
  EXPECT_EQ(CRequestRateLimiter::calcWaitTimeMillisFromHeaderValues(0.11, 30, used, 2000), 2000);
  EXPECT_FALSE(used);
  EXPECT_EQ(CRequestRateLimiter::calcWaitTimeMillisFromHeaderValues(0.05, 30, used, 40000), 40000);
  EXPECT_FALSE(used);
  EXPECT_EQ(CRequestRateLimiter::calcWaitTimeMillisFromHeaderValues(1.0, 0, used, -1), 0);
  int64_t w = 0;
  EXPECT_TRUE(CRequestRateLimiter::clipWaitTimeMillis(w, 2000, 1000, 200000));
  EXPECT_EQ(w, 2000);
  w = 1500;
  EXPECT_FALSE(CRequestRateLimiter::clipWaitTimeMillis(w, 2000, 1000, 200000));
  w = 999;
  EXPECT_TRUE(CRequestRateLimiter::clipWaitTimeMillis(w, 2000, 1000, 200000));
  EXPECT_EQ(w, 1000);
  EXPECT_EQ(CRequestRateLimiter::phaseToString(7), "<unknown phase>");
  EXPECT_EQ(CRequestRateLimiter::phaseToString(CRequestRateLimiter::CoolingDown), "CoolingDown");
}

TEST(RateLimiterManager, OneLimiterPerKeyHostsDifferingInCaseShareOne) {
  P<CRequestRateLimiterManager> manager = CRequestRateLimiterManager::get();
  EXPECT_EQ(manager.get(), CRequestRateLimiterManager::get().get());
  auto a = manager->getLimiterForURI(basq::CURI("https://API.Example.com/a"), "", 5.0, -1.0);
  auto b = manager->getLimiterForURI(basq::CURI("https://api.example.com:8443/b"), "", 1.0, -1.0);
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(a->getName(), "api.example.com");
  EXPECT_EQ(b->getCurrRateLimit(), 5.0);  // the first call's limits hold
  auto k1 = manager->getLimiterForURI(basq::CURI("https://one.example/"), "svc", -1.0, -1.0);
  auto k2 = manager->getLimiterForURI(basq::CURI("https://two.example/"), "svc", -1.0, -1.0);
  EXPECT_EQ(k1.get(), k2.get());
  EXPECT_NE(k1.get(), a.get());
  manager->clearAllLimiters();
  auto fresh = manager->getLimiterForURI(basq::CURI("https://api.example.com/a"), "", -1.0, -1.0);
  EXPECT_NE(fresh.get(), a.get());
  EXPECT_EQ(a->getCurrRateLimit(), 5.0);  // still alive for its holders
}

TEST(RateLimitError, MessagesPropertiesAndClones) {
  CRateLimitError limit(CRateLimitError::RateLimitTimeout, basq::CURI("https://u:secret@host.example/x"), 1500);
  EXPECT_EQ(limit.getMessage(), "Rate limit timeout");
  EXPECT_EQ(limit.getDomain(), "ratelimit");
  EXPECT_EQ(limit.getProp("waitMillis"), "1500");
  EXPECT_EQ(limit.getProp("uri").toUTF8().find("secret"), std::string::npos);
  CRateLimitError noWait(CRateLimitError::WaitAndRetryTimeout, basq::CURI("https://host.example/x"), 0, &limit);
  EXPECT_EQ(noWait.getMessage(), "Wait-and-retry timeout");
  EXPECT_FALSE(noWait.hasProp("waitMillis"));
  EXPECT_TRUE(noWait.getCause());
  P<basq::CError> clone = noWait.clone();
  EXPECT_EQ(clone->getMessage(), "Rate limit timeout");
  EXPECT_EQ(clone->getCode(), 2);
  EXPECT_EQ(clone->getProps(), noWait.getProps());
  EXPECT_FALSE(clone->getCause());
  EXPECT_NE(dynamic_cast<CRateLimitError*>(clone.get()), nullptr);
  EXPECT_THROW(noWait.throwClone(), CRateLimitError);
  EXPECT_EQ(CRateLimitError(7, basq::CURI("https://h/"), 0).getMessage(), "<invalid rate limit error code 7>");
}
