// What the API program reads from outside: request bodies (the JSON body
// reader with its media type, character set and nesting checks), the
// bridge's JSON and XML documents through the call-backs, and translation
// catalogues in both gettext forms.

#include "../FuzzSupport.h"
#include "lampwick/Services.h"
#include "lampwick/Util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using strxfuzz::tolerate;
  using namespace LampwickLib::Services;
  const unsigned which = strxfuzz::selector(data, size);
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  switch (which % 5) {
    case 0:
      tolerate([&] {
        const Lampwick::LightServer::HttpRequest request(
            "POST", "/k/x", {{"Content-Type", which & 0x80 ? "application/json; charset=utf-16" : "application/json"}},
            bytes);
        Lampwick::Util::ReadJsonBody(request).dump();
      });
      break;
    case 1: {
      std::unique_ptr<std::shared_ptr<JsonService::Element>> root(
          JsonService::DecodeJsonCallback(bytes.data(), static_cast<int64_t>(bytes.size())));
      if (root) delete[] JsonService::EncodeJsonCallback(root.get());
      break;
    }
    case 2: {
      std::unique_ptr<std::shared_ptr<XmlService::Element>> root(
          XmlService::ReadCallback(data, static_cast<int64_t>(size)));
      if (root) delete[] XmlService::WriteCallback(root.get());
      break;
    }
    case 3: tolerate([&] { ReadMoCatalogue(bytes); }); break;
    case 4: tolerate([&] { ReadPoCatalogue(bytes); }); break;
  }
  return 0;
}
