// Loading a document that holds one long text, 32 KiB to 10 MiB, with
// paneli::loadXMLDocument beside wxXmlDocument::Load of the same bytes in
// the same run. Three kinds of text: an attribute (expat scans the start
// tag again on each 1 KiB feed of wx's), element text on one line, and
// element text broken every 80 characters (wx copies all it holds for each
// piece). wx's time grows with the square of the text: it runs once per
// benchmark, and only up to STRX_BENCH_WX_MIB MiB (default 4; its 10 MiB
// attribute takes minutes).
//
// Counters: wx_seconds of wx's one load, wx_ratio wx's time over ours
// (above 1: we are faster), MB/s of the document.
//
// Run: configure with -DSTRX_BENCH=ON, build, then bench/paneli_bench.

#include <benchmark/benchmark.h>
#include <wx/log.h>
#include <wx/mstream.h>
#include <wx/xml/xml.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "ReferenceTool.h"
#include "paneli/XMLLoader.h"

namespace {

enum Kind { attribute, oneLine, lines };

std::string document(Kind kind, size_t bytes) {
  std::string text;
  text.reserve(bytes);
  while (text.size() < bytes) {
    if (kind == lines && text.size() % 81 == 80)
      text += '\n';
    else
      text += static_cast<char>('a' + text.size() % 26);
  }
  return kind == attribute ? "<plan name=\"" + text + "\"/>" : "<plan><name>" + text + "</name></plan>";
}

double wxSeconds(const std::string& doc) {
  wxLogNull quiet;
  wxXmlDocument loaded;
  wxMemoryInputStream in(doc.data(), doc.size());
  const auto start = std::chrono::steady_clock::now();
  if (!loaded.Load(in)) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_Load(benchmark::State& state) {
  const Kind kind = static_cast<Kind>(state.range(0));
  const size_t bytes = static_cast<size_t>(state.range(1));
  const std::string doc = document(kind, bytes);
  for (auto _ : state) {
    wxXmlDocument loaded;
    if (!paneli::loadXMLDocument(loaded, doc.data(), doc.size())) state.SkipWithError("not loaded");
    benchmark::DoNotOptimize(loaded.GetRoot());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
  const char* most = std::getenv("STRX_BENCH_WX_MIB");
  if (bytes <= (most ? std::strtoull(most, nullptr, 10) : 4) << 20) {
    // Google Benchmark calls this function more than once: wx loads once.
    const double wx = strxbench::reference("wx:" + std::to_string(kind) + ":" + std::to_string(bytes),
                                           [&] { return wxSeconds(doc); });
    state.counters["wx_seconds"] = wx;
    // Counted per iteration and divided by the elapsed time: wx's time over ours.
    state.counters["wx_ratio"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * wx, benchmark::Counter::kIsRate);
  }
}

void sizes(benchmark::internal::Benchmark* b) {
  for (int kind : {attribute, oneLine, lines})
    for (int64_t bytes : {int64_t(32) << 10, int64_t(1) << 20, int64_t(2) << 20, int64_t(4) << 20, int64_t(10) << 20})
      b->Args({kind, bytes});
  b->ArgNames({"kind", "bytes"})->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Load)->Apply(sizes);

}  // namespace
