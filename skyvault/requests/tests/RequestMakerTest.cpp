/*
 * Runs request makers against scripted local servers, in the calling thread with make() and
 * asynchronously on a network thread or a request manager. Small subclasses override the maker's
 * hooks to chain requests, count endings or abort in the middle of a retry. What was sent is
 * checked through the server's /inspect answer, which repeats the request's headers and the size
 * of its body as lines of text. The asynchronous tests also watch reference counts and the pool,
 * since maker, request and listener hold on to one another while a run lasts.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "SkyvaultTestSupport.h"
#include "basq/BackgroundOp.h"
#include "netloom/AsyncNetRequestManager.h"
#include "netloom/AsyncNetRequestThread.h"
#include "skyvault/RequestBackgroundOp.h"
#include "skyvault/RequestMaker.h"

using basq::CURI;
using basq::P;
using basq::String;
using skyvault::CRecyclableRequest;
using skyvault::CRequestMaker;
using skyvault::CRequestRecycler;
using skyvaulttest::bodyText;
using skyvaulttest::fetch;

namespace {

CURI uriOf(const std::string& url) { return CURI(String(url)); }

// Line breaks around both texts make only whole lines match, the first and last included. "Range:
// bytes=0-1" is thus not found in "Range: bytes=0-14".
bool hasLine(const std::string& text, const std::string& line) {
  return ("\n" + text + "\n").find("\n" + line + "\n") != std::string::npos;
}

// Finds a name only at the start of a line and followed by a colon, so "Range" doesn't match
// within "Content-Range: ". Upper and lower case count.
bool hasHeader(const std::string& inspect, const std::string& name) {
  return ("\n" + inspect).find("\n" + name + ": ") != std::string::npos;
}

// Chains a second sub-request after the first and keeps both answers.
class TwoStepMaker : public CRequestMaker {
 public:
  TwoStepMaker(CRequestRecycler* recycler, const CURI& uri) : CRequestMaker(recycler, uri, "GET") {}
  std::vector<std::string> answers;
  std::vector<String> secondHeaders;

 protected:
  // Reads the answer before a new sub-request is set up, and asks for one more until two answers
  // are in. Without the check for two it would go on for as long as the server answers.
  SuccessAction onSuccess(netloom::CNetRequest* r) override {
    CRequestMaker::onSuccess(r);
    answers.push_back(bodyText(*r));
    if (answers.size() == 2) return Done;
    initNewSubRequest(uri, "GET");
    // Taken right after the new sub-request was set up, so these are the headers the maker itself
    // has kept, before anything is sent.
    for (const auto& [name, value] : headers) secondHeaders.push_back(name);
    return NextSubRequest;
  }
};

// Counts the ends it is told of.
class CountingMaker : public CRequestMaker {
 public:
  CountingMaker(CRequestRecycler* recycler, const CURI& uri, bool noRequest) : CRequestMaker(recycler, uri, "GET") {
    // Set in the constructor, so it holds before either make() or beginAsync() looks at it.
    noRequestNeeded = noRequest;
  }
  // Atomic, because a run may end on another thread than the one that reads the counts.
  std::atomic<int> fullyDone{0};
  std::atomic<bool> endedWithError{false};

 protected:
  // Records the ending before passing it on to the base class, so the counts are already up to
  // date while the base does its part.
  void onFullyDone(netloom::CNetRequest* r, const basq::CError* error) override {
    ++fullyDone;
    endedWithError = error != nullptr;
    CRequestMaker::onFullyDone(r, error);
  }
};

class Listener : public basq::CBase, public basq::IDoneListener {
 public:
  // The result is stored before the signal is set; a test that has waited for the signal then
  // reads the final value.
  void onDone(const basq::CError* error) override {
    failed = error != nullptr;
    done.set();
  }
  basq::CSignal done;
  std::atomic<bool> failed{false};
};

// Googletest builds a new fixture for each test, so the recycler's counts start from zero every
// time. Members go in reverse order: the recycler first, then the server, the root last.
class RequestMaker : public ::testing::Test {
 protected:
  skyvaulttest::OwnMachineRoot root;
  skyvaulttest::ScriptedServer server;
  P<CRequestRecycler> recycler = new CRequestRecycler();
};

}  // namespace

TEST_F(RequestMaker, ASecondSubRequestKeepsOnlyTheAuthorizationHeader) {
  P<TwoStepMaker> maker = new TwoStepMaker(recycler, uriOf(server.url("/inspect")));
  maker->setHeader("Authorization", "Bearer token-1");
  maker->setHeader("X-Other", "1");
  // A length of -1 leaves the range open at its end, hence "bytes=100-" below.
  maker->setRange(100, -1);
  maker->setJSONSendData("{}");
  maker->make();
  ASSERT_EQ(maker->answers.size(), 2u);
  const std::string& first = maker->answers[0];
  EXPECT_TRUE(hasLine(first, "Authorization: Bearer token-1")) << first;
  EXPECT_TRUE(hasLine(first, "Range: bytes=100-")) << first;
  EXPECT_TRUE(hasLine(first, "Content-Type: application/json")) << first;
  EXPECT_TRUE(hasLine(first, "X-Other: 1")) << first;
  const std::string& second = maker->answers[1];
  EXPECT_TRUE(hasLine(second, "Authorization: Bearer token-1")) << second;
  EXPECT_FALSE(hasHeader(second, "Range")) << second;
  EXPECT_FALSE(hasHeader(second, "Content-Type")) << second;
  EXPECT_FALSE(hasHeader(second, "X-Other")) << second;
  // The body isn't carried over either: the second request goes out empty, although JSON data was
  // set for the first.
  EXPECT_TRUE(hasLine(second, "body 0")) << second;
  EXPECT_EQ(maker->secondHeaders, std::vector<String>{"Authorization"});
}

TEST_F(RequestMaker, RangesAndContentTypes) {
  struct Case {
    // The header names the last byte, not the length: offset 10 and length 5 give 10 + 5 - 1 = 14.
    // A length of -1 leaves the end out.
    int64_t offset, length;
    const char* header;
  } ranges[] = {{100, -1, "Range: bytes=100-"}, {0, 2, "Range: bytes=0-1"}, {10, 5, "Range: bytes=10-14"}};
  for (const auto& c : ranges) {
    P<CRequestMaker> maker = new CRequestMaker(recycler, uriOf(server.url("/inspect")), "GET");
    maker->setRange(c.offset, c.length);
    EXPECT_TRUE(hasLine(bodyText(*maker->make()), c.header)) << c.header;
  }
  // An empty Content-Type goes out as none at all.
  P<CRequestMaker> none = new CRequestMaker(recycler, uriOf(server.url("/inspect")), "PUT");
  // A request with a body is the telling case here, as the answer has to show the 3 bytes arriving
  // with no Content-Type beside them.
  none->setSendDataEncoded("abc");
  none->ensureNoContentTypeHeaderIsSent();
  const std::string answer = bodyText(*none->make());
  EXPECT_FALSE(hasHeader(answer, "Content-Type")) << answer;
  EXPECT_TRUE(hasLine(answer, "body 3")) << answer;
  P<CRequestMaker> typed = new CRequestMaker(recycler, uriOf(server.url("/inspect")), "PUT");
  typed->setSendDataEncoded("abc");
  typed->setContentType("text/plain");
  EXPECT_TRUE(hasLine(bodyText(*typed->make()), "Content-Type: text/plain"));
}

TEST_F(RequestMaker, ContinueIsAskedForFrom65536BytesOn) {
  // Two conditions must both hold: a body of at least 65536 bytes and the option turned on. The
  // rows sit on either side of the limit, and the last has a large body with the option off.
  struct Case {
    size_t size;
    bool enabled;
    bool expect;
  } cases[] = {{65535, true, false}, {65536, true, true}, {200000, true, true}, {200000, false, false}};
  for (const auto& c : cases) {
    P<CRequestMaker> maker = new CRequestMaker(recycler, uriOf(server.url("/inspect")), "PUT");
    maker->setSendDataEncoded(std::string(c.size, 'b'));
    maker->setEnable100Continue(c.enabled);
    const std::string answer = bodyText(*maker->make());
    EXPECT_EQ(hasLine(answer, "Expect: 100-continue"), c.expect) << c.size << " " << c.enabled << "\n" << answer;
    EXPECT_TRUE(hasLine(answer, "body " + std::to_string(c.size))) << answer;
  }
}

TEST_F(RequestMaker, ANewSubRequestAsksForContinueOnlyWhenToldAgain) {
  // Sends two uploads of 70000 bytes, both above the size from which the header is used. Its
  // absence from the second can then only come from the option, which isn't carried over to a new
  // sub-request.
  class TwoUploads : public CRequestMaker {
   public:
    using CRequestMaker::CRequestMaker;
    std::vector<std::string> answers;

   protected:
    SuccessAction onSuccess(netloom::CNetRequest* r) override {
      CRequestMaker::onSuccess(r);
      answers.push_back(bodyText(*r));
      if (answers.size() == 2) return Done;
      initNewSubRequest(uri, "PUT");
      // The data has to be given again, since a new sub-request starts without a body.
      setSendDataEncoded(std::string(70000, 'c'));
      return NextSubRequest;
    }
  };
  P<TwoUploads> maker = new TwoUploads(recycler, uriOf(server.url("/inspect")), "PUT");
  maker->setSendDataEncoded(std::string(70000, 'c'));
  maker->setEnable100Continue(true);
  maker->make();
  ASSERT_EQ(maker->answers.size(), 2u);
  EXPECT_TRUE(hasLine(maker->answers[0], "Expect: 100-continue"));
  EXPECT_FALSE(hasLine(maker->answers[1], "Expect: 100-continue"));
  EXPECT_TRUE(hasLine(maker->answers[1], "body 70000"));
}

TEST_F(RequestMaker, NoRequestNeededSendsNothing) {
  // The server's own count is compared before and after. Equal texts mean that neither the
  // synchronous nor the asynchronous maker reached it.
  const std::string before = fetch(server.url("/count"));
  P<CountingMaker> maker = new CountingMaker(recycler, uriOf(server.url("/status/200")), true);
  P<CRecyclableRequest> r = maker->make();
  // The caller still gets a request object, but one with response code 0, as no answer ever came
  // in.
  EXPECT_EQ(r->getResponseCode(), 0);
  EXPECT_EQ(maker->fullyDone, 1);
  EXPECT_FALSE(maker->endedWithError);
  // This thread is never started. The run must therefore be finished by the time beginAsync()
  // returns, and the checks below need no waiting.
  P<netloom::CAsyncNetRequestThread> thread = new netloom::CAsyncNetRequestThread();
  P<CountingMaker> async = new CountingMaker(recycler, uriOf(server.url("/status/200")), true);
  async->beginAsync(thread, false);
  EXPECT_TRUE(async->isAsyncDone());
  EXPECT_EQ(async->fullyDone, 1);
  EXPECT_NO_THROW(async->checkAsyncResult());
  EXPECT_EQ(fetch(server.url("/count")), before);
}

TEST_F(RequestMaker, APooledRequestNeverGoesOutWithTheLoginOfItsLastUser) {
  P<CRequestMaker> first = new CRequestMaker(recycler, uriOf(server.url("/login")), "GET");
  first->setUserNameAndPassword("ann", "secret");
  const std::string withLogin = bodyText(*first->make());
  EXPECT_TRUE(hasHeader(withLogin, "Authorization")) << withLogin;
  // Dropping the maker puts its request back in the pool. Were it still held, the second maker
  // would get a new request and the test would prove nothing about reuse.
  first = nullptr;
  P<CRequestMaker> second = new CRequestMaker(recycler, uriOf(server.url("/inspect")), "GET");
  const std::string without = bodyText(*second->make());
  EXPECT_FALSE(hasHeader(without, "Authorization")) << without;
  // It was the same pooled request.
  EXPECT_EQ(recycler->getCreatedRequestCount(), 1);
}

TEST_F(RequestMaker, AnAsynchronousRunEndsThroughItsBackgroundOperation) {
  // The same run is made once on a thread that works by itself and once on a manager that somebody
  // has to drive.
  for (bool onThread : {true, false}) {
    P<netloom::CAsyncNetRequestThread> thread = new netloom::CAsyncNetRequestThread();
    thread->start();
    P<netloom::CAsyncNetRequestManager> manager = new netloom::CAsyncNetRequestManager();
    P<CRequestMaker> maker = new CRequestMaker(recycler, uriOf(server.url("/slow?delay=0.5&length=4")), "GET");
    P<Listener> listener = new Listener();
    // The adapter is given the maker as well as the listener, and its hold on the maker is part of
    // the count taken below.
    maker->setDoneListener(new skyvault::CRequestDoneListener(listener, maker));
    if (onThread)
      maker->beginAsync(thread, false);
    else
      maker->beginAsync(manager, false);
    P<basq::IBackgroundOp> op = new skyvault::CRequestBackgroundOp(maker);
    const int countWhileRunning = maker->getRefCount();
    if (onThread) {
      // The first wait is far shorter than the server's delay and must report that the run isn't
      // finished; the second is long enough for it to end.
      EXPECT_FALSE(op->waitFinished(10));
      EXPECT_TRUE(op->waitFinished(20000));
    } else {
      // The manager is passed along because its events have to be handled for the run to advance.
      ASSERT_TRUE(skyvaulttest::waitUntilFinished(*op, manager.get()));
    }
    EXPECT_NO_THROW(op->throwErrorIfFailed());
    // Waited for separately: the operation being finished doesn't by itself show that the listener
    // has been told.
    EXPECT_TRUE(listener->done.wait(20000));
    EXPECT_FALSE(listener->failed);
    EXPECT_EQ(bodyText(*maker->getAsyncRequest()), "xxxx");
    // The listener has let go of the maker (the run's own hold on it ends
    // just after the listener was told).
    EXPECT_TRUE(skyvaulttest::waitForReferences(*maker, countWhileRunning - 1)) << onThread;
    thread->stop(true);
  }
}

TEST_F(RequestMaker, AFailedAsynchronousRunRethrowsItsError) {
  P<netloom::CAsyncNetRequestThread> thread = new netloom::CAsyncNetRequestThread();
  thread->start();
  P<CRequestMaker> maker = new CRequestMaker(recycler, uriOf(server.url("/status/404")), "GET");
  P<Listener> listener = new Listener();
  maker->setDoneListener(new skyvault::CRequestDoneListener(listener, maker));
  maker->beginAsync(thread, false);
  P<basq::IBackgroundOp> op = new skyvault::CRequestBackgroundOp(maker);
  // A failed run counts as finished too. Whether it failed is learnt from throwErrorIfFailed(),
  // which passes on the network error with its type and code intact.
  ASSERT_TRUE(op->waitFinished(20000));
  EXPECT_TRUE(listener->done.wait(20000));
  EXPECT_TRUE(listener->failed);
  try {
    op->throwErrorIfFailed();
    FAIL() << "no error";
  } catch (const netloom::CNetRequestError& e) {
    EXPECT_EQ(e.getCode(), 404);
  }
  thread->stop(true);
}

TEST_F(RequestMaker, ACompletionAfterAbortAsyncChangesNothing) {
  P<netloom::CAsyncNetRequestManager> manager = new netloom::CAsyncNetRequestManager();
  P<CountingMaker> maker = new CountingMaker(recycler, uriOf(server.url("/status/200")), false);
  maker->beginAsync(manager, false);
  // This reference keeps the request alive beyond the abort, after which the maker no longer has
  // it and the manager no longer lists it.
  P<CRecyclableRequest> abandoned = maker->getAsyncRequest();
  maker->abortAsync();
  EXPECT_EQ(manager->getRequestCount(), 0);
  EXPECT_FALSE(maker->getAsyncRequest());
  // The abandoned request still completes; its done listener reaches the maker.
  abandoned->perform();
  EXPECT_EQ(abandoned->getResponseCode(), 200);
  EXPECT_FALSE(maker->isAsyncDone());
  EXPECT_EQ(maker->fullyDone, 0);
  EXPECT_NO_THROW(maker->checkAsyncResult());
  // And it never goes back to the pool.
  abandoned = nullptr;
  EXPECT_EQ(recycler->getFreeRequestCount(), 0);
}

// The owner may abort a request while its retry waits to start (for the
// rate limiter): the retry then hands nothing on, where it handed the
// manager or thread a request that was no longer there.
TEST_F(RequestMaker, ARetryAbortedBeforeItStartsSendsNothing) {
  // Answers every error with a retry and aborts as soon as the first retry is announced. The
  // status 500 of the server makes the first attempt fail.
  class AbortingRetry : public CRequestMaker {
   public:
    using CRequestMaker::CRequestMaker;
    std::atomic<int> retries{0};

   protected:
    ErrorAction onError(basq::CError&, netloom::CNetRequest*, int32_t) override { return Retry; }
    void onSubRequestStarting(bool isRetry) override {
      CRequestMaker::onSubRequestStarting(isRetry);
      // The hook is called for the first attempt as well, which has to go out normally, or there
      // would be no failure to retry.
      if (!isRetry) return;
      ++retries;
      abortAsync();
    }
  };
  for (const bool onThread : {false, true}) {
    SCOPED_TRACE(onThread ? "on a thread" : "on a manager");
    P<netloom::CAsyncNetRequestThread> thread = new netloom::CAsyncNetRequestThread();
    thread->start();
    P<netloom::CAsyncNetRequestManager> manager = new netloom::CAsyncNetRequestManager();
    P<AbortingRetry> maker = new AbortingRetry(recycler, uriOf(server.url("/status/500")), "GET");
    if (onThread)
      maker->beginAsync(thread, false);
    else
      maker->beginAsync(manager, false);
    // On a manager the condition itself drives the events between looks, as nothing else would. On
    // a thread it only watches the counter.
    EXPECT_TRUE(strxtest::waitFor("the first attempt's retry", [&] {
      if (!onThread) {
        manager->waitForEvents(100);
        manager->handleEvents();
      }
      return maker->retries > 0;
    }));
    EXPECT_FALSE(maker->getAsyncRequest());
    EXPECT_EQ(manager->getRequestCount(), 0);
    // Exactly one: the aborted retry has not led to a further attempt.
    EXPECT_EQ(maker->retries, 1);
    thread->stop(true);
  }
}

// Under the sanitizers: the maker goes while its request is in flight.
TEST_F(RequestMaker, AMakerDroppedWhileItRunsIsGoneSafely) {
  P<netloom::CAsyncNetRequestThread> thread = new netloom::CAsyncNetRequestThread();
  thread->start();
  P<CRequestMaker> maker = new CRequestMaker(recycler, uriOf(server.url("/slow?delay=0.3&length=3")), "GET");
  maker->beginAsync(thread, false);
  // Holds the request on its own, so that the test can follow it after the maker is gone.
  P<CRecyclableRequest> inFlight = maker->getAsyncRequest();
  maker = nullptr;
  // The transfer runs to its end without its maker, and the body is then read from the request
  // itself.
  EXPECT_TRUE(inFlight->waitAsyncDone(20000));
  EXPECT_EQ(bodyText(*inFlight), "xxx");
  thread->stop(true);
}

// Under the sanitizers: the outside listener holds the last reference and
// drops it when it is told.
TEST_F(RequestMaker, AListenerDroppingTheLastReference) {
  // Holds the maker that reports to it, and clears that reference inside the callback. The maker
  // can thus lose its last outside owner while its own notification is still running, so the code
  // that calls the listener must not depend on others keeping the maker alive.
  class DroppingListener : public basq::CBase, public netloom::CNetRequest::IDoneListener {
   public:
    void onRequestDone(netloom::CNetRequest*, const basq::CError* error) override {
      failed = error != nullptr;
      maker = nullptr;
      done.set();
    }
    P<CRequestMaker> maker;
    basq::CSignal done;
    // Starts as true, so only a call without an error can turn it to false.
    std::atomic<bool> failed{true};
  };
  P<netloom::CAsyncNetRequestThread> thread = new netloom::CAsyncNetRequestThread();
  thread->start();
  P<DroppingListener> listener = new DroppingListener();
  {
    P<CRequestMaker> maker = new CRequestMaker(recycler, uriOf(server.url("/status/200")), "GET");
    maker->setDoneListener(listener);
    // Once the inner block ends, the test has no reference of its own left. The listener's must be
    // set before the run begins, because the callback may come at any time after that.
    listener->maker = maker;
    maker->beginAsync(thread, false);
  }
  EXPECT_TRUE(listener->done.wait(20000));
  EXPECT_FALSE(listener->failed);
  thread->stop(true);
  listener = nullptr;
}

TEST_F(RequestMaker, AnAsynchronousRunRetriesOnItsThreadUntilAnAttemptSucceeds) {
  // Created outside the loop, so the retries of both rounds are counted together at the end.
  P<basq::CLogCapture> log = new basq::CLogCapture();
  for (bool onThread : {true, false}) {
    // A new server for each round, so that the second meets the same sequence of failure and
    // success as the first.
    skyvaulttest::RawServer fresh("dropbody");
    P<netloom::CAsyncNetRequestThread> thread = new netloom::CAsyncNetRequestThread();
    thread->start();
    P<netloom::CAsyncNetRequestManager> manager = new netloom::CAsyncNetRequestManager();
    P<CRequestMaker> maker = new CRequestMaker(recycler, uriOf(fresh.url("/file")), "GET");
    // No outside listener: the run still ends, and lets go of the maker.
    maker->setDoneListener(new skyvault::CRequestDoneListener(nullptr, maker));
    if (onThread)
      maker->beginAsync(thread, false);
    else
      maker->beginAsync(manager, false);
    P<basq::IBackgroundOp> op = new skyvault::CRequestBackgroundOp(maker);
    // Only the manager needs driving by the waiting test; for the thread a null pointer is passed
    // instead.
    ASSERT_TRUE(skyvaulttest::waitUntilFinished(*op, onThread ? nullptr : manager.get())) << onThread;
    EXPECT_NO_THROW(op->throwErrorIfFailed());
    std::string whole;
    // Ten times ten digits, 100 bytes. Comparing the whole text also shows that nothing of the
    // failed attempt remains in front of the body.
    for (int i = 0; i < 10; ++i) whole += "0123456789";
    EXPECT_EQ(bodyText(*maker->getAsyncRequest()), whole) << onThread;
    // The count has to come down to 2 while the test's own maker variable and the background
    // operation are both still in scope.
    EXPECT_TRUE(skyvaulttest::waitForReferences(*maker, 2)) << onThread;
    thread->stop(true);
  }
  // One retry in each of the two rounds.
  EXPECT_EQ(skyvaulttest::countLogLines(*log, "Skyvault: Retrying request (error -12030"), 2);
}

// The numbers of rate-limit headers are the server's: any text gives a
// bounded wait, never an out-of-range conversion.
TEST(RequestMakerHeaders, RateLimitNumbersAreBounded) {
  // An empty text stands for a header that isn't sent. Fractions are kept for the retry wait but
  // cut off for the reset: "0.5" gives 500 milliseconds, "3.9" gives 3 seconds. A wait that is
  // missing, negative or infinite reads as -1. For the reset, missing or "nan" gives 0 and any
  // negative number -1.
  struct Case {
    const char* reset;
    const char* retryAfter;
    int64_t resetSeconds;
    int32_t retryMillis;
  };
  // The upper bound of the reset time: 3660 days, or 316224000 seconds. The retry wait is bounded
  // by the largest 32-bit number of milliseconds instead.
  const int64_t tenYears = int64_t(10) * 366 * 24 * 3600;
  for (const Case& c : {Case{"30", "2", 30, 2000}, Case{"", "", 0, -1}, Case{"3.9", "0.5", 3, 500},
                        Case{"333333333333333333333.33", "1e300", tenYears, INT32_MAX}, Case{"-1e300", "-5", -1, -1},
                        Case{"nan", "inf", 0, -1}}) {
    CRequestMaker::Headers headers;
    if (*c.reset) headers.set("ratelimit-reset", c.reset);
    if (*c.retryAfter) headers.set("retry-after", c.retryAfter);
    headers.set("ratelimit-limit", "10");
    headers.set("ratelimit-remaining", "0");
    double share = -1;
    // No row expects -7, so a call that left the variable untouched would be noticed, also where
    // the result should be 0 or -1.
    int64_t reset = -7;
    CRequestMaker::readRateLimitHeaders(headers, true, share, reset);
    EXPECT_EQ(reset, c.resetSeconds) << c.reset;
    EXPECT_EQ(CRequestMaker::readRetryAfterMillis(headers), c.retryMillis) << c.retryAfter;
  }
}
