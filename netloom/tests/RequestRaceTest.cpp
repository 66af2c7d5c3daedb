/*
 * Repeats runs whose result depends on timing, so that a rare hang or lost answer has many chances
 * to show. One test uploads a large body to a server that refuses it at a random point, while a
 * watchdog thread limits each run. The other gives many redirected requests to a single async
 * thread and then waits for them one by one.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "RequestHelpers.h"
#include "netloom/AsyncNetRequestThread.h"

using basq::P;
using basq::String;
using namespace netloom;
using namespace netloomtest;
using strxtest::ServerProcess;

namespace {

// Aborts the test binary when one run takes longer than its limit: a hang
// must fail, not stall the test run.
class Watchdog {
 public:
  explicit Watchdog(int limitMillis) : m_limit(limitMillis), m_thread([this] { watch(); }) {}
  ~Watchdog() {
    m_stop = true;
    m_thread.join();
  }
  // The index is stored before the start time, so the watching thread reports the right run once
  // it sees the new start.
  void startRun(int index) {
    m_index = index;
    m_start = now();
  }
  void endRun() { m_start = 0; }

 private:
  static int64_t now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
  void watch() {
    while (!m_stop) {
      // Zero means that no run is under way. The value is copied once because endRun may clear it
      // at any moment: now() - 0 would look like a run far over its limit.
      int64_t s = m_start;
      if (s && now() - s > m_limit) {
        fprintf(stderr, "run %d did not end within %d ms\n", m_index.load(), m_limit);
        std::abort();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  int m_limit;
  std::atomic<bool> m_stop{false};
  std::atomic<int64_t> m_start{0};
  std::atomic<int> m_index{0};
  // Declared last because members are initialised in this order: the thread reads the limit and
  // the flags as soon as it starts.
  std::thread m_thread;
};

}  // namespace

TEST(RequestRaces, AnswerDuringAnUploadAlwaysEndsTheRun) {
  OwnMachineRoot root;
  ServerProcess server({"python3", "servers/scripted_server.py"});
  const size_t size = 16 << 20;
  P<basq::TBuffer<unsigned char>> body = new basq::TBuffer<unsigned char>(size);
  // A fixed seed gives the same answer points on each execution; only the timing differs.
  std::mt19937 random(20261227);
  Watchdog watchdog(5000);
  for (int i = 0; i < 500; ++i) {
    P<CNetRequest> r = new CNetRequest();
    // A quarter of the answers come before any body byte.
    size_t after = random() % 4 == 0 ? 0 : random() % size;
    r->setURL(String(url(server.port(), "/reject/413?after=" + std::to_string(after))));
    r->setHTTPMethod("PUT");
    r->setSendDataBuffer(body);
    if (i % 2) {
      // The wait for "100 Continue" runs out at about the time the answer
      // comes, so the two race.
      r->setMin100ContinueContentLength(1);
      r->setMax100ContinueWaitTime(basq::CTimeSpan::fromMillis(static_cast<int64_t>(random() % 4)));
    }
    watchdog.startRun(i);
    Outcome o = performRequest(*r);
    watchdog.endRun();
    // The status must arrive although the upload was cut short, and a 413 counts as a failed run.
    ASSERT_EQ(o.code, 413) << "run " << i << ": " << o.message;
    EXPECT_TRUE(o.failed);
  }
}

TEST(RequestRaces, RedirectsWhileTimeOutsAreChecked) {
  OwnMachineRoot root;
  ServerProcess server({"python3", "servers/scripted_server.py"});
  P<CAsyncNetRequestThread> thread = new CAsyncNetRequestThread();
  thread->start();
  std::vector<P<CNetRequest>> requests;
  const std::string target = url(server.port(), "/status/200%3Fbody%3Ddone");
  for (int i = 0; i < 200; ++i) {
    P<CNetRequest> r = new CNetRequest();
    // Two hops, a 307 and then a 302. The first decodes its whole "to" value, so the second sees
    // its target with a plain '?' and '='.
    std::string chain = url(server.port(), "/redirect/307?to=") + url(server.port(), "/redirect/302%3Fto%3D") + target;
    r->setURL(String(chain));
    thread->addRequest(r);
    requests.push_back(r);
  }
  for (auto& r : requests) {
    ASSERT_TRUE(r->waitAsyncDone(120000));
    r->checkAsyncResult();
    EXPECT_EQ(bufferText(*r->getDefaultReceiveBuffer()), "done");
  }
}
