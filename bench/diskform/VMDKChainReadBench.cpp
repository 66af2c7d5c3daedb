// Reading a two-level chain (a 256 MiB full disk and a child that changed
// every tenth grain) through the disk I/O stream: random 4 KiB reads and
// 1 MiB sequential reads. The reference is `qemu-img convert` of the same
// chain to a raw file, in bytes of image per second.

#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <random>

#include "ReferenceTool.h"
#include "basq/LocalFileSystem.h"
#include "diskform/VMDKDiskIOStream.h"

namespace {

// 256 MiB is 4096 grains of 64 KiB. Keep this a multiple of both kGrain and 1 MiB: the fill loops
// write whole grains and the sequential read wraps only between whole blocks.
constexpr int64_t kChainBytes = int64_t(256) << 20;
constexpr int64_t kGrain = 65536;

struct CChainFiles {
  std::string dir, child;
};

// The first call builds both disks and later calls return the same paths. The child names its
// parent as plain "base.vmdk", so the two files have to stay in one folder.
const CChainFiles& chain() {
  static const CChainFiles files = [] {
    char tmpl[] = "/tmp/strxbench-chain-XXXXXX";
    CChainFiles f{mkdtemp(tmpl), ""};
    // A lambda passed to atexit cannot capture, so it needs a static. Built before the handler is
    // registered, the string is destroyed only after the handler has run.
    static std::string keep = f.dir;
    std::atexit([] { std::filesystem::remove_all(keep); });
    basq::P<basq::IFileSystem> fs = basq::CFileSystem::getDefault();
    const basq::CURI baseURI(basq::String("C:" + f.dir + "/base.vmdk"));
    std::vector<unsigned char> grain(static_cast<size_t>(kGrain));
    std::mt19937 rng(1);
    uint32_t baseCID;
    {
      basq::P<diskform::CVMDKDisk> base =
          diskform::CVMDKDisk::create(fs, baseURI, {.minSizeBytes = kChainBytes, .fileSizeLimit = -1});
      for (int64_t g = 0; g < kChainBytes / kGrain; ++g) {
        for (auto& b : grain) b = static_cast<unsigned char>(rng());
        base->write(grain.data(), int(kGrain));
      }
      base->flushChanges();
      // Taken after the flush, so the child is created with the ID the finished base carries. The
      // block then drops this reference to the base before the child is made.
      baseCID = base->getDescriptor()->getContentID();
    }
    f.child = f.dir + "/child.vmdk";
    basq::P<diskform::CVMDKDisk> child = diskform::CVMDKDisk::create(
        fs, basq::CURI(basq::String("C:" + f.child)),
        {.minSizeBytes = kChainBytes, .fileSizeLimit = -1, .parentRelPath = "base.vmdk", .parentContentID = baseCID});
    // Grains 0, 10, ... 4090 make 410 of the 4096. The seek is needed because the writes are not
    // adjacent; the grains between stay unwritten in the child.
    for (int64_t g = 0; g < kChainBytes / kGrain; g += 10) {
      for (auto& b : grain) b = static_cast<unsigned char>(rng());
      child->seek(g * kGrain);
      child->write(grain.data(), int(kGrain));
    }
    child->flushChanges();
    return f;
  }();
  return files;
}

double qemuRate() {
  const std::string raw = chain().dir + "/chain.raw";
  return strxbench::commandRate("qemu:chain",
                                "rm -f " + raw + " && qemu-img convert -f vmdk -O raw " + chain().child + " " + raw,
                                size_t(kChainBytes));
}

basq::P<diskform::CVMDKDiskIOStream> openChain() {
  return new diskform::CVMDKDiskIOStream(basq::CFileSystem::getDefault(), basq::CURI(basq::String("C:" + chain().child)),
                                         basq::IIOStream::accessRead, basq::String());
}

void randomReads(benchmark::State& state) {
  // Runs before the timed loop, so neither building the chain nor the tool's run counts as read
  // time.
  const double reference = qemuRate();
  auto s = openChain();
  std::mt19937_64 rng(7);
  std::vector<unsigned char> buf(4096);
  int64_t bytes = 0;
  for (auto _ : state) {
    // Picks one of 65536 aligned blocks: 65535 gives offset 268431360, the last 4 KiB of the disk.
    // Being aligned, a read never crosses a grain.
    s->seek(int64_t(rng() % uint64_t(kChainBytes / 4096)) * 4096);
    s->read(buf.data(), 4096);
    bytes += 4096;
  }
  strxbench::setRatio(state, bytes, reference);
}

void sequentialReads(benchmark::State& state) {
  const double reference = qemuRate();
  auto s = openChain();
  std::vector<unsigned char> buf(size_t(1) << 20);
  int64_t bytes = 0;
  for (auto _ : state) {
    // After 256 blocks of 1 MiB the position reaches the end, and the next pass starts again at 0.
    if (s->getPosition() >= kChainBytes) s->seek(0);
    s->read(buf.data(), int64_t(buf.size()));
    bytes += int64_t(buf.size());
  }
  strxbench::setRatio(state, bytes, reference);
}

}  // namespace

BENCHMARK(randomReads)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(sequentialReads)->Unit(benchmark::kMicrosecond)->UseRealTime();
