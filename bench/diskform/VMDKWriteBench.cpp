// Writing a 2 GiB volume image into a new VMDK disk, plain and compressed,
// grain by grain in prepared form as the image engine does (all-zero grains
// are skipped), against `qemu-img convert -O vmdk` of the same raw image
// (streamOptimized for the compressed case).
//
// Both sides read the same prepared raw file, made once before any timing,
// and run in turns (the tool first in even rounds, ours first in odd ones)
// so that neither gets the warmer machine. The tool compresses with zlib's
// default level 6; ours runs at its own default level and at level 6. The
// counters give the median wall and processor times, their ratios (tool
// time over ours: above 1 means faster), and the output sizes.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>

#include "ReferenceTool.h"
#include "basq/LocalFileSystem.h"
#include "diskform/VMDKDisk.h"

namespace {

constexpr int64_t kImageBytes = int64_t(2) << 30;
constexpr int64_t kGrain = 65536;
constexpr int kRounds = 3;

// Grain g: a third zeros, a third random bytes, a third text.
void makeGrain(int64_t g, unsigned char* out) {
  switch (g % 3) {
    case 0:
      std::memset(out, 0, size_t(kGrain));
      break;
    case 1: {
      std::mt19937_64 rng(static_cast<uint64_t>(g));
      for (int64_t i = 0; i < kGrain; i += 8) {
        const uint64_t v = rng();
        std::memcpy(out + i, &v, 8);
      }
      break;
    }
    default: {
      const auto& text = strxbench::textCorpus();
      const size_t at = size_t(g * 7919 * 64) % (text.size() - size_t(kGrain));
      std::memcpy(out, text.data() + at, size_t(kGrain));
    }
  }
}

const std::string& workDir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/strxbench-vmdk-XXXXXX";
    std::string d = mkdtemp(tmpl);
    static std::string keep = d;
    std::atexit([] { std::filesystem::remove_all(keep); });
    return d;
  }();
  return dir;
}

const std::string& rawImage() {
  static const std::string path = [] {
    std::string p = workDir() + "/image.raw";
    std::ofstream f(p, std::ios::binary);
    std::vector<unsigned char> grain(static_cast<size_t>(kGrain));
    for (int64_t g = 0; g < kImageBytes / kGrain; ++g) {
      makeGrain(g, grain.data());
      f.write(reinterpret_cast<const char*>(grain.data()), std::streamsize(kGrain));
    }
    return p;
  }();
  return path;
}

// An empty output folder of its own for each side.
std::string freshFolder(const std::string& name) {
  const std::string dir = workDir() + "/" + name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

int64_t folderBytes(const std::string& dir) {
  int64_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.is_regular_file() && e.path().extension() == ".vmdk") n += int64_t(e.file_size());
  return n;
}

struct Timing {
  double wall = 0, cpu = 0;
};

double cpuSeconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Wall time, and the processor time of this process (who = RUSAGE_SELF) or
// of the children it waited for (RUSAGE_CHILDREN): on a loaded machine the
// processor time says more than the wall time.
Timing measure(int who, const std::function<void()>& f) {
  const double cpu0 = cpuSeconds(who);
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), cpuSeconds(who) - cpu0};
}

void runTool(bool compressed, const std::string& dir) {
  const std::string command = "qemu-img convert -f raw -O vmdk" +
                              std::string(compressed ? " -o subformat=streamOptimized" : "") + " " + rawImage() +
                              " " + dir + "/disk.vmdk";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("qemu-img failed");
}

// Reads the raw file grain by grain, skips all-zero grains and writes the
// rest prepared, as the image engine's writer does.
void runOurs(bool compressed, int level, const std::string& dir) {
  basq::P<basq::IFileSystem> fs = basq::CFileSystem::getDefault();
  const basq::CURI uri(basq::String("C:" + dir + "/disk.vmdk"));
  basq::P<basq::TBuffer<unsigned char>> grain = new basq::TBuffer<unsigned char>(static_cast<size_t>(kGrain));
  basq::P<basq::TBuffer<unsigned char>> aux = new basq::TBuffer<unsigned char>;
  const int fd = ::open(rawImage().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open the raw image");
  basq::P<diskform::CVMDKDisk> disk = diskform::CVMDKDisk::create(
      fs, uri, {.minSizeBytes = kImageBytes, .compressed = compressed, .compressionLevel = level});
  disk->setAutomaticGrainTableFlushingEnabled(false);
  basq::P<diskform::CVMDKDataPreparer> preparer = disk->createDataPreparer();
  static const std::vector<unsigned char> zeros(static_cast<size_t>(kGrain), 0);
  for (int64_t g = 0; g < kImageBytes / kGrain; ++g) {
    if (::pread(fd, grain->getData(), size_t(kGrain), off_t(g * kGrain)) != ssize_t(kGrain)) {
      ::close(fd);
      throw std::runtime_error("short read of the raw image");
    }
    if (std::memcmp(grain->getData(), zeros.data(), size_t(kGrain)) == 0) {
      disk->seek((g + 1) * kGrain);
      continue;
    }
    disk->writePreparedGrainData(*preparer->prepareGrainData(grain, g, aux));
  }
  disk->flushChanges();
  disk = nullptr;
  ::close(fd);
}

double median(std::vector<Timing> v, double Timing::*field) {
  std::sort(v.begin(), v.end(), [&](const Timing& a, const Timing& b) { return a.*field < b.*field; });
  return v[v.size() / 2].*field;
}

// range(0): compressed; range(1): our compression level (-1 our default).
void writeDisk(benchmark::State& state) {
  const bool compressed = state.range(0) != 0;
  const int level = int(state.range(1));
  rawImage();
  for (auto _ : state) {
    std::vector<Timing> tool, ours;
    int64_t toolBytes = 0, ourBytes = 0;
    for (int round = 0; round < kRounds; ++round) {
      const std::string toolDir = freshFolder("tool"), ourDir = freshFolder("ours");
      auto timeTool = [&] { tool.push_back(measure(RUSAGE_CHILDREN, [&] { runTool(compressed, toolDir); })); };
      auto timeOurs = [&] { ours.push_back(measure(RUSAGE_SELF, [&] { runOurs(compressed, level, ourDir); })); };
      if (round % 2 == 0) {
        timeTool();
        timeOurs();
      } else {
        timeOurs();
        timeTool();
      }
      toolBytes = folderBytes(toolDir);
      ourBytes = folderBytes(ourDir);
    }
    const double toolMedian = median(tool, &Timing::wall), ourMedian = median(ours, &Timing::wall);
    const double toolCPU = median(tool, &Timing::cpu), ourCPU = median(ours, &Timing::cpu);
    state.SetIterationTime(ourMedian);
    state.counters["ours_s"] = ourMedian;
    state.counters["qemu_s"] = toolMedian;
    state.counters["ratio"] = toolMedian / ourMedian;
    state.counters["ours_cpu_s"] = ourCPU;
    state.counters["qemu_cpu_s"] = toolCPU;
    state.counters["cpu_ratio"] = toolCPU / ourCPU;
    state.counters["ours_MiB"] = double(ourBytes) / (1 << 20);
    state.counters["qemu_MiB"] = double(toolBytes) / (1 << 20);
    state.counters["size_ratio"] = double(ourBytes) / double(toolBytes);
  }
  state.SetBytesProcessed(state.iterations() * kImageBytes);
}

}  // namespace

BENCHMARK(writeDisk)
    ->Args({0, -1})
    ->Args({1, -1})
    ->Args({1, 6})
    ->ArgNames({"compressed", "level"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
