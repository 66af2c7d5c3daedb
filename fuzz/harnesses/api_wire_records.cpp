// The API program's model records as clients and the bridge send them: the
// text read as the record the selector byte picks (bit 0: strictly, as a
// client body, or as the bridge's JSON). A text that reads must write a
// text that reads back and writes the same again. Nesting is bounded.

#include <cstdlib>
#include <fstream>
#include <string>

#include "../FuzzSupport.h"
#include "lampwick/ApiSerializationContext.h"
#include "lampwick/ModelUtil.h"

namespace {

using LampwickLib::Api::ApiSerializationContext;
using LampwickLib::Util::ModelUtil;

LampwickLib::Model::ModelJsonSerializerOptions optionsOf(unsigned selector) {
  return selector & 1 ? ModelUtil::GetBridgeJsonSerializerOptions() : ModelUtil::GetModelJsonSerializerOptions();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const unsigned s = strxfuzz::selector(data, size);
  const auto records = ApiSerializationContext::Records();
  const auto& record = records[(s >> 1) % records.size()];
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string written;
  strxfuzz::tolerate([&] { written = record.ReadAndWrite(text, optionsOf(s)); });
  if (written.empty()) return 0;
  if (record.ReadAndWrite(written, optionsOf(s)) != written) std::abort();
  return 0;
}

// The bridge's fixture of filled records (read as the bridge's JSON) and a
// few bodies at the reader's edges.
extern "C" void StrxFuzzSeeds(strxfuzz::SeedPut put) {
  const auto records = ApiSerializationContext::Records();
  auto indexOf = [&](const std::string& name) -> unsigned {
    for (unsigned i = 0; i < records.size(); ++i)
      if (records[i].Name == name) return i;
    std::abort();
  };
  std::string fixture = __FILE__;
  fixture = fixture.substr(0, fixture.rfind("/fuzz/")) + "/hingeway/model/tests/fixtures/records.txt";
  std::ifstream in(fixture);
  if (!in) std::abort();
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const std::string name = line.substr(0, line.find(' '));
    const std::string text = line.substr(name.size() + 1);
    strxfuzz::putSeed(put, "ours-" + name, indexOf(name) * 2 + 1, text.data(), text.size());
  }
  const std::pair<const char*, std::string> edges[] = {
      {"BackupPauseRequest", R"({"pause": true, "extra": [1, {"a": null}], "pause": false})"},
      {"AbortShutdownRequest", R"({"abortId": "\u00e4\ud83d\ude00"})"},
      {"FileRestoreSelectionEntry",
       R"({"itemId":"a","selection":2,"childrenIfPartial":[{"itemId":"b","selection":"fullySelected",)"
       R"("childrenIfPartial":[]}]})"},
      {"ScheduleMonthlyParams", R"({"dayOfMonth": 2147483647})"},
  };
  for (const auto& [name, text] : edges)
    strxfuzz::putSeed(put, std::string("ours-edge-") + name, indexOf(name) * 2, text.data(), text.size());
}
