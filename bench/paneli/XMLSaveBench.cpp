// Saving a plan-shaped document, 1 to 15 MiB: one element per pattern,
// each with an attribute and a text of 30,000 characters together (a plan
// of 518 such patterns, the largest the API takes, is the 15 MiB one), with
// paneli::saveXMLDocumentToUTF8 beside wx's Save into a
// wxMemoryOutputStream, which grows its buffer by each write's size.
//
// Counters: wx_seconds of wx's one save, wx_ratio wx's time over ours
// (above 1: we are faster), MB/s of the document written.
//
// Run: configure with -DSTRX_BENCH=ON, build, then bench/paneli_bench
// --benchmark_filter=BM_Save.

#include <benchmark/benchmark.h>
#include <wx/mstream.h>
#include <wx/xml/xml.h>

#include <chrono>
#include <memory>
#include <string>

#include "ReferenceTool.h"
#include "paneli/XMLUtils.h"

namespace {

std::unique_ptr<wxXmlDocument> planOf(int patterns) {
  auto doc = std::make_unique<wxXmlDocument>();
  auto* root = new wxXmlNode(wxXML_ELEMENT_NODE, "backup-plan");
  root->AddAttribute("name", "Large");
  doc->SetRoot(root);
  auto* rules = new wxXmlNode(root, wxXML_ELEMENT_NODE, "rules");
  for (int i = 0; i < patterns; ++i) {
    const wxString pattern = wxString::Format("p%03d", i) + wxString(wxUniChar('x'), 14996) + wxString(L"\u00e9 & <");
    auto* rule = new wxXmlNode(rules, wxXML_ELEMENT_NODE, "rule");
    rule->AddAttribute("base-folder", "C:\\data\\" + pattern);
    auto* name = new wxXmlNode(rule, wxXML_ELEMENT_NODE, "name-pattern");
    name->AddChild(new wxXmlNode(wxXML_TEXT_NODE, wxString(), pattern));
  }
  return doc;
}

double wxSeconds(const wxXmlDocument& doc) {
  const auto start = std::chrono::steady_clock::now();
  wxMemoryOutputStream out;
  if (!doc.Save(out, 2)) return -1;
  std::string bytes(out.GetLength(), '\0');
  out.CopyTo(bytes.data(), bytes.size());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_Save(benchmark::State& state) {
  const int patterns = static_cast<int>(state.range(0));
  const std::unique_ptr<wxXmlDocument> doc = planOf(patterns);
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string saved = paneli::saveXMLDocumentToUTF8(*doc);
    bytes = saved.size();
    benchmark::DoNotOptimize(saved.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  const double wx = strxbench::reference("wx-save:" + std::to_string(patterns), [&] { return wxSeconds(*doc); });
  state.counters["wx_seconds"] = wx;
  state.counters["wx_ratio"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * wx, benchmark::Counter::kIsRate);
}

BENCHMARK(BM_Save)->Arg(35)->Arg(140)->Arg(518)->ArgName("patterns")->Unit(benchmark::kMillisecond);

}  // namespace
