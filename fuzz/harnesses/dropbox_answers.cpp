// What the Dropbox storage reads from a server's answers: a body read as an
// error description (the code and its properties), as a listing page (every
// name that reaches the contents must be one a path may take), as an item's
// metadata, and as the argument header's input (the header must stay one
// ASCII line that parses back); the text as a status line's reason.

#include <json/value.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "../FuzzSupport.h"
#include "skyvault/DropBoxFileSystem.h"
#include "skyvault/DropBoxRequests.h"
#include "skyvault/JSON.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  strxfuzz::tolerate([&] { skyvault::CDropBoxRequestMaker::errorCodeFromReason(basq::String::fromUTF8(text)); });
  basq::P<basq::TBuffer<unsigned char>> body = new basq::TBuffer<unsigned char>(size);
  if (size) std::memcpy(body->getData(), data, size);
  Json::Value value;
  if (!skyvault::tryParseJSON(*body, value)) return 0;
  strxfuzz::tolerate([&] {
    basq::CError error("fuzz");
    skyvault::CDropBoxRequestMaker::readErrorDescription(value, error);
  });
  strxfuzz::tolerate([&] {
    const basq::CURI folder("dropbox://ann@/app/folder");
    basq::P<skyvault::CSimpleFolderContentsIterator> contents = new skyvault::CSimpleFolderContentsIterator();
    skyvault::CDropBoxGetFolderContentsRequestMaker::addPage(value, folder, *contents);
    contents->allItemsAdded();
    while (contents->nextItem())
      if (!skyvault::CSimpleFolderContentsIterator::isSafeItemName(contents->getItemName())) std::abort();
  });
  strxfuzz::tolerate([&] {
    basq::P<skyvault::CDropBoxFileInfo> info = new skyvault::CDropBoxFileInfo(basq::CURI("dropbox://ann@/app/x"), value);
    info->getType();
  });
  strxfuzz::tolerate([&] {
    const std::string header = skyvault::CDropBoxFileSystem::encodeAPIArgHeader(value).toUTF8();
    for (char c : header)
      if (static_cast<unsigned char>(c) >= 0x7f || c == '\n' || c == '\r') std::abort();
    Json::Value back;
    if (!skyvault::tryParseJSON(basq::String::fromUTF8(header), back)) std::abort();
  });
  return 0;
}

extern "C" void StrxFuzzSeeds(strxfuzz::SeedPut put) {
  const char* seeds[][2] = {
      {"ours-conflict", R"({"error_summary": "path/conflict/folder/", "error": {".tag": "path", "path": {".tag": "conflict", "conflict": {".tag": "folder"}}}})"},
      {"ours-ratelimit", R"({"error_summary": "too_many_write_operations/..", "error": {"reason": {".tag": "too_many_write_operations"}, "retry_after": 1}})"},
      {"ours-listing", R"({"entries": [{".tag": "file", "name": "!!a", "size": 3, "client_modified": "2024-03-05T21:07:09Z"}, {".tag": "folder", "name": ".."}, {".tag": "folder", "name": "a/b"}], "cursor": "c1", "has_more": true})"},
      {"ours-metadata", R"({".tag": "file", "name": "f\u00e4", "size": 12345678901, "client_modified": "not a time"})"},
  };
  for (const auto& s : seeds) put(s[0], s[1], std::strlen(s[1]));
}
