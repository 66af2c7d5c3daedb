// Block hashes of a 1 GiB random file and the delta of a copy with 1 % of
// its 64 KiB blocks changed, against rdiff (librsync) on the same pair in
// the same run: `rdiff -b 65536 signature` beside our block hashes (weak
// rolling checksum and the default block digest, md4-sha1, through the
// analyzer), `rdiff delta` beside our differ over the new file with the old
// file's block list, into a sink that counts the new bytes.
//
// The delta also with 8 worker threads hashing ahead, and also for the new file equal to the old one and for the old one
// with 1 byte inserted at its start; and the file hasher's throughput over
// the old file.
//
// The files are made once before any timing; each side runs three times,
// in turns (rdiff first in even rounds, ours first in odd ones). Counters:
// median wall and processor times, throughputs in MB/s of the file read,
// ratios (rdiff's time over ours: above 1 means faster) and the delta
// sizes (our new bytes, rdiff's delta file).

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
#include <set>

#include "ReferenceTool.h"
#include "basq/LocalFileSystem.h"
#include "reliq/DigestManager.h"
#include "strx/BackupDataInfo.h"
#include "strx/DiffDataAnalyzer.h"
#include "strx/Differ.h"
#include "strx/FileHasher.h"
#include "strx/PieceWorkers.h"

namespace {

constexpr int64_t kFileBytes = int64_t(1) << 30;
constexpr int32_t kBlock = 65536;
constexpr int kRounds = 3;

const std::string& workDir() {
  static const std::string dir = [] {
    std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string tmpl = base + "/strxbench-delta-XXXXXX";
    std::string d = mkdtemp(tmpl.data());
    static std::string keep = d;
    std::atexit([] { std::filesystem::remove_all(keep); });
    return d;
  }();
  return dir;
}

std::string oldFile() { return workDir() + "/old"; }
std::string newFile() { return workDir() + "/new"; }
std::string insertedFile() { return workDir() + "/inserted"; }

// The old file of random bytes, and the new one with 1 % of the blocks
// changed at random places (a few bytes each).
void makeFiles() {
  static bool made = false;
  if (made) return;
  made = true;
  std::mt19937_64 rng(7);
  std::vector<unsigned char> block(kBlock);
  const int64_t blocks = kFileBytes / kBlock;
  std::set<int64_t> changed;
  while (int64_t(changed.size()) < blocks / 100) changed.insert(int64_t(rng() % uint64_t(blocks)));
  std::ofstream o(oldFile(), std::ios::binary), n(newFile(), std::ios::binary);
  for (int64_t b = 0; b < blocks; ++b) {
    for (int32_t i = 0; i < kBlock; i += 8) {
      const uint64_t v = rng();
      std::memcpy(block.data() + i, &v, 8);
    }
    o.write(reinterpret_cast<const char*>(block.data()), kBlock);
    if (changed.count(b)) {
      const size_t at = size_t(rng() % (kBlock - 16));
      for (size_t i = 0; i < 16; ++i) block[at + i] ^= 0x5a;
    }
    n.write(reinterpret_cast<const char*>(block.data()), kBlock);
  }
  o.close();
  std::ofstream i(insertedFile(), std::ios::binary);
  i.put('!');
  i << std::ifstream(oldFile(), std::ios::binary).rdbuf();
}

struct Timing {
  double wall = 0, cpu = 0;
};

double cpuSeconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

Timing measure(int who, const std::function<void()>& f) {
  const double cpu0 = cpuSeconds(who);
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), cpuSeconds(who) - cpu0};
}

double median(std::vector<Timing> v, double Timing::*field) {
  std::sort(v.begin(), v.end(), [&](const Timing& a, const Timing& b) { return a.*field < b.*field; });
  return v[v.size() / 2].*field;
}

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// Our block hashes of the old file, as the analyzer makes them while a
// stream passes, read in pieces of 1 MiB.
basq::P<strx::CDiffDataAnalyzer> hashOldFile() {
  auto& digests = reliq::CDigestManager::get();
  basq::P<strx::CDiffDataAnalyzer> a(new strx::CDiffDataAnalyzer(
      kBlock, digests.getType(u"md4-sha1").get(), digests.getType(u"md4-sha1-adler32").get(), nullptr));
  const int fd = ::open(oldFile().c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<unsigned char> buffer(1 << 20);
  int64_t at = 0;
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got <= 0) break;
    a->blockDiffed(at, got, buffer.data(), int32_t(got), nullptr, 0, nullptr, nullptr);
    at += got;
  }
  ::close(fd);
  a->finish();
  return a;
}

// The old file's block list, as the old-data builder makes it from the
// block hashes.
basq::P<strx::CBackupDataInfo> oldData() {
  static basq::P<strx::CBackupDataInfo> info = [] {
    basq::P<strx::CDiffDataAnalyzer> a = hashOldFile();
    basq::P<strx::CBackupDataInfo> i(new strx::CBackupDataInfo());
    i->setBlockSize(kBlock);
    i->setBlockDigestTypeID(u"md4-sha1");
    i->setFullDigestTypeID(u"md4-sha1-adler32");
    i->setRollingCheckSumTypeID(strx::CRollingCheckSum::getTypeID());
    const strx::CDataItemBlockHashes& h = *a->getBlockHashes();
    for (int32_t b = 0; b < h.getBlockCount(); ++b) {
      uint32_t sum = 0;
      const unsigned char* digest = nullptr;
      h.getBlock(b, sum, digest);
      strx::CBackupDataBlockInfo block;
      block.setRollingCheckSum(sum);
      block.getDigestData().assign(digest, size_t(h.getDigestSize()));
      block.setStart(int64_t(b) * kBlock);
      block.setSize(kBlock);
      i->getFullSizeBlockMap().add(sum, std::move(block));
    }
    return i;
  }();
  return info;
}

class CCountingSink : public basq::CBase, public virtual strx::IDiffDataSink {
 public:
  void blockDiffed(int64_t, int64_t size, const unsigned char*, int32_t, const unsigned char*, int32_t,
                   const strx::CBackupDataBlockInfo* oldBlock, const strx::CBackupDataInfo*) override {
    (oldBlock ? oldBytes : newBytes) += size;
  }
  int32_t getPreferredBlockSize() const override { return kBlock; }
  void finish() override {}
  int64_t newBytes = 0, oldBytes = 0;
};

basq::P<basq::IIOStream> openFile(const std::string& path) {
  return basq::CFileSystem::getDefault()->createStream(basq::CURI(basq::String("C:" + path)),
                                                       basq::IIOStream::accessRead,
                                                       basq::TFlags<basq::IIOStream::Flags>());
}

int64_t diffFile(const std::string& path, strx::CPieceWorkers* workers) {
  basq::P<CCountingSink> sink(new CCountingSink());
  basq::P<basq::IIOStream> in = openFile(path);
  basq::P<strx::CDiffer> differ(new strx::CDiffer(sink.get(), in.get(), oldData().get()));
  differ->setWorkers(workers);
  while (!differ->isFinished()) differ->work();
  if (workers) workers->commitAll();
  if (sink->newBytes + sink->oldBytes != int64_t(std::filesystem::file_size(path)))
    throw std::runtime_error("the differ lost bytes");
  return sink->newBytes;
}

// One file of one main stream.
class COneFileSystem : public basq::CBase, public virtual strx::IBackupFileSystem {
  class CManager : public basq::CBase, public virtual strx::IFileStreamManager {
   public:
    const basq::TArray<basq::String>& getStreamIDs() const override { return m_ids; }
    basq::P<basq::IInStream> openStream(const basq::String&) override { return openFile(oldFile()); }
    void storeState(basq::CDataOutStream&) const override {}

   private:
    basq::TArray<basq::String> m_ids{basq::String()};
  };

 public:
  bool waitInitialized(int) override { return true; }
  basq::P<strx::IFileStreamManager> createStreamManager(const strx::CBackupPath&, bool,
                                                        basq::IFileInfoBase::Type) override {
    return new CManager();
  }
  basq::P<strx::IFileStreamManager> createStreamManagerWithState(basq::CDataInStream&) override {
    return new CManager();
  }
  int64_t tryGetTemporaryVolumeID(const strx::CBackupPath&, bool) override { return -1; }
  void tryGetFileIDs(const strx::CBackupPath&, bool, int64_t& v, int64_t& f) override { v = f = -1; }
  basq::P<strx::IBackupFileInfo> getFileInfo(const strx::CBackupPath&, bool) override { return nullptr; }
  basq::P<strx::IBackupFileSystemIterator> createIterator() override { return nullptr; }
};

void report(benchmark::State& state, const std::vector<Timing>& ours, const std::vector<Timing>& tool) {
  const double o = median(ours, &Timing::wall), t = median(tool, &Timing::wall);
  state.SetIterationTime(o);
  state.counters["ours_MB/s"] = double(kFileBytes) / o / 1e6;
  state.counters["rdiff_MB/s"] = double(kFileBytes) / t / 1e6;
  state.counters["ratio"] = t / o;
  state.counters["cpu_ratio"] = median(tool, &Timing::cpu) / median(ours, &Timing::cpu);
}

void blockHashes(benchmark::State& state) {
  makeFiles();
  for (auto _ : state) {
    std::vector<Timing> ours, tool;
    for (int round = 0; round < kRounds; ++round) {
      auto timeTool = [&] {
        tool.push_back(measure(RUSAGE_CHILDREN, [&] {
          run("rdiff -f -b 65536 signature " + oldFile() + " " + workDir() + "/sig");
        }));
      };
      auto timeOurs = [&] { ours.push_back(measure(RUSAGE_SELF, [&] { hashOldFile(); })); };
      if (round % 2 == 0) {
        timeTool();
        timeOurs();
      } else {
        timeOurs();
        timeTool();
      }
    }
    report(state, ours, tool);
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
}

void delta(benchmark::State& state, std::string (*file)(), int threads) {
  strx::CRunOptions options;
  options.workers = threads;
  basq::P<strx::CPieceWorkers> workers = strx::CPieceWorkers::forRun(options, {});
  makeFiles();
  oldData();
  run("rdiff -f -b 65536 signature " + oldFile() + " " + workDir() + "/sig");
  for (auto _ : state) {
    std::vector<Timing> ours, tool;
    int64_t newBytes = 0;
    for (int round = 0; round < kRounds; ++round) {
      auto timeTool = [&] {
        tool.push_back(measure(RUSAGE_CHILDREN, [&] {
          run("rdiff -f delta " + workDir() + "/sig " + file() + " " + workDir() + "/delta");
        }));
      };
      auto timeOurs = [&] { ours.push_back(measure(RUSAGE_SELF, [&] { newBytes = diffFile(file(), workers.get()); })); };
      if (round % 2 == 0) {
        timeTool();
        timeOurs();
      } else {
        timeOurs();
        timeTool();
      }
    }
    report(state, ours, tool);
    const double rdiffBytes = double(std::filesystem::file_size(workDir() + "/delta"));
    state.counters["ours_delta_bytes"] = double(newBytes);
    state.counters["rdiff_delta_bytes"] = rdiffBytes;
    state.counters["delta_ratio"] = rdiffBytes > 0 ? double(newBytes) / rdiffBytes : 0;
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
}

void fileHasher(benchmark::State& state) {
  makeFiles();
  basq::P<strx::CBackupParams> params(new strx::CBackupParams());
  basq::P<COneFileSystem> fs(new COneFileSystem());
  for (auto _ : state) {
    std::vector<Timing> ours;
    for (int round = 0; round < kRounds; ++round)
      ours.push_back(measure(RUSAGE_SELF, [&] {
        basq::P<strx::CFileHasher> h(new strx::CFileHasher(params, fs, strx::CBackupPath(u"|:p|/old"), nullptr));
        while (!h->isFinished()) h->work();
      }));
    const double o = median(ours, &Timing::wall);
    state.SetIterationTime(o);
    state.counters["ours_MB/s"] = double(kFileBytes) / o / 1e6;
    state.counters["ours_cpu_MB/s"] = double(kFileBytes) / median(ours, &Timing::cpu) / 1e6;
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
}

}  // namespace

BENCHMARK(blockHashes)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(delta, changed_1pct, newFile, 1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(delta, unchanged, oldFile, 1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(delta, inserted_1_byte, insertedFile, 1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(delta, changed_1pct_8_workers, newFile, 8)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(delta, inserted_1_byte_8_workers, insertedFile, 8)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(fileHasher)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
