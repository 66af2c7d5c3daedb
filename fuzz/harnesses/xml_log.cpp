// An XML log file as another process left it (cut off mid-write, or
// damaged), read back as the log viewer and the reports do.

#include <fstream>
#include <iterator>

#include "../FuzzSupport.h"
#include "basq/XMLLog.h"
#include "paneli/XMLUtils.h"
#include <wx/xml/xml.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = strxfuzz::writeInput("log.xml", data, size);
  strxfuzz::tolerate([&] {
    basq::String text;
    if (!basq::CXMLLog::readValidLog(basq::String(path), 1, 0, text)) return;
    wxXmlDocument doc;
    strxfuzz::tolerate([&] { paneli::loadXMLDocumentFromString(doc, text); });
  });
  return 0;
}

extern "C" void StrxFuzzSeeds(strxfuzz::SeedPut put) {
  const std::string path = strxfuzz::privateFolder() + "/seed-log.xml";
  {
    basq::P<basq::CXMLLog> log =
        new basq::CXMLLog(basq::String(path), nullptr, false, -1, true, false);
    log->writeEntry(basq::LogInfo, "Backup started <with> & \"markup\"");
    log->writeEntry(basq::LogError, "A failure");
    log->close();
  }
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  put("ours-log", bytes.data(), bytes.size());
  // Cut off mid-write, as a reader finds it while the writer runs.
  put("ours-log-cut", bytes.data(), bytes.size() * 2 / 3);
}
