// Writing a 2 GiB volume image into a new VMDK disk, plain and compressed,
// grain by grain in prepared form as the image engine does (all-zero grains
// are skipped), against `qemu-img convert -O vmdk` of the same raw image
// (streamOptimized for the compressed case).

#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <random>

#include "ReferenceTool.h"
#include "basq/LocalFileSystem.h"
#include "diskform/VMDKDisk.h"

namespace {

constexpr int64_t kImageBytes = int64_t(2) << 30;
constexpr int64_t kGrain = 65536;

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

double qemuRate(bool compressed) {
  const std::string out = workDir() + "/qemu.vmdk";
  return strxbench::commandRate(compressed ? "qemu:stream" : "qemu:plain",
                                "rm -f " + out + " && qemu-img convert -f raw -O vmdk" +
                                    (compressed ? std::string(" -o subformat=streamOptimized") : std::string()) +
                                    " " + rawImage() + " " + out,
                                size_t(kImageBytes));
}

void writeDisk(benchmark::State& state) {
  const bool compressed = state.range(0) != 0;
  const double reference = qemuRate(compressed);
  basq::P<basq::IFileSystem> fs = basq::CFileSystem::getDefault();
  const basq::CURI uri(basq::String("C:" + workDir() + "/ours.vmdk"));
  basq::P<basq::TBuffer<unsigned char>> grain = new basq::TBuffer<unsigned char>(static_cast<size_t>(kGrain));
  basq::P<basq::TBuffer<unsigned char>> aux = new basq::TBuffer<unsigned char>;
  for (auto _ : state) {
    basq::P<diskform::CVMDKDisk> disk =
        diskform::CVMDKDisk::create(fs, uri, kImageBytes, basq::String(), compressed, -1,
                                    diskform::CVMDKDisk::getDefaultFileSizeLimit());
    disk->setAutomaticGrainTableFlushingEnabled(false);
    basq::P<diskform::CVMDKDataPreparer> preparer = disk->createDataPreparer();
    for (int64_t g = 0; g < kImageBytes / kGrain; ++g) {
      makeGrain(g, grain->getData());
      if (g % 3 == 0) {
        disk->seek((g + 1) * kGrain);
        continue;
      }
      disk->writePreparedGrainData(*preparer->prepareGrainData(grain, g, aux));
    }
    disk->flushChanges();
    disk = nullptr;
  }
  strxbench::setRatio(state, state.iterations() * kImageBytes, reference);
}

}  // namespace

BENCHMARK(writeDisk)->Arg(0)->Arg(1)->ArgName("compressed")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
