// One process-wide session: settings, the queue of requests (each one line
// of form-encoded text) mirrored to the state file, and the flush timer.

#include <curl/curl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "countly/countly_c.h"

namespace {

constexpr const char* kSdkName = "strx-native-c";
constexpr const char* kSdkVersion = "1.0";

// Requests enter through enqueue, which adds them to the queue and the state file, and leave
// through flushNow, which posts them from the front. The two locks have a fixed order: sendMutex
// first, then mutex for short stretches. Taking sendMutex while holding mutex could deadlock with
// a running flush.
struct Session {
  std::mutex mutex;  // guards everything below
  std::condition_variable wake;
  CountlyLogFunction log = nullptr;
  bool initialised = false;
  bool started = false;
  std::string url;  // ".../i"
  std::string appKey, appVersion, statePath, deviceID;
  std::deque<std::string> queue;
  int flushSeconds = 60;
  int64_t beganAt = 0;
  std::thread timer;
  bool stopTimer = false;
  std::mutex sendMutex;  // one flush at a time, outside `mutex`
};

// The session is on the heap and is not destroyed at exit. Destroying a std::thread that is still
// joinable ends the process through std::terminate, which would happen if the program exited
// without countly_c_end.
Session& session() {
  static Session* s = new Session();  // lives to the end of the process
  return *s;
}

// The callback runs while the caller holds s.mutex, so a log function must not call back into this
// API: the mutex is not recursive.
void say(Session& s, CountlyLogLevel level, const std::string& text) {
  CountlyLogFunction f = s.log;
  if (f) f(level, text.c_str());
}

int64_t nowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

// Percent-encodes all but letters, digits and "-_.~", byte by byte: '/' is 0x2F, so its halves 2
// and 15 give "%2F". A newline becomes "%0A", which keeps each request on one line of the state
// file. The unsigned type keeps UTF-8 bytes above 127 valid for isalnum and for the table index.
std::string encode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Under s.mutex.
std::string common(Session& s) {
  return "app_key=" + encode(s.appKey) + "&device_id=" + encode(s.deviceID) +
         "&timestamp=" + std::to_string(nowSeconds()) + "&sdk_name=" + kSdkName + "&sdk_version=" + kSdkVersion +
         "&app_version=" + encode(s.appVersion);
}

// Under s.mutex: the queue written to a temporary file that replaces the
// state file.
bool store(Session& s) {
  const std::string tmp = s.statePath + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    for (const std::string& r : s.queue) out << r << '\n';
    // Flushing before the test brings late write errors, such as a full disk, into the stream
    // state. The old state file is then left untouched. The inner scope closes the stream before
    // the rename.
    out.flush();
    if (!out) return false;
  }
  return std::rename(tmp.c_str(), s.statePath.c_str()) == 0;
}

bool load(Session& s) {
  s.queue.clear();
  std::ifstream in(s.statePath);
  // A first run has no file yet. Append mode creates it without truncating one that exists but
  // could not be read, and shows early whether the path is writable.
  if (!in) return static_cast<bool>(std::ofstream(s.statePath, std::ios::app));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) s.queue.push_back(line);
  return true;
}

// Needs s.mutex. If the write fails, the request still stays in memory, and the next successful
// store writes it along with the rest.
int enqueue(Session& s, const std::string& request) {
  s.queue.push_back(request);
  return store(s) ? COUNTLY_OK : COUNTLY_STATE_FILE;
}

// Swallows the response body, which curl would otherwise print to standard output. Returning less
// than the full size would make curl abort the transfer.
size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

bool post(const std::string& url, const std::string& body, std::string& error) {
  CURL* curl = curl_easy_init();
  if (!curl) {
    error = "no curl handle";
    return false;
  }
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Curl keeps only the pointer here, so body must outlive curl_easy_perform.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  // Keeps curl from using signals for timeouts, which matters because requests also run on the
  // timer thread.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (code != CURLE_OK) {
    error = curl_easy_strerror(code);
    return false;
  }
  // Only 200 to 299 counts as accepted. Redirects are not followed, so a 302 is a failure and the
  // request stays queued.
  if (status < 200 || status >= 300) {
    error = "HTTP status " + std::to_string(status);
    return false;
  }
  return true;
}

// Sends the oldest request first and stops at the first failure, so the order is kept. The caller
// must not hold s.mutex. The lock is dropped while posting, so recording an event need not wait
// for the network, while sendMutex keeps two flushes from posting the same front entry.
int flushNow(Session& s) {
  std::lock_guard<std::mutex> sending(s.sendMutex);
  for (;;) {
    std::string request, url;
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      if (!s.initialised) return COUNTLY_BAD_STATE;
      if (s.queue.empty()) return COUNTLY_OK;
      request = s.queue.front();
      url = s.url;
    }
    std::string error;
    if (!post(url, request, error)) {
      std::lock_guard<std::mutex> lock(s.mutex);
      say(s, COUNTLY_LOG_WARNING, "request not sent, kept in the queue: " + error);
      return COUNTLY_SEND_FAILED;
    }
    std::lock_guard<std::mutex> lock(s.mutex);
    // The queue was unlocked during the post, and countly_c_init may have reloaded it. The front
    // is removed only if it is still the request that was sent.
    if (!s.queue.empty() && s.queue.front() == request) s.queue.pop_front();
    if (!store(s)) return COUNTLY_STATE_FILE;
  }
}

// Expects the lock held and returns with it held, but releases it around the join: the timer
// thread needs the mutex to see the flag and to finish a flush in progress. Moving the thread out
// first leaves s.timer empty, and clearing the flag afterwards lets a later start run its loop.
void stopTimer(Session& s, std::unique_lock<std::mutex>& lock) {
  if (!s.timer.joinable()) return;
  s.stopTimer = true;
  s.wake.notify_all();
  std::thread t = std::move(s.timer);
  lock.unlock();
  t.join();
  lock.lock();
  s.stopTimer = false;
}

// Entries with a null key are skipped, a null value becomes an empty string, and of two equal keys
// the later wins. A count of 0 gives "{}" without touching params.
std::string segmentation(const Countly_C_SegmentationParam_* params, int count) {
  nlohmann::json seg = nlohmann::json::object();
  for (int i = 0; i < count; ++i)
    if (params[i].key) seg[params[i].key] = params[i].value ? params[i].value : "";
  return seg.dump();
}

}  // namespace

extern "C" {

int countly_c_setLogFunction(CountlyLogFunction function) {
  Session& s = session();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.log = function;
  return COUNTLY_OK;
}

int countly_c_init(const char* server, int port, const char* appKey, const char* appVersion, const char* statePath) {
  if (!server || !*server || !appKey || !*appKey || !statePath || !*statePath || port <= 0 || port > 65535)
    return COUNTLY_BAD_ARGUMENT;
  static std::once_flag curlInit;
  std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  Session& s = session();
  std::unique_lock<std::mutex> lock(s.mutex);
  if (s.started) return COUNTLY_BAD_STATE;
  std::string base = server;
  if (base.find("://") == std::string::npos) base = "https://" + base + ":" + std::to_string(port);
  while (!base.empty() && base.back() == '/') base.pop_back();
  s.url = base + "/i";
  s.appKey = appKey;
  s.appVersion = appVersion ? appVersion : "";
  s.statePath = statePath;
  if (!load(s)) return COUNTLY_STATE_FILE;
  s.initialised = true;
  return COUNTLY_OK;
}

int countly_c_setFlushIntervalSeconds(int seconds) {
  if (seconds <= 0) return COUNTLY_BAD_ARGUMENT;
  Session& s = session();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.flushSeconds = seconds;
  s.wake.notify_all();
  return COUNTLY_OK;
}

int countly_c_setDeviceID(const char* deviceID) {
  if (!deviceID || !*deviceID) return COUNTLY_BAD_ARGUMENT;
  Session& s = session();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.initialised) return COUNTLY_BAD_STATE;
  s.deviceID = deviceID;
  return COUNTLY_OK;
}

// Needs countly_c_init and countly_c_setDeviceID first. The session counts as started only once
// its first request is stored, so a failed write leaves no timer running.
int countly_c_start(void) {
  Session& s = session();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.initialised || s.started || s.deviceID.empty()) return COUNTLY_BAD_STATE;
  s.beganAt = nowSeconds();
  const int code = enqueue(s, common(s) + "&begin_session=1");
  if (code != COUNTLY_OK) return code;
  s.started = true;
  s.timer = std::thread([&s] {
    std::unique_lock<std::mutex> timerLock(s.mutex);
    while (!s.stopTimer) {
      const auto interval = std::chrono::seconds(s.flushSeconds);
      // True means a stop was asked for. False means the interval ran out and a flush is due.
      if (s.wake.wait_for(timerLock, interval, [&] { return s.stopTimer; })) break;
      // flushNow locks s.mutex itself, so holding it here would deadlock.
      timerLock.unlock();
      flushNow(s);
      timerLock.lock();
    }
  });
  return COUNTLY_OK;
}

int countly_c_recordEvent(const char* key, const char* second, const Countly_C_SegmentationParam_* params,
                          int paramCount, int count, double sum) {
  if (!key || !*key || paramCount < 0 || (paramCount > 0 && !params)) return COUNTLY_BAD_ARGUMENT;
  Session& s = session();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.started) return COUNTLY_BAD_STATE;
  nlohmann::json event = {{"key", key}, {"count", count}, {"sum", sum}, {"timestamp", nowSeconds()}};
  if (paramCount > 0) event["segmentation"] = nlohmann::json::parse(segmentation(params, paramCount));
  // Without parameters this indexing creates the segmentation object. With them, it replaces a
  // parameter that is itself called "second".
  if (second && *second) event["segmentation"]["second"] = second;
  return enqueue(s, common(s) + "&events=" + encode(nlohmann::json::array({event}).dump()));
}

int countly_c_recordScreenView(const char* name, const Countly_C_SegmentationParam_* params, int paramCount) {
  if (!name || !*name || paramCount < 0 || (paramCount > 0 && !params)) return COUNTLY_BAD_ARGUMENT;
  Session& s = session();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.started) return COUNTLY_BAD_STATE;
  nlohmann::json seg = nlohmann::json::parse(segmentation(params, paramCount));
  // Set after the caller's parameters, so these two keys win over parameters of the same name.
  seg["name"] = name;
  seg["visit"] = 1;
  nlohmann::json event = {{"key", "[CLY]_view"}, {"count", 1}, {"segmentation", seg}, {"timestamp", nowSeconds()}};
  return enqueue(s, common(s) + "&events=" + encode(nlohmann::json::array({event}).dump()));
}

// Works once initialised, even before a start, so requests left by an earlier run can be sent.
int countly_c_flush(void) { return flushNow(session()); }

// Stops the timer, queues the closing request, then flushes after the lock's scope has ended,
// since flushNow takes both locks. A session begun at 1000 and ended at 1090 reports a duration of
// 90. If sending fails, the session is still over and its requests stay queued.
int countly_c_end(void) {
  Session& s = session();
  {
    std::unique_lock<std::mutex> lock(s.mutex);
    if (!s.started) return COUNTLY_BAD_STATE;
    stopTimer(s, lock);
    const int code =
        enqueue(s, common(s) + "&end_session=1&session_duration=" + std::to_string(nowSeconds() - s.beganAt));
    s.started = false;
    if (code != COUNTLY_OK) return code;
  }
  return flushNow(session());
}

}  // extern "C"
