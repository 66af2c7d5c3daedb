// A driver's INF file as the rescue media builder reads it (UTF-8 or
// UTF-16, list lines, %token% references): reading never fails but with
// the INI reader's own error, and the values it gives are well formed.

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "../FuzzSupport.h"
#include "hgwy/RMBDriverInfFile.h"

namespace {

std::string tempFile() {
  static const std::string path = "/tmp/fuzz_driver_inf." + std::to_string(::getpid()) + ".inf";
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::ofstream out(tempFile(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  strxfuzz::tolerate([&] {
    RescueMediaBuilderLibrary::DriverInfFile inf;
    inf.load(basq::String::fromUTF8(tempFile()));
    inf.getDriverClass();
    inf.getDriverProvider();
    const basq::String date = inf.getDriverDate();
    if (!date.isEmpty() && (date.size() != 10 || date[4] != '-' || date[7] != '-')) std::abort();
    inf.getDriverVersion();
    inf.getInfValue("strings/x", "fallback");
  });
  ::unlink(tempFile().c_str());
  return 0;
}

extern "C" void StrxFuzzSeeds(strxfuzz::SeedPut put) {
  const std::string utf8 =
      "; a network driver\r\n[Version]\r\nSignature=\"$WINDOWS NT$\"\r\nClass=Net ; the class\r\n"
      "Provider=%ProviderName%\r\nDriverVer=%DriverDate%,10.0.19041.1\r\n[Manufacturer]\r\n%Mfg%=Models,NTamd64\r\n"
      "[Driver.CopyFiles]\r\ndriver.sys\r\n[Strings]\r\nProviderName=\"Winsim Networks\"\r\nDriverDate=06/21/2006\r\n";
  put("ours-utf8", utf8.data(), utf8.size());
  std::string utf16 = "\xFF\xFE";
  for (char c : utf8) {
    utf16 += c;
    utf16 += '\0';
  }
  put("ours-utf16", utf16.data(), utf16.size());
  const std::string odd = "[Version\r\nDriverVer=2006-06-21, 1.2.3.4.5\r\nClass=%%%\r\n";
  put("ours-odd", odd.data(), odd.size());
}
