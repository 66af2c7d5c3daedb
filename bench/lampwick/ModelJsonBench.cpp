// Reading and writing the API's largest answers: a plan list of 200 plans
// with 1,000 rules each and a folder listing of 100,000 items, beside
// python3's json.loads and json.dumps (compact, UTF-8) of the same texts in
// the same run. The texts are written once before any timing.
//
// Counters: python_ratio is python3's time over ours (above 1: we are
// faster), MB/s of the text.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ReferenceTool.h"
#include "lampwick/ModelUtil.h"
#include "lampwick/PlanRecords.h"
#include "lampwick/ResponseRecords.h"

namespace {

using LampwickLib::Util::ModelUtil;
using namespace LampwickLib::Model;

// Holds 200,000 rules in all. Nothing here is random, so the text and the work are the same in
// every run.
std::vector<Plan> makePlans() {
  std::vector<Plan> plans(200);
  for (size_t p = 0; p < plans.size(); ++p) {
    Plan& plan = plans[p];
    // Adding p (0 to 199) to a twelve-digit number keeps the last group at twelve digits, so all
    // the IDs have the same length.
    plan.Id = "{3F2504E0-4F89-11D3-9A0C-" + std::to_string(100000000000 + p) + "}";
    plan.Name = "Documents of ann " + std::to_string(p);
    plan.PlanType = BackupPlanType::File;
    plan.StorageFormat = BackupStorageFormat::FileStandard;
    plan.MaxReports = 10;
    plan.ReportSendType = BackupReportSendType::Disabled;
    plan.SleepManagement = SystemSleepManagement::Prevent;
    plan.Compressed = true;
    plan.SourceUriLogins.emplace();
    auto& params = plan.FileBackupParams.emplace();
    params.BackupSubType = FileBackupSubType::Standard;
    params.ReportLevelOfDetail = FileBackupReportLevelOfDetail::Summary;
    params.Excludes.emplace();
    params.SmartRules = std::vector<FileBackupSmartRule>{{FileBackupSmartRuleType::UserDocumentsFolder}};
    auto& rules = params.Includes.emplace();
    for (int r = 0; r < 1000; ++r) {
      // The reference is used only within this turn of the loop, since the next emplace_back may
      // move the elements.
      FileBackupRule& rule = rules.emplace_back();
      rule.FileSet = FileSet{"C:\\Users\\ann\\Documents\\Folder " + std::to_string(r), true, "*.docx"};
      rule.Id1 = "rule-" + std::to_string(r);
    }
  }
  return plans;
}

ListFileSystemFolderResponse makeListing() {
  ListFileSystemFolderResponse listing;
  auto& items = listing.Children.emplace();
  for (int i = 0; i < 100000; ++i) {
    FolderItem& item = items.emplace_back();
    item.ItemId = "QzpcVXNlcnNcYW5uXERvY3VtZW50c1xSZXBvcnQg" + std::to_string(i);
    // Every seventh item, from 0 on, is a folder with a non-ASCII name, size 0 and time 0; the
    // others are files. Item 7 is "Report 7 (Entwürfe)"; item 8 is "Report 8.pdf" with size 1296.
    item.DisplayName = "Report " + std::to_string(i) + (i % 7 ? ".pdf" : " (Entwürfe)");
    item.ItemType = i % 7 ? FolderItemType::File : FolderItemType::Folder;
    item.Size = i % 7 ? 1000 + i * 37 : 0;
    item.ModifiedTime = i % 7 ? 1700000000 + i : 0;
  }
  return listing;
}

const std::string& workDir() {
  static const std::string dir = [] {
    // Prefers /dev/shm, which is held in memory on Linux. mkdtemp overwrites the X's in place, so
    // the template has to be a writable string.
    std::string tmpl = (std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp") + std::string("/lwkbench-XXXXXX");
    std::string d = mkdtemp(tmpl.data());
    // Static because the atexit lambda captures nothing, and built before the registration so that
    // it outlives the handler.
    static std::string keep = d;
    std::atexit([] { std::filesystem::remove_all(keep); });
    return d;
  }();
  return dir;
}

// The name becomes part of the reference key. The path is only a place reserved for python3's
// copy; pythonSeconds writes the file when it first needs it.
struct Corpus {
  std::string name;
  std::string text;
  std::string path;
};

const Corpus& plansText() {
  // Serialized once, on first use. The read and write benchmarks share this object, so both work
  // from the same text as python3.
  static const Corpus c{"plans", ModelUtil::ModelToJson(makePlans()), workDir() + "/plans.json"};
  return c;
}
const Corpus& listingText() {
  static const Corpus c{"listing", ModelUtil::ModelToJson(makeListing()), workDir() + "/listing.json"};
  return c;
}

// python3's seconds for one loads or dumps of the text, the median of five.
double pythonSeconds(const Corpus& corpus, const std::string& op) {
  // The key joins operation and corpus name, for example "python:loads:plans", which keeps the
  // four measurements apart.
  return strxbench::reference("python:" + op + ":" + corpus.name, [&] {
    // The loads and dumps measurements of one corpus share the file, so whichever comes second
    // finds it already there.
    if (!std::filesystem::exists(corpus.path)) {
      FILE* f = std::fopen(corpus.path.c_str(), "wb");
      std::fwrite(corpus.text.data(), 1, corpus.text.size(), f);
      std::fclose(f);
    }
    // The script goes to the shell inside double quotes, so it may use only single quotes itself.
    // The object is parsed before the loop, which leaves only serializing in the dumps times.
    // Index 2 of the five sorted times is the median.
    const std::string script =
        "import json,sys,time\n"
        "t=open(sys.argv[1],encoding='utf-8').read()\n"
        "o=json.loads(t)\n"
        "r=[]\n"
        "for _ in range(5):\n"
        "  s=time.perf_counter()\n"
        "  json.loads(t) if sys.argv[2]=='loads' else json.dumps(o,separators=(',',':'),ensure_ascii=False)\n"
        "  r.append(time.perf_counter()-s)\n"
        "print(sorted(r)[2])\n";
    const std::string out = strxbench::capture("python3 -c \"" + script + "\" " + corpus.path + " " + op);
    return std::atof(out.c_str());
  });
}

void report(benchmark::State& state, const Corpus& corpus, const std::string& op) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus.text.size()));
  // kIsRate divides the value by the elapsed time. With 10 iterations in 2 s and 0.5 s for
  // python3, 10 * 0.5 / 2 gives 2.5: ours takes 0.2 s per pass.
  state.counters["python_ratio"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * pythonSeconds(corpus, op), benchmark::Counter::kIsRate);
}

void BM_ReadPlans(benchmark::State& state) {
  const Corpus& c = plansText();
  // The result is dropped on purpose: this takes python3's measurement before the timed loop, and
  // report() asks again under the same key.
  pythonSeconds(c, "loads");
  // The parsed plans are a temporary, so destroying them is part of the measured time too.
  for (auto _ : state) benchmark::DoNotOptimize(ModelUtil::ParseModelJson<std::vector<Plan>>(c.text));
  report(state, c, "loads");
}

void BM_WritePlans(benchmark::State& state) {
  const Corpus& c = plansText();
  pythonSeconds(c, "dumps");
  // Parsed back from the text outside the timed loop, so the loop measures serializing alone.
  const auto plans = ModelUtil::ParseModelJson<std::vector<Plan>>(c.text);
  for (auto _ : state) benchmark::DoNotOptimize(ModelUtil::ModelToJson(plans));
  report(state, c, "dumps");
}

void BM_ReadListing(benchmark::State& state) {
  const Corpus& c = listingText();
  pythonSeconds(c, "loads");
  for (auto _ : state) benchmark::DoNotOptimize(ModelUtil::ParseModelJson<ListFileSystemFolderResponse>(c.text));
  report(state, c, "loads");
}

void BM_WriteListing(benchmark::State& state) {
  const Corpus& c = listingText();
  pythonSeconds(c, "dumps");
  const auto listing = ModelUtil::ParseModelJson<ListFileSystemFolderResponse>(c.text);
  for (auto _ : state) benchmark::DoNotOptimize(ModelUtil::ModelToJson(listing));
  report(state, c, "dumps");
}

// Real time makes the elapsed time wall time, the same kind python3's perf_counter gives, so
// python_ratio compares like with like.
BENCHMARK(BM_ReadPlans)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WritePlans)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadListing)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteListing)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
