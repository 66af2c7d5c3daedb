// Our compressors on a text-like 8 MiB corpus, against each library's own
// tool on the same bytes: python's zlib module for zlib, `lz4 -b` for LZ4,
// `xz` for LZMA. Compression and decompression are timed separately.

#include <benchmark/benchmark.h>

#include <memory>
#include <map>
#include <mutex>
#include <regex>

#include "ReferenceTool.h"
#include "deflatekit/LibDeflateCompressor.h"
#include "deflatekit/ZLibCompressor.h"
#include "densify/LZMACompressor.h"
#include "pocketpack/MiniZCompressor.h"
#include "quickpack/LZ4Compressor.h"

namespace {

using strxbench::corpusFile;
using strxbench::textCorpus;

// zlib through python's binding of the same library, one whole buffer per call.
double pythonZlib(int level, bool decompress) {
  return strxbench::reference("zlib:" + std::to_string(level) + (decompress ? "d" : "c"), [&] {
    std::string py =
        "import sys,time,zlib\n"
        "d=open(sys.argv[1],'rb').read(); lvl=int(sys.argv[2]); c=zlib.compress(d,lvl); best=0\n"
        "for i in range(3):\n"
        "  t=time.perf_counter()\n"
        "  x = zlib.decompress(c) if sys.argv[3]=='d' else zlib.compress(d,lvl)\n"
        "  best=max(best,len(d)/(time.perf_counter()-t))\n"
        "print(best)\n";
    std::string out = strxbench::capture("python3 -c \"" + std::regex_replace(py, std::regex("\""), "\\\"") + "\" " +
                                         corpusFile() + " " + std::to_string(level) + " " + (decompress ? "d" : "c"));
    return std::atof(out.c_str());
  });
}

// `lz4 -b` prints "... (ratio), C MB/s , D MB/s" for the level; the last
// such line is its final figure.
double lz4Tool(int level, bool decompress) {
  static std::mutex m;
  static std::map<int, std::pair<double, double>> rates;
  std::lock_guard lock(m);
  auto it = rates.find(level);
  if (it == rates.end()) {
    std::string out = strxbench::capture("lz4 -b" + std::to_string(level) + " " + corpusFile() + " 2>&1");
    double c = 0, d = 0;
    std::regex re("([0-9.]+) MB/s ,\\s*([0-9.]+) MB/s");
    for (auto r = std::sregex_iterator(out.begin(), out.end(), re); r != std::sregex_iterator(); ++r) {
      c = std::atof((*r)[1].str().c_str()) * 1e6;
      d = std::atof((*r)[2].str().c_str()) * 1e6;
    }
    it = rates.emplace(level, std::make_pair(c, d)).first;
  }
  return decompress ? it->second.second : it->second.first;
}

double xzTool(int level, bool decompress) {
  const std::string f = corpusFile();
  if (!decompress)
    return strxbench::commandRate("xz:" + std::to_string(level), "xz -T1 -" + std::to_string(level) + " -c " + f +
                                                                     " > /dev/null", textCorpus().size());
  std::string packed = f + ".xz" + std::to_string(level);
  std::system(("xz -T1 -" + std::to_string(level) + " -c " + f + " > " + packed).c_str());
  double r = strxbench::commandRate("xzd:" + std::to_string(level), "xz -d -c " + packed + " > /dev/null",
                                    textCorpus().size());
  std::remove(packed.c_str());
  return r;
}

void compressBench(benchmark::State& state, basq::ISimpleCompressor& c, double ref) {
  const auto& in = textCorpus();
  const int n = static_cast<int>(in.size());
  std::vector<unsigned char> out(static_cast<size_t>(c.getCompressedSizeUpperBound(n)));
  int packed = 0;
  for (auto _ : state) {
    packed = c.compressSingleStep(in.data(), n, out.data(), static_cast<int>(out.size()));
    benchmark::DoNotOptimize(out.data());
  }
  strxbench::setRatio(state, state.iterations() * n, ref);
  state.counters["packed_%"] = 100.0 * packed / n;
}

void decompressBench(benchmark::State& state, basq::ISimpleCompressor& c, double ref) {
  const auto& in = textCorpus();
  const int n = static_cast<int>(in.size());
  std::vector<unsigned char> packed(static_cast<size_t>(c.getCompressedSizeUpperBound(n))), out(in.size());
  packed.resize(static_cast<size_t>(c.compressSingleStep(in.data(), n, packed.data(), static_cast<int>(packed.size()))));
  for (auto _ : state) {
    c.decompressSingleStep(packed.data(), static_cast<int>(packed.size()), out.data(), n);
    benchmark::DoNotOptimize(out.data());
  }
  strxbench::setRatio(state, state.iterations() * n, ref);
}

// zlib levels: 9 for stored data, 8 the adapter's default, 1 for VMDK grains.
void BM_ZLib_Compress(benchmark::State& s) {
  dfkz::CZLibCompressor c(static_cast<int>(s.range(0)));
  compressBench(s, c, pythonZlib(static_cast<int>(s.range(0)), false));
}
void BM_ZLib_Decompress(benchmark::State& s) {
  dfkz::CZLibCompressor c(static_cast<int>(s.range(0)));
  decompressBench(s, c, pythonZlib(static_cast<int>(s.range(0)), true));
}
BENCHMARK(BM_ZLib_Compress)->Arg(1)->Arg(8)->Arg(9)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZLib_Decompress)->Arg(9)->Unit(benchmark::kMillisecond);

// libdeflate at the same levels, the engine's "zlib" compressor (level 9),
// beside the same python zlib reference.
void BM_LibDeflate_Compress(benchmark::State& s) {
  dfkz::CLibDeflateCompressor c(static_cast<int>(s.range(0)));
  compressBench(s, c, pythonZlib(static_cast<int>(s.range(0)), false));
}
void BM_LibDeflate_Decompress(benchmark::State& s) {
  dfkz::CLibDeflateCompressor c(static_cast<int>(s.range(0)));
  decompressBench(s, c, pythonZlib(static_cast<int>(s.range(0)), true));
}
BENCHMARK(BM_LibDeflate_Compress)->Arg(1)->Arg(9)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibDeflate_Decompress)->Arg(9)->Unit(benchmark::kMillisecond);

// The light compressor serves "zlib" at level 2 when the fast setting is on.
void BM_MiniZ_Compress(benchmark::State& s) {
  ppkz::CMiniZCompressor c(2);
  compressBench(s, c, pythonZlib(2, false));
}
BENCHMARK(BM_MiniZ_Compress)->Unit(benchmark::kMillisecond);

// LZ4 default (lz4 -b1) and high compression (lz4 -b9, LZ4's default HC level).
void BM_LZ4_Compress(benchmark::State& s) {
  qpkz::CLZ4Compressor c(s.range(0) != 0);
  compressBench(s, c, lz4Tool(s.range(0) ? 9 : 1, false));
}
void BM_LZ4_Decompress(benchmark::State& s) {
  qpkz::CLZ4Compressor c(false);
  decompressBench(s, c, lz4Tool(1, true));
}
BENCHMARK(BM_LZ4_Compress)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LZ4_Decompress)->Unit(benchmark::kMillisecond);

// LZMA presets: 0 "lzma_quick", 5 "lzma_normal", 9 "lzma_best".
void BM_LZMA_Compress(benchmark::State& s) {
  densify::CLZMACompressor c(static_cast<int>(s.range(0)), 0);
  compressBench(s, c, xzTool(static_cast<int>(s.range(0)), false));
}
void BM_LZMA_Decompress(benchmark::State& s) {
  densify::CLZMACompressor c(static_cast<int>(s.range(0)), 0);
  decompressBench(s, c, xzTool(static_cast<int>(s.range(0)), true));
}
BENCHMARK(BM_LZMA_Compress)->Arg(0)->Arg(5)->Arg(9)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_LZMA_Decompress)->Arg(5)->Unit(benchmark::kMillisecond);

}  // namespace
