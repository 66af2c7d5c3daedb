#pragma once
// Unlocking a BitLocker volume: with the system's own dialog, or with a
// password (or recovery password) through WMI in a PowerShell process. The
// password travels only on that process's standard input: never on a
// command line, in the script file or in a log entry.
//
// Each call blocks its thread until its dialog or process ends (no limit).

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "lampwick/ApiLogger.h"

namespace LampwickLib::Util {

// Both unlock attempts failed; the text is the one the user is to see.
class BitLockerUnlockError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class BitLockerUtil {
 public:
  struct UnlockResult {
    std::int32_t ExitCode = 0;
    std::string StdOut, StdErr;  // trimmed
  };

  // rootPath: "E:" or "E:\".
  static void UnlockVolumeWithSystemUi(const std::string& rootPath, Lampwick::IApiLogger& logger);
  // The successful attempt's result, or BitLockerUnlockError.
  static UnlockResult UnlockVolumeWithPasswordAsAdmin(const std::string& rootPath, const std::string& password,
                                                      Lampwick::IApiLogger& logger);
  static UnlockResult UnlockWithWmi(const std::string& rootPath, const std::string& methodName,
                                    const std::string& argumentName, const std::string& password,
                                    Lampwick::IApiLogger& logger);
  static void LogUnlockError(const std::string& prefix, const UnlockResult& result, Lampwick::IApiLogger& logger);
  // The unlock script for a drive ("E:"), method and argument name.
  static std::string MakeUnlockScript(const std::string& drive, const std::string& methodName,
                                      const std::string& argumentName);
};

}  // namespace LampwickLib::Util
