// The page of one backup report: HTML 4.01 Strict, UTF-8, its style sheet
// inside. Rows are written as their entries are read, so a log of any length
// takes the memory of one row. Every text from the logs is escaped; only the
// fixed markup and "&nbsp;" go out raw.

#include <deque>
#include <initializer_list>
#include <map>
#include <string>

#include "basq/FileStream.h"
#include "basq/Files.h"
#include "basq/Log.h"
#include "basq/TranslationService.h"
#include "basq/Volume.h"
#include "hgwy/ApiCoreHelpers.h"
#include "hgwy/BackupReport.h"
#include "hgwy/UserFacingErrorMessage.h"
#include "strx/EngineErrors.h"
#include "strx/ImageBackupDiskMetaSourceVolume.h"

namespace hgwy {

using basq::P;
using basq::PC;
using basq::String;

namespace {

// Rules for the page and the event table. The row writers below refer to them by class name: se,
// fie and voe are red, sw dark red, st green and fo bold, while t, e, s, p and m belong to cells.
// A class renamed on one side only loses its look without any error.
const char* const kStylePartOne =
    "body\n"
    "{\n"
    "  background:white;\n"
    "  color:black;\n"
    "  font-family: 'Helvetica';\n"
    "  font-size:11pt;\n"
    "}\n"
    "\n"
    ".eventlist\n"
    "{\n"
    "  padding-top:1em;\n"
    "  padding-bottom:1em;\n"
    "  line-height:140%;\n"
    "}\n"
    "\n"
    ".eventlist>table\n"
    "{\n"
    "  background-color: #F8F8F8;\n"
    "  border-collapse: collapse;\n"
    "  padding: 0.5em;\n"
    "  width:100%;\n"
    "  border-left: solid 1px #F0F0F0;\n"
    "  border-top: solid 1px #F0F0F0;\n"
    "} \n"
    "\n"
    ".eventlist>table>caption\n"
    "{\n"
    "  font-size:110%;\n"
    "  font-weight:bold;\n"
    "  margin-bottom:0.8em;\n"
    "  text-align:left;\n"
    "}\n"
    "\n"
    "tr.r>th,\n"
    "tr.st>td,\n"
    "tr.se>td,\n"
    "tr.sw>td,\n"
    "tr.fi>td,\n"
    "tr.fie>td,\n"
    "tr.fo>td,\n"
    "tr.vo>td,\n"
    "tr.voe>td,\n"
    "{\n"
    "  padding-top:0.3em;\n"
    "  padding-bottom:0.3em;\n"
    "  padding-left:0.5em;\n"
    "  padding-right:0.5em;\n"
    "  border-right: solid 1px #F0F0F0;\n"
    "  border-bottom: solid 1px #F0F0F0;\n"
    "}\n"
    "\n"
    "tr.r>th\n"
    "{\n"
    "  border-bottom: solid 1px #cccccc;\n"
    "}\n"
    "\n"
    "tr.se>td,\n"
    "tr.fie>td\n"
    "{\n"
    "  color:red\n"
    "}\n"
    "\n"
    "tr.voe>td\n"
    "{\n"
    "  color:red\n"
    "}\n"
    "\n"
    "tr.sw>td\n"
    "{\n"
    "  color:#880000\n"
    "}\n"
    "\n"
    "tr.st>td\n"
    "{\n"
    "  color:green\n"
    "}\n"
    "\n"
    "tr.fo>td\n"
    "{\n"
    "  font-weight:bold;\n"
    "}\n"
    "\n"
    ".e\n"
    "{\n"
    "  text-align:left;\n"
    "}\n"
    "\n"
    ".t,.m\n"
    "{\n"
    "  text-align:left;\n"
    "  white-space: nowrap;\n"
    "}\n"
    "\n"
    ".s\n"
    "{\n"
    "  padding-right:0.5em;\n"
    "  white-space: nowrap;\n"
    "}\n"
    "\n"
    "td.s\n"
    "{\n"
    "  text-align:right;\n"
    "}\n"
    "\n"
    ".p\n"
    "{\n"
    "  padding-right:0.5em;\n"
    "  white-space: nowrap;\n"
    "}\n"
    "\n"
    "td.p\n"
    "{\n"
    "  text-align:right;\n"
    "}\n"
    "\n"
    ".eventlist>caption\n"
    "{\n"
    "  font-size:110%;\n"
    "  font-weight:bold;\n"
    "  margin-bottom:0.5em;\n"
    "}\n";

// Rules for the statistics tables and for the notice shown in their place. stattde is the red
// variant of stattd. writeHead puts this text straight after the first part, in the same style
// element.
const char* const kStylePartTwo =
    ".notfinisheddiv\n"
    "{\n"
    "  padding: 0.5em;\n"
    "  border: solid 1px #F0F0F0;\n"
    "}\n"
    "\n"
    ".globalcounttable,.changecounttable\n"
    "{\n"
    "  background-color: #F8F8F8;\n"
    "  border-collapse: collapse;\n"
    "  padding: 0.5em;\n"
    "  border-left: solid 1px #F0F0F0;\n"
    "  border-top: solid 1px #F0F0F0;\n"
    "  line-height: 140%;\n"
    "}\n"
    "\n"
    ".globalcounttable>caption,.changecounttable>caption\n"
    "{\n"
    "  font-size:110%;\n"
    "  font-weight:bold;\n"
    "  margin-bottom:0.8em;\n"
    "  text-align:left;\n"
    "}\n"
    "\n"
    "tbody>tr>.statth,.statfirstheaderth\n"
    "{\n"
    "  border-right: solid 1px #cccccc;\n"
    "}\n"
    "\n"
    "tbody>tr>.statth\n"
    "{\n"
    "font-weight:normal;\n"
    "}\n"
    "\n"
    ".statth,.statfirstheaderth\n"
    "{\n"
    "  text-align:left;\n"
    "}\n"
    "\n"
    ".stattde\n"
    "{\n"
    "  color:red;\n"
    "}\n"
    "\n"
    ".stattd,.stattde\n"
    "{\n"
    "  text-align:right;\n"
    "}\n"
    "\n"
    "thead>tr>.statth,.statfirstheaderth\n"
    "{\n"
    "  border-bottom: solid 1px #cccccc;\n"
    "}\n"
    "\n"
    ".statth,.stattd,.stattde,.statfirstheaderth\n"
    "{\n"
    "  padding-top:0.3em;\n"
    "  padding-bottom:0.3em;\n"
    "  padding-left:0.5em;\n"
    "  padding-right:0.5em;\n"
    "}\n"
    "\n"
    ".statth,.stattd,.stattde\n"
    "{\n"
    "  border-right: solid 1px #F0F0F0;\n"
    "  border-bottom: solid 1px #F0F0F0;\n"
    "}\n"
    "\n"
    ".globalcountdiv,.changecountdiv\n"
    "{\n"
    "  margin-bottom:2em;\n"
    "}\n";

// Has to be written unescaped: escaping would turn its ampersand into "&amp;" and the reader would
// see the characters themselves.
const char* const kNbsp = "&nbsp;";

String tr(const String& text) { return UserFacingErrorMessage::translateWithGlobalService(text); }
// The context lets one English word have different translations in different places, such as
// "Folder" as a file type.
String tr(const String& context, const String& text) { return basq::ITranslationService::get()->translate(context, text); }
String headTr(const String& text) { return tr("backupReport-columnHeading", text); }

String percentText(int64_t part, int64_t whole) {
  // A part of 50 in a whole of 200 gives 25 percent. A part larger than the whole is capped at
  // 100, and a whole of zero or less also gives 100 instead of a division by zero. The product is
  // formed in double, so large byte counts cannot overflow.
  const double p = whole > 0 ? std::min(100.0, 100.0 * static_cast<double>(part) / static_cast<double>(whole)) : 100.0;
  return basq::toStringWithPrecision(p, 1) + " %";
}

String sizeText(int64_t size) { return basq::getHumanReadableFileSize(size, 1, -1, 1024); }

// Collects the page's bytes and hands them on in large writes.
class HtmlWriter {
 public:
  using Attributes = std::map<std::string, String>;  // ordered by key, as written

  // Keeps a reference only, so the stream must outlive the writer.
  explicit HtmlWriter(basq::IOutStream& out) : m_out(out) {}
  // Does not write what is still buffered. Whoever fills a writer has to call flush() at the end,
  // or the last piece of the page is lost.
  ~HtmlWriter() = default;
  HtmlWriter(const HtmlWriter&) = delete;
  HtmlWriter& operator=(const HtmlWriter&) = delete;

  void raw(std::string_view text) {
    // All output passes through here and nothing is escaped at this point, so the caller must have
    // done it. The text is appended before the size is tested, so a piece can be larger than 64
    // KiB but is never split within one call.
    m_buffer.append(text);
    // Chosen: written out in 64 KiB pieces, so a long report never sits whole in memory.
    if (m_buffer.size() >= 1 << 16) flush();
  }
  void text(const String& text, bool escape) { raw((escape ? basq::htmlEscape(text) : text).toUTF8()); }
  // Attribute values are escaped here, so callers pass them plain. Tag and attribute names go out
  // as they are and have to be fixed markup, never text from a log.
  void startTag(const char* name, const Attributes& attributes = {}, bool selfClosing = false) {
    raw("<");
    raw(name);
    for (const auto& [key, value] : attributes) {
      raw(" ");
      raw(key);
      raw("=\"");
      raw(basq::xmlEscape(value).toUTF8());
      raw("\"");
    }
    if (selfClosing) raw(" /");
    raw(">");
  }
  void endTag(const char* name) {
    raw("</");
    raw(name);
    raw(">");
  }
  void lineBreak() { raw("\n"); }
  // A start tag alone on its line.
  void open(const char* name, const Attributes& attributes = {}) {
    startTag(name, attributes);
    lineBreak();
  }
  void close(const char* name) {
    endTag(name);
    lineBreak();
  }
  // An element with its escaped text on one line.
  void element(const char* name, const String& content, const Attributes& attributes = {}) {
    startTag(name, attributes);
    text(content, true);
    close(name);
  }
  // An empty class or a negative colspan leaves the attribute out. Pass escape as false only for
  // fixed markup, as rawCell does; for a name from a log it would let the name act as HTML.
  void cell(const String& content, const String& cls, int colspan = -1, bool escape = true) {
    Attributes a;
    if (!cls.isEmpty()) a["class"] = cls;
    if (colspan >= 0) a["colspan"] = basq::toString(colspan);
    startTag("td", a);
    text(content, escape);
    close("td");
  }
  // Stands for a column without a value: the cell is still written, so the cells after it stay
  // under their headings.
  void rawCell(const String& cls) { cell(kNbsp, cls, -1, false); }
  void headerCell(const String& content, const String& cls) {
    Attributes a;
    if (!cls.isEmpty()) a["class"] = cls;
    element("th", content, a);
  }
  void flush() {
    // With nothing buffered no write takes place, so an extra call does no harm.
    if (m_buffer.empty()) return;
    m_out.write(m_buffer.data(), static_cast<int64_t>(m_buffer.size()));
    m_buffer.clear();
  }

 private:
  basq::IOutStream& m_out;
  std::string m_buffer;
};

using Attributes = HtmlWriter::Attributes;

// A statistics table up to its body: caption and the row of column heads.
void openStatisticsTable(HtmlWriter& w, const char* cls, const char* caption,
                         std::initializer_list<const char*> heads) {
  // Leaves tbody and table open; the caller adds its rows and closes them in that order. Each row
  // needs one heading cell plus as many value cells as there are heads.
  w.open("table", {{"class", cls}});
  w.element("caption", tr(caption));
  w.open("thead");
  w.open("tr");
  w.headerCell(tr("Statistic"), "statfirstheaderth");
  for (const char* head : heads) w.headerCell(tr(head), "statth");
  w.close("tr");
  w.close("thead");
  w.open("tbody");
}

void writeGeneralTable(HtmlWriter& w, const strx::CBackupStatistics& s) {
  openStatisticsTable(w, "globalcounttable", "General", {"Total"});
  auto row = [&](const char* cls, const char* head, const String& value, const char* valueClass = "stattd") {
    w.open("tr", {{"class", cls}});
    w.headerCell(tr(head), "statth");
    w.cell(value, valueClass);
    w.close("tr");
  };
  // Any count above zero switches the cell to the red class.
  row("errors", "Errors", basq::toString(s.getErrorCount()), s.getErrorCount() > 0 ? "stattde" : "stattd");
  // Type 2 is a backup of volumes, whose sizes come from the image values. For other types, the
  // values counted per file are used.
  if (s.getBackupType() == 2) {
    row("sizetotal", "Total size of disks", sizeText(s.getImageBackupVolumeSizeSum()));
    // Compares the data read for this update with the size of all volumes: 50 GB out of 200 GB is
    // 25 percent.
    row("sizechanges", "Changed amount",
        percentText(s.getImageBackupPayloadSourceSize(), s.getImageBackupVolumeSizeSum()));
    // Adds what the format needs besides the payload, so the row tells the whole space taken by
    // the update.
    row("sizechanges", "Total size of backup update",
        sizeText(s.getImageBackupPayloadDestSize() + s.getImageBackupOverheadSize()));
  } else {
    row("sizechanges", "Total Size of Changed Data", sizeText(s.getChangedDiffSizeValues().getTotalValue()));
    row("sizetotal", "Total Size of Processed Data", sizeText(s.getProcessedFileMainDataSize()));
    row("hardlinks", "Number of Hard Links", basq::toString(s.getHardLinkCount()));
  }
  w.close("tbody");
  w.close("table");
}

void writeChangesTable(HtmlWriter& w, const strx::CBackupStatistics& s) {
  openStatisticsTable(w, "changecounttable", "Changes Overview", {"Files", "Folders", "SymLinks", "Other", "Total"});
  // The statistics have no such count, so it is derived: 100 processed, 7 changed and 3 deleted
  // leave 90 unchanged. This keeps the three rows adding up to the total row. The subtraction
  // works on a copy and leaves the statistics as they are.
  strx::CFileTypeValues unchanged = s.getProcessedCountValues();
  unchanged -= s.getChangedCountValues();
  unchanged -= s.getDeletedCountValues();
  auto row = [&](const char* cls, const char* head, const strx::CFileTypeValues& v) {
    w.open("tr", {{"class", cls}});
    w.headerCell(tr(head), "statth");
    // Five values for the five heads given above, in the same order. Special and unknown items
    // share the "Other" column, so the columns still account for every item.
    for (int64_t n : {v.getFileValue(), v.getFolderValue(), v.getSymLinkValue(),
                      v.getSpecialValue() + v.getUnknownValue(), v.getTotalValue()})
      w.cell(basq::toString(n), "stattd");
    w.close("tr");
  };
  row("neworchanged", "New or Changed", s.getChangedCountValues());
  row("deleted", "Deleted", s.getDeletedCountValues());
  row("unchanged", "Unchanged", unchanged);
  row("total", "Total Processed", s.getProcessedCountValues());
  w.close("tbody");
  w.close("table");
}

void writeStatisticsSection(HtmlWriter& w, const CBackupReport::CHeader& header) {
  // Without statistics both tables would show only zeros, so the reader gets a notice instead. The
  // event table still follows.
  if (!header.hasStatistics()) {
    w.open("div", {{"class", "notfinisheddiv"}});
    w.element("p", tr("The report is incomplete because backup has not finished yet."));
    w.element("p", tr("Please open the report again once the backup is finished."));
    w.close("div");
    return;
  }
  w.open("div", {{"class", "globalcountdiv"}});
  writeGeneralTable(w, header.getStatistics());
  w.close("div");
  // The changes table counts files, folders and links, which a backup of volumes does not have.
  if (header.getStatistics().getBackupType() != 2) {
    w.open("div", {{"class", "changecountdiv"}});
    writeChangesTable(w, header.getStatistics());
    w.close("div");
  }
}

void writeEventRow(HtmlWriter& w, const CBackupReportStatusInterpreter::ProcessedEntry& e, int columns) {
  // Some entries have a state but no text for it; they would only give an empty line.
  if (e.text.isEmpty()) return;
  // Depends on the numeric order of EntryType: 1 to 3 are shown as errors, 4 as a warning and the
  // rest as normal events. Reordering the enumeration changes the colours here without a compile
  // error.
  const char* cls = e.entryType >= 1 && e.entryType <= 3 ? "se" : e.entryType == 4 ? "sw" : "st";
  w.open("tr", {{"class", cls}});
  w.cell(formatReportTime(e.time), "t");
  // columns is the number of columns after the time, so the text spans the rest of the row.
  w.cell(e.text, "e", columns);
  w.close("tr");
}

void writeVerifierRow(HtmlWriter& w, const strx::CBackupVerifierResultLogEntry& e, int columns) {
  // The warning look is the default and stays for an aborted check, for errors found in the backup
  // and for unknown codes. Only a check that itself failed is shown in red.
  const char* cls = "sw";
  String message;
  switch (e.getBackupVerifierResult()) {
    case 0: message = tr("Automatic verification aborted."); break;
    case 1: cls = "se"; message = tr("Automatic verification failed."); break;
    case 2: cls = "st"; message = tr("Automatic verification finished successfully."); break;
    case 3: message = tr("Automatic verification found errors in the backup."); break;
    case 4: cls = "st"; message = tr("Backup was verified and repaired automatically."); break;
    default:
      // The code is put in after translation, so each translation must keep the %RESULT%
      // placeholder. A result added later still gets a readable row.
      message = tr("Automatic verification finished with unknown result code (%RESULT%).")
                    .replaced("%RESULT%", basq::toString(static_cast<int>(e.getBackupVerifierResult())));
  }
  w.open("tr", {{"class", cls}});
  w.cell(formatReportTime(e.getTime()), "t");
  w.cell(message, "e", columns);
  w.close("tr");
}

void writeFolderRow(HtmlWriter& w, const strx::CBackupReportFolderEntry& e) {
  w.open("tr", {{"class", "fo"}});
  w.cell(formatReportTime(e.getTime()), "t");
  // The span of 5 is fixed because folder rows are written only in the table for file backups,
  // which has five columns after the time.
  w.cell(substituteSmartFolderDisplayNames(e.getFolderPath().getOriginalPathString()), "e", 5);
  w.close("tr");
}

void writeFolderItemRow(HtmlWriter& w, const strx::CBackupReportFolderItemEntry& e) {
  const strx::CFolderItem& item = e.getFolderItem();
  // The cells below follow the order of the headings for file backups: time, name, type, state,
  // size, modified time. Changing one of the two means changing the other.
  w.open("tr", {{"class", e.getBackupItemStatus() == 2 ? "fie" : "fi"}});
  w.cell(formatReportTime(e.getTime()), "t");
  w.cell(substituteSmartFolderDisplayNames(item.getName()), "e");
  switch (static_cast<int>(item.getType())) {
    case 1: w.cell(tr("fileSystemObject", "File"), "y"); break;
    case 2: w.cell(tr("fileSystemObject", "Folder"), "y"); break;
    case 3: w.cell(tr("fileSystemObject", "SymLink"), "y"); break;
    case 4: w.cell(tr("fileSystemObject", "Special"), "y"); break;
    default: w.rawCell("y");
  }
  // A status other than 1 or 2 reads "Unchanged", including values this code does not know.
  const int status = e.getBackupItemStatus();
  w.cell(tr(status == 1 ? "Changed" : status == 2 ? "Error" : "Unchanged"), "b");
  // Only a file (type 1) has a size worth showing; a folder or link gets an empty cell.
  if (static_cast<int>(item.getType()) == 1)
    w.cell(sizeText(item.getSize()), "s");
  else
    w.rawCell("s");
  w.cell(formatReportTime(item.getDataModifiedTime()), "m");
  w.close("tr");
}

void writeVolumeErrorRow(HtmlWriter& w, const String& text) {
  w.open("tr", {{"class", "voe"}});
  // Time and event stay blank because the row continues the volume row directly above it.
  w.rawCell("t");
  w.rawCell("e");
  w.cell(text, "e", 6);
  w.close("tr");
}

// Writes one row for the volume and up to two more below it, for bad sectors and for the error. An
// entry can have both.
void writeVolumeRows(HtmlWriter& w, const strx::CBackupReportVolumeEntry& e) {
  const String id = e.getVolumeID();
  String name, idText;
  int64_t start = 0, length = 0;
  String disk;
  // Not every ID names a volume: some describe a stretch of a disk that is saved along with them.
  // Such a stretch is shown by its bounds, so a start of 0 and a length of 2048 give "0-2048"
  // after the disk, the end being exclusive.
  if (strx::CImageBackupDiskMetaSourceVolume::tryParseDiskMetaID(id, start, length, disk)) {
    name = tr("Auxiliary disk data");
    idText = disk + ": " + basq::toString(start) + "-" + basq::toString(start + length);
  } else {
    name = formatShortVolumeName(e.getVolumeLabel(), e.getBestVolumeMountPoint());
    try {
      idText = basq::CVolumeID::fromString(id).getTypeDependentPart();
    } catch (const std::exception& error) {
      // An ID that cannot be parsed must not cost the user the whole report, so it is logged and
      // shown as it is.
      basq::logError(error, "Error parsing volume ID during backup report HTML generation (id: " + id + ")");
      idText = id;
    }
  }
  PC<basq::CError> error = e.getError();
  w.open("tr", {{"class", error ? "voe" : "vo"}});
  w.cell(formatReportTime(e.getTime()), "t");
  w.cell(tr(error ? "Error" : "Element completed"), "e");
  // The ID goes into the title attribute, which browsers show as a tooltip, and so does not widen
  // the column. Both the name and the ID are escaped on the way out.
  w.element("td", name, {{"class", "e"}, {"title", tr("ID:") + " " + idText}});
  w.cell(sizeText(e.getVolumeSize()), "s");
  if (error) {
    // A failed volume has no amount, type or size to show. The three classes are those of the
    // cells written in the other branch, which keeps the row at seven cells.
    for (const char* cls : {"p", "e", "s"}) w.rawCell(cls);
  } else {
    w.cell(percentText(e.getBackupPayloadSourceSize(), e.getVolumeSize()), "p");
    switch (static_cast<int>(e.getBackupType())) {
      case 0: w.cell(tr("imageBackupType", "Full"), "e"); break;
      case 1: w.cell(tr("imageBackupType", "Reverse Incremental"), "e"); break;
      default:
        // An unknown type is logged and the row goes on. The cell escapes its text, so the reader
        // sees "<error>" literally.
        basq::logError("Unknown volume backup type encountered during backup report HTML generation: " +
                       basq::toString(static_cast<int>(e.getBackupType())));
        w.cell("<error>", "e");
    }
    w.cell(sizeText(e.getBackupPayloadDestSize() + e.getBackupOverheadSize()), "s");
  }
  w.close("tr");
  const strx::CBadSectorInfo& bad = e.getBadSectorInfo();
  // Tested apart from error, since a volume can complete in spite of unreadable sectors. Its own
  // row is then normal and only this one is red.
  if (bad.getUnknownCount() + bad.getUndeterminedCount() > 0)
    writeVolumeErrorRow(w, UserFacingErrorMessage(strx::CVolumeBadSectorsError(id, e.getVolumeLabel(),
                                                                               e.getBestVolumeMountPoint(), bad))
                               .getText());
  if (error) writeVolumeErrorRow(w, UserFacingErrorMessage(*error).getText());
}

void writeHead(HtmlWriter& w, const CBackupReport::CHeader& header) {
  w.raw("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01//EN\" \"http://www.w3.org/TR/html4/strict.dtd\">\n");
  w.open("html");
  w.open("head");
  // Opened without a matching close, since HTML 4.01 forbids an end tag for meta. The charset has
  // to agree with the toUTF8 calls in HtmlWriter.
  w.open("meta", {{"content", "text/html;charset=utf-8"}, {"http-equiv", "Content-Type"}});
  w.element("title", header.getTitleWithTimes());
  w.open("style", {{"type", "text/css"}});
  // Written raw because the selectors contain ">", and HTML 4.01 does not resolve entities inside
  // a style element.
  w.raw(kStylePartOne);
  w.raw(kStylePartTwo);
  w.close("style");
  w.close("head");
}

// The report's backup type (2: volumes): the statistics' when they give
// one, else 1 or 2 by the first folder or volume entry, -1 when none tells.
// The entries read up to it are kept for the rows.
int reportKind(const CBackupReport::CHeader& header, strx::CBackupReportReader& reader,
               std::deque<PC<strx::CStructuredLogEntry>>& buffered) {
  const int kind = header.hasStatistics() ? static_cast<int>(header.getStatistics().getBackupType()) : -1;
  if (kind != -1) return kind;
  while (reader.nextAvailable()) {
    PC<strx::CStructuredLogEntry> entry = reader.get();
    // Stored before it is tested, so that the entry that decides the kind gets its row too. The
    // reader does not go back: the caller must use up this buffer before reading on. If no entry
    // decides, the whole log ends up in it.
    buffered.push_back(entry);
    if (dynamic_cast<const strx::CBackupReportFolderItemEntry*>(entry.get()) ||
        dynamic_cast<const strx::CBackupReportFolderEntry*>(entry.get()))
      return 1;
    if (dynamic_cast<const strx::CBackupReportVolumeEntry*>(entry.get())) return 2;
  }
  return -1;
}

// The event table's heading row; the number of its columns.
int writeColumnHeadings(HtmlWriter& w, int kind) {
  w.open("tr", {{"class", "r"}});
  w.headerCell(tr("pointInTime-columnHeading", "Time"), "t");
  int columns;
  // Every other kind, including the unknown -1, gets the headings for file backups.
  if (kind == 2) {
    w.headerCell(headTr("Event"), "e");
    w.headerCell(headTr("Backup Element"), "e");
    w.headerCell(tr("fileSize-columnHeading", "Size"), "s");
    w.headerCell(headTr("Changed Amount"), "p");
    w.headerCell(headTr("Backup Type"), "e");
    w.headerCell(headTr("Backup Size"), "s");
    // The time column is not counted: there are seven headings, and the six after it are what an
    // event's text has to span.
    columns = 6;
  } else {
    w.headerCell(headTr("Event/Name"), "e");
    w.headerCell(tr("fileType-columnHeading", "Type"), "y");
    w.headerCell(headTr("Backup State"), "b");
    w.headerCell(tr("fileSize-columnHeading", "Size"), "s");
    w.headerCell(headTr("Modified Time"), "m");
    columns = 5;
  }
  w.close("tr");
  return columns;
}

void writeHtmlDocument(const CBackupReport::CHeader& header, strx::CBackupReportReader& reader,
                       basq::IOutStream& out) {
  HtmlWriter w(out);
  writeHead(w, header);
  w.open("body");
  w.element("h2", header.getTitle());
  String times;
  // Without an end time the h3 stays empty, even if a start is known. With only an end time it
  // shows just that, otherwise "start - end".
  if (!header.getEndTimeText().isEmpty())
    times = header.getStartTimeText().isEmpty() ? header.getEndTimeText()
                                                : header.getStartTimeText() + " - " + header.getEndTimeText();
  w.element("h3", times);
  writeStatisticsSection(w, header);
  w.open("div", {{"class", "eventlist"}});
  w.open("table");
  w.element("caption", tr("Backup Events"));
  w.open("thead");
  std::deque<PC<strx::CStructuredLogEntry>> buffered;
  // The kind decides the columns, so it must be known before the headings are written, although it
  // may take some entries of the log to find out.
  const int kind = reportKind(header, reader, buffered);
  const int columns = writeColumnHeadings(w, kind);
  w.close("thead");
  w.open("tbody");

  // One interpreter serves the whole log, since it judges a pause or the end by the errors that
  // came before. A new one per entry would report each run as finished without errors.
  P<CBackupReportStatusInterpreter> interpreter(
      new CBackupReportStatusInterpreter(new IBackupActivity::CStateEventDisplayTextFactory));
  for (;;) {
    PC<strx::CStructuredLogEntry> entry;
    // The buffered entries were read first, so they go out before the reader is asked for more.
    // This keeps the rows and the interpreter's input in log order.
    if (!buffered.empty()) {
      entry = buffered.front();
      buffered.pop_front();
    } else if (reader.nextAvailable()) {
      entry = reader.get();
    } else {
      break;
    }
    // Handled ahead of the interpreter and for both kinds, as the result has its own texts and
    // colours.
    if (auto v = dynamic_cast<const strx::CBackupVerifierResultLogEntry*>(entry.get())) {
      writeVerifierRow(w, *v, columns);
      continue;
    }
    if (kind == 2) {
      if (auto volume = dynamic_cast<const strx::CBackupReportVolumeEntry*>(entry.get()))
        writeVolumeRows(w, *volume);
      else if (P<CBackupReportStatusInterpreter::ProcessedEntry> e = interpreter->processEntry(*entry))
        writeEventRow(w, *e, columns);
      // In a volume report, an entry that is neither a volume nor an event leaves no row.
      continue;
    }
    // The interpreter comes first: an entry it turns into an event gets the event row only. It
    // returns null for entries without a status, which are then tried as an item and as a folder.
    if (P<CBackupReportStatusInterpreter::ProcessedEntry> e = interpreter->processEntry(*entry))
      writeEventRow(w, *e, columns);
    else if (auto item = dynamic_cast<const strx::CBackupReportFolderItemEntry*>(entry.get()))
      writeFolderItemRow(w, *item);
    else if (auto folder = dynamic_cast<const strx::CBackupReportFolderEntry*>(entry.get()))
      writeFolderRow(w, *folder);
  }
  // Closes the open elements from the inside out; thead has already been closed above.
  for (const char* name : {"tbody", "table", "div", "body", "html"}) w.close(name);
  // Hands on the rest that never reached 64 KiB. For a short report this is the only write.
  w.flush();
}

}  // namespace

void CBackupReport::writeHtml(basq::IOutStream& out) const {
  // The summary stands in when the full log is missing, so the page can still be made. Title and
  // statistics come from m_header, read when this object was constructed; for a run that has
  // finished since, a new CBackupReport is needed.
  const WindowsPath log = basq::fileExists(getReportLogPath()) ? getReportLogPath() : getSummaryPath();
  strx::CBackupReportReader reader(log);
  writeHtmlDocument(m_header, reader, out);
}

void CBackupReport::writeHtmlToFile(const WindowsPath& path) const {
  basq::CWindowsFileOutStream out(path, true);
  // Returns only after its final flush, so the file is closed with the complete page handed over.
  // If it throws, close() is not reached.
  writeHtml(out);
  out.close();
}

}  // namespace hgwy
