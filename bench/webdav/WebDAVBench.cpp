// The WebDAV storage against local nginx and Apache, beside curl and
// rclone in the same run: the upload (background store) and download
// (stream reads of 1 MiB) of a 1 GiB file next to `curl -T` and
// `curl -o /dev/null`,
// and the upload of a storage-like folder (1 GiB in 1 MiB files, as the
// data items of a storage) next to `rclone copy`. Each benchmark runs once
// (Iterations(1)); counters: MB/s, ratio = our rate over the tool's, and
// the peak RSS of the tool (kB); ours is the process's (ours_maxrss_kB).

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include "basq/FileStream.h"
#include "basq/Path.h"
#include "skyvault/WebDAVFileSystem.h"
#include "strxtest/ApacheServer.h"
#include "strxtest/NginxServer.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"

namespace {

using basq::CURI;
using basq::P;
using basq::String;
using Clock = std::chrono::steady_clock;

// Times our WebDAV transfers and then runs a command-line tool on the same data against the same
// server. A shared fixture holds both servers, the source files and the file system object, and is
// built when the first benchmark asks for it. Each benchmark takes our wall time itself, has
// tool() measure the other program, and hands both to report(), which sets the iteration time and
// the counters. The argument picks the server: 0 for nginx, 1 for Apache.
constexpr int64_t kFileBytes = int64_t(1) << 30;
constexpr int kFolderFiles = 1024;
constexpr int64_t kFolderFileBytes = int64_t(1) << 20;

struct Fixture {
  // The temporary folders and servers are members, so they exist before this body runs. The drive
  // map and WINSIM_ROOT are set ahead of any use of the basq file classes here.
  Fixture() {
    strxtest::writeFile(machine.file("drives.ini"), "[drives]\nC=/\n");
    setenv("WINSIM_ROOT", machine.path().c_str(), 1);
    // Random bytes: nothing on the way may compress them.
    strxtest::mustRunTool("head -c " + std::to_string(kFileBytes) + " /dev/urandom > " + strxtest::shellQuote(data.file("big.bin")));
    std::filesystem::create_directories(data.path() / "storage");
    for (int i = 0; i < kFolderFiles; ++i) {
      // 64 files to a folder: 1024 files make folders 0 to 15, and file 130 lies in folder 2.
      const std::string folder = data.file("storage/" + std::to_string(i / 64));
      std::filesystem::create_directories(folder);
      // Each small file is a copy of the first 1 MiB of big.bin, so they are alike in content and
      // differ in name.
      strxtest::mustRunTool("head -c " + std::to_string(kFolderFileBytes) + " " + strxtest::shellQuote(data.file("big.bin")) +
                            " > " + strxtest::shellQuote(folder + "/D-" + std::to_string(i)));
    }
    fs = new skyvault::CWebDAVFileSystem();
  }
  std::string root(bool apache) const {
    return apache ? httpd.url("") : "http://127.0.0.1:" + std::to_string(nginx.plainPort);
  }
  std::string disk(bool apache) const { return apache ? httpd.wwwFolder() : nginx.wwwFolder(); }

  strxtest::TempDir machine, data;
  strxtest::NginxServer nginx{false, false, true};
  strxtest::ApacheServer httpd;
  P<skyvault::CWebDAVFileSystem> fs;
};

// A function-local static: the 1 GiB of setup is done once, at the first call, and not at program
// start.
Fixture& fixture() {
  static Fixture f;
  return f;
}

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Runs a tool; its wall time and its peak RSS (kB).
std::pair<double, long> tool(const std::string& command) {
  const auto start = Clock::now();
  // RUSAGE_CHILDREN gives the peak over all children a process has waited for. A new Python
  // process per command keeps earlier tools out of that figure; its own start-up is part of the
  // wall time. check=True turns a failing command into a nonzero exit, which is reported as a time
  // of -1.
  const auto r = strxtest::runTool(
      "python3 -c 'import resource, subprocess, sys; subprocess.run(sys.argv[1], shell=True, check=True); "
      "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)' " +
      strxtest::shellQuote(command));
  const double wall = seconds(start);
  if (r.exitCode != 0) return {-1, 0};
  return {wall, std::atol(r.out.c_str())};
}

// This peak covers the process's whole life and never falls, so a later benchmark also shows what
// an earlier one or the fixture needed.
long ourMaxRSS() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// 1 GiB in 2 s is 1,073,741,824 / 2 / 1e6, about 537 MB/s; a tool that took 3 s gives a ratio of
// 1.5. A failed tool has a negative time and shows 0 for both its rate and the ratio.
void report(benchmark::State& state, int64_t bytes, double ours, std::pair<double, long> theirs) {
  state.SetIterationTime(ours);
  state.counters["MB/s"] = bytes / ours / 1e6;
  state.counters["tool_MB/s"] = theirs.first > 0 ? bytes / theirs.first / 1e6 : 0;
  state.counters["ratio"] = theirs.first > 0 ? theirs.first / ours : 0;
  state.counters["tool_maxrss_kB"] = static_cast<double>(theirs.second);
  state.counters["ours_maxrss_kB"] = static_cast<double>(ourMaxRSS());
}

// Uploads one file and waits for the end. The background operation gets a raw stream pointer, so
// the local reference has to hold the stream until the wait is over; a failure is then thrown.
void store(const CURI& uri, const std::string& hostPath, int64_t size) {
  Fixture& f = fixture();
  P<basq::CFileStream> in =
      new basq::CFileStream(basq::fromHostPath(hostPath), basq::IIOStream::accessRead, basq::TFlags<basq::IIOStream::Flags>());
  P<basq::IBackgroundOp> op = f.fs->backgroundStore(uri, size, in.get(), true, nullptr);
  op->waitFinished(-1);
  op->throwErrorIfFailed();
}

void BM_UploadFile(benchmark::State& state) {
  Fixture& f = fixture();
  const bool apache = state.range(0) != 0;
  for (auto _ : state) {
    auto start = Clock::now();
    store(CURI(String(f.root(apache) + "/ours.bin")), f.data.file("big.bin"), kFileBytes);
    const double ours = seconds(start);
    // With -f curl exits with an error on an HTTP error status, so a refused upload counts as a
    // failed tool and not as a fast one.
    auto theirs = tool("curl -s -f -T " + strxtest::shellQuote(f.data.file("big.bin")) + " " +
                       strxtest::shellQuote(f.root(apache) + "/curl.bin"));
    report(state, kFileBytes, ours, theirs);
  }
  state.SetLabel(apache ? "Apache, beside curl -T" : "nginx, beside curl -T");
}

void BM_DownloadFile(benchmark::State& state) {
  Fixture& f = fixture();
  const bool apache = state.range(0) != 0;
  // The file is put straight into the server's folder, so the download doesn't depend on the
  // upload benchmark having run.
  std::filesystem::copy_file(f.data.file("big.bin"), f.disk(apache) + "/down.bin",
                             std::filesystem::copy_options::overwrite_existing);
  std::vector<char> buffer(1 << 20);
  for (auto _ : state) {
    auto start = Clock::now();
    P<basq::IIOStream> in = f.fs->createStream(CURI(String(f.root(apache) + "/down.bin")), basq::IIOStream::accessRead, {});
    int64_t total = 0;
    while (true) {
      // A read may bring less than the 1 MiB asked for, so the bytes are summed up. The loop ends
      // on any result of 0 or less, and the total checked below tells a complete download from a
      // short one.
      const int64_t n = in->readLax(buffer.data(), static_cast<int64_t>(buffer.size()));
      if (n <= 0) break;
      total += n;
    }
    in->close();
    const double ours = seconds(start);
    if (total != kFileBytes) state.SkipWithError("short download");
    // Both read into memory and drop the bytes.
    auto theirs = tool("curl -s -f -o /dev/null " + strxtest::shellQuote(f.root(apache) + "/down.bin"));
    report(state, kFileBytes, ours, theirs);
  }
  state.SetLabel(apache ? "Apache, beside curl -o" : "nginx, beside curl -o");
}

// The folder as the storage's uploads send it: folders made first, then
// the files, several background stores in flight.
void BM_UploadFolder(benchmark::State& state) {
  Fixture& f = fixture();
  const bool apache = state.range(0) != 0;
  for (auto _ : state) {
    auto start = Clock::now();
    const CURI target(String(f.root(apache) + "/ours-storage"));
    std::vector<P<basq::IBackgroundOp>> inFlight;
    // Keeps the source streams alive while their operations read from them. Both vectors grow and
    // shrink together, so equal positions belong to the same file.
    std::vector<P<basq::CFileStream>> streams;
    f.fs->ensureFolderExists(target, 0777);
    for (int i = 0; i < kFolderFiles; ++i) {
      const std::string folder = std::to_string(i / 64), name = "D-" + std::to_string(i);
      // The first file of each 64 makes its folder, which has to exist on the server before files
      // are stored in it.
      if (i % 64 == 0) f.fs->ensureFolderExists(target << String(folder), 0777);
      P<basq::CFileStream> in = new basq::CFileStream(basq::fromHostPath(f.data.file("storage/" + folder + "/" + name)),
                                                      basq::IIOStream::accessRead, basq::TFlags<basq::IIOStream::Flags>());
      inFlight.push_back(f.fs->backgroundStore(target << String(folder) << String(name), kFolderFileBytes, in.get(), true,
                                               nullptr));
      streams.push_back(in);
      // At most 8 stores run at once, the number rclone gets with --transfers 8. The oldest is
      // awaited, even if a later one is done sooner.
      if (inFlight.size() >= 8) {
        inFlight.front()->waitFinished(-1);
        inFlight.front()->throwErrorIfFailed();
        inFlight.erase(inFlight.begin());
        streams.erase(streams.begin());
      }
    }
    // Up to 7 stores are still open after the loop; waiting for them belongs to the measured time.
    for (auto& op : inFlight) {
      op->waitFinished(-1);
      op->throwErrorIfFailed();
    }
    const double ours = seconds(start);
    // The remote is described inline instead of in an rclone configuration. The URL is quoted
    // because its own colons would otherwise end the description early.
    auto theirs = tool("rclone copy --transfers 8 " + strxtest::shellQuote(f.data.file("storage")) + " " +
                       strxtest::shellQuote(":webdav,url='" + f.root(apache) + "':rclone-storage"));
    report(state, int64_t(kFolderFiles) * kFolderFileBytes, ours, theirs);
  }
  state.SetLabel(apache ? "Apache, beside rclone copy" : "nginx, beside rclone copy");
}

// Manual time makes the library use what report() sets, so the tool's run inside the loop isn't
// charged to us.
BENCHMARK(BM_UploadFile)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DownloadFile)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UploadFolder)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
