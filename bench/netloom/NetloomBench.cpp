// The HTTP client against a local nginx, beside curl --parallel fetching
// the same URLs in the same run: 100 parallel downloads of 10 MiB through
// one request thread into counting sinks (MB/s), and 1,000 requests of
// 1 KiB with 50 in flight (requests/s). Every iteration runs ours, then
// curl, so both see the same machine; the time shown is ours, and
// counters["ratio"] is our rate over curl's.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "basq/Signal.h"
#include "netloom/AsyncNetRequestThread.h"
#include "strxtest/NginxServer.h"
#include "strxtest/RunTool.h"

namespace {

using basq::P;
using basq::String;
using netloom::CAsyncNetRequestThread;
using netloom::CNetRequest;

class CountingSink : public basq::CBase, public CNetRequest::IDataSink {
 public:
  void write(const void*, int32_t size, int32_t, const basq::TMap<String, String>&) override { bytes += size; }
  std::atomic<int64_t> bytes{0};
};

struct Fixture {
  Fixture() {
    setenv("WINSIM_ROOT", machine.path().c_str(), 1);
    nginx.addFile("ten.bin", std::string(10 << 20, 'x'));
    nginx.addFile("one.bin", std::string(1024, 'y'));
  }
  std::string url(const std::string& name) const { return "http://127.0.0.1:" + std::to_string(nginx.plainPort) + "/" + name; }
  strxtest::TempDir machine;
  strxtest::NginxServer nginx;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Seconds curl takes to fetch count copies of the URL, at most max at once.
double curlSeconds(const std::string& url, int count, int max) {
  strxtest::TempDir dir;
  std::string config;
  for (int i = 0; i < count; ++i) config += "url = \"" + url + "\"\noutput = \"/dev/null\"\n";
  strxtest::writeFile(dir.file("urls"), config);
  auto start = std::chrono::steady_clock::now();
  int rc = std::system(
      ("curl -s --no-progress-meter --parallel --parallel-max " + std::to_string(max) + " -K " + dir.file("urls")).c_str());
  auto end = std::chrono::steady_clock::now();
  if (rc != 0) return 0;
  return std::chrono::duration<double>(end - start).count();
}

// Runs count requests of the URL through one thread with at most max in
// flight; each finished one hands its slot to the next.
void runThrough(CAsyncNetRequestThread& thread, const std::string& url, int count, int max, int64_t& received) {
  struct Slot : basq::CBase, CNetRequest::IDoneListener {
    void onRequestDone(CNetRequest* r, const basq::CError* error) override {
      if (error) failed = true;
      bytes += sink->bytes.exchange(0);
      if (--*left <= 0) {
        done->set();
        return;
      }
      if (--*toStart < 0) return;
      start(*r);
    }
    void start(CNetRequest& r) {
      r.reset();
      r.setURL(String(url));
      r.setReceiveDataSink(sink);
      r.setDoneListener(this);
      thread->addRequest(&r);
    }
    std::string url;
    P<CountingSink> sink = new CountingSink();
    CAsyncNetRequestThread* thread = nullptr;
    std::atomic<int>* left = nullptr;
    std::atomic<int>* toStart = nullptr;
    basq::CSignal* done = nullptr;
    std::atomic<int64_t> bytes{0};
    bool failed = false;
  };
  std::atomic<int> left{count}, toStart{count - max};
  basq::CSignal done;
  std::vector<P<Slot>> slots;
  std::vector<P<CNetRequest>> requests;
  for (int i = 0; i < max; ++i) {
    P<Slot> s = new Slot();
    s->url = url;
    s->thread = &thread;
    s->left = &left;
    s->toStart = &toStart;
    s->done = &done;
    P<CNetRequest> r = new CNetRequest();
    slots.push_back(s);
    requests.push_back(r);
    s->start(*r);
  }
  done.wait(int64_t(600000));
  received = 0;
  for (auto& s : slots) {
    if (s->failed) std::abort();
    received += s->bytes;
  }
}

// One benchmark: count requests of name with max in flight, ours against
// curl's, with rate = units per request (bytes or 1).
void compare(benchmark::State& state, const std::string& name, int count, int max, int64_t expectedBytes,
             const char* unit, double unitsPerRequest) {
  Fixture& f = fixture();
  const std::string url = f.url(name);
  P<CAsyncNetRequestThread> thread = new CAsyncNetRequestThread();
  thread->start();
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    int64_t received = 0;
    runThrough(*thread, url, count, max, received);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (received != expectedBytes) state.SkipWithError("transfers incomplete");
    state.SetIterationTime(seconds);
    ours += seconds;
    theirs += curlSeconds(url, count, max);
  }
  const double units = unitsPerRequest * count * static_cast<double>(state.iterations());
  state.counters[unit] = units / ours;
  state.counters[std::string("curl ") + unit] = units / theirs;
  state.counters["ratio"] = theirs / ours;
}

void BM_HundredParallelDownloads(benchmark::State& state) {
  compare(state, "ten.bin", 100, 100, 100LL * (10 << 20), "MB/s", (10 << 20) / 1e6);
}

void BM_ThousandSmallRequests(benchmark::State& state) {
  compare(state, "one.bin", 1000, 50, 1000 * 1024, "requests/s", 1.0);
}

}  // namespace

BENCHMARK(BM_HundredParallelDownloads)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_ThousandSmallRequests)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
