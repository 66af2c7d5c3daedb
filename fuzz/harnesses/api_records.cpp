// The API records as the API program sends them: the text read by the
// record class the selector byte picks (or as an enum's value text); a text
// that reads must write a text that reads back as itself. The selection
// tree is read to its depth bound and no further.

#include <cstdlib>
#include <fstream>
#include <string>

#include "../FuzzSupport.h"
#include "hgwy/Enums.h"
#include "hgwy/Plan.h"
#include "hgwy/RegistrationRecords.h"
#include "hgwy/RescueRecords.h"
#include "hgwy/RestoreSelectionRecords.h"

namespace {

template <class R>
void roundTrip(const std::string& text) {
  std::string written;
  strxfuzz::tolerate([&] { written = Ziza::toJsonText(R(text).toJson()); });
  if (written.empty()) return;
  if (Ziza::toJsonText(R(written).toJson()) != written) std::abort();
}

struct Reader {
  const char* record;
  void (*read)(const std::string&);
};

const Reader kReaders[] = {
    {"Plan", &roundTrip<Ziza::Plan>},
    {"CreatePlanRequest", &roundTrip<Ziza::CreatePlanRequest>},
    {"CreateRescueSystemRequest", &roundTrip<Ziza::CreateRescueSystemRequest>},
    {"RegisterPlanWithServiceRequest", &roundTrip<Ziza::RegisterPlanWithServiceRequest>},
    {"DeregisterPlanFromServiceRequest", &roundTrip<Ziza::DeregisterPlanFromServiceRequest>},
    {"FileRestoreSelectionEntry", &roundTrip<Ziza::FileRestoreSelectionEntry>},
    {"ImageRestoreDiskMapping", &roundTrip<Ziza::ImageRestoreDiskMapping>},
    {"ImageRestoreVolumeMapping", &roundTrip<Ziza::ImageRestoreVolumeMapping>},
    {"NameValuePair", &roundTrip<Ziza::NameValuePair>},
    {"UriLogin", &roundTrip<Ziza::UriLogin>},
    {"FileBackupRule", &roundTrip<Ziza::FileBackupRule>},
    {"UiGoTarget", &roundTrip<Ziza::UiGoTarget>},
};
constexpr unsigned kReaderCount = sizeof kReaders / sizeof kReaders[0];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const unsigned which = strxfuzz::selector(data, size) % kReaderCount;
  kReaders[which].read(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}

// The records' fixture (the bridge's own texts), for the classes read here.
extern "C" void StrxFuzzSeeds(strxfuzz::SeedPut put) {
  std::string fixture = __FILE__;
  fixture = fixture.substr(0, fixture.rfind("/fuzz/")) + "/hingeway/model/tests/fixtures/records.txt";
  std::ifstream in(fixture);
  if (!in) std::abort();
  std::string line;
  while (std::getline(in, line)) {
    const std::string name = line.substr(0, line.find(' '));
    for (unsigned i = 0; i < kReaderCount; ++i)
      if (name == kReaders[i].record) {
        const std::string text = line.substr(name.size() + 1);
        strxfuzz::putSeed(put, "ours-" + name, i, text.data(), text.size());
      }
  }
  const std::string goTarget = "\"normal\"";
  strxfuzz::putSeed(put, "ours-UiGoTarget", kReaderCount - 1, goTarget.data(), goTarget.size());
}
