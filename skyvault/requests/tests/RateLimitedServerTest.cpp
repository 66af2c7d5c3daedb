#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>
#include <vector>

#include "SkyvaultTestSupport.h"
#include "skyvault/RequestMaker.h"

using basq::CURI;
using basq::P;
using basq::String;
using skyvault::CRequestMaker;
using skyvault::CRequestRecycler;

namespace {

struct Stats {
  int64_t admitted = 0, rejected = 0;
};

Stats readStats(const std::string& url) {
  Stats s;
  std::istringstream in(skyvaulttest::fetch(url));
  in >> s.admitted >> s.rejected;
  return s;
}

}  // namespace

// Sixteen threads of makers against a service that admits 10 requests a
// second: the limiter learns the limit, the admitted rate settles near it
// and the share of 429 answers falls. About 20 seconds.
TEST(RateLimitedServer, SixteenThreadsSettleNearTheServiceLimit) {
  const int kRate = 10;
  skyvaulttest::OwnMachineRoot root;
  strxtest::ServerProcess server({"python3", "requests/tests/servers/ratelimited_server.py", std::to_string(kRate), "90",
                                  "20000"});
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  P<CRequestRecycler> recycler = new CRequestRecycler();
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0}, done{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&, i] {
      while (!stop) {
        P<CRequestMaker> maker = new CRequestMaker(recycler, CURI(String(base + "/item/" + std::to_string(i))), "GET");
        try {
          maker->make();
          ++done;
        } catch (const basq::CError&) {
          ++failures;
        }
      }
    });
  const auto started = std::chrono::steady_clock::now();
  std::this_thread::sleep_until(started + std::chrono::seconds(5));
  const Stats early = readStats(base + "/stats");
  const auto lateStart = std::chrono::steady_clock::now();
  std::this_thread::sleep_until(started + std::chrono::seconds(20));
  const Stats end = readStats(base + "/stats");
  const double lateSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - lateStart).count();
  stop = true;
  for (auto& t : threads) t.join();

  const double earlyShare = static_cast<double>(early.rejected) / std::max<int64_t>(1, early.admitted + early.rejected);
  const int64_t lateAdmitted = end.admitted - early.admitted, lateRejected = end.rejected - early.rejected;
  const double lateShare = static_cast<double>(lateRejected) / std::max<int64_t>(1, lateAdmitted + lateRejected);
  const double lateRate = static_cast<double>(lateAdmitted) / lateSeconds;
  std::printf("first 5 s: %lld admitted, %lld answered 429 (%.1f %%); next %.1f s: %.2f admitted per second, %.1f %% 429\n",
              static_cast<long long>(early.admitted), static_cast<long long>(early.rejected), earlyShare * 100, lateSeconds,
              lateRate, lateShare * 100);
  RecordProperty("earlyShare429", std::to_string(earlyShare));
  RecordProperty("lateShare429", std::to_string(lateShare));
  RecordProperty("lateAdmittedPerSecond", std::to_string(lateRate));
  EXPECT_GT(early.rejected, 0);
  EXPECT_LT(lateShare, earlyShare);
  EXPECT_LT(lateShare, 0.15);
  // Below the limit: the learnt limit starts at 8 per second and falls by a
  // fifth with each 429 that late, bunched arrivals still draw, never below
  // the minimum of 3.
  EXPECT_GE(lateRate, 3.0 * 0.8);
  EXPECT_LE(lateRate, kRate * 1.1);
  EXPECT_EQ(failures, 0);
}
