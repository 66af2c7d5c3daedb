/*
 * Drives CRequestMaker against local scripted and raw servers and checks how its default policy
 * treats failures: whether it retries, what the rate limiter is told and what the log shows. The
 * table test uses a probe that records the base class's decision and then fails, so one attempt
 * shows one decision; the other tests mostly let the real retry loop run. Limiter state hangs on
 * the service key, so tests use separate keys unless requests are meant to share a limiter. Where
 * waits would be long, a test clock measures them. Log captures must exist before the request
 * runs, since many checks read the log.
 */
#include <gtest/gtest.h>

#include <string>

#include "SkyvaultTestSupport.h"
#include "netloom/NetRequestError.h"
#include "skyvault/RateLimitError.h"
#include "skyvault/RequestMaker.h"

using basq::CURI;
using basq::P;
using basq::String;
using skyvault::CRequestMaker;
using skyvault::CRequestRateLimiter;
using skyvault::CRequestRateLimiterManager;
using skyvault::CRequestRecycler;

namespace {

// How an answer was reported to the limiter, as the table test reads it back. Other means that the
// limiter request was ended without either of the two wait phrases in the log; None means that it
// was not ended at all.
enum class Call { None, RateLimit, WaitAndRetry, Other };

const char* callName(Call c) {
  switch (c) {
    case Call::None: return "none";
    case Call::RateLimit: return "rate limit";
    case Call::WaitAndRetry: return "wait and retry";
    case Call::Other: return "other";
  }
  return "?";
}

// Runs one attempt and keeps what the default policy decided, then fails.
class PolicyProbe : public CRequestMaker {
 public:
  // The one-second receive timeout keeps the row with the silent server short; the other rows do
  // not depend on it.
  PolicyProbe(CRequestRecycler* recycler, const CURI& uri, bool asRetry, bool failInSuccess, bool retriesEnabled)
      : CRequestMaker(recycler, uri, "GET"), m_asRetry(asRetry), m_failInSuccess(failInSuccess) {
    setTemporaryErrorRetriesEnabled(retriesEnabled);
    receiveTimeout = basq::CTimeSpan::fromSeconds(1);
  }
  // No row expects status 0, so a run in which onError is never called fails the status check.
  int32_t status = 0;
  int32_t action = -1;
  bool reported = false;

 protected:
  // Makes the base class take the first attempt for a retry, without a real earlier failure. This
  // matters for a 400: it leads to Retry on a first attempt and to Fail on a later one.
  void onSubRequestStarting(bool retry) override { CRequestMaker::onSubRequestStarting(retry || m_asRetry); }
  // Throwing here turns a good HTTP answer into an error raised while it is being processed. The
  // table expects that to end as status -10000, with no retry and no report to the limiter.
  SuccessAction onSuccess(netloom::CNetRequest* r) override {
    if (m_failInSuccess) throw basq::CError("the answer makes no sense");
    return CRequestMaker::onSuccess(r);
  }
  // The base class has to run first: the end time of the limiter request is read afterwards to see
  // whether the answer was reported. Returning Fail whatever was decided limits make() to one
  // attempt and lets the error out.
  ErrorAction onError(basq::CError& error, netloom::CNetRequest* r, int32_t statusNumber) override {
    status = statusNumber;
    action = CRequestMaker::onError(error, r, statusNumber);
    reported = limiterRequest && limiterRequest->getEndTime().isValid();
    return Fail;
  }

 private:
  bool m_asRetry, m_failInSuccess;
};

// The Hot duration that the log names, in milliseconds; -1 when none.
int64_t hotMillis(const basq::CLogCapture& log) {
  // The first Hot line decides. One without a duration gives -1 too, the same as no Hot line.
  for (const auto& r : log.records()) {
    const std::string m = r.message.toUTF8();
    if (m.find("Switching to Hot phase") == std::string::npos) continue;
    const size_t at = m.find("duration: ");
    if (at == std::string::npos) return -1;
    // The label "duration: " is ten characters long, hence the offset. stod stops at the first
    // character that is not part of the number, so text after it does no harm. Adding 0.5 before
    // the cut to an integer rounds: 2.5 gives 2500.5 and so 2500.
    return static_cast<int64_t>(std::stod(m.substr(at + 10)) * 1000 + 0.5);
  }
  return -1;
}

class RetryPolicy : public ::testing::Test {
 protected:
  // Members are built in this order and destroyed in reverse, so the root is in place before the
  // server starts and outlasts it. The recycler is shared by the makers of one test, which lets a
  // later request pick up an earlier one's connection.
  skyvaulttest::OwnMachineRoot root;
  skyvaulttest::ScriptedServer server;
  P<CRequestRecycler> recycler = new CRequestRecycler();
};

}  // namespace

// Each row is one attempt by a fresh probe. The rows pin down pairs that differ in one point, such
// as 400 as first attempt and as retry, or 500 with retries on and off.
TEST_F(RetryPolicy, WhatEachAnswerLeadsTo) {
  skyvaulttest::RawServer hang("hang");
  skyvaulttest::RawServer reset("reset");
  const int32_t RetryA = CRequestMaker::Retry, FailA = CRequestMaker::Fail;
  // The 429 rows show which header sets the Hot duration: Retry-After 2.5 gives 2500 ms, while 0
  // or "abc" falls back to 2000. With RateLimit-Reset 30 beside Retry-After 2 the result is 30000;
  // without the reset header it is 2000. For a 503, Retry-After 0 falls back to 200 instead.
  struct Case {
    std::string url;
    bool asRetry = false, failInSuccess = false, retries = true;
    // Negative where no HTTP error status is at hand: -12002 for the server that hangs, -12030 for
    // the one that resets.
    int32_t status;
    // What the base class decided, not what the probe returned, which is Fail in every row.
    int32_t action;
    Call call;
    // Milliseconds, or -1 when the limiter must not log a switch to the Hot phase.
    int64_t hot;
  } cases[] = {
      {server.url("/status/400"), false, false, true, 400, RetryA, Call::WaitAndRetry, 200},
      {server.url("/status/400"), true, false, true, 400, FailA, Call::WaitAndRetry, 200},
      {server.url("/status/408"), false, false, true, 408, RetryA, Call::WaitAndRetry, 200},
      {server.url("/status/500"), true, false, true, 500, RetryA, Call::WaitAndRetry, 200},
      {server.url("/status/502"), false, false, true, 502, RetryA, Call::WaitAndRetry, 200},
      {server.url("/status/504"), false, false, true, 504, RetryA, Call::WaitAndRetry, 200},
      {server.url("/status/503?header=Retry-After:2.5"), false, false, true, 503, RetryA, Call::WaitAndRetry, 2500},
      {server.url("/status/503?header=Retry-After:0"), false, false, true, 503, RetryA, Call::WaitAndRetry, 200},
      {server.url("/status/501"), false, false, true, 501, FailA, Call::Other, -1},
      {server.url("/status/404"), false, false, true, 404, FailA, Call::Other, -1},
      {server.url("/status/429?header=Retry-After:2.5"), false, false, true, 429, RetryA, Call::RateLimit, 2500},
      {server.url("/status/429?header=Retry-After:0"), false, false, true, 429, RetryA, Call::RateLimit, 2000},
      {server.url("/status/429?header=Retry-After:abc"), false, false, true, 429, RetryA, Call::RateLimit, 2000},
      {server.url("/status/429?header=Retry-After:2&header=RateLimit-Remaining:5&header=RateLimit-Limit:100"
                  "&header=RateLimit-Reset:30"),
       false, false, true, 429, RetryA, Call::RateLimit, 30000},
      {server.url("/status/429?header=Retry-After:2&header=RateLimit-Remaining:5&header=RateLimit-Limit:100"),
       false, false, true, 429, RetryA, Call::RateLimit, 2000},
      {server.url("/status/200"), false, true, true, -10000, FailA, Call::None, -1},
      {hang.url("/x"), false, false, true, -12002, RetryA, Call::WaitAndRetry, 200},
      {reset.url("/x"), false, false, true, -12030, RetryA, Call::WaitAndRetry, 200},
      {server.url("/status/500"), false, false, false, 500, FailA, Call::WaitAndRetry, 200},
      // Reported at once, but for a connection closed under the first attempt.
      {reset.url("/x"), false, false, false, -12030, RetryA, Call::WaitAndRetry, 200},
      {server.url("/status/429"), false, false, false, 429, FailA, Call::RateLimit, 2000},
  };
  int row = 0;
  for (const auto& c : cases) {
    ++row;
    // A new capture for each row, so that a line logged for an earlier row cannot satisfy the
    // checks of this one.
    P<basq::CLogCapture> log = new basq::CLogCapture();
    P<PolicyProbe> probe = new PolicyProbe(recycler, CURI(String(c.url)), c.asRetry, c.failInSuccess, c.retries);
    // A key of its own gives each row a limiter in its starting phase. With a shared key, the Hot
    // phase left by one row would carry over into the next and change the logged duration.
    probe->setServiceKeyForRateLimiter(String("row-" + std::to_string(row)));
    EXPECT_THROW(probe->make(), basq::CError) << c.url;
    const std::string what = "row " + std::to_string(row) + ": " + c.url;
    EXPECT_EQ(probe->status, c.status) << what;
    EXPECT_EQ(probe->action, c.action) << what;
    // The log phrases are tested first because an ended limiter request alone does not tell the
    // kinds apart; it decides only when neither phrase was logged, as for 404 and 501.
    Call call = log->contains("got rate limit response")                       ? Call::RateLimit
                : log->contains("got non-rate-limit wait-and-retry response") ? Call::WaitAndRetry
                : probe->reported                                             ? Call::Other
                                                                              : Call::None;
    EXPECT_STREQ(callName(call), callName(c.call)) << what;
    EXPECT_EQ(hotMillis(*log), c.hot) << what;
    // Comparing the two booleans checks both directions: the line must be there for Retry and
    // absent for Fail. It appears even though the probe then returns Fail, so it is written while
    // the base class decides.
    EXPECT_EQ(log->contains("Skyvault: Retrying request (error " + basq::toString(c.status)), c.action == RetryA) << what;
  }
}

TEST_F(RetryPolicy, LogLinesNameTheRequestWithoutCredentials) {
  P<basq::CLogCapture> log = new basq::CLogCapture();
  // 314 characters with the line breaks, so that the log has to shorten the text as well as
  // flatten it.
  std::string message(150, 'a');
  message += "\r\nsecond\nthird";
  message += std::string(150, 'b');
  P<PolicyProbe> probe = new PolicyProbe(
      recycler,
      CURI(String(server.url("/status/400?type=text/plain&body=" + basq::CURI::escape(String(message)).toUTF8() +
                             "&token=s3cret"))),
      false, false,
      true);
  probe->setServiceKeyForRateLimiter("log-lines");
  probe->setJSONSendData("{\"name\":\"x\"}");
  // A body set afterwards leaves the JSON text for the warning.
  probe->setSendDataEncoded("raw bytes");
  EXPECT_THROW(probe->make(), basq::CError);
  const std::string shown = server.url("/status/400");
  EXPECT_TRUE(log->contains(String("Skyvault: Got HTTP 400 response (method: GET, URI: " + shown +
                                   ", body: {\"name\":\"x\"}")));
  // rfind with position 0 matches at the start of the line only. If several lines match, the last
  // one is kept.
  std::string retry;
  for (const auto& r : log->records())
    if (r.message.toUTF8().rfind("Skyvault: Retrying request", 0) == 0) retry = r.message.toUTF8();
  // The HTTP client already folds the line breaks of a plain-text answer.
  const std::string cut = (std::string(150, 'a') + " second third" + std::string(150, 'b')).substr(0, 200);
  // The shown message is 150 a's, the 13 characters of " second third" and 37 b's, which makes
  // 200. The comparison stops before firstRetryErrorTime, whose value changes from run to run.
  EXPECT_EQ(retry.substr(0, retry.find(", firstRetryErrorTime: ")),
            "Skyvault: Retrying request (error 400, serverMessage: '" + cut + "', method: GET, uri: " + shown +
                ", tried: 1");
  // The token sits in the query of the request, so this covers every line captured so far.
  EXPECT_EQ(log->contains("s3cret"), false);
  // User, password and query are dropped; scheme, host and path stay.
  EXPECT_EQ(CRequestMaker::uriForLog(CURI("https://ann:pw@upload.example/session/1?key=k")),
            "https://upload.example/session/1");
  // Line breaks in a provider's message become blanks.
  class ProviderError : public CRequestMaker {
   public:
    using CRequestMaker::CRequestMaker;
    int attempts = 0;

   protected:
    // The server answers 200, but the properties of the thrown error name HTTP 503, and the policy
    // goes by those: the first attempt is retried and the second ends the run with Done.
    SuccessAction onSuccess(netloom::CNetRequest*) override {
      if (++attempts > 1) return Done;
      throw basq::CError("provider says no", "provider", 1,
                         basq::CProps{{"responseCodeDomain", "http"}, {"responseCode", "503"}, {"serverMessage", "one\r\ntwo\nthree"}});
    }
  };
  P<ProviderError> provider = new ProviderError(recycler, CURI(String(server.url("/status/200"))), "GET");
  provider->setServiceKeyForRateLimiter("log-lines-3");
  provider->make();
  EXPECT_EQ(provider->attempts, 2);
  EXPECT_TRUE(log->contains("Skyvault: Retrying request (error 503, serverMessage: 'one two three', method: GET"));
  // An empty body, or one that is no UTF-8, shows as "<unknown>".
  P<basq::CLogCapture> log2 = new basq::CLogCapture();
  // Needs another key, because the 400 above has put the limiter of "log-lines" into its Hot
  // phase.
  P<PolicyProbe> noBody = new PolicyProbe(recycler, CURI(String(server.url("/status/400"))), false, false, true);
  noBody->setServiceKeyForRateLimiter("log-lines-2");
  EXPECT_THROW(noBody->make(), basq::CError);
  EXPECT_TRUE(log2->contains(String("body: <unknown>")));
}

namespace {
// Keeps the default policy and shortens only the receive timeout, so that an attempt on a stalled
// body ends after about a second.
class ShortReceiveTimeout : public CRequestMaker {
 public:
  ShortReceiveTimeout(CRequestRecycler* r, const CURI& u) : CRequestMaker(r, u, "GET") {
    receiveTimeout = basq::CTimeSpan::fromSeconds(1);
  }
};
}  // namespace

TEST_F(RetryPolicy, DroppedAndStalledBodiesAreRetriedUntilAnAttemptSucceeds) {
  struct Case {
    const char* mode;
    const char* status;
  } cases[] = {{"dropbody", "-12030"}, {"stallbody", "-12002"}, {"closefirst", "-12030"}};
  // 100 bytes. Comparing the whole body shows that nothing from the broken first attempt ends up
  // in the answer.
  std::string whole;
  for (int i = 0; i < 10; ++i) whole += "0123456789";
  for (const auto& c : cases) {
    P<basq::CLogCapture> log = new basq::CLogCapture();
    skyvaulttest::RawServer peer(c.mode);
    P<CRequestMaker> maker = new ShortReceiveTimeout(recycler, CURI(String(peer.url("/file"))));
    maker->setServiceKeyForRateLimiter(String(c.mode));
    EXPECT_EQ(skyvaulttest::bodyText(*maker->make()), whole) << c.mode;
    // Exactly one retry: the first attempt fails with the listed status and the second succeeds.
    EXPECT_EQ(skyvaulttest::countLogLines(*log, std::string("Skyvault: Retrying request (error ") + c.status), 1) << c.mode;
  }
}

// An answer that breaks off inside its head is a broken connection: retried
// as the table has it, for a POST too, and a run that never gets a whole
// answer ends with an error that names the request, its URL (without the
// query) and the tries. With retries off (a ready check) the error comes
// after at most a second try.
TEST_F(RetryPolicy, AnAnswerBrokenOffInsideItsHeadIsRetriedAndNamed) {
  skyvaulttest::RawServer peer("headcut");
  for (bool retries : {true, false}) {
    SCOPED_TRACE(retries);
    // Lets the retries with their waits run on test time, and gives both passes a fresh start.
    skyvaulttest::TestClock clock;
    P<basq::CLogCapture> log = new basq::CLogCapture();
    P<CRequestMaker> maker = new CRequestMaker(recycler, CURI(String(peer.url("/2/files/get_metadata?key=s3cret"))), "POST");
    maker->setSendDataEncoded("{}");
    maker->setTemporaryErrorRetriesEnabled(retries);
    maker->setServiceKeyForRateLimiter(String(retries ? "headcut-on" : "headcut-off"));
    try {
      maker->make();
      // ADD_FAILURE records the failure and goes on, so the second pass still runs; FAIL would
      // leave the test.
      ADD_FAILURE() << "a head that broke off every time succeeded";
    } catch (const basq::CError& e) {
      EXPECT_EQ(CRequestMaker::getStatusNumber(e), -12030);
      const std::string said = e.getMessage().toUTF8();
      // A result of 0 means that the message starts with this text. The expected URL has no query,
      // and the next check makes sure that the key appears nowhere else in the message.
      EXPECT_EQ(said.rfind("The server's answer to POST " + peer.url("/2/files/get_metadata") + " broke off; tried ", 0),
                0u) << said;
      EXPECT_EQ(said.find("s3cret"), std::string::npos) << said;
      // With retries off one retry is still allowed, as in the table row for a reset connection on
      // a first attempt, so that run makes two tries.
      const int retried = skyvaulttest::countLogLines(*log, "Skyvault: Retrying request (error -12030");
      if (retries)
        EXPECT_GE(retried, 2);
      else
        EXPECT_EQ(retried, 1);
    }
  }
}

// An upload on a kept connection that the peer has closed meanwhile comes
// back as a dropped connection and goes again on a new one.
TEST_F(RetryPolicy, AnUploadOnAConnectionThePeerClosedIsRetried) {
  // One capture spans both uploads. The single retry expected at the end belongs to the second
  // one, which finds its kept connection closed.
  P<basq::CLogCapture> log = new basq::CLogCapture();
  skyvaulttest::RawServer peer("once");
  for (int i = 0; i < 2; ++i) {
    P<CRequestMaker> maker = new CRequestMaker(recycler, CURI(String(peer.url("/file"))), "PUT");
    maker->setSendDataEncoded("abc");
    maker->setServiceKeyForRateLimiter(u"once");
    EXPECT_EQ(skyvaulttest::bodyText(*maker->make()), "ok") << i;
  }
  EXPECT_EQ(skyvaulttest::countLogLines(*log, "Skyvault: Retrying request (error -12030"), 1);
}

// On the test clock: retries of one sub-request end after their window,
// with the last error, long before the limiter's incident would abort.
TEST_F(RetryPolicy, RetriesEndOnceTheyLastLongerThanTheirWindow) {
  // A window of -1 marks a status that is not retried at all.
  struct Case {
    const char* path;
    int32_t status;
    int64_t windowSeconds;
  } cases[] = {{"/status/500", 500, 15}, {"/status/409", 409, -1}, {"/status/429?header=Retry-After:1", 429, 70}};
  int row = 0;
  for (const auto& c : cases) {
    skyvaulttest::TestClock clock;
    P<basq::CLogCapture> log = new basq::CLogCapture();
    P<CRequestMaker> maker = new CRequestMaker(recycler, CURI(String(server.url(c.path))), "GET");
    maker->setServiceKeyForRateLimiter(String("window-" + std::to_string(++row)));
    const basq::CTime start = clock.now();
    try {
      maker->make();
      FAIL() << c.path;
    } catch (const netloom::CNetRequestError& e) {
      EXPECT_EQ(e.getCode(), c.status) << c.path;
    }
    const int64_t lasted = (clock.now() - start).toMillis();
    if (c.windowSeconds < 0) {
      // Not a temporary error: one attempt.
      EXPECT_EQ(lasted, 0) << c.path;
      continue;
    }
    // For 500 the run must last between 15 and 20 seconds of test time, for 429 between 70 and 75.
    // The margin leaves room for the last wait, which may run past the window.
    EXPECT_GT(lasted, c.windowSeconds * 1000) << c.path;
    EXPECT_LT(lasted, c.windowSeconds * 1000 + 5000) << c.path;
    EXPECT_EQ(skyvaulttest::countLogLines(*log, "Skyvault: Giving up on request after retrying for more than " +
                                                    std::to_string(c.windowSeconds) + " seconds"),
              1)
        << c.path;
    // Fetches the limiter by the key the maker used, to see that giving up on one request did not
    // put the whole key into Abort.
    P<CRequestRateLimiter> limiter = CRequestRateLimiterManager::get()->getLimiterForURI(
        CURI("http://unused/"), String("window-" + std::to_string(row)), -1, -1);
    EXPECT_NE(limiter->getPhase(), CRequestRateLimiter::Abort);
  }
}

// On the test clock: a service that answers 429 for 410 seconds stops all
// requests of its key for 30 minutes, then cools down.
TEST_F(RetryPolicy, AnIncidentOf410SecondsAbortsEveryRequestOfTheKeyFor30Minutes) {
  skyvaulttest::TestClock clock;
  P<basq::CLogCapture> log = new basq::CLogCapture();
  const basq::CTime start = clock.now();
  // Stays empty until the limiter ends the incident; that is also what stops the loop.
  P<basq::CError> ending;
  int makers = 0;
  // Each maker gives up with a 429 after its window of 70 seconds, so it takes about six in a row
  // to reach 410 seconds. The bound of 20 ends the loop if the abort never comes.
  while (!ending && makers < 20) {
    ++makers;
    P<CRequestMaker> maker = new CRequestMaker(recycler, CURI(String(server.url("/status/429?header=Retry-After:1"))), "GET");
    // The shared key is essential: the incident has to build up in one limiter across all makers.
    maker->setServiceKeyForRateLimiter("incident");
    try {
      maker->make();
    } catch (const basq::CFileSystemError& e) {
      // The caught object ends with the handler, so a copy is kept for the checks below.
      ending = e.clone();
    } catch (const netloom::CNetRequestError& e) {
      EXPECT_EQ(e.getCode(), 429);
    }
  }
  ASSERT_TRUE(ending) << makers;
  const int64_t incident = (clock.now() - start).toMillis();
  EXPECT_GE(incident, 410000);
  EXPECT_LT(incident, 420000);
  EXPECT_EQ(basq::CFileSystemError::getProblem(*ending), basq::CFileSystemError::networkFailure);
  // An ASSERT, because the next line dereferences the cause.
  ASSERT_TRUE(ending->getCause());
  const basq::CError& cause = *ending->getCause();
  EXPECT_EQ(cause.getDomain(), "ratelimit");
  EXPECT_EQ(cause.getCode(), skyvault::CRateLimitError::RateLimitTimeout);
  EXPECT_EQ(cause.getProp("uri"), String(server.url("/status/429")));  // no query
  // 30 minutes are 1800000 ms; the tolerance covers time that has already passed in the Abort
  // phase.
  EXPECT_NEAR(static_cast<double>(basq::parseInt64(cause.getProp("waitMillis"))), 1800000, 2000);
  EXPECT_EQ(skyvaulttest::countLogLines(*log, "Switching to Abort phase"), 1);
  // Every request of the key is refused at once while the phase lasts.
  const std::string before = skyvaulttest::fetch(server.url("/count"));
  // This address would answer 200, so the exception can only come from the limiter. The unchanged
  // server count confirms that the request was not sent.
  P<CRequestMaker> refused = new CRequestMaker(recycler, CURI(String(server.url("/status/200"))), "GET");
  refused->setServiceKeyForRateLimiter("incident");
  EXPECT_THROW(refused->make(), basq::CFileSystemError);
  EXPECT_EQ(skyvaulttest::fetch(server.url("/count")), before);
  // After 30 minutes the limiter cools down, and an ordinary answer cools it.
  clock.advance(30 * 60 * 1000);
  P<CRequestMaker> after = new CRequestMaker(recycler, CURI(String(server.url("/status/200"))), "GET");
  after->setServiceKeyForRateLimiter("incident");
  EXPECT_EQ(after->make()->getResponseCode(), 200);
  // The phases must come in this order: the end of the Abort phase leads to CoolingDown, and only
  // the good answer leads on to Cool.
  EXPECT_TRUE(log->contains("Request rate limiter [incident]: Switching to CoolingDown phase (from Abort phase;  reason: "
                            "abort phase ended)"));
  EXPECT_TRUE(log->contains("Request rate limiter [incident]: Switching to Cool phase (from CoolingDown phase;  reason: "
                            "got non-rate-limit response)"));
}
