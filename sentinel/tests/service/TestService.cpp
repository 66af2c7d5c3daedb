// A service for the tests of the services control manager:
//   sentinel_test_service [--option=...] [daemon] MODE [ARG]
// (options and the word "daemon", which an installed command line holds,
// are skipped)
// normal           reports start pending 0 and 1, running, and on the stop
//                  control stop pending and stopped; exit code 0
// args FILE        writes its arguments to FILE, one a line, then as normal
// ignore-stop      reports running and ignores the stop control and SIGTERM
// crash-once FILE  the first time (FILE missing) makes FILE and aborts after
//                  reporting running; then as normal
// hang-once FILE   the first time pets the watchdog twice and then hangs
//                  (FILE made); then as normal, petting
// fail             reports running, then ends with exit code 3
// try-create NAME  not a service: prints GetLastError of creating NAME
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "win/ServiceControl.h"

namespace {

std::atomic<bool> g_stop{false};
bool g_ignoreStop = false;

win::DWORD onControl(win::DWORD control, win::DWORD, void*, void*) {
  if (control == win::SERVICE_CONTROL_STOP && !g_ignoreStop) g_stop = true;
  return 0;
}

void report(win::SERVICE_STATUS_HANDLE h, win::DWORD state, win::DWORD checkPoint) {
  win::SERVICE_STATUS s {};
  s.dwServiceType = win::SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = state;
  s.dwControlsAccepted = win::SERVICE_ACCEPT_STOP;
  s.dwCheckPoint = checkPoint;
  s.dwWaitHint = 5000;
  win::SetServiceStatus(h, &s);
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }
void touch(const std::string& path) { std::ofstream(path) << "x"; }

}  // namespace

int main(int argc, char** argv) {
  std::string mode = "normal", arg;
  for (int i = 1, n = 0; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--", 0) == 0 || a == "daemon") continue;
    if (n++ == 0)
      mode = a;
    else if (arg.empty())
      arg = a;
  }
  if (mode == "try-create") {
    win::SC_HANDLE m = win::OpenSCManagerW(nullptr, nullptr, win::SC_MANAGER_CREATE_SERVICE);
    std::printf("%u\n", m ? 0u : unsigned(win::GetLastError()));
    return 0;
  }
  if (mode == "args") {
    std::ofstream out(arg);
    for (int i = 0; i < argc; ++i) out << argv[i] << "\n";
  }
  const std::string name = win::getServiceNameOfProcess();
  const std::u16string wide(name.begin(), name.end());
  win::SERVICE_STATUS_HANDLE h = win::RegisterServiceCtrlHandlerExW(wide.c_str(), &onControl, nullptr);
  if (!h) return 4;
  report(h, win::SERVICE_START_PENDING, 0);
  report(h, win::SERVICE_START_PENDING, 1);
  report(h, win::SERVICE_RUNNING, 0);
  if (mode == "ignore-stop") {
    g_ignoreStop = true;
    ::signal(SIGTERM, SIG_IGN);
    for (;;) ::pause();
  }
  if (mode == "crash-once" && !exists(arg)) {
    touch(arg);
    std::abort();
  }
  if (mode == "fail") return 3;
  const bool hang = mode == "hang-once" && !exists(arg);
  if (hang) touch(arg);
  for (int pets = 0; !g_stop; ++pets) {
    if (!hang || pets < 2) win::petServiceWatchdog();
    ::usleep(100000);
  }
  report(h, win::SERVICE_STOP_PENDING, 0);
  report(h, win::SERVICE_STOPPED, 0);
  win::closeServiceStatusHandle(h);
  return 0;
}
