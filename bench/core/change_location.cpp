// A plan's move to a new backup location with its storage folder copied,
// timed beside cp -a of the same folder on the same disk in the same run.
//
//   strx_change_location_bench BUILD_DIR WORK_DIR [--size-mb 2048] [--rounds 2]
//
// BUILD_DIR is the build whose configuration the core reads; WORK_DIR holds a
// machine root and drive C: (about twice --size-mb is needed at once). The
// storage is one that the core made for a plan, filled with files of 256 KiB
// to 64 MiB of random bytes (log-uniform sizes) as its data files would be.
// Each round moves the plan (the core's task polled every 20 ms) and copies
// the folder it left with cp -a, in alternating order; both are timed to
// their end and again after a sync. Prints the times, their medians, the
// ratio ours / cp -a and the machine's load.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "basq/FileSystemLogin.h"
#include "basq/Path.h"
#include "hgwy/ApiCore.h"
#include "hgwy/LongTask.h"
#include "hgwy/ProcessInitializers.h"
#include "strx/BackupOptions.h"
#include "strx/BackupPlan.h"
#include "strx/BackupRules.h"
#include "strx/FileSystemBackupLocation.h"
#include "strx/Rule.h"

namespace fs = std::filesystem;
using basq::P;
using basq::String;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

void writeText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Files of random bytes, 32 to a folder, until the total is reached.
int64_t fill(const fs::path& folder, int64_t total, int& files) {
  std::mt19937_64 rng(20261228);
  std::uniform_real_distribution<double> logSize(std::log(256.0 * 1024), std::log(64.0 * 1024 * 1024));
  std::vector<uint64_t> buffer(1 << 17);  // 1 MiB
  int64_t written = 0;
  files = 0;
  while (written < total) {
    const int64_t size = std::min<int64_t>(total - written, static_cast<int64_t>(std::exp(logSize(rng))));
    const fs::path file = folder / std::to_string(files / 32) / std::to_string(files);
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    for (int64_t left = size; left > 0;) {
      for (uint64_t& word : buffer) word = rng();
      const int64_t n = std::min<int64_t>(left, static_cast<int64_t>(buffer.size() * sizeof(uint64_t)));
      out.write(reinterpret_cast<const char*>(buffer.data()), n);
      left -= n;
    }
    written += size;
    ++files;
  }
  return written;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

P<strx::CBackupPlan> makePlan(const String& control) {
  P<strx::CBackupPlan> plan(new strx::CBackupPlan(u"bench"));
  plan->setName(u"Benchmark");
  P<strx::CBackupRules> rules(new strx::CBackupRules());
  rules->add(P<strx::CRule>(new strx::CRule(
      P<strx::CFileSet>(new strx::CFileSet(strx::CBackupPathSet(String(u"C:\\data")), u"*", strx::CFileSet::Recursive,
                                           strx::CFileSet::FoldersTransparent, strx::CFileSet::CaseInsensitive)),
      true)));
  plan->setInclusionRules(rules);
  plan->setControlFolder(control);
  plan->setLocation(P<strx::IBackupLocation>(
                        new strx::CFileSystemBackupLocation(
                            u"backup", strx::CVolumeBasedURI(),
                            basq::CURI(basq::TPathImpl<basq::CWindowsPathTraits>(String(u"C:\\st0")), false)))
                        .get());
  return plan;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: strx_change_location_bench BUILD_DIR WORK_DIR [--size-mb N] [--rounds N]\n";
    return 2;
  }
  const fs::path build = fs::absolute(argv[1]), work = fs::absolute(argv[2]);
  int64_t sizeMB = 2048;
  int rounds = 2;
  for (int i = 3; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--size-mb") sizeMB = std::stoll(argv[i + 1]);
    if (option == "--rounds") rounds = std::stoi(argv[i + 1]);
  }
  const fs::path c = work / "c", root = work / "root";
  for (const char* d : {"data", "tmp", "home", "run", "logs", "ctl", "profiles"}) fs::create_directories(c / d);
  fs::create_directories(root);
  ::chmod((c / "run").c_str(), 0700);
  writeText(root / "drives.ini", "[drives]\nC=" + c.string() + "\nD=/\n");
  writeText(root / "folders.ini", "[windows]\nprofiles=" + (c / "profiles").string() + "\n");
  writeText(c / "data/a.txt", "a");
  ::setenv("WINSIM_ROOT", root.c_str(), 1);
  ::setenv("TMPDIR", (c / "tmp").c_str(), 1);
  ::setenv("HOME", (c / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (c / "home/.local/share").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (c / "run").c_str(), 1);

  const String appDir = basq::fromHostPath(build.string()).toString();
  hgwy::AppConfigInitializer::ensureInitialized(appDir);
  hgwy::ApiCore core;
  core.init(u"en", appDir, Ziza::UiGoTarget::Normal(), true, String(), basq::fromHostPath((c / "logs").string()).toString(),
            u"-bench", String(), true, true);
  P<basq::CFileSystemLoginManager> logins(new basq::CFileSystemLoginManager());
  core.createPlanExceptRegisteringWithService(*makePlan(u"C:\\ctl"), u"pw", String(), *logins);

  int files = 0;
  fs::path current = c / "st0/backup";
  const int64_t bytes = fill(current / "data", sizeMB << 20, files);
  ::sync();
  std::printf("storage: %.0f MiB in %d files; load at start %s\n", bytes / 1048576.0, files, loadAverage().c_str());

  std::vector<double> ours, oursSynced, cp, cpSynced;
  auto moveOnce = [&](int round) {
    const std::string target = "dst" + std::to_string(round);
    const Clock::time_point start = Clock::now();
    std::shared_ptr<hgwy::LongTask> task = core.beginChangeBackupLocationExceptInServiceRegistration(
        "bench", "file:///C:/" + target + "/moved", Ziza::WStringMap(), true);
    for (task->updateCachedStatusInfo(); !task->isFinished(); task->updateCachedStatusInfo())
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ours.push_back(seconds(start));
    ::sync();
    oursSynced.push_back(seconds(start));
    if (task->getError()) {
      std::cerr << "move failed: " << task->getError()->what() << "\n";
      std::exit(1);
    }
    const fs::path previous = current;
    current = c / target / "moved";
    fs::remove_all(previous);
  };
  auto copyOnce = [&](int round) {
    const fs::path target = c / ("cp" + std::to_string(round));
    const std::string command = "cp -a '" + current.string() + "' '" + target.string() + "'";
    const Clock::time_point start = Clock::now();
    if (std::system(command.c_str()) != 0) {
      std::cerr << "cp -a failed\n";
      std::exit(1);
    }
    cp.push_back(seconds(start));
    ::sync();
    cpSynced.push_back(seconds(start));
    fs::remove_all(target);
    ::sync();
  };
  for (int round = 0; round < rounds; ++round) {
    if (round % 2 == 0) {
      moveOnce(round);
      copyOnce(round);
    } else {
      copyOnce(round);
      moveOnce(round);
    }
    std::printf("round %d: move %.2f s (%.2f s with sync), cp -a %.2f s (%.2f s with sync); load %s\n", round,
                ours.back(), oursSynced.back(), cp.back(), cpSynced.back(), loadAverage().c_str());
  }
  std::printf("median: move %.2f s, cp -a %.2f s, ratio %.2f; with sync %.2f s / %.2f s, ratio %.2f\n", median(ours),
              median(cp), median(ours) / median(cp), median(oursSynced), median(cpSynced),
              median(oursSynced) / median(cpSynced));
  fs::remove_all(current);
  return 0;
}
