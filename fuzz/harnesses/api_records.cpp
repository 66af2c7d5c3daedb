// The API records as the API program sends them: the text read by the
// record class the selector byte picks (or as an enum's value text); a text
// that reads must write a text that reads back as itself.

#include <cstdlib>
#include <string>

#include "../FuzzSupport.h"
#include "hgwy/Enums.h"
#include "hgwy/Plan.h"

namespace {

template <class R>
void roundTrip(const std::string& text) {
  std::string written;
  strxfuzz::tolerate([&] { written = Ziza::toJsonText(R(text).toJson()); });
  if (written.empty()) return;
  if (Ziza::toJsonText(R(written).toJson()) != written) std::abort();
}

using Reader = void (*)(const std::string&);

const Reader kReaders[] = {
    &roundTrip<Ziza::Plan>,
    &roundTrip<Ziza::CreatePlanRequest>,
    &roundTrip<Ziza::UriLogin>,
    &roundTrip<Ziza::NameValuePair>,
    &roundTrip<Ziza::FileBackupRule>,
    &roundTrip<Ziza::BackupStorageFormat>,
};
constexpr unsigned kReaderCount = sizeof kReaders / sizeof kReaders[0];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const unsigned which = strxfuzz::selector(data, size) % kReaderCount;
  kReaders[which](std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}

extern "C" void StrxFuzzSeeds(strxfuzz::SeedPut put) {
  const std::pair<unsigned, std::string> seeds[] = {
      {0, R"({"id":"p1","name":"Büro","planType":"file","storageFormat":"unspecified","maxReports":7.9,)"
          R"("schedule":{"enableTime":"2024-01-01T00:00:00","entries":[{"entryType":"weekly","hour":3,)"
          R"("weeklyParams":{"weekDay":"friday"}},null]},"fileBackupParams":{"includes":[{"fileSet":)"
          R"({"baseFolderSelector":"C:\\Users","recursive":true}}],"smartRules":{"a":{"smartRuleType":"outlook"}}},)"
          R"("sourceUriLogins":[{"baseUri":"\\\\nas\\s","loginInfo":[{"name":"u"},{"name":"p","associatedValue":"x"}]}]})"},
      {1, R"({"plan":{},"storageUrl":"file:///D:/b","storageLoginInfo":[{"name":"u","associatedValue":"v"}]})"},
      {2, R"({"baseUri":"u","loginInfo":{"k":{"name":"n"}}})"},
      {3, R"({"name":5})"},
      {4, R"({"fileSet":null,"id1":"a"})"},
      {5, R"("imageVmdk")"},
  };
  int n = 0;
  for (const auto& [selector, text] : seeds)
    strxfuzz::putSeed(put, "ours-" + std::to_string(n++), selector, text.data(), text.size());
}
