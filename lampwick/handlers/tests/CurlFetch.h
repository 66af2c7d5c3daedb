#pragma once
// One request to the running program through curl -i, as a client sends
// it: the status, reason, head and body of its answer; the events of a
// stream's body.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "strxtest/RunTool.h"

namespace handlerstest {

struct Answer {
  int status = 0;
  std::string reason, head, body;
};

// args: curl's further arguments (method, headers, body).
inline Answer fetch(const std::string& args, const std::string& url) {
  const std::string out = strxtest::runTool("curl -s -g -i " + args + " " + strxtest::shellQuote(url)).out;
  Answer a;
  const size_t end = out.find("\r\n\r\n");
  if (end == std::string::npos || out.size() < 12) return a;
  a.head = out.substr(0, end);
  a.body = out.substr(end + 4);
  a.status = std::stoi(out.substr(9, 3));
  const size_t eol = out.find("\r\n");
  a.reason = eol > 13 ? out.substr(13, eol - 13) : std::string();
  return a;
}

inline std::string withBody(const std::string& method, const std::string& body) {
  return "-X " + method + " -H 'Content-Type: application/json' --data-binary " + strxtest::shellQuote(body);
}

// The JSON texts of the stream's "data: " lines.
inline std::vector<nlohmann::json> eventsOf(const std::string& body) {
  std::vector<nlohmann::json> events;
  for (size_t at = body.find("data: "); at != std::string::npos; at = body.find("data: ", at + 1))
    events.push_back(nlohmann::json::parse(body.substr(at + 6, body.find('\n', at) - at - 6)));
  return events;
}

}  // namespace handlerstest
