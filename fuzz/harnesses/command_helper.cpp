// External command helper files (".basqcall") as the installation ships
// them: the program on the first line, one argument per line with "$1"
// placeholders. Whatever the file holds, the command stays an argument
// vector: every argument line gives exactly one argument.

#include <cstdlib>

#include "../FuzzSupport.h"
#include "paneli/ExternalCommandManager.h"

namespace {

class CHelperReader : public paneli::CExternalCommandManager {
 public:
  CHelperReader() : CExternalCommandManager(CPath("C:\\nowhere")) {}
  using CExternalCommandManager::finalizeExecCommandForHelper;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static basq::P<CHelperReader> reader(new CHelperReader);
  const std::string file = strxfuzz::writeInput("helper.basqcall", data, size);
  const std::vector<basq::String> args{"https://example.test/$1", "second"};
  basq::CExecCommand command(basq::String("C:" + file), args);
  strxfuzz::tolerate([&] {
    reader->finalizeExecCommandForHelper(command);
    size_t lines = 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (char c : text) lines += c == '\n';
    if (command.getArgs().size() > lines + args.size()) std::abort();
  });
  return 0;
}

extern "C" void StrxFuzzSeeds(strxfuzz::SeedPut put) {
  const char* seeds[][2] = {
      {"ours-program", "xdg-open\n"},
      {"ours-placeholders", "C:\\Tools\\browser.exe\n--new-window\n--app=$1\n$1\n"},
      {"ours-crlf", "\r\n  C:\\Tools\\browser.exe  \r\n\r\n\t--flag \r\n $2\r\n"},
      {"ours-bom", "\xef\xbb\xbfgnome-disks\n"},
  };
  for (const auto& s : seeds) put(s[0], s[1], std::string(s[1]).size());
}
