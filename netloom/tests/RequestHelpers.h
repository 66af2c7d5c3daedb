/*
 * Turns a CNetRequest run into plain values that a test can compare. performRequest runs the
 * request and copies status, body and error details into an Outcome, so tests look at fields and
 * need not catch the request's error. RecordedRequests goes the other way and shows what a server
 * received: it follows the file name a recorder prints and cuts the saved text into request line,
 * headers and body.
 */
#pragma once
// Running whole requests against local servers in tests.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LayerDriver.h"
#include "netloom/NetRequest.h"
#include "strxtest/RunTool.h"

namespace netloomtest {

struct Outcome {
  int32_t code = 0;
  std::string body;  // what the default receive buffer holds
  bool failed = false;
  std::string message;
  std::string domain;
  int64_t errorCode = 0;
  std::string serverMessage;
};

inline std::string bufferText(const basq::TBuffer<unsigned char>& b) {
  return std::string(reinterpret_cast<const char*>(b.getData()), b.getUsed());
}

// Other exception types pass through to the test. Status and body are read after a failure too, so
// a refused upload still shows its 413.
inline Outcome performRequest(netloom::CNetRequest& r) {
  Outcome o;
  try {
    r.perform();
  } catch (const netloom::CNetRequestError& e) {
    o.failed = true;
    o.message = e.getMessage().toUTF8();
    o.domain = e.getDomain().toUTF8();
    o.errorCode = e.getCode();
    o.serverMessage = e.getProp("serverMessage").toUTF8();
  }
  o.code = r.getResponseCode();
  o.body = bufferText(*r.getDefaultReceiveBuffer());
  return o;
}

// The requests a raw recorder wrote, in order, read back one at a time.
class RecordedRequests {
 public:
  explicit RecordedRequests(strxtest::ServerProcess& recorder) : m_recorder(recorder) {}
  std::string next() {
    std::string line = m_recorder.readLine();
    if (line.rfind("REQUEST ", 0) != 0) return "<no request>";
    return strxtest::readFile(line.substr(8));
  }
  // The head's lines after the request line, without the blank line.
  static std::vector<std::string> headerLines(const std::string& request) {
    std::vector<std::string> lines;
    size_t end = request.find("\r\n\r\n");
    // Without any header this break is already the start of the blank line, so pos lands past end
    // and the list stays empty.
    size_t pos = request.find("\r\n") + 2;
    while (pos < end) {
      size_t nl = request.find("\r\n", pos);
      lines.push_back(request.substr(pos, nl - pos));
      pos = nl + 2;
    }
    return lines;
  }
  static std::string body(const std::string& request) { return request.substr(request.find("\r\n\r\n") + 4); }
  static std::string requestLine(const std::string& request) { return request.substr(0, request.find("\r\n")); }

 private:
  // Not owned: the recorder process must outlive this reader.
  strxtest::ServerProcess& m_recorder;
};

inline std::string url(int port, const std::string& path, const std::string& host = "127.0.0.1") {
  return "http://" + host + ":" + std::to_string(port) + path;
}

}  // namespace netloomtest
