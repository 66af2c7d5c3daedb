// An API process for the core's tests: the API core in a process of its
// own, as the API program holds it. Every answer is one JSON line.
//
//   hgwy_core_peer appdir [OVERRIDE...]   the application folder found, after
//                                         ensureInitialized with each override
//   hgwy_core_peer quit OVERRIDE SUFFIX    quitRunningProcesses
//   hgwy_core_peer serve OPTIONS           init (OPTIONS: JSON with appDir,
//                                         suffix, goTarget, logFolder,
//                                         inProcess, adminHelper), then the
//                                         queued interface messages as they
//                                         come ({"message": ...}; "exit" ends
//                                         the process) and one answer per
//                                         command line on stdin:
//                                         OPERATION [ARGUMENT...]

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "basq/Thread.h"
#include "hgwy/ApiCore.h"
#include "hgwy/JsonText.h"
#include "hgwy/ProcessInitializers.h"
#include "hgwy/StatusClients.h"

using nlohmann::json;

namespace {

std::mutex g_out;

void say(const json& line) {
  std::lock_guard lock(g_out);
  std::cout << line.dump() << std::endl;
}

json errorLine(const std::exception& e) { return json{{"error", e.what()}}; }

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// One command of the serve mode.
json run(hgwy::ApiCore& core, const std::vector<std::string>& w,
         std::shared_ptr<hgwy::BackupServiceStatusReceiver>& receiver) {
  const std::string& op = w[0];
  auto arg = [&](size_t i) { return i < w.size() ? w[i] : std::string(); };
  if (op == "startBackup") return core.startBackup(arg(1)), json{{"result", true}};
  if (op == "abortBackup") return core.abortBackup(arg(1)), json{{"result", true}};
  if (op == "abortBackupShutdown") return core.abortBackupShutdown(basq::String(arg(1))), json{{"result", true}};
  if (op == "setBackupPaused") return core.setBackupPaused(arg(1) == "1"), json{{"result", true}};
  if (op == "getAutomaticPausingEnabled") return json{{"result", core.getAutomaticPausingEnabled()}};
  if (op == "setAutomaticPausingEnabled") return core.setAutomaticPausingEnabled(arg(1) == "1"), json{{"result", true}};
  if (op == "getNextBackupPlanStartTime") return json{{"result", core.getNextBackupPlanStartTime(arg(1))}};
  if (op == "deregisterPlanFromService") {
    Ziza::DeregisterPlanFromServiceRequest request;
    request.setPlanId(arg(1));
    request.setControlFolder(arg(2));
    return core.deregisterPlanFromService(request), json{{"result", true}};
  }
  if (op == "serviceStatus") {
    if (!receiver) receiver = core.createServiceStatusReceiver();
    const bool fresh = receiver->hasNewStatus();
    return json{{"new", fresh}, {"result", json::parse(Ziza::toJsonText(receiver->getServiceStatus()->toJson()))}};
  }
  if (op == "planRunning") return json{{"result", core.createPlanStatusChecker(arg(1))->isBackupCurrentlyRunning()}};
  if (op == "controlFolder") return json{{"result", core.getConfiguration() ? "set" : ""}};
  throw std::runtime_error("unknown operation " + op);
}

int serve(const json& options) {
  hgwy::ApiCore core;
  Ziza::UiGoTarget target;
  target.setValue(options.value("goTarget", "normal"));
  try {
    core.init("en", basq::String(options.value("appDir", "")), target, options.value("inProcess", false),
              basq::String(), basq::String(options.value("logFolder", "")), basq::String(options.value("suffix", "")),
              basq::String(), true, options.value("adminHelper", false));
  } catch (const std::exception& e) {
    say(errorLine(e));
    return 1;
  }
  say(json{{"initialized", true}, {"secondInstance", core.isSecondInstance()}});
  std::atomic<bool> done{false};
  std::thread poller([&] {
    while (!done) {
      const std::string message = core.nextMessageForUiIfAvailable();
      if (message.empty()) {
        basq::CThread::sleep(20);
        continue;
      }
      say(json{{"message", json::parse(message)}});
      if (json::parse(message)["messageType"] == "exit" && !core.isSecondInstance()) {
        std::cout.flush();
        ::_exit(0);
      }
    }
  });
  std::shared_ptr<hgwy::BackupServiceStatusReceiver> receiver;
  for (std::string line; std::getline(std::cin, line);) {
    const std::vector<std::string> w = words(line);
    if (w.empty()) continue;
    try {
      say(run(core, w, receiver));
    } catch (const std::exception& e) {
      say(errorLine(e));
    }
  }
  done = true;
  poller.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  try {
    if (mode == "appdir") {
      basq::P<hgwy::AppConfigInitializer> initializer;
      for (int i = 2; i < argc || !initializer; ++i)
        initializer = hgwy::AppConfigInitializer::ensureInitialized(basq::String(i < argc ? argv[i] : ""));
      say(json{{"appDir", initializer->getAppDir().toString().toUTF8()}});
      return 0;
    }
    if (mode == "quit" && argc == 4) {
      say(json{{"result", hgwy::ApiCore::quitRunningProcesses(basq::String(argv[2]), basq::String(argv[3]))}});
      return 0;
    }
    if (mode == "serve" && argc == 3) return serve(json::parse(argv[2]));
  } catch (const std::exception& e) {
    say(errorLine(e));
    return 1;
  }
  std::cerr << "usage: hgwy_core_peer appdir|quit|serve ..." << std::endl;
  return 2;
}
