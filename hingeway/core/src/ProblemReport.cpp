/*
 * Gathers the material of a problem report: XML logs of the daemon and the client, recent Windows
 * event logs, the ends of plain text logs, and a list of the volumes. collectAttachments drives
 * the rest and hands the results to addAttachment as named buffers; the volume list is not an
 * attachment but goes into the log. Log files and event logs are read each within a try of their
 * own, so one that cannot be read is logged and left out while the others still get in. Sizes are
 * bounded for event logs and plain files, keeping the newest part.
 */
#include "hgwy/ProblemReport.h"

#include <deque>
#include <functional>
#include <string>

#include "basq/Array.h"
#include "basq/DeviceManager.h"
#include "basq/Error.h"
#include "basq/FileStream.h"
#include "basq/FileSystem.h"
#include "basq/Files.h"
#include "basq/Log.h"
#include "basq/Stream.h"
#include "basq/SystemPaths.h"
#include "basq/Volume.h"
#include "basq/WindowsEventLog.h"
#include "basq/XMLLog.h"
#include "basq/XMLWriter.h"
#include "strx/AppConfig.h"
#include "strx/DefaultFolders.h"

namespace hgwy {

using basq::P;
using basq::String;
using Buffer = basq::TBuffer<unsigned char>;
using WindowsPath = basq::TPathImpl<basq::CWindowsPathTraits>;

namespace {

// The size is that of the UTF-8 bytes, which can exceed the number of characters, and no
// terminating zero is added.
P<Buffer> utf8Buffer(const String& text) {
  const std::string bytes = text.toUTF8();
  return new Buffer(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// A property's text, or "#ERR# domain: code" when reading it fails.
String property(const std::function<String()>& read) {
  // Only a basq::CError becomes text. Another exception passes through and ends the whole volume
  // in logVolumes.
  try {
    return read();
  } catch (const basq::CError& e) {
    return "#ERR# " + e.getDomain() + u": " + basq::toString(e.getCode());
  }
}

// Values are read one at a time through property, so a volume that cannot tell its size, say,
// still shows its path and id, with the error text in the place of the size.
void writeVolume(basq::CXMLWriter& xml, basq::COnDemandVolumeInfo& volume) {
  const auto element = [&](const char16_t* name, const String& text) {
    xml.startElement(name).addText(text).endElement();
  };
  xml.startElement(u"volumeInfo");
  element(u"devicePath", property([&] { return volume.getDevicePath(); }));
  element(u"id", property([&] { return volume.getID().toString(); }));
  xml.startElement(u"mountPointList");
  try {
    for (const WindowsPath& mountPoint : volume.getMountPoints()) element(u"mountPoint", mountPoint.toString());
  } catch (const basq::CError& e) {
    // Throws the caught error again inside property, just to get the same "#ERR#" text as for the
    // other values. Mount points written before the error stay in the list.
    element(u"mountPoint", property([&]() -> String { throw e; }));
  }
  xml.endElement();
  element(u"rawSize", property([&] { return basq::toString(volume.getRawSize()); }));
  element(u"totalSpace", property([&] { return basq::toString(volume.getTotalSpace()); }));
  element(u"freeSpace", property([&] { return basq::toString(volume.getFreeSpace()); }));
  element(u"fileSystem", property([&] { return volume.getFileSystemString(); }));
  element(u"logicalSectorSize", property([&] { return basq::toString(volume.getLogicalSectorBytes()); }));
  element(u"physicalSectorSize", property([&] { return basq::toString(volume.getPhysicalSectorBytes()); }));
  xml.endElement();
}

// Writes the list to the log instead of returning it, and lets no std::exception out: a report is
// still wanted when the volumes are the problem.
void logVolumes() {
  try {
    basq::TArray<P<basq::COnDemandVolumeInfo>> volumes;
    basq::CDeviceManager::get()->getAllVolumeInfos(volumes);
    basq::logInfo(u"Examining volumes...");
    P<basq::CBufferStream> out(new basq::CBufferStream());
    {
      basq::CXMLWriter xml(out.get(), false);
      xml.startElement(u"volumeInfoList");
      for (const P<basq::COnDemandVolumeInfo>& volume : volumes) {
        try {
          // A volume that fails half-way still closes its element.
          P<basq::CBufferStream> one(new basq::CBufferStream());
          {
            basq::CXMLWriter single(one.get(), false);
            writeVolume(single, *volume);
            single.finish();
          }
          const Buffer& bytes = one->getBuffer();
          // Reached only when the volume's own writer has finished, so a volume that throws on the
          // way adds nothing and cannot leave an open element in the list.
          out->write(bytes.getData(), int64_t(bytes.getUsed()));
        } catch (const std::exception& e) {
          basq::logError(e, u"Internal error: unexpected while examining volume. Ignoring.");
        }
      }
      xml.finish();
    }
    const Buffer& bytes = out->getBuffer();
    basq::logInfo("List of volumes\n" +
                  String::fromUTF8(std::string_view(reinterpret_cast<const char*>(bytes.getData()), bytes.getUsed())));
    basq::logInfo(u"Finished logging additional system info.");
  } catch (const std::exception& e) {
    basq::logError(e, u"Internal error: unexpected while logging additional system info. Ignoring.");
  }
}

// The last `limit` bytes of the file, or all of a shorter one.
P<Buffer> readTail(const WindowsPath& path, int64_t limit) {
  P<basq::CWindowsFileInStream> in(new basq::CWindowsFileInStream(path));
  const int64_t length = in->getLength();
  // With a limit of 300, a file of 1000 bytes is read from 700 on, and one of 200 bytes from 0.
  // The cut goes by bytes and may fall within a line.
  const int64_t start = length > limit ? length - limit : 0;
  // Sized from the length taken once above, so a log that grows meanwhile does not make the result
  // larger than the limit.
  P<Buffer> content(new Buffer(size_t(length - start)));
  in->seek(start);
  // An empty file gives an empty buffer without a read.
  if (content->getUsed()) in->read(content->getData(), int64_t(content->getUsed()));
  return content;
}

// From the first "." after the first character, in lower case.
String mimeTypeOf(const String& name) {
  // "dism.log" gives ".log" and thus text/plain, while "a.b.log" gives ".b.log" and counts as
  // binary. A name that merely starts with a dot, such as ".log", has no extension here.
  const size_t dot = name.size() > 1 ? name.find(u".", 1) : String::npos;
  const String extension = dot == String::npos ? String() : name.substr(dot).toLower();
  if (extension == u".xml") return u"text/xml";
  if (extension == u".log" || extension == u".txt") return u"text/plain";
  return u"application/binary";
}

}  // namespace

// Callers pass the bare pointer of a P that may end with the calling statement, so the attachment
// has to hold a reference of its own.
void ProblemReport::addAttachment(const String& name, const String& mimeType, Buffer* content) {
  m_attachments.push_back(new Attachment(name, mimeType, content));
}

// Returns one XML document with the entries of the last kEventLogDays days, or null when reading
// fails. A log without entries in that time gives the root element alone.
P<Buffer> ProblemReport::readRecentWindowsEventLog(const String& logName) {
  try {
    // One day is 86,400 seconds of 1,000,000 microseconds. The day count is widened to 64 bits
    // first, as the product for a single day already exceeds 32 bits.
    const basq::CTime start = basq::CTime::now() - basq::CTimeSpan::fromMicros(int64_t(kEventLogDays) * 86400000000LL);
    P<basq::CWindowsEventLogReader> reader(new basq::CWindowsEventLogReader(logName));
    reader->seekToTime(start);
    // Entries one by one, the oldest dropped while they would not fit.
    std::deque<std::string> entries;
    int64_t total = 0;
    while (reader->next()) {
      // Tested again after the seek, so older entries stay out even if the reader starts a little
      // early or does not return entries strictly by time.
      if (reader->getGenerationTime() < start) continue;
      P<basq::CBufferStream> one(new basq::CBufferStream());
      {
        basq::CXMLWriter xml(one.get(), false);
        reader->writeCurrEntryAsXML(xml);
        xml.finish();
      }
      const Buffer& bytes = one->getBuffer();
      entries.emplace_back(reinterpret_cast<const char*>(bytes.getData()), bytes.getUsed());
      total += int64_t(bytes.getUsed());
      // Trimming while reading keeps memory near the budget however long the log is. With a budget
      // of 100 and entries of 60, 30 and 20 bytes, the total reaches 110, the 60 goes and 50
      // remain. An entry larger than the whole budget empties the queue, itself included.
      while (total > kAttachmentBudget && !entries.empty()) {
        total -= int64_t(entries.front().size());
        entries.pop_front();
      }
    }
    // The log name goes into an attribute and is escaped for that. The two tags are not counted
    // against the budget.
    const std::string open = "<windowsEventLog sourceFamily=\"" + basq::CXMLWriter::escape(logName).toUTF8() + "\">";
    const std::string close = "</windowsEventLog>";
    P<Buffer> content(new Buffer());
    std::string text = open;
    text.reserve(size_t(total) + open.size() + close.size());
    for (const std::string& entry : entries) text += entry;
    text += close;
    content->assign(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    return content;
  } catch (const std::exception& e) {
    basq::logError(e, "Error retrieving recent Windows system log '" + logName + "' for problem report. Ignoring.");
    return nullptr;
  }
}

// The order matters: the volume list and the event logs come before the client's own log is read,
// so that what they log can still be part of it.
void ProblemReport::collectAttachments() {
  basq::logInfo(u"Logging additional system information for problem report...");
  logVolumes();

  const String idForPaths = strx::CAppConfig::get()->getIDForPaths();
  const WindowsPath logFolder = basq::CSystemPaths(idForPaths).getUserAppLogFolder(false);
  const std::vector<WindowsPath> xmlLogs = {
      strx::getBackupDaemonLogFilePath(strx::getDefaultBackupDaemonControlFolder(idForPaths), u"daemon"),
      logFolder << "log_adminAccess.xml", logFolder << "log_adminAccess_2.xml", logFolder << "log_adminAccess_3.xml"};
  for (const WindowsPath& path : xmlLogs) {
    const String name = path.getName();
    try {
      // A log that does not exist is passed over without a message, as not all of them need to be
      // there.
      if (!basq::fileExists(path)) continue;
      String text;
      // The problem report's tries at a log another process is writing, as it passes them.
      constexpr int kReadAttempts = 10, kRetryMillis = 100;
      if (basq::CXMLLog::readValidLog(path.toString(), kReadAttempts, kRetryMillis, text))
        addAttachment(name, u"text/xml", utf8Buffer(text).get());
      else
        basq::logError("Unable to read valid " + name + " log for problem report. Invalid log data.");
    } catch (const std::exception& e) {
      basq::logError(e, "Error loading " + name + " log for problem report. Ignoring.");
    }
  }

  // Read here but attached at the end; a null from a failed read is sorted out there.
  const P<Buffer> systemLog = readRecentWindowsEventLog(u"System");
  const P<Buffer> applicationLog = readRecentWindowsEventLog(u"Application");

  std::vector<WindowsPath> plainFiles;
  const WindowsPath dism = basq::CSystemPaths::getWindowsMainFolder() << "Logs" << "DISM" << "dism.log";
  try {
    // Only the presence is tested here. Reading waits until the list is complete and has its own
    // error handling per file.
    if (basq::fileExists(dism)) plainFiles.push_back(dism);
  } catch (const std::exception& e) {
    basq::logError(e, "Unable to attach additional log file '" + dism.toString() + "' to problem report.  Ignoring.");
  }
  try {
    if (basq::folderExists(logFolder)) {
      P<basq::CFileSystemIterator> entries(new basq::CFileSystemIterator(logFolder));
      while (entries->next()) {
        // Compared in lower case, so the match ignores case, while the path is built from the name
        // as it stands on disk.
        const String lower = entries->getName().toLower();
        if (lower.startsWith(u"zud_") && lower.endsWith(u"_install.log")) plainFiles.push_back(logFolder << entries->getName());
      }
    }
  } catch (const std::exception& e) {
    basq::logError(e, "Unable to attach additional log file '" + logFolder.toString() + "' to problem report.  Ignoring.");
  }

  // Taken this late to include the messages of the steps above; errors from reading the plain
  // files below come too late for it.
  P<basq::CXMLLog> ownLog = basq::CXMLLog::getGlobal();
  addAttachment(u"client_log.xml", u"text/xml", utf8Buffer(ownLog->getXMLData()).get());

  for (const WindowsPath& path : plainFiles) {
    try {
      const String name = path.getName();
      // Just the end of the file is attached, at most kTailLimit bytes, as the latest lines matter
      // most and such logs can grow large.
      addAttachment(name, mimeTypeOf(name), readTail(path, kTailLimit).get());
    } catch (const std::exception& e) {
      basq::logError(e, "Unable to attach additional log file '" + path.toString() + "' to problem report.  Ignoring.");
    }
  }
  if (systemLog) addAttachment(u"windowsEventLog_System.xml", u"text/xml", systemLog.get());
  if (applicationLog) addAttachment(u"windowsEventLog_Application.xml", u"text/xml", applicationLog.get());
}

}  // namespace hgwy
