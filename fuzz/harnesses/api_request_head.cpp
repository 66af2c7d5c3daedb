// A request head as the API program's listener reads it from a client: the
// parser under the listener's bounds, fed in the pieces the selector's
// low bits choose, then the listener's verdict, whose error body must be
// writable; the selector's bit 6 counts this machine's names as its own.

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <string>

#include "../FuzzSupport.h"
#include "lampwick/LightServer.h"
#include "lampwick/RequestHead.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace http = boost::beast::http;
  using namespace Lampwick::LightServer;
  const unsigned which = strxfuzz::selector(data, size);
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  RequestParser parser;
  parser.header_limit(kMaxRequestHeadBytes);
  parser.body_limit(1024);
  boost::beast::error_code ec;
  std::string unread;
  const size_t piece = 1 + (which & 63);
  for (size_t at = 0; !parser.is_header_done();) {
    if (at >= bytes.size()) {
      ec = http::error::partial_message;
      break;
    }
    unread.append(bytes.substr(at, piece));
    at += piece;
    const size_t used = parser.put(boost::asio::buffer(unread), ec);
    unread.erase(0, used);
    if (ec == http::error::need_more) {
      ec = {};
      continue;
    }
    if (ec) break;
  }
  const HeadVerdict verdict = JudgeRequestHead(ec, unread, parser, 8080, (which & 64) != 0, 1024);
  if (verdict.Answer) verdict.Answer->MakeBodyString();
  return 0;
}
