#pragma once
// A simulated machine with the deployment kit, the system DLLs the image
// needs and the rescue program's payload folder, and a listener that
// keeps every builder event.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "hgwy/RMBConfiguration.h"
#include "strxtest/RunTool.h"
#include "strxtest/SimulatedMachine.h"
#include "win/DeploymentKit.h"

namespace rescuetest {

using namespace RescueMediaBuilderLibrary;

class RecordingListener : public basq::CBase, public IEventListener {
 public:
  void onEvent(EventBase* event) override {
    std::lock_guard lock(m_mutex);
    m_events.emplace_back(event);
    m_changed.notify_all();
  }
  // Waits until a status event with this code arrived; fails when the
  // builder ended otherwise (-2 or 6) or after the bound.
  void waitForStatus(int32_t status, int boundSeconds = 300) {
    std::unique_lock lock(m_mutex);
    bool ended = false;
    const bool arrived = m_changed.wait_for(lock, std::chrono::seconds(boundSeconds), [&] {
      if (hasStatusLocked(status)) return true;
      for (int32_t end : {-2, 6})
        if (end != status && hasStatusLocked(end)) ended = true;
      return ended;
    });
    if (arrived && !ended) return;
    std::string seen;
    for (auto& e : m_events)
      if (auto* s = dynamic_cast<StatusEvent*>(e.get())) seen += " " + std::to_string(s->getStatus());
    ADD_FAILURE() << "waited for the builder's status " << status
                  << (ended ? ", but it ended" : " for " + std::to_string(boundSeconds) + " s")
                  << "; statuses seen:" << (seen.empty() ? " none" : seen);
  }
  std::vector<int32_t> statuses() {
    std::lock_guard lock(m_mutex);
    std::vector<int32_t> out;
    for (auto& e : m_events)
      if (auto* s = dynamic_cast<StatusEvent*>(e.get())) out.push_back(s->getStatus());
    return out;
  }
  std::vector<basq::P<EventBase>> events() {
    std::lock_guard lock(m_mutex);
    return m_events;
  }

 private:
  bool hasStatusLocked(int32_t status) {
    for (auto& e : m_events)
      if (auto* s = dynamic_cast<StatusEvent*>(e.get()); s && s->getStatus() == status) return true;
    return false;
  }
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<basq::P<EventBase>> m_events;
};

class RescueTestMachine : public strxtest::SimulatedMachine {
 public:
  explicit RescueTestMachine(bool kit = true, const win::CKitOptions& options = win::CKitOptions()) {
    for (const char* dll : {"comctl32.dll", "shfolder.dll", "edputil.dll", "comdlg32.dll"}) {
      strxtest::writeFile(c("Windows/System32/") + dll, std::string("64-bit ") + dll);
      strxtest::writeFile(c("Windows/SysWOW64/") + dll, std::string("32-bit ") + dll);
    }
    for (const char* f : {"app/main.bin", "app/sub/deeper.bin", "app/.hidden", "bin_x64/tool.dll", "lang/de.mo",
                          "runtime/rt.dll", "rescueBrowser/browser.bin", "Vorlane Backup.exe",
                          "settings/config_vor0459.encini", "settings/config_vor0459.encini.sig",
                          "settings/version_vor0459.ini", "settings/version_vor0459.ini.sig", "settings/other.ini"}) {
      std::filesystem::create_directories(std::filesystem::path(c("Program Files/Vorlane/") + f).parent_path());
      strxtest::writeFile(c("Program Files/Vorlane/") + f, std::string("payload ") + f);
    }
    if (kit) win::installSimulatedKit(options);
  }
  // Scripts a simulated tool's answers (win/ToolScript.h).
  void script(const std::string& tool, const std::string& text) const {
    std::filesystem::create_directories(rootFile(tool));
    strxtest::writeFile(rootFile(tool + "/control.ini"), text);
  }
  // What the creator needs of the machine: the build folder (two above the
  // running program, as for the built programs) as drive P:, as an installed
  // product's folder is, so that the configuration and its key are read
  // from there; Ann's AppData folder for the downloads and logs.
  void prepareForCreator() const {
    const std::filesystem::path product =
        std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path();
    const std::string drives = strxtest::readFile(rootFile("drives.ini"));
    strxtest::writeFile(rootFile("drives.ini"), drives + "P=" + product.string() + "\n");
    const std::string folders = strxtest::readFile(rootFile("folders.ini"));
    strxtest::writeFile(rootFile("folders.ini"), folders + "[csidl]\n0x1a=" + c("Users/ann/AppData") + "\n");
  }
  // The payload folder as the configuration names it.
  static basq::String payloadFolder() { return "C:\\Program Files\\Vorlane"; }
};

}  // namespace rescuetest
