#include "lampwick/RequestHead.h"

#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <cctype>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "lampwick/LightServer.h"

namespace Lampwick::LightServer {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

std::string lowerText(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The machine's fully qualified names and aliases as the resolver gives
// them for its name. Looked up once per name: the I/O thread asks on every
// request, and an answer from the network must not hold it.
std::vector<std::string> resolvedNamesOf(const std::string& machineName) {
  static std::mutex mutex;
  static std::map<std::string, std::vector<std::string>> known;
  std::lock_guard lock(mutex);
  if (const auto it = known.find(machineName); it != known.end()) return it->second;
  std::vector<std::string> names;
  hostent entry{}, *result = nullptr;
  std::vector<char> work(16384);
  int error = 0;
  if (::gethostbyname_r(machineName.c_str(), &entry, work.data(), work.size(), &result, &error) == 0 && result) {
    if (result->h_name) names.push_back(lowerText(result->h_name));
    for (char** alias = result->h_aliases; alias && *alias; ++alias) names.push_back(lowerText(*alias));
  }
  addrinfo hints{}, *list = nullptr;
  hints.ai_flags = AI_CANONNAME;
  if (::getaddrinfo(machineName.c_str(), nullptr, &hints, &list) == 0) {
    for (const addrinfo* a = list; a; a = a->ai_next)
      if (a->ai_canonname) names.push_back(lowerText(a->ai_canonname));
    ::freeaddrinfo(list);
  }
  return known[machineName] = names;
}

// The names and addresses a Host of this machine may carry: loopback's
// always, the machine's own name and every address of its interfaces when
// other computers may connect.
std::set<std::string> acceptedHostNames(bool external) {
  std::set<std::string> names{"localhost", "127.0.0.1"};
  if (!external) return names;
  // 256: a host name is at most 255 bytes.
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0 && host[0]) {
    names.insert(lowerText(host));
    for (const std::string& n : resolvedNamesOf(host)) names.insert(n);
  }
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (const ifaddrs* a = list; a; a = a->ifa_next) {
      if (!a->ifa_addr) continue;
      if (a->ifa_addr->sa_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
        asio::ip::address_v4::bytes_type bytes;
        std::memcpy(bytes.data(), &in, bytes.size());
        names.insert(asio::ip::address_v4(bytes).to_string());
      } else if (a->ifa_addr->sa_family == AF_INET6) {
        const auto& in = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr;
        asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), &in, bytes.size());
        names.insert("[" + asio::ip::address_v6(bytes).to_string() + "]");
      }
    }
    ::freeifaddrs(list);
  }
  return names;
}

// "name", "name:port" or "[v6]:port" naming this server; no port means 80.
bool isOurAuthority(const std::string& authority, int port, bool external) {
  if (authority.empty() || authority.find_first_of("@/?# \t") != std::string::npos) return false;
  std::string name = authority, portText = "80";
  const size_t colon = authority.rfind(':');
  if (colon != std::string::npos && authority.find(']', colon) == std::string::npos) {
    name = authority.substr(0, colon);
    portText = authority.substr(colon + 1);
  }
  if (portText.empty() || portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(portText) != port)
    return false;
  return acceptedHostNames(external).count(lowerText(name)) > 0;
}

// Why the request's Host, Origin or target does not name this server, or
// nothing. A page of another site reaches 127.0.0.1 through a name of its
// own (DNS rebinding) or sends its own Origin; neither is served.
std::optional<std::string> foreignAddressing(const http::request<http::string_body>& message, int port,
                                             bool external) {
  const auto hosts = message.count(http::field::host);
  // HTTP/1.0 has no Host; one that is sent is checked all the same.
  const bool hostOptional = message.version() < 11 && hosts == 0;
  if (!hostOptional && (hosts != 1 || !isOurAuthority(std::string(message[http::field::host]), port, external)))
    return "The request's Host names no address of this server.";
  const auto origins = message.count(http::field::origin);
  if (origins > 1) return "The request's Origin is not this server's.";
  if (origins == 1) {
    const std::string origin(message[http::field::origin]);
    // "null": a page of no site (a file, the user interface's own).
    if (origin != "null" &&
        !(lowerText(origin).rfind("http://", 0) == 0 && isOurAuthority(origin.substr(7), port, external)))
      return "The request's Origin is not this server's.";
  }
  const std::string target(message.target());
  if (!target.empty() && target[0] == '/') return std::nullopt;
  if (lowerText(target).rfind("http://", 0) == 0) {
    const std::string rest = target.substr(7);
    if (isOurAuthority(rest.substr(0, rest.find_first_of("/?#")), port, external)) return std::nullopt;
  }
  return "The request target names no path of this server.";
}

// Visible ASCII only: percent escapes carry everything else.
bool plainTarget(std::string_view target) {
  for (unsigned char c : target)
    if (c <= 0x20 || c >= 0x7F) return false;
  return true;
}

// The values of every field of this name in the raw head, in order.
std::vector<std::string> fieldValuesIn(std::string_view head, std::string_view name) {
  std::vector<std::string> values;
  const std::string prefix = std::string(name) + ":";
  for (size_t start = 0; start < head.size();) {
    const size_t end = std::min(head.find('\n', start), head.size());
    const std::string_view line = head.substr(start, end - start);
    start = end + 1;
    if (line.size() >= prefix.size() && beast::iequals(std::string(line.substr(0, prefix.size())), prefix)) {
      std::string value(line.substr(prefix.size()));
      while (!value.empty() && (value.back() == '\r' || value.back() == ' ' || value.back() == '\t')) value.pop_back();
      values.push_back(value.substr(std::min(value.find_first_not_of(" \t"), value.size())));
    }
  }
  return values;
}

// The parser's refusal of a framing field: the fields before it are in the
// parser, the refused one begins the bytes it left. A length it cannot
// hold is past the bound; a length that is no number, or two framings that
// disagree, make the request unreadable.
Response badFraming(beast::error_code ec, const RequestParser& parser, std::string_view unread,
                    uint64_t maxBodyBytes) {
  const auto& before = parser.get();
  const bool lengthBefore = before.count(http::field::content_length) > 0;
  const bool chunkedBefore = before.count(http::field::transfer_encoding) > 0;
  if (ec == http::error::bad_transfer_encoding) {
    if (lengthBefore) return Response::BadRequest("The request has both a Transfer-Encoding and a Content-Length.");
    return Response::BadRequest("The request's Transfer-Encoding is given twice.");
  }
  if (chunkedBefore) return Response::BadRequest("The request has both a Transfer-Encoding and a Content-Length.");
  if (lengthBefore) return Response::BadRequest("The request has Content-Lengths that disagree.");
  const auto lengths = fieldValuesIn(unread, "content-length");
  if (!lengths.empty() && !lengths[0].empty() && lengths[0].find_first_not_of("0123456789") == std::string::npos)
    return BodyTooLarge(maxBodyBytes);
  return Response::BadRequest("The request's Content-Length is no length.");
}

Response targetTooLong() {
  return Response::Error(414, "URI Too Long", ErrorCodes::invalidRequestData,
                         "The request target is longer than " + std::to_string(kMaxRequestTargetBytes) + " bytes.");
}

// A head past its bound: 414 when its request line begins like one and
// does not end in time, 431 when the line ended (the parser has its
// target) and the fields do not fit, 400 for bytes that are no request.
Response overLongHead(std::string_view head, bool requestLineRead) {
  if (requestLineRead)
    return Response::Error(431, "Request Header Fields Too Large", ErrorCodes::invalidRequestData,
                           "The request's header is larger than " + std::to_string(kMaxRequestHeadBytes) + " bytes.");
  const size_t space = head.find(' ');
  const bool methodFirst = space != std::string_view::npos && space > 0 && space <= 32 &&
                           std::all_of(head.begin(), head.begin() + static_cast<ptrdiff_t>(space),
                                       [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
  if (!methodFirst) return Response::BadRequest("The request is no HTTP request.");
  return targetTooLong();
}

}  // namespace

bool ClientLeft(beast::error_code ec) {
  return ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof ||
         ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::bad_descriptor;
}

Response BodyTooLarge(uint64_t maxBodyBytes) {
  return Response::PayloadTooLarge("The request body is larger than " + std::to_string(maxBodyBytes) + " bytes.");
}

HeadVerdict JudgeRequestHead(beast::error_code ec, std::string_view unread, const RequestParser& parser, int port,
                             bool external, uint64_t maxBodyBytes) {
  const auto refuse = [](Response answer) { return HeadVerdict{false, std::move(answer)}; };
  if (ec == http::error::header_limit) return refuse(overLongHead(unread, !parser.get().target().empty()));
  // The parser refuses a declared length above the bound with the head read.
  if (ec == http::error::body_limit) return refuse(BodyTooLarge(maxBodyBytes));
  if (ec == http::error::bad_content_length || ec == http::error::bad_transfer_encoding)
    return refuse(badFraming(ec, parser, unread, maxBodyBytes));
  if (ClientLeft(ec)) return HeadVerdict{};
  if (ec) return refuse(Response::BadRequest("The request is no HTTP request: " + ec.message() + "."));
  const auto& message = parser.get();
  if (message.target().size() > kMaxRequestTargetBytes) return refuse(targetTooLong());
  if (!plainTarget(std::string_view(message.target().data(), message.target().size())))
    return refuse(Response::BadRequest("The request target holds bytes that are no part of a URL."));
  if (const auto foreign = foreignAddressing(message, port, external)) return refuse(Response::BadRequest(*foreign));
  return HeadVerdict{true, std::nullopt};
}

}  // namespace Lampwick::LightServer
