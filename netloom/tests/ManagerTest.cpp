#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>

#include "RequestHelpers.h"
#include "basq/Log.h"
#include "netloom/AsyncNetRequestManager.h"
#include "netloom/AsyncNetRequestThread.h"

using basq::P;
using basq::String;
using namespace netloom;
using namespace netloomtest;
using strxtest::ServerProcess;

namespace {

class Listener : public basq::CBase, public CNetRequest::IDoneListener {
 public:
  explicit Listener(std::function<void(CNetRequest*)> fn = {}) : m_fn(std::move(fn)) {}
  void onRequestDone(CNetRequest* r, const basq::CError*) override {
    ++calls;
    if (m_fn) m_fn(r);
  }
  std::atomic<int> calls{0};

 private:
  std::function<void(CNetRequest*)> m_fn;
};

class Sink : public basq::CBase, public CNetRequest::IDataSink {
 public:
  explicit Sink(std::function<void()> fn) : m_fn(std::move(fn)) {}
  void write(const void*, int32_t, int32_t, const basq::TMap<String, String>&) override {
    if (m_fn) std::exchange(m_fn, {})();
  }

 private:
  std::function<void()> m_fn;
};

class Progress : public basq::CBase, public CAsyncNetRequestThread::IProgressHandler {
 public:
  void onProgress() override { ++calls; }
  std::atomic<int> calls{0};
};

// Drives the manager until the predicate holds (or a while has passed).
bool drive(CAsyncNetRequestManager& m, const std::function<bool()>& until, basq::TArray<P<CNetRequest>>* finished = nullptr) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!until()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    m.waitForEvents(100);
    m.handleEvents(finished);
  }
  return true;
}

class Managers : public ::testing::Test {
 protected:
  P<CNetRequest> request(const std::string& path) {
    P<CNetRequest> r = new CNetRequest();
    r->setURL(String(url(server.port(), path)));
    return r;
  }
  OwnMachineRoot root;
  ServerProcess server{{"python3", "servers/scripted_server.py"}};
};

}  // namespace

TEST_F(Managers, PassesFinishRemoveAndFinalise) {
  CAsyncNetRequestManager m;
  EXPECT_EQ(m.handleEvents(), 0);

  // Finished in a pass: counted, handed back, removed and finalised.
  P<CNetRequest> a = request("/status/200?body=a");
  P<Listener> listener = new Listener();
  a->setDoneListener(listener);
  m.addRequest(a);
  EXPECT_EQ(m.getRequestCount(), 1);
  basq::TArray<P<CNetRequest>> finished;
  ASSERT_TRUE(drive(m, [&] { return finished.size() == 1; }, &finished));
  EXPECT_EQ(finished[0].get(), a.get());
  EXPECT_EQ(m.getRequestCount(), 0);
  EXPECT_TRUE(a->isAsyncDone());
  EXPECT_EQ(listener->calls, 1);
  a->checkAsyncResult();
  EXPECT_EQ(bufferText(*a->getDefaultReceiveBuffer()), "a");

  // A removal from a sink waits for the end of the pass; the request that
  // finished in the same pass is still finalised.
  P<CNetRequest> b = request("/status/200?body=b");
  b->setReceiveDataSink(new Sink([&] {
    m.removeRequest(b);
    EXPECT_EQ(m.getRequestCount(), 1);
  }));
  m.addRequest(b);
  ASSERT_TRUE(drive(m, [&] { return m.getRequestCount() == 0; }));
  EXPECT_TRUE(b->isAsyncDone());

  // A removal from a done listener acts at once.
  P<CNetRequest> c = request("/status/200?body=c");
  P<CNetRequest> hanging = request("/slow?delay=30");
  int countInListener = -1;
  c->setDoneListener(new Listener([&](CNetRequest*) {
    m.removeRequest(hanging);
    countInListener = m.getRequestCount();
  }));
  m.addRequest(hanging);
  m.addRequest(c);
  ASSERT_TRUE(drive(m, [&] { return c->isAsyncDone(); }));
  EXPECT_EQ(countInListener, 0);
  EXPECT_FALSE(hanging->isAsyncDone());

  // Adding a request pending removal in the same pass cancels the removal.
  P<CNetRequest> d = request("/status/200?body=d");
  P<CNetRequest> e = request("/status/200?body=e");
  d->setReceiveDataSink(new Sink([&] {
    m.removeRequest(e);
    m.addRequest(e);
  }));
  m.addRequest(d);
  ASSERT_TRUE(drive(m, [&] { return d->isAsyncDone() && e->isAsyncDone(); }));
  EXPECT_EQ(bufferText(*e->getDefaultReceiveBuffer()), "e");
  EXPECT_EQ(m.getRequestCount(), 0);
}

TEST_F(Managers, RemoveAllDuringAPassAndOutside) {
  CAsyncNetRequestManager m;
  P<CNetRequest> slow1 = request("/slow?delay=30"), slow2 = request("/slow?delay=30");
  P<CNetRequest> trigger = request("/status/200?body=t");
  trigger->setReceiveDataSink(new Sink([&] {
    m.removeAllRequests();
    EXPECT_EQ(m.getRequestCount(), 3);
  }));
  m.addRequest(slow1);
  m.addRequest(slow2);
  m.addRequest(trigger);
  ASSERT_TRUE(drive(m, [&] { return m.getRequestCount() == 0; }));
  m.addRequest(slow1 = request("/slow?delay=30"));
  m.removeAllRequests();
  EXPECT_EQ(m.getRequestCount(), 0);
}

TEST_F(Managers, WaitsAreBounded) {
  CAsyncNetRequestManager m;
  m.addRequest(request("/slow?delay=30"));
  m.handleEvents();
  for (int32_t t : {-1, 5000, -7, 0}) {
    auto start = std::chrono::steady_clock::now();
    m.waitForEvents(t);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // Bounded by the 1000 ms cap: never the 5 s asked or without limit.
    EXPECT_LT(took, 3000) << t;
  }
  m.removeAllRequests();
}

TEST_F(Managers, ListenerExceptionsAreLoggedAndTheOthersFinalised) {
  basq::P<basq::CLogCapture> log = new basq::CLogCapture();
  CAsyncNetRequestManager m;
  P<CNetRequest> a = request("/status/200"), b = request("/status/200");
  a->setDoneListener(new Listener([](CNetRequest*) { throw basq::CError("listener failed"); }));
  P<Listener> second = new Listener();
  b->setDoneListener(second);
  m.addRequest(a);
  m.addRequest(b);
  ASSERT_TRUE(drive(m, [&] { return a->isAsyncDone() && b->isAsyncDone(); }));
  EXPECT_EQ(second->calls, 1);
  EXPECT_TRUE(log->contains("Unexpected exception while finalizing CNetRequest events in CAsyncNetRequestManager. Ignoring."));
}

TEST_F(Managers, ThreadHandsOverRemovesAndRetries) {
  P<Progress> progress = new Progress();
  P<CAsyncNetRequestThread> thread = new CAsyncNetRequestThread(progress);

  // Before the start: a removal returns at once and is carried out after
  // the hand-over of the first pass, so the request is begun and dropped.
  P<CNetRequest> dropped = request("/status/200?body=x");
  thread->addRequest(dropped);
  thread->removeRequest(dropped);

  // Remove then add from the request's own listener (a retry): the request
  // runs again instead of being dropped.
  P<CNetRequest> retried = request("/status/200?body=again");
  P<Listener> retry = new Listener([&](CNetRequest* r) {
    if (retry->calls > 1) return;
    thread->removeRequest(r);  // on the thread itself: returns at once
    r->reset();
    r->setURL(String(url(server.port(), "/status/200?body=again")));
    r->setDoneListener(retry);
    thread->addRequest(r);
  });
  retried->setDoneListener(retry);
  thread->addRequest(retried);
  thread->start();
  ASSERT_TRUE(strxtest::waitFor(
      "two calls of the done listener", [&] { return retry->calls.load(); }, [](int n) { return n == 2; }));
  EXPECT_EQ(bufferText(*retried->getDefaultReceiveBuffer()), "again");
  EXPECT_NE(dropped->getState(), CNetRequest::NotStarted);
  EXPECT_FALSE(dropped->isAsyncDone());
  EXPECT_GT(progress->calls, 0);

  // removeAllRequests takes everything the thread drives.
  P<CNetRequest> s1 = request("/slow?delay=30"), s2 = request("/slow?delay=30");
  thread->addRequest(s1);
  thread->addRequest(s2);
  thread->removeAllRequests();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(s1->isAsyncDone());
  EXPECT_FALSE(s2->isAsyncDone());
  thread->stop(true);
  EXPECT_FALSE(thread->isAlive());
  thread->removeRequest(s1);  // after the end: returns at once
}

TEST_F(Managers, ThreadWithoutProgressHandler) {
  P<CAsyncNetRequestThread> thread = new CAsyncNetRequestThread();
  EXPECT_EQ(thread->getThreadName(), "netloom.asyncNetRequest");
  thread->start();
  P<CNetRequest> r = request("/status/200?body=y");
  thread->addRequest(r);
  ASSERT_TRUE(r->waitAsyncDone(20000));
  r->checkAsyncResult();
}
