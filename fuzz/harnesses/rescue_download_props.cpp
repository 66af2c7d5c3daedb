// The ".props" file beside a component download: reading never fails but
// with its own error, and what it reads is written back unchanged.

#include <cstdlib>
#include <string>

#include "../FuzzSupport.h"
#include "hgwy/RescueControl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  strxfuzz::tolerate([&] {
    const hgwy::DownloadProperties p =
        hgwy::parseDownloadProperties(std::string(reinterpret_cast<const char*>(data), size));
    const hgwy::DownloadProperties again = hgwy::parseDownloadProperties(hgwy::formatDownloadProperties(p));
    if (again.etag != p.etag || again.length != p.length || again.url != p.url) std::abort();
  });
  return 0;
}

extern "C" void StrxFuzzSeeds(strxfuzz::SeedPut put) {
  const std::string ours = hgwy::formatDownloadProperties(
      hgwy::DownloadProperties{"\"5f3a-1c\"", 1 << 20, "https://127.0.0.1/components/adksetup.exe"});
  put("ours", ours.data(), ours.size());
  const std::string unknown = hgwy::formatDownloadProperties(hgwy::DownloadProperties{"", -1, ""});
  put("ours-unknown-length", unknown.data(), unknown.size());
  const std::string odd = R"({"etag":7,"length":"12","url":null})";
  put("ours-odd", odd.data(), odd.size());
}
