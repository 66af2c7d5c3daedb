#pragma once
// Progress streams and status streams as server-sent events. A progress
// sequence yields model JSON texts of task progress records; between two
// records that are more than 5 s apart the client gets a ping every 5 s. A
// status stream sends each changed status and a ping after 10 s without
// one, until the client goes away or the server stops.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "lampwick/ApiErrorInfo.h"
#include "lampwick/ApiLogger.h"
#include "lampwick/Handler.h"

namespace Lampwick::Handlers::Util {

using LightServer::HandlerContext;
using LightServer::Response;

// A sequence of events read one step at a time on the request's thread.
class IProgressSequence {
 public:
  enum class Step { Item, End, Pending };
  virtual ~IProgressSequence() = default;
  // Waits at most `wait` for the next record (its JSON text in json); Pending
  // when none came in that time, and the same step goes on at the next
  // call. Throws what the task failed with.
  virtual Step Next(const CancellationToken& token, std::chrono::milliseconds wait, std::string& json) = 0;
  // Once, on every way out of the stream; before the end it aborts the
  // work behind the sequence.
  virtual void Dispose() = 0;
};

// The status source of a status stream: the next changed status as model
// JSON, or none when nothing changed within the wait.
class IStatusMonitor {
 public:
  virtual ~IStatusMonitor() = default;
  virtual std::optional<std::string> GetNextChangedStatus(const CancellationToken& token,
                                                          std::chrono::milliseconds wait) = 0;
  virtual void Dispose() = 0;
};

class EventUtil {
 public:
  // A long task's stream pings after 5 s without a record, so a client sees it alive.
  static constexpr std::chrono::milliseconds kProgressPingInterval{5000};

  // Streams the sequence; AlreadySent.
  static Response HandleProgressEventStreamRequest(IApiLogger& logger, HandlerContext& context,
                                                   IProgressSequence& sequence);
  // The final event of a failed stream: progress -1.0, empty action, no
  // confirmation, finished, and the error as the answer a plain request
  // would have got.
  static std::string MakeErrorEvent(const LightServer::IApiError& error);
  // A long-task route whose work failed before its stream began: one final
  // error event (an exception that is no API error is internalError). Call
  // it inside the catch handler: an adminAccessRequired error is rethrown
  // for the root handler to forward.
  static Response HandleLongTaskInstantError(IApiLogger& logger, HandlerContext& context, const std::exception& error);
};

// Both status streams of the API (a plan's, the backup service's) over
// their monitor.
class StatusEventStreamer {
 public:
  // A status stream without a change pings every 10 s, so a dead client's connection is found.
  static constexpr std::chrono::milliseconds kStatusPingInterval{10000};

  explicit StatusEventStreamer(std::shared_ptr<IStatusMonitor> monitor) : m_monitor(std::move(monitor)) {}
  ~StatusEventStreamer() { Dispose(); }
  StatusEventStreamer(const StatusEventStreamer&) = delete;
  StatusEventStreamer& operator=(const StatusEventStreamer&) = delete;

  // Until the client goes away (quietly) or the token is cancelled; other
  // failures travel on.
  void StreamServerSentEvents(const CancellationToken& token, LightServer::HttpResponse& response);
  void Dispose();

 private:
  std::shared_ptr<IStatusMonitor> m_monitor;
  bool m_disposed = false;
};

using BackupStatusEventStreamer = StatusEventStreamer;
using ServiceStatusEventStreamer = StatusEventStreamer;

}  // namespace Lampwick::Handlers::Util
