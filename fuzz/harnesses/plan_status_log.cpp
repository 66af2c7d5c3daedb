// A plan's structured run log as the API program follows it for the plan's
// status: single lines through the line handler, and whole logs through
// the file reader, read while they grow (the input arriving in two parts).

#include <fstream>

#include "../FuzzSupport.h"
#include "lampwick/BackupStatusLog.h"
#include "lampwick/BackupStatusTracker.h"

namespace {

using LampwickLib::Status::BackupError;
using LampwickLib::Status::BackupStatusReader;
using LampwickLib::Status::BackupStatusTracker;

std::string describe(const BackupError& error) { return error.Domain; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const unsigned which = strxfuzz::selector(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  BackupStatusTracker tracker(which & 2, describe);
  if (which % 2 == 0) {
    for (size_t start = 0; start <= text.size();) {
      const size_t end = std::min(text.find('\n', start), text.size());
      LampwickLib::Status::HandleStatusLogLine(text.substr(start, end - start), tracker);
      start = end + 1;
    }
    return 0;
  }
  const std::string path = strxfuzz::writeInput("log", data, size / 2);
  BackupStatusReader reader(path, tracker);
  strxfuzz::tolerate([&] {
    while (reader.ReadNext(Lampwick::CancellationToken())) {
    }
    std::ofstream(path, std::ios::binary | std::ios::app).write(text.data() + size / 2, text.size() - size / 2);
    while (reader.ReadNext(Lampwick::CancellationToken())) {
    }
  });
  return 0;
}
