/*
 * Runs event streams on the request's own thread, pulling from a source and sending each result
 * through an SseEventSender. A progress stream ends with its sequence or with one final error
 * event; a status stream has no end of its own and runs until an exception breaks its loop. Both
 * send a ping when the source has nothing within the wait. A long task that fails before streaming
 * takes the same progress path with a sequence of one event.
 */
#include <nlohmann/json.hpp>

#include "lampwick/EventUtil.h"
#include "lampwick/SseEventSender.h"
#include "lampwick/Util.h"

namespace Lampwick::Handlers::Util {

using LightServer::ClientDisconnectedError;
using LightServer::IApiError;
using LightServer::InternalApiError;

SseEventSender::SseEventSender(LightServer::HttpResponse& response) : m_response(response) {
  m_response.SetStatus(200, "OK");
  m_response.SetHeader("Content-Type", "text/event-stream");
  m_response.SetHeader("Cache-Control", "no-cache");
  m_response.SetHeader("Connection", "keep-alive");
}

// Cancellation is tested before the closed state, so a stream that is both cancelled and closed
// reports OperationCanceledError.
void SseEventSender::SendEvent(const CancellationToken& token, const std::optional<std::string>& json) {
  token.ThrowIfCancellationRequested();
  if (m_disposed || m_response.IsClosed()) throw ClientDisconnectedError("the event stream is closed");
  // A line that begins with a colon is a comment in the event stream format, so clients raise no
  // event for a ping.
  m_response.Write(json ? "data: " + *json + "\n\n" : std::string(": ping\n\n"));
}

void SseEventSender::Dispose() {
  if (m_disposed) return;
  // Set before Close, so the destructor does not try again after an explicit Dispose, even if
  // Close threw.
  m_disposed = true;
  try {
    m_response.Close();
  } catch (const std::exception&) {
    // The client is gone; there is nothing left to end.
  }
}

namespace {

// Disposes the sequence on every way out.
struct DisposeOnExit {
  IProgressSequence& sequence;
  // May run while another exception unwinds the stack, where a second one leaving it would end the
  // program.
  ~DisposeOnExit() {
    try {
      sequence.Dispose();
    } catch (...) {
    }
  }
};

bool isClientGone(const std::exception& e) { return dynamic_cast<const ClientDisconnectedError*>(&e) != nullptr; }

}  // namespace

std::string EventUtil::MakeErrorEvent(const IApiError& error) {
  const Response answer(error.HttpStatus(), error.CodeWireString(),
                        Response::MakeErrorBodyObject(error.CodeWireString(), error.ResponseMessageOrFull()));
  nlohmann::ordered_json result;
  result["status"] = answer.Status();
  result["reason"] = answer.Reason();
  // The body goes in as a string holding JSON text, not as a nested object, so a client parses it
  // a second time.
  result["bodyJson"] = answer.MakeBodyString();
  nlohmann::ordered_json event;
  event["progress"] = -1.0;
  event["action"] = "";
  event["userConfirmation"] = nullptr;
  event["finished"] = true;
  event["result"] = std::move(result);
  return event.dump();
}

Response EventUtil::HandleProgressEventStreamRequest(IApiLogger& logger, HandlerContext& context,
                                                     IProgressSequence& sequence) {
  // Declared before the sender and so destroyed after it: the answer is closed first, then the
  // sequence is disposed.
  DisposeOnExit disposeSequence{sequence};
  SseEventSender sender(context.Context.Response);
  const CancellationToken& token = context.CancellationToken;
  try {
    for (;;) {
      std::string json;
      IProgressSequence::Step step;
      // Pending leaves the sequence where it was: a record that takes 12 s gives two pings, at
      // about 5 and 10 s, and is then sent.
      while ((step = sequence.Next(token, kProgressPingInterval, json)) == IProgressSequence::Step::Pending)
        sender.SendEvent(token, std::nullopt);
      if (step == IProgressSequence::Step::End) break;
      sender.SendEvent(token, json);
    }
  } catch (const std::exception& e) {
    // A client that leaves also cancels the token, so the failure may arrive as
    // OperationCanceledError; ClientGone tells that case from a server stop.
    if (isClientGone(e) || context.Context.Response.ClientGone()) {
      logger.Log(LogLevel::Error, "Aborted task because client disconnected.");
    } else {
      logger.Log(LogLevel::Error,
                 "Task threw an exception: " + Lampwick::Util::ExceptionTypeName(e) + " - " + e.what());
      const auto* apiError = dynamic_cast<const IApiError*>(&e);
      const InternalApiError internal(e.what());
      try {
        // A fresh token, because the request's own may be cancelled already and SendEvent would
        // then throw before writing the error event.
        sender.SendEvent(CancellationToken(), MakeErrorEvent(apiError ? *apiError : internal));
      } catch (const std::exception&) {
        logger.Log(LogLevel::Error, "Aborted task because client disconnected.");
      }
    }
  }
  sender.Dispose();
  return Response::AlreadySent();
}

namespace {

// A sequence of exactly one record.
class SingleEventSequence : public IProgressSequence {
 public:
  explicit SingleEventSequence(std::string json) : m_json(std::move(json)) {}
  Step Next(const CancellationToken&, std::chrono::milliseconds, std::string& json) override {
    // The first call yields the record and the second ends the stream, so no call waits or returns
    // Pending.
    if (m_sent) return Step::End;
    m_sent = true;
    json = m_json;
    return Step::Item;
  }
  void Dispose() override {}

 private:
  std::string m_json;
  bool m_sent = false;
};

}  // namespace

Response EventUtil::HandleLongTaskInstantError(IApiLogger& logger, HandlerContext& context,
                                               const std::exception& error) {
  const auto* apiError = dynamic_cast<const IApiError*>(&error);
  // The bare throw passes on the exception being handled with its dynamic type intact, before any
  // header of the stream is set.
  if (apiError && apiError->IsAdminAccessRequired()) throw;
  const InternalApiError internal(error.what());
  SingleEventSequence sequence(MakeErrorEvent(apiError ? *apiError : internal));
  return HandleProgressEventStreamRequest(logger, context, sequence);
}

void StatusEventStreamer::StreamServerSentEvents(const CancellationToken& token,
                                                 LightServer::HttpResponse& response) {
  SseEventSender sender(response);
  try {
    // The monitor waits up to 10 s before each send; its empty result becomes the ping, and
    // writing that ping is how a vanished client shows up while the status stays the same.
    for (;;) sender.SendEvent(token, m_monitor->GetNextChangedStatus(token, kStatusPingInterval));
  } catch (const ClientDisconnectedError&) {
  } catch (const OperationCanceledError&) {
  }
}

void StatusEventStreamer::Dispose() {
  if (m_disposed) return;
  m_disposed = true;
  try {
    m_monitor->Dispose();
  } catch (...) {
  }
}

}  // namespace Lampwick::Handlers::Util
