#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "strxtest/NginxServer.h"
#include "RequestHelpers.h"
#include "netloom/AsyncNetRequestThread.h"
#include "netloom/HTTPContentRange.h"

using basq::P;
using basq::String;
using namespace netloom;
using namespace netloomtest;
using strxtest::NginxServer;

namespace {

// Checks each piece against the bytes expected at its position.
class CheckingSink : public basq::CBase, public CNetRequest::IDataSink {
 public:
  explicit CheckingSink(const std::string& expected) : m_expected(expected) {}
  void write(const void* data, int32_t size, int32_t, const basq::TMap<String, String>&) override {
    if (bytes + size > static_cast<int64_t>(m_expected.size()) ||
        std::memcmp(data, m_expected.data() + bytes, static_cast<size_t>(size)) != 0)
      mismatch = true;
    bytes += size;
  }
  int64_t bytes = 0;
  bool mismatch = false;

 private:
  const std::string& m_expected;
};

std::string fileBytes(size_t size) {
  std::string s(size, '\0');
  uint64_t x = 88172645463325252ull;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return s;
}

class Nginx : public ::testing::Test {
 protected:
  void SetUp() override {
    strxtest::writeFile(root.dir().file("winhttp.ini"), "[tls]\ncaFile=" + nginx.caFile() + "\n");
    nginx.addFile("ten.bin", file);
  }
  std::string base(bool tls) const {
    return tls ? "https://127.0.0.1:" + std::to_string(nginx.tlsPort) : "http://127.0.0.1:" + std::to_string(nginx.plainPort);
  }

  OwnMachineRoot root;
  NginxServer nginx;
  const std::string file = fileBytes(10 << 20);
};

}  // namespace

TEST_F(Nginx, HundredParallelDownloadsThroughOneThreadArriveWhole) {
  for (bool tls : {false, true}) {
    P<CAsyncNetRequestThread> thread = new CAsyncNetRequestThread();
    thread->start();
    std::vector<P<CNetRequest>> requests;
    std::vector<P<CheckingSink>> sinks;
    for (int i = 0; i < 100; ++i) {
      P<CNetRequest> r = new CNetRequest();
      r->setURL(String(base(tls) + "/ten.bin"));
      P<CheckingSink> sink = new CheckingSink(file);
      r->setReceiveDataSink(sink);
      thread->addRequest(r);
      requests.push_back(r);
      sinks.push_back(sink);
    }
    for (size_t i = 0; i < requests.size(); ++i) {
      ASSERT_TRUE(requests[i]->waitAsyncDone(120000)) << (tls ? "https " : "http ") << i;
      requests[i]->checkAsyncResult();
      EXPECT_EQ(sinks[i]->bytes, static_cast<int64_t>(file.size()));
      EXPECT_FALSE(sinks[i]->mismatch);
    }
  }
}

TEST_F(Nginx, RangeRequestsGivePartialContent) {
  for (bool tls : {false, true}) {
    P<CNetRequest> r = new CNetRequest();
    r->setURL(String(base(tls) + "/ten.bin"));
    P<CNetHeaders> h = new CNetHeaders();
    h->add("Range", "bytes=1000-1999");
    r->setCustomHTTPHeaders(h);
    Outcome o = performRequest(*r);
    ASSERT_FALSE(o.failed) << o.message;
    EXPECT_EQ(o.code, 206);
    EXPECT_EQ(o.body, file.substr(1000, 1000));
    const String* value = r->getResponseHeaderMap().find("content-range");
    ASSERT_TRUE(value);
    P<CHTTPContentRange> range = CHTTPContentRange::parse(*value);
    EXPECT_EQ(range->getUnit(), "bytes");
    EXPECT_EQ(range->getFirst(), 1000);
    EXPECT_EQ(range->getLast(), 1999);
    EXPECT_EQ(range->getEntireContentSize(), static_cast<int64_t>(file.size()));
  }
}

TEST_F(Nginx, RedirectFromHttpsToHttpFails) {
  P<CNetRequest> r = new CNetRequest();
  r->setURL(String(base(true) + "/tohttp"));
  Outcome o = performRequest(*r);
  EXPECT_TRUE(o.failed);
  EXPECT_EQ(o.message, "Redirect from https to http refused: " + base(false) + "/hello.txt");
}
