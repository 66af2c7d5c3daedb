#pragma once
// What the listener makes of a request head as it has read it: served,
// refused with an answer (an over-long target or head, a body past its
// bound, no HTTP, a Host, Origin or target that names no address of this
// server), or the connection closed unanswered because the client left.

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

#include "lampwick/Response.h"

namespace Lampwick::LightServer {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

struct HeadVerdict {
  bool Serve = false;
  // Set: the refusal to send before the connection closes.
  std::optional<Response> Answer;
};

// ec: how reading the head ended; unread: the bytes the parser has not
// taken; port: the one the server listens on; external: this machine's own
// names and addresses count as the server's.
HeadVerdict JudgeRequestHead(boost::beast::error_code ec, std::string_view unread, const RequestParser& parser,
                             int port, bool external, uint64_t maxBodyBytes);

// A connection the client ended or reset, or that a deadline or the stop
// closed.
bool ClientLeft(boost::beast::error_code ec);

Response BodyTooLarge(uint64_t maxBodyBytes);

}  // namespace Lampwick::LightServer
