/*
 * Turns callback-driven requests into a blocking sequence for tests. Recorder queues what the
 * callbacks report, and LayerDriver starts one operation, then waits for its event before starting
 * another. Its run method takes an exchange through sending, writing, receiving and reading this
 * way and returns the outcome as an Exchange, stopping at the first error. The wait helpers serve
 * tests that look at a request after its operations have ended.
 */
#pragma once
// Drives a WinHttpRequest step by step, as the request object would, and
// records what its completions report.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "basq/URI.h"
#include "netloom/WinHttp.h"
#include "strxtest/ServerProcess.h"
#include "strxtest/TempDir.h"
#include "strxtest/WaitFor.h"

namespace netloomtest {

struct Event {
  std::string what;
  int64_t error = 0;  // 0: success
  std::string func;
  // Bytes for a counting completion, the status code for an interim response, 0 for a plain
  // completion.
  uint64_t count = 0;
};

// The callbacks it hands out capture this object, so it must outlive any request that may still
// call them. The mutex lets them arrive on another thread than the one waiting in next.
class Recorder {
 public:
  netloom::WinHttpRequest::Completion completion(const std::string& what) {
    return [this, what](const basq::CError* e) { push(what, e, 0); };
  }
  netloom::WinHttpRequest::CountingCompletion counting(const std::string& what) {
    return [this, what](uint64_t n, const basq::CError* e) { push(what, e, n); };
  }
  netloom::WinHttpRequest::InterimHandler interim() {
    return [this](int code) {
      Event ev{"interim", 0, "", static_cast<uint64_t>(code)};
      std::lock_guard<std::mutex> lk(m_mutex);
      m_events.push_back(ev);
      m_cond.notify_all();
    };
  }
  // Takes the oldest event, or gives nullopt after the timeout. The predicate is tested before
  // sleeping, so an event that came before the call is not missed.
  std::optional<Event> next(int timeoutMillis = 15000) {
    std::unique_lock<std::mutex> lk(m_mutex);
    if (!m_cond.wait_for(lk, std::chrono::milliseconds(timeoutMillis), [this] { return !m_events.empty(); }))
      return std::nullopt;
    Event e = m_events.front();
    m_events.pop_front();
    return e;
  }
  size_t pendingCount() {
    std::lock_guard<std::mutex> lk(m_mutex);
    return m_events.size();
  }

 private:
  // Copies the code and the "func" property out of the error, so the pointer is not needed once
  // the callback returns.
  void push(const std::string& what, const basq::CError* e, uint64_t n) {
    Event ev{what, e ? e->getCode() : 0, e ? e->getProp("func").toUTF8() : std::string(), n};
    std::lock_guard<std::mutex> lk(m_mutex);
    m_events.push_back(ev);
    m_cond.notify_all();
  }
  std::mutex m_mutex;
  std::condition_variable m_cond;
  std::deque<Event> m_events;
};

struct Exchange {
  int status = 0;
  std::string reason;
  std::list<std::pair<basq::String, basq::String>> headers;
  std::string body;
  int64_t error = 0;  // the first error a completion reported
  std::string func;

  std::string header(const std::string& name) const {
    for (const auto& [n, v] : headers)
      if (n.equalsNoCase(basq::String(name))) return v.toUTF8();
    return "<none>";
  }
};

// A machine root of the test's own, so the machine's settings stay out.
class OwnMachineRoot {
 public:
  // The directory member is constructed before this body runs, so its path exists by now. The
  // final 1 replaces a value already set.
  OwnMachineRoot() { setenv("WINSIM_ROOT", m_dir.path().c_str(), 1); }
  const strxtest::TempDir& dir() const { return m_dir; }

 private:
  strxtest::TempDir m_dir;
};

// After its operations ended: the transport's calls back are over, and
// they hold no reference to the request any more.
inline bool waitForNoPendingCallbacks(const netloom::WinHttpRequest& r) {
  return strxtest::waitFor(
      "no pending calls back (their count)", [&] { return r.getPendingCallbackCount(); },
      [](int32_t n) { return n == 0; });
}
// Waits for a count of exactly one, so the caller must hold a single reference itself.
inline bool waitForLastReference(const netloom::WinHttpRequest& r) {
  return strxtest::waitFor(
      "the test's reference as the last one (references)", [&] { return r.getRefCount(); },
      [](int n) { return n == 1; });
}

class LayerDriver {
 public:
  explicit LayerDriver(int port, const std::string& host = "127.0.0.1", bool secure = false)
      : m_session(netloom::WinHttpSession::open()), m_host(host), m_port(port), m_secure(secure) {}

  basq::P<netloom::WinHttpRequest> open(const std::string& method, const std::string& path) {
    std::string url = std::string(m_secure ? "https://" : "http://") + m_host + ":" + std::to_string(m_port) + path;
    // Replaces the connection of an earlier open, so the driver holds on to the latest one alone.
    m_connection = m_session->connect(basq::String(m_host), m_port);
    auto r = m_connection->openRequest(m_secure ? 1 : 0, basq::String(method), basq::CURI(basq::String(url)), 0);
    r->disableRedirects();
    // The receive timeout is read here, so setReceiveTimeout affects requests opened after it.
    r->setTimeouts(0, 10000, 10000, m_receiveTimeout);
    return r;
  }

  // One whole exchange: headers, body written in pieces of at most 256 KiB,
  // response read to its end.
  Exchange run(const std::string& method, const std::string& path, const std::string& body = std::string(),
               const std::list<std::pair<basq::String, basq::String>>& headers = {}) {
    Exchange x;
    auto r = open(method, path);
    r->addRequestHeaders(headers);
    // A missing completion fails the test and is stored as -1. A reported error is merely stored,
    // since a test may expect it.
    auto failed = [&](const std::optional<Event>& e) {
      if (!e) {
        ADD_FAILURE() << "no completion";
        x.error = -1;
        return true;
      }
      if (e->error) {
        x.error = e->error;
        x.func = e->func;
        return true;
      }
      return false;
    };
    r->sendRequest(body.size(), rec.completion("send"));
    if (failed(rec.next())) return x;
    for (size_t at = 0; at < body.size();) {
      // A body of 600 KiB goes out as 256, 256 and 88 KiB. Waiting for each write keeps the pieces
      // in order and adding up to the length announced in sendRequest.
      uint32_t n = static_cast<uint32_t>(std::min<size_t>(body.size() - at, 256 * 1024));
      r->writeData(body.data() + at, n, rec.completion("write"));
      if (failed(rec.next())) return x;
      at += n;
    }
    // No interim handler is passed: its events would enter the same queue and be taken for the
    // completion awaited next.
    r->receiveResponse(rec.completion("headers"), {});
    if (failed(rec.next())) return x;
    x.status = r->getStatusCode();
    x.reason = r->getStatusText().toUTF8();
    r->getResponseHeaders(x.headers);
    std::string buffer;
    while (true) {
      r->queryDataAvailable(rec.counting("query"));
      auto q = rec.next();
      if (failed(q)) return x;
      if (q->count == 0) break;
      // Resized before the read starts and left alone until it completes, because the read writes
      // into this memory.
      buffer.resize(q->count);
      r->readData(buffer.data(), static_cast<uint32_t>(buffer.size()), rec.counting("read"));
      auto rd = rec.next();
      if (failed(rd)) return x;
      // A read may deliver less than was asked for, so its own count decides how much is appended.
      x.body.append(buffer.data(), rd->count);
    }
    r->dispose();
    return x;
  }

  void setReceiveTimeout(int millis) { m_receiveTimeout = millis; }
  netloom::WinHttpSession& session() { return *m_session; }

  // Declared before the session and connection, hence destroyed after them, so a callback during
  // their teardown still finds it.
  Recorder rec;

 private:
  basq::P<netloom::WinHttpSession> m_session;
  basq::P<netloom::WinHttpConnection> m_connection;
  std::string m_host;
  int m_port;
  bool m_secure;
  int m_receiveTimeout = 10000;
};

}  // namespace netloomtest
