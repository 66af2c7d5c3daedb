#pragma once
// Server-sent events on one answer: "data: " + one JSON text + "\n\n" per
// event, ": ping\n\n" as keep-alive, each sent to the client at once. The
// status is 200; the stream ends when the sender is disposed.

#include <optional>
#include <string>

#include "lampwick/Cancellation.h"
#include "lampwick/HttpExchange.h"

namespace Lampwick::Handlers::Util {

class SseEventSender {
 public:
  // Sets the headers; nothing may be written to the answer before.
  explicit SseEventSender(LightServer::HttpResponse& response);
  ~SseEventSender() { Dispose(); }
  SseEventSender(const SseEventSender&) = delete;
  SseEventSender& operator=(const SseEventSender&) = delete;

  // An event with the text, a ping without; OperationCanceledError when the
  // token is cancelled, ClientDisconnectedError when the client is gone.
  void SendEvent(const CancellationToken& token, const std::optional<std::string>& json);
  // Once: ends the answer. Never throws.
  void Dispose();

 private:
  LightServer::HttpResponse& m_response;
  bool m_disposed = false;
};

}  // namespace Lampwick::Handlers::Util
