#pragma once
// A machine, a control service and the creator between them: nginx over
// TLS (its CA in the machine's winhttp.ini) answers "rescuecontrol" with
// the file api/control-<rcadkstatus>.json that a test writes, and serves
// the components (PE images that run our kit installer) with its own ETag
// and Range handling; /slow/ is rate-limited. The engine's web API base URL
// points at it. The access log has one line per request: the request line,
// the Range header in quotes and the status.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "RescueTestMachine.h"
#include "basq/Log.h"
#include "hgwy/RescueMediaCreator.h"
#include "hgwy/UrlSafeShortId.h"
#include "reliq/Digests.h"
#include "strx/AppConfig.h"
#include "strxtest/NginxServer.h"
#include "win/ProcessApi.h"

namespace rescuetest {

inline std::string sha256Hex(const std::string& bytes) {
  const basq::TBuffer<unsigned char> digest = reliq::CDigestType_SHA256().digestOf(bytes.data(), bytes.size());
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < digest.size(); ++i) {
    const unsigned char c = digest.getData()[i];
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

inline strxtest::NginxServer::Options controlServiceOptions() {
  strxtest::NginxServer::Options o;
  o.logConnections = true;
  o.accessLogFormat = "$request \"$http_range\" $status";
  o.httpConfig = "  map $arg_rcadkstatus $rescue_scenario {\n    default invalid;\n    \"~^(?<s>[A-Za-z]+)$\" $s;\n  }\n";
  o.tlsServerConfig =
      "    location = /api/rescuecontrol { default_type application/json; "
      "try_files /api/control-$rescue_scenario.json =404; }\n"
      "    location /slow/ { limit_rate 128k; }\n";
  return o;
}

class ControlWorld : public ::testing::Test {
 protected:
  using Creator = hgwy::RescueMediaCreator;

  explicit ControlWorld(bool kit = false) : machine(kit), nginx(controlServiceOptions()) {
    machine.prepareForCreator();
    strxtest::writeFile(machine.rootFile("winhttp.ini"), "[tls]\ncaFile=" + nginx.caFile() + "\n");
    std::filesystem::create_directories(nginx.wwwFolder() + "/api");
    std::filesystem::create_directories(nginx.wwwFolder() + "/components");
    std::filesystem::create_directories(nginx.wwwFolder() + "/slow");
    config()->setValueNonPersistent("backupAPIURL", basq::String::fromUTF8(apiUrl()));
  }
  ~ControlWorld() override { config()->setValueNonPersistent("backupAPIURL", ""); }

  static const basq::P<strx::CAppConfig>& config() { return strx::CAppConfig::get(); }

  std::string apiUrl() const { return "https://127.0.0.1:" + std::to_string(nginx.tlsPort) + "/api"; }
  std::string componentUrl(const std::string& name) const {
    return "https://127.0.0.1:" + std::to_string(nginx.tlsPort) + "/components/" + name;
  }
  // The download folder's host path.
  std::string downloads(const std::string& name = std::string()) const {
    return machine.c("Users/ann/AppData/StrxBackup/rescuedl/" + name);
  }

  // The answer to a control request that reports this kit status.
  void control(const std::string& adkStatus, const std::string& json) const {
    nginx.addFile("api/control-" + adkStatus + ".json", json);
  }
  // A component: a PE image that runs the kit installer; its SHA-256.
  std::string installer(const std::string& path) const {
    const std::string host = nginx.wwwFolder() + "/" + path;
    win::makeBuiltinStub(host, "winsim_adksetup", win::CFileVersion{{10, 1, 22621, 1}},
                         win::CFileVersion{{10, 1, 22621, 1}});
    return sha256Hex(strxtest::readFile(host));
  }

  basq::P<Creator> makeCreator(int32_t mediaType = 2, int32_t architecture = 2, const basq::String& usb = "F:\\",
                               const basq::String& burner = basq::String()) {
    hgwy::RescueBuildOptions options;
    return new Creator("de-DE", basq::TPathImpl<basq::CWindowsPathTraits>(RescueTestMachine::payloadFolder()),
                       mediaType, architecture, options, usb,
                       burner.isEmpty() ? hgwy::encodeUrlSafeShortId("rec1") : burner);
  }

  // Runs update until the run ends (or until stop holds); the last status.
  Creator::Status run(Creator& creator, const std::function<bool(const Creator::Status&)>& stop = nullptr) {
    Creator::Status status;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    for (;;) {
      creator.update();
      creator.getStatus(status);
      if (status.result != 0 || (stop && stop(status))) return status;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the rescue run neither ended nor reached the awaited state in 3 minutes";
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Confirms every message; the last status.
  Creator::Status runConfirming(Creator& creator) {
    for (;;) {
      Creator::Status s = run(creator, [](const Creator::Status& st) { return !st.userMessage.isEmpty(); });
      if (s.result != 0 || s.userMessage.isEmpty()) return s;
      creator.userHasConfirmedMessage();
    }
  }

  // The access log's lines that hold the text.
  std::vector<std::string> accessLines(const std::string& text) const {
    std::vector<std::string> out;
    std::istringstream in(nginx.accessLog());
    for (std::string line; std::getline(in, line);)
      if (line.find(text) != std::string::npos) out.push_back(line);
    return out;
  }

  RescueTestMachine machine;
  strxtest::NginxServer nginx;
};

}  // namespace rescuetest
