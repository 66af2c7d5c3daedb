#pragma once
// Helpers of the request engine's tests: local servers (netloom's scripted
// server and raw-socket peer, the rate-limited server), a clock that sleeps
// advance, and small request helpers.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "basq/BackgroundOp.h"
#include "basq/Log.h"
#include "basq/Thread.h"
#include "basq/Time.h"
#include "netloom/AsyncNetRequestManager.h"
#include "netloom/NetRequest.h"
#include "strxtest/RunTool.h"
#include "strxtest/ServerProcess.h"
#include "strxtest/TempDir.h"
#include "strxtest/WaitFor.h"

namespace skyvaulttest {

// Tests run with skyvault/ as working directory.
inline std::string netloomServer(const char* name) { return std::string("../netloom/tests/servers/") + name; }

// A machine root of the test's own, so that no setting of the user's leaks in.
class OwnMachineRoot {
 public:
  OwnMachineRoot() { setenv("WINSIM_ROOT", m_dir.path().c_str(), 1); }

 private:
  strxtest::TempDir m_dir;
};

class ScriptedServer {
 public:
  ScriptedServer() : m_process({"python3", netloomServer("scripted_server.py")}) {}
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_process.port()) + path; }

 private:
  strxtest::ServerProcess m_process;
};

class RawServer {
 public:
  explicit RawServer(const std::string& mode)
      : m_process({"python3", netloomServer("raw_server.py"), mode, m_dir.path().string()}) {}
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_process.port()) + path; }

 private:
  strxtest::TempDir m_dir;
  strxtest::ServerProcess m_process;
};

// A self-signed certificate for 127.0.0.1 and localhost: base + ".crt" and base + ".key".
inline void makeTestCertificate(const std::string& base) {
  strxtest::mustRunTool("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -keyout " +
                        base + ".key -out " + base + ".crt -subj /CN=127.0.0.1 -addext "
                        "subjectAltName=IP:127.0.0.1,DNS:localhost 2>/dev/null");
}

inline std::string bodyText(const netloom::CNetRequest& r) {
  auto b = r.getDefaultReceiveBuffer();
  return std::string(reinterpret_cast<const char*>(b->getData()), b->getUsed());
}

// A plain GET that bypasses the request engine (and its rate limiter).
inline std::string fetch(const std::string& url) {
  basq::P<netloom::CNetRequest> r = new netloom::CNetRequest();
  r->setURL(basq::String(url));
  r->perform();
  return bodyText(*r);
}

// Replaces the clock for one test: sleeps advance it (by `sleepScale`
// times what they ask) instead of waiting.
class TestClock {
 public:
  static constexpr int64_t kStartMicros = 1'800'000'000'000'000;
  explicit TestClock(int64_t startMicros = kStartMicros, int64_t sleepScale = 1)
      : m_now(startMicros), m_owner(std::this_thread::get_id()), m_scale(sleepScale) {
    basq::CTime::setClock([this] { return basq::CTime::fromMicros(m_now.load()); });
    basq::CThread::setSleepHook([this](int64_t millis) {
      if (std::this_thread::get_id() == m_owner) {
        std::lock_guard lock(m_mutex);
        m_sleeps.push_back(millis);
      }
      advance(millis * m_scale);
    });
  }
  ~TestClock() {
    basq::CThread::setSleepHook(nullptr);
    basq::CTime::setClock(nullptr);
  }
  TestClock(const TestClock&) = delete;
  TestClock& operator=(const TestClock&) = delete;

  void advance(int64_t millis) {
    if (millis > 0) m_now += millis * 1000;
  }
  basq::CTime now() const { return basq::CTime::fromMicros(m_now.load()); }
  // What the sleeps of the thread that made the clock asked, in order.
  std::vector<int64_t> sleeps() const {
    std::lock_guard lock(m_mutex);
    return m_sleeps;
  }

 private:
  std::atomic<int64_t> m_now;
  const std::thread::id m_owner;
  const int64_t m_scale;
  mutable std::mutex m_mutex;
  std::vector<int64_t> m_sleeps;
};

// Waits for the background operation's end; without a thread of its own
// the manager's events are handled between looks.
inline bool waitUntilFinished(basq::IBackgroundOp& op, netloom::CAsyncNetRequestManager* manager = nullptr) {
  return strxtest::waitFor(
      "the request's background operation to finish",
      [&] {
        if (manager) {
          manager->waitForEvents(100);
          manager->handleEvents();
        }
        return op.hasFinished();
      },
      [] { return std::string("not finished"); });
}

// Waits for the maker's references to come down to count.
template <class T>
bool waitForReferences(const T& maker, int count) {
  return strxtest::waitFor(
      std::to_string(count) + " references to the maker", [&] { return maker.getRefCount(); },
      [count](int n) { return n == count; });
}

inline int countLogLines(const basq::CLogCapture& log, const std::string& text) {
  int n = 0;
  for (const auto& r : log.records())
    if (r.message.toUTF8().find(text) != std::string::npos) ++n;
  return n;
}

}  // namespace skyvaulttest
