/*
 * Answers service channel calls from a fixed label table and from portalkit.ini, and writes
 * problem reports as zip archives into an outbox folder. Language, version, attached files and the
 * report counter are shared state under one mutex. Callers set the language and version and attach
 * files first; sending copies that state under the lock and does the file work without it.
 */
#include "vnxr/VorInet.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <utility>

#include "archiva/Zip.h"
#include "basq/Error.h"
#include "basq/Log.h"
#include "basq/Path.h"
#include "basq/SafeGlobalSlot.h"
#include "basq/Stream.h"
#include "basq/Time.h"
#include "basq/XMLWriter.h"
#include "win/Ini.h"
#include "win/MachineRoot.h"

namespace vnxr {

using basq::P;
using basq::String;

namespace {

// The ini is loaded anew on each call, so an edit takes effect at the next call without a restart.
win::CIniFile settings() { return win::CIniFile::load(win::machineRootFile("portalkit.ini")); }

// Menu number -> label, per language.
const std::map<int32_t, const char*>& labels(const String& language) {
  static const std::map<int32_t, const char*> en = {{1, "Service Channel Settings"},
                                                     {11, "Check for Updates"},
                                                     {17, "Contact Support"},
                                                     {21, "More Downloads"},
                                                     {22, "Marketplace"}};
  static const std::map<int32_t, const char*> de = {{1, "Einstellungen des Service-Kanals"},
                                                     {11, "Nach Updates suchen"},
                                                     {17, "Support kontaktieren"},
                                                     {21, "Weitere Downloads"},
                                                     {22, "Marktplatz"}};
  // Matches by prefix and case: "de" and "de-AT" get the German table, while "DE" gets the English
  // one.
  return language.toUTF8().rfind("de", 0) == 0 ? de : en;
}

// The handle is written as a decimal number, for log lines and the report only.
String windowText(win::HWND window) { return basq::toString(int64_t(reinterpret_cast<uintptr_t>(window))); }

}  // namespace

// The slot holds a heap-allocated P, so the instance keeps one reference until the second function
// deletes that P.
P<CVorInet> CVorInet::get() {
  static basq::CSafeGlobalSlot slot;
  return *slot.use<P<CVorInet>>([]() -> void* { return new P<CVorInet>(new CVorInet()); },
                                [](void* p) { delete static_cast<P<CVorInet>*>(p); });
}

void CVorInet::setProductLang(const String& language) {
  basq::CMutexLock lock(m_mutex);
  m_language = language;
}

void CVorInet::setProductVersion(const String& version) {
  basq::CMutexLock lock(m_mutex);
  m_version = version;
}

int32_t CVorInet::getMenuItemsCount(int32_t menuType) {
  // Menu types other than 1 have no entries and do not touch the ini.
  return menuType == 1 ? int32_t(settings().getInt("menu", "type1Count", 0)) : 0;
}

String CVorInet::getMenuItemsTextByMenuID(int32_t menuNumber) {
  basq::CMutexLock lock(m_mutex);
  const auto& table = labels(m_language);
  const auto found = table.find(menuNumber);
  return found == table.end() ? String() : String(found->second);
}

// The window is only logged. The answer is looked up by number: item 17 reads the key "menu.17" in
// [results], and a missing key gives VRINET_OK.
int32_t CVorInet::processMenuItem(win::HWND window, int32_t menuNumber) {
  basq::logInfo("Service channel: menu item " + basq::toString(menuNumber) + " for window " + windowText(window));
  return int32_t(settings().getInt("results", "menu." + std::to_string(menuNumber), VRINET_OK));
}

int32_t CVorInet::startAllChecks(win::HWND window) {
  basq::logInfo("Service channel: checks for window " + windowText(window));
  return int32_t(settings().getInt("results", "check", VRINET_OK));
}

void CVorInet::problemReportClearFiles() {
  basq::CMutexLock lock(m_mutex);
  m_files.clear();
}

void CVorInet::problemReportAddFile(const String& path) {
  basq::CMutexLock lock(m_mutex);
  m_files.push_back(path);
}

// Builds the archive from a snapshot of the state. The file list is left as it was, so a second
// send attaches the same files again unless problemReportClearFiles is called in between.
int32_t CVorInet::problemReportSend(win::HWND window) {
  std::vector<String> files;
  String language, version;
  int number = 0;
  {
    // The lock covers just the copying, so slow disk work does not block the setters, and files
    // attached meanwhile wait for the next report.
    basq::CMutexLock lock(m_mutex);
    files = m_files;
    language = m_language;
    version = m_version;
    // Counts attempts, including ones that fail later, so two reports of this process within the
    // same second still get different names.
    number = ++m_sent;
  }
  namespace fs = std::filesystem;
  const std::string outbox = settings().get("outbox", "folder", win::machineRootFile("portalkit/outbox"));
  fs::create_directories(outbox);
  // Colons are not allowed in Windows file names; a time of 12:30:45 becomes 123045.
  const String stamp = basq::CTimeFields::fromTimeUTC(basq::CTime::now()).toISODateTime().replaced(u":", u"");
  const std::string name = "problemreport-" + stamp.toUTF8() + "-" + std::to_string(number);

  // The description of the report goes first, beside the archive until it
  // is in it.
  std::vector<std::pair<std::string, std::string>> entries;
  P<basq::CBufferStream> xml(new basq::CBufferStream());
  {
    basq::CXMLWriter writer(xml.get());
    writer.startElement(u"problemReport")
        .addAttribute(u"language", language)
        .addAttribute(u"productVersion", version)
        .addAttribute(u"parentWindow", windowText(window));
    for (const String& file : files) writer.startElement(u"file").addText(file).endElement();
    // The writer is finished and destroyed before the buffer is read below, so the XML is complete
    // by then.
    writer.finish();
  }
  const std::string description = outbox + "/" + name + ".xml.part";
  {
    std::ofstream out(description, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(xml->getBuffer().getData()), std::streamsize(xml->getBuffer().getUsed()));
    if (!out) throw basq::CError("Cannot write " + String::fromUTF8(description), u"portalkit", -1);
  }
  // Placed first so that the description leads the archive, ahead of the attached files.
  entries.emplace_back("problemreport.xml", description);
  for (const String& file : files) {
    // Attached paths are Windows paths and need translating before the host can open them. Inside
    // the archive only the last component is kept: a file "logs/a.txt" is stored as "a.txt".
    const std::string host = basq::toHostPath(basq::TPathImpl<basq::CWindowsPathTraits>(file));
    entries.emplace_back(fs::path(host).filename().string(), host);
  }
  try {
    archiva::writeZipOfFiles(outbox + "/" + name + ".zip", entries);
  } catch (...) {
    // The temporary description is removed on failure as well, and the caller still gets the
    // original exception.
    fs::remove(description);
    throw;
  }
  fs::remove(description);
  basq::logInfo("Service channel: problem report " + String::fromUTF8(name) + " sent with " +
                basq::toString(int64_t(files.size())) + " files");
  return VRINET_OK;
}

}  // namespace vnxr
