#pragma once
// Throughput of an outside tool on this machine, measured once per run, so
// a benchmark can report its own speed as a ratio to it.
//
// A benchmark sets counters["ratio"] = Counter(bytes / referenceBytesPerSec,
// kIsRate): Google Benchmark divides by the elapsed time, which leaves our
// bytes per second over the tool's.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

namespace strxbench {

inline std::string capture(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Bytes per second, measured by `measure` the first time `key` is asked for.
inline double reference(const std::string& key, const std::function<double()>& measure) {
  static std::mutex m;
  static std::map<std::string, double> cache;
  std::lock_guard lock(m);
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  double v = measure();
  cache[key] = v;
  return v;
}

// `openssl speed` for one EVP algorithm on 16 KiB buffers.
inline double opensslSpeed(const std::string& evp, bool legacy = false) {
  return reference("openssl:" + evp, [&] {
    std::string out = capture("openssl speed -elapsed -seconds 2 -bytes 16384 -mr" +
                              std::string(legacy ? " -provider legacy -provider default" : "") + " -evp " + evp +
                              " 2>/dev/null");
    size_t at = out.rfind(':');
    return at == std::string::npos ? 0.0 : std::atof(out.c_str() + at + 1);
  });
}

// Wall-clock bytes per second of a shell command over `bytes` input bytes,
// the best of three runs.
inline double commandRate(const std::string& key, const std::string& command, size_t bytes) {
  return reference(key, [&] {
    double best = 0;
    for (int i = 0; i < 3; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      if (std::system(command.c_str()) != 0) return 0.0;
      double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      best = std::max(best, static_cast<double>(bytes) / s);
    }
    return best;
  });
}

inline void setRatio(benchmark::State& state, int64_t bytes, double referenceBytesPerSec) {
  state.SetBytesProcessed(bytes);
  if (referenceBytesPerSec > 0)
    state.counters["ratio"] = benchmark::Counter(static_cast<double>(bytes) / referenceBytesPerSec,
                                                 benchmark::Counter::kIsRate);
  state.counters["ref_MB/s"] = referenceBytesPerSec / 1e6;
}

// Text-like data: words drawn with a skewed distribution, so compressors
// find both repetition and variety.
inline const std::vector<unsigned char>& textCorpus() {
  static const std::vector<unsigned char> corpus = [] {
    static const char* const kWords[] = {"backup", "the", "of", "plan", "storage", "file", "folder", "revision",
                                         "data", "item", "batch", "index", "volume", "disk", "grain", "and",
                                         "to", "in", "digest", "block", "run", "state", "error", "time"};
    std::mt19937 gen(42);
    std::geometric_distribution<int> pick(0.15);
    std::vector<unsigned char> v;
    v.reserve(8u << 20);
    while (v.size() < (8u << 20)) {
      int w = pick(gen) % 24;
      const char* s = kWords[w];
      v.insert(v.end(), s, s + std::char_traits<char>::length(s));
      v.push_back(gen() % 13 == 0 ? '\n' : ' ');
      if (gen() % 9 == 0) {
        std::string n = std::to_string(gen() % 100000);
        v.insert(v.end(), n.begin(), n.end());
        v.push_back(' ');
      }
    }
    v.resize(8u << 20);
    return v;
  }();
  return corpus;
}

// The corpus as a file for the outside tools; removed at exit.
inline const std::string& corpusFile() {
  static const std::string path = [] {
    char tmpl[] = "/tmp/strxbench-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd >= 0) close(fd);
    std::ofstream f(tmpl, std::ios::binary);
    f.write(reinterpret_cast<const char*>(textCorpus().data()), static_cast<std::streamsize>(textCorpus().size()));
    static std::string keep = tmpl;
    std::atexit([] { std::remove(keep.c_str()); });
    return std::string(tmpl);
  }();
  return path;
}

}  // namespace strxbench
