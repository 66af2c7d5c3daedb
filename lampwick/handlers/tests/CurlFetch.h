#pragma once
// One request to the running program through curl -i, as a client sends
// it: the status, reason, head and body of its answer; the events of a
// stream's body.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../../server/tests/RawHttp.h"
#include "strxtest/RunTool.h"

namespace handlerstest {

using Answer = rawhttp::Answer;

// args: curl's further arguments (method, headers, body).
inline Answer fetch(const std::string& args, const std::string& url) {
  return rawhttp::parse(strxtest::runTool("curl -s -g -i " + args + " " + strxtest::shellQuote(url)).out);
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
