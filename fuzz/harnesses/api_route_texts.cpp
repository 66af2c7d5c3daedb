// What the API's routes read of a request beside its body: the query
// string, and the client texts checked before they reach a path, a script,
// a disk or a log line.

#include "../FuzzSupport.h"
#include "lampwick/RequestChecks.h"
#include "lampwick/RouteUtil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using strxfuzz::tolerate;
  const unsigned which = strxfuzz::selector(data, size);
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  switch (which % 3) {
    case 0:
      tolerate([&] {
        const Lampwick::LightServer::HttpRequest request("DELETE", "/k/plans/p?" + bytes, {}, "");
        Lampwick::Handlers::QueryValue(request, "deleteBackupData");
        Lampwick::Handlers::ReadDeleteBackupDataFlag(request);
      });
      break;
    case 1: {
      const std::string line = LampwickLib::Api::ToSingleLine(bytes);
      for (char c : line)
        if (c == '\n' || c == '\r') __builtin_trap();
      break;
    }
    case 2:
      tolerate([&] {
        LampwickLib::Api::IsLanguageTag(bytes);
        LampwickLib::Model::StorageDrive drive;
        drive.RootPath = "E:\\";
        drive.DriveType = LampwickLib::Model::StorageDriveType::Removable;
        LampwickLib::Api::CheckTargetUsbDrive(bytes, {drive});
      });
      break;
  }
  return 0;
}
