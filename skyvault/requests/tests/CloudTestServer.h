#pragma once
// A strict service server of ours (a script under servers/) over https on
// 127.0.0.1 with a certificate the HTTP layer is told to trust: the machine
// root it makes names the certificate. The script is given the certificate,
// its key, a data folder and the second host name it answers to, and
// prints its port. Its control requests go under /_control, its record of
// requests is /_log (one JSON object a line) and its items are /_tree.

#include <json/json.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "SkyvaultTestSupport.h"
#include "basq/URI.h"
#include "netloom/NetRequest.h"
#include "strxtest/RunTool.h"
#include "strxtest/ServerProcess.h"
#include "strxtest/TempDir.h"

namespace skyvaulttest {

class CloudTestServer {
 public:
  CloudTestServer(const std::string& script, const std::string& otherHost) {
    const std::string base = m_dir.file("cert");
    makeTestCertificate(base);
    strxtest::writeFile(m_root.file("winhttp.ini"), "[tls]\ncaFile=" + base + ".crt\n");
    setenv("WINSIM_ROOT", m_root.path().c_str(), 1);
    std::filesystem::create_directories(m_dir.path() / "data");
    m_process = std::make_unique<strxtest::ServerProcess>(
        std::vector<std::string>{"python3", script, base + ".crt", base + ".key", (m_dir.path() / "data").string(),
                                 otherHost});
    m_firstLine = m_process->firstLine();
    port = std::stoi(m_firstLine);
  }

  // What the script printed first: its port, and after it whatever else it serves on.
  const std::string& firstLine() const { return m_firstLine; }

  std::string base() const { return "https://127.0.0.1:" + std::to_string(port); }

  // A control request; the answer's body.
  std::string control(const std::string& pathAndQuery, const std::string& body = "x") const {
    basq::P<netloom::CNetRequest> r = new netloom::CNetRequest();
    r->setURL(basq::String(base() + pathAndQuery));
    r->setHTTPMethod("POST");
    r->setSendDataAsUTF8(basq::String::fromUTF8(body));
    r->perform();
    return bodyText(*r);
  }
  std::string get(const std::string& path) const { return fetch(base() + path); }

  std::vector<Json::Value> log() const {
    std::vector<Json::Value> out;
    std::istringstream in(get("/_log"));
    std::string line;
    while (std::getline(in, line)) {
      Json::Value v;
      Json::Reader().parse(line, v);
      out.push_back(v);
    }
    return out;
  }
  // "METHOD path?query" of every request since `from` (control ones aside).
  std::vector<std::string> requests(size_t from = 0) const {
    std::vector<std::string> out;
    auto all = log();
    for (size_t i = from; i < all.size(); ++i) {
      std::string q = all[i]["query"].asString();
      out.push_back(all[i]["method"].asString() + " " + all[i]["path"].asString() + (q.empty() ? "" : "?" + q));
    }
    return out;
  }
  size_t requestCount() const { return log().size(); }
  // Every item by ID.
  Json::Value tree() const {
    Json::Value v;
    Json::Reader().parse(get("/_tree"), v);
    return v;
  }
  static std::string escape(const std::string& s) { return basq::CURI::escape(basq::String::fromUTF8(s)).toUTF8(); }

  int port = 0;

 private:
  strxtest::TempDir m_dir;
  strxtest::TempDir m_root;
  std::unique_ptr<strxtest::ServerProcess> m_process;
  std::string m_firstLine;
};

// How many of the requests contain the text.
inline int count(const std::vector<std::string>& requests, const std::string& text) {
  int n = 0;
  for (const auto& r : requests) n += r.find(text) != std::string::npos;
  return n;
}

}  // namespace skyvaulttest
