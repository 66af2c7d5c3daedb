/*
 * Checks how finished requests are pooled by server and handed out again. Most tests recognise a
 * reused request by its address: they take requests, give them back by dropping the last
 * reference, take again and compare, with the recycler's counts of free and created requests as a
 * second witness. The last test runs whole downloads against a local nginx and reads from its
 * access log how many connections they took.
 */
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <vector>

#include "SkyvaultTestSupport.h"
#include "skyvault/RequestMaker.h"
#include "skyvault/RequestRecycler.h"
#include "strxtest/NginxServer.h"

using basq::CURI;
using basq::P;
using skyvault::CRecyclableRequest;
using skyvault::CRequestMaker;
using skyvault::CRequestRecycler;

namespace {

// Takes n requests for the URIs at once, then gives them back in order;
// returns their addresses in that order.
std::vector<const CRecyclableRequest*> takeAndReturn(CRequestRecycler& recycler, const std::vector<CURI>& uris) {
  // Holding every request until all are taken keeps the pool from serving one twice, so a new
  // recycler has to create one for each URI.
  std::vector<P<CRecyclableRequest>> held;
  std::vector<const CRecyclableRequest*> order;
  for (const auto& u : uris) held.push_back(recycler.getRequest(u));
  // Clearing the reference is what returns the request, so the loop fixes the order of return. The
  // addresses collected are for comparison only: a request that the limit drops is gone by the
  // time the caller looks at them.
  for (auto& r : held) {
    order.push_back(r.get());
    r = nullptr;
  }
  return order;
}

}  // namespace

TEST(RequestRecycler, TheLimitDropsTheRequestReturnedLongestAgoOverAllKeys) {
  const CURI a("https://a.example/x"), b("https://b.example/y");
  // Each case returns 11 requests to a pool of 10, so exactly one has to go: the first in the
  // list, whichever host it belongs to. In the last case that is the only one of b, and nothing is
  // expected for b afterwards.
  struct Case {
    const char* what;
    std::vector<CURI> uris;
  } cases[] = {
      {"one key", std::vector<CURI>(11, a)},
      {"two keys alternately", {a, b, a, b, a, b, a, b, a, b, a}},
      {"two keys, the oldest of b", {b, a, a, a, a, a, a, a, a, a, a}},
  };
  for (const auto& c : cases) {
    P<CRequestRecycler> recycler = new CRequestRecycler(10);
    auto order = takeAndReturn(*recycler, c.uris);
    EXPECT_EQ(recycler->getFreeRequestCount(), 10) << c.what;
    // What is left, newest first per key: every request but the first returned.
    std::set<const CRecyclableRequest*> pooled;
    std::vector<P<CRecyclableRequest>> out;
    for (const CURI& key : {a, b}) {
      std::vector<const CRecyclableRequest*> expected;
      // Runs from the last index down to 1: with 11 URIs, from 10 to 1. Index 0 is left out as the
      // one dropped, and counting down gives the newest first.
      for (size_t i = c.uris.size(); i-- > 1;)
        if (c.uris[i].getHost() == key.getHost()) expected.push_back(order[i]);
      for (const auto* e : expected) {
        // The requests taken stay in the list, otherwise each would return to the pool at once and
        // be handed out again in place of the next older one.
        out.push_back(recycler->getRequest(key));
        EXPECT_EQ(out.back().get(), e) << c.what;
      }
    }
    EXPECT_EQ(recycler->getFreeRequestCount(), 0) << c.what;
    // Still the 11 of the first round, so the ten taken afterwards all came from the pool.
    EXPECT_EQ(recycler->getCreatedRequestCount(), 11) << c.what;
  }
}

// Two URIs share requests when host, port and scheme agree, with the host's and scheme's case, the
// path and the query ignored. Port 443 is implied for https, yet http on port 443 stays apart, so
// the scheme counts even where the ports agree.
TEST(RequestRecycler, KeysAreHostPortAndSchemeWithDefaultPorts) {
  struct Case {
    const char* uri;
    bool same;
  } cases[] = {
      {"https://HOST.example:443/other/path", true},
      {"https://host.example/", true},
      {"HTTPS://host.example/q?x=1", true},
      {"https://host.example:8443/", false},
      {"http://host.example/", false},
      {"http://host.example:443/", false},
      {"https://other.example/", false},
  };
  for (const auto& c : cases) {
    P<CRequestRecycler> recycler = new CRequestRecycler();
    const CRecyclableRequest* first = takeAndReturn(*recycler, {CURI("https://host.example/a")})[0];
    P<CRecyclableRequest> again = recycler->getRequest(CURI(c.uri));
    // A request that wasn't reused is still alive in the pool, so a new one can't happen to have
    // the same address.
    EXPECT_EQ(again.get() == first, c.same) << c.uri;
    EXPECT_EQ(again->getURL(), CURI(c.uri).toString(false)) << c.uri;
    EXPECT_EQ(recycler->getCreatedRequestCount(), c.same ? 1 : 2) << c.uri;
  }
}

TEST(RequestRecycler, PoolEdgeCases) {
  const CURI u("http://h.example/");
  // Two takes after one return: the pooled one, then a new one.
  P<CRequestRecycler> recycler = new CRequestRecycler();
  const CRecyclableRequest* pooled = takeAndReturn(*recycler, {u})[0];
  // The two variables are initialised from left to right, which makes the first the one that gets
  // the pooled request.
  P<CRecyclableRequest> one = recycler->getRequest(u), two = recycler->getRequest(u);
  EXPECT_EQ(one.get(), pooled);
  EXPECT_NE(two.get(), pooled);
  EXPECT_EQ(recycler->getCreatedRequestCount(), 2);
  // The key stays with an empty list once taken empty...
  EXPECT_EQ(recycler->getFreeRequestCount(u), 0);
  // ...and goes once the limit drops its last entry.
  P<CRequestRecycler> none = new CRequestRecycler(0);
  takeAndReturn(*none, {u, u, u});
  EXPECT_EQ(none->getFreeRequestCount(), 0);
  // The count for a key tells two states apart: 0 for a known key with nothing free, -1 for a key
  // the recycler doesn't hold.
  EXPECT_EQ(none->getFreeRequestCount(u), -1);
  P<CRecyclableRequest> fresh = none->getRequest(u);
  // Three requests from the helper and this one: with a limit of 0 nothing is left to reuse.
  EXPECT_EQ(none->getCreatedRequestCount(), 4);
  // A request whose recycling was disabled never comes back.
  fresh->disableRecycling();
  EXPECT_FALSE(fresh->isRecyclingEnabled());
  P<CRequestRecycler> kept = new CRequestRecycler();
  P<CRecyclableRequest> r = kept->getRequest(u);
  r->disableRecycling();
  r = nullptr;
  EXPECT_EQ(kept->getFreeRequestCount(), 0);
}

TEST(RequestRecycler, AReturnedRequestIsResetAndBoundAnewWhenHandedOut) {
  P<CRequestRecycler> recycler = new CRequestRecycler();
  P<CRecyclableRequest> r = recycler->getRequest(CURI("http://h.example/first"));
  const CRecyclableRequest* raw = r.get();
  r->setHTTPMethod("DELETE");
  r = nullptr;
  EXPECT_EQ(recycler->getFreeRequestCount(), 1);
  r = recycler->getRequest(CURI("http://h.example/second"));
  ASSERT_EQ(r.get(), raw);
  EXPECT_EQ(r->getURL(), "http://h.example/second");
  EXPECT_TRUE(r->isRecyclingEnabled());
  // A second return works like the first, so a request can go round the pool repeatedly.
  r = nullptr;
  EXPECT_EQ(recycler->getFreeRequestCount(), 1);
}

// Requests of one host share one connection: 100 makers in a row, one
// pooled request, one connection as nginx counts them.
TEST(RequestRecycler, HundredMakersInARowUseOneConnection) {
  skyvaulttest::OwnMachineRoot root;
  strxtest::NginxServer nginx(true);
  nginx.addFile("hello.txt", "hello");
  const std::string base = "http://127.0.0.1:" + std::to_string(nginx.plainPort);
  P<CRequestRecycler> recycler = new CRequestRecycler();
  // The maker goes at the end of each round, and its request is back in the pool before the next
  // maker asks for one.
  for (int i = 0; i < 100; ++i) {
    P<CRequestMaker> maker = new CRequestMaker(recycler, CURI(basq::String(base + "/hello.txt")), "GET");
    maker->setServiceKeyForRateLimiter("pool-test");
    EXPECT_EQ(skyvaulttest::bodyText(*maker->make()), "hello");
  }
  EXPECT_EQ(recycler->getCreatedRequestCount(), 1);
  std::set<std::string> connections;
  int lines = 0;
  ASSERT_TRUE(strxtest::waitFor(
      "100 lines in the server's log",
      [&] {
        // The log can lag behind the answers, so it is polled. Each attempt reads it from the
        // start, which is why the line count and the set are cleared first.
        std::istringstream in(nginx.accessLog());
        std::string line;
        lines = 0;
        connections.clear();
        while (std::getline(in, line)) {
          ++lines;
          // The text up to the first space stands for the connection; equal values fall together
          // in the set.
          connections.insert(line.substr(0, line.find(' ')));
        }
        return lines >= 100;
      },
      [&] { return std::to_string(lines) + " lines from " + std::to_string(connections.size()) + " connections"; }));
  // The wait ends at 100 lines or more, so this also rules out requests beyond the hundred, such
  // as a repeated one.
  EXPECT_EQ(lines, 100);
  EXPECT_EQ(connections.size(), 1u);
}
