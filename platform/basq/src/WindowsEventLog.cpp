#include "basq/WindowsEventLog.h"

#include <systemd/sd-journal.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "basq/Error.h"
#include "win/MachineRoot.h"

namespace basq {

namespace {

struct Entry {
  CTime generated;
  int priority = 6;
  String source, message;
};

String levelName(int priority) {
  if (priority <= 3) return u"error";
  if (priority == 4) return u"warning";
  return u"information";
}

}  // namespace

class CWindowsEventLogReader::CSource {
 public:
  virtual ~CSource() = default;
  virtual void seek(CTime time) = 0;
  virtual bool next() = 0;
  Entry current;
};

namespace {

class CFileSource : public CWindowsEventLogReader::CSource {
 public:
  explicit CFileSource(std::ifstream& in) {
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> fields;
      for (size_t at = 0;;) {
        const size_t tab = fields.size() < 3 ? line.find('\t', at) : std::string::npos;
        fields.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
        if (tab == std::string::npos) break;
        at = tab + 1;
      }
      if (fields.size() != 4) continue;
      Entry e;
      e.generated = CTime::fromCTime(std::strtoll(fields[0].c_str(), nullptr, 10));
      e.priority = std::atoi(fields[1].c_str());
      e.source = String::fromUTF8(fields[2]);
      e.message = String::fromUTF8(fields[3]);
      m_entries.push_back(std::move(e));
    }
  }
  void seek(CTime time) override {
    m_next = 0;
    while (m_next < m_entries.size() && m_entries[m_next].generated < time) ++m_next;
  }
  bool next() override {
    if (m_next >= m_entries.size()) return false;
    current = m_entries[m_next++];
    return true;
  }

 private:
  std::vector<Entry> m_entries;
  size_t m_next = 0;
};

class CJournalSource : public CWindowsEventLogReader::CSource {
 public:
  explicit CJournalSource(int flags) {
    const int r = sd_journal_open(&m_journal, flags);
    if (r < 0) throw CError("Cannot open the journal", u"errno", -r);
  }
  ~CJournalSource() override { sd_journal_close(m_journal); }
  void seek(CTime time) override { sd_journal_seek_realtime_usec(m_journal, uint64_t(std::max<int64_t>(0, time.toMicros()))); }
  bool next() override {
    const int r = sd_journal_next(m_journal);
    if (r < 0) throw CError("Cannot read the journal", u"errno", -r);
    if (r == 0) return false;
    uint64_t micros = 0;
    sd_journal_get_realtime_usec(m_journal, &micros);
    current.generated = CTime::fromMicros(int64_t(micros));
    current.priority = std::atoi(field("PRIORITY", "6").c_str());
    std::string source = field("SYSLOG_IDENTIFIER", "");
    current.source = String::fromUTF8(source.empty() ? field("_COMM", "") : source);
    current.message = String::fromUTF8(field("MESSAGE", ""));
    return true;
  }

 private:
  std::string field(const char* name, const char* fallback) {
    const void* data = nullptr;
    size_t length = 0;
    if (sd_journal_get_data(m_journal, name, &data, &length) < 0) return fallback;
    const std::string text(static_cast<const char*>(data), length);
    const size_t eq = text.find('=');
    return eq == std::string::npos ? fallback : text.substr(eq + 1);
  }
  sd_journal* m_journal = nullptr;
};

}  // namespace

CWindowsEventLogReader::CWindowsEventLogReader(const String& logName) {
  if (logName != u"System" && logName != u"Application") throw CError("No such event log: " + logName, u"sys", 2);
  std::ifstream described(win::machineRootFile("eventlog/" + logName.toUTF8() + ".tsv"));
  if (described)
    m_source = std::make_unique<CFileSource>(described);
  else
    m_source = std::make_unique<CJournalSource>(logName == u"System" ? SD_JOURNAL_SYSTEM : SD_JOURNAL_CURRENT_USER);
}

CWindowsEventLogReader::~CWindowsEventLogReader() = default;

void CWindowsEventLogReader::seekToTime(CTime time) { m_source->seek(time); }
bool CWindowsEventLogReader::next() { return m_source->next(); }
CTime CWindowsEventLogReader::getGenerationTime() const { return m_source->current.generated; }

void CWindowsEventLogReader::writeCurrEntryAsXML(CXMLWriter& xml) const {
  const Entry& e = m_source->current;
  xml.startElement(u"event")
      .addAttribute(u"generated", CTimeFields::fromTimeUTC(e.generated).toISODateTime())
      .addAttribute(u"level", levelName(e.priority))
      .addAttribute(u"source", e.source)
      .addText(e.message)
      .endElement();
}

}  // namespace basq
