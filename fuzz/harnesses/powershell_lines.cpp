// The JSON lines a PowerShell process writes for the API program's runner:
// each line is read on its own and must never make an event the line does
// not carry.

#include <cstdlib>
#include <string>

#include "../FuzzSupport.h"
#include "lampwick/PowerShellRunner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const auto said = LampwickLib::Util::WrapperLine::Parse(text.substr(start, end - start), 7);
    if (said.Event && said.FinalState) std::abort();
    if (said.Succeeded && !said.FinalState) std::abort();
    if (said.Event && std::visit([](const auto& e) { return e.UnixTime; }, *said.Event) != 7) std::abort();
    start = end + 1;
  }
  return 0;
}

extern "C" void StrxFuzzSeeds(strxfuzz::SeedPut put) {
  const char* seeds[][2] = {
      {"ours-progress", R"({"type":"progress","percent":40,"activity":"Chkdsk","status":"Scanning"})"},
      {"ours-error", R"({"type":"error","message":"Access denied","errorId":"Denied,Repair-Volume"})"},
      {"ours-completed", R"({"type":"completed","state":"Completed","hadErrors":false,"succeeded":true})"},
  };
  for (const auto& s : seeds) put(s[0], s[1], std::char_traits<char>::length(s[1]));
}
