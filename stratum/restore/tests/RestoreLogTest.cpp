/*
 * Writes a restore log with one entry per kind of event, reads it back with the reader and lets a
 * separate Python parser read the same file. The writer must be released before the file is read.
 * The second test feeds single broken lines to the reader's parser, which throws for a malformed
 * line of a type it knows and returns null for a type it does not.
 */
#include <gtest/gtest.h>

#include "basq/Error.h"
#include "basq/Path.h"
#include "strx/BackupReportEntries.h"
#include "strx/RestoreLog.h"
#include "strx/StructuredErrorLogEntry.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"

namespace {

using basq::CError;
using basq::CURI;
using basq::String;
using strx::CBackupPath;
using strx::CRestoreLogReader;
using strx::CRestoreLogWriter;
using strx::CRestorePathErrorLogEntry;
using strx::CRestoreURIErrorLogEntry;
using strx::CStructuredLogEntry;
using strx::CVolumeRestoreItemLogEntry;

// The entries are reference counted and outlive the reader. Lines of foreign types do not show up
// in the result.
std::vector<basq::PC<CStructuredLogEntry>> readAll(const std::string& file) {
  CRestoreLogReader reader(basq::fromHostPath(file));
  std::vector<basq::PC<CStructuredLogEntry>> out;
  while (reader.nextAvailable()) out.push_back(reader.get());
  return out;
}

TEST(RestoreLog, EveryEventIsOneLineThatReadsBackAndAnOutsideParserAgrees) {
  strxtest::TempDir dir;
  std::string file = dir / "restoreLog.txt";
  // Comma, quote and backslash are the characters that the quoting of the log has to protect.
  const String oddPath(u"C:\\Users\\a,b \"quoted\" \\back");
  CError error("Cannot open, really", "sys", 13);
  error.setProp("path", u"C:\\x,y");
  {
    basq::P<CRestoreLogWriter> log = new CRestoreLogWriter(basq::fromHostPath(file), true, false);
    log->onNextFolderError(CBackupPath(oddPath), error);
    log->onNextItemError(CBackupPath(u"C:\\n"), error);
    log->onRestoreItemError(CBackupPath(u"C:\\r\\item"), CError("gone"));
    // The escaped comma must come back as %2C and not as a plain comma.
    log->onCreateDestFolderError(CURI(u"file:///C:/dest/a%2Cb"), error);
    log->onPreserveDestFolderModifiedTimeError(CURI(u"file:///C:/dest"), error);
    log->onVolumeRestoreBegin(CURI(u"file:///C:/backup/1/vol"), u"\\\\.\\PhysicalDrive1");
    // Both this error and the fatal one below are logged with the letter E.
    log->onVolumeRestoreError(4096, CError("bad sector"));
    log->onVolumeRestoreFatalError(CError("lost"));
    log->onVolumeRestoreEnd(CURI(u"file:///C:/backup/1/vol"), u"\\\\.\\PhysicalDrive1");
    log->logEntry(strx::CBackupVerifierResultLogEntry(strx::CBackupVerifierResultLogEntry::Successful,
                                                      basq::CTime::now()));
  }
  // A line of a backup report's type is no restore log entry.
  std::string text = strxtest::readFile(file);
  // Appended by hand after the writer is gone. The count stays at 10, so the line is skipped
  // without an error.
  strxtest::writeFile(file, text + "2024-03-07T09:05:00,F,C:\\folder\n");

  auto entries = readAll(file);
  ASSERT_EQ(entries.size(), 10u);
  // One letter per call above, in the same order. Upper and lower case are different types: N is
  // the folder error and n the item error, L the beginning of a volume restore and l its end.
  const std::string types = "NnRcmLEElW";
  for (size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i]->getTypeChar(), types[i]) << i;
  auto* folderError = dynamic_cast<const CRestorePathErrorLogEntry*>(entries[0].get());
  ASSERT_TRUE(folderError);
  EXPECT_EQ(folderError->getPath(), oddPath);
  EXPECT_EQ(folderError->getError()->getMessage(), error.getMessage());
  EXPECT_EQ(folderError->getError()->getCode(), 13);
  EXPECT_EQ(folderError->getError()->getProp("path"), String(u"C:\\x,y"));
  auto* created = dynamic_cast<const CRestoreURIErrorLogEntry*>(entries[3].get());
  ASSERT_TRUE(created);
  EXPECT_EQ(created->getURI().toString(true), CURI(u"file:///C:/dest/a%2Cb").toString(true));
  auto* begin = dynamic_cast<const CVolumeRestoreItemLogEntry*>(entries[5].get());
  auto* end = dynamic_cast<const CVolumeRestoreItemLogEntry*>(entries[8].get());
  ASSERT_TRUE(begin && end);
  // Beginning and end carry the same backup URI, which lets a reader pair them.
  EXPECT_EQ(begin->getBackupURI(), end->getBackupURI());
  EXPECT_EQ(begin->getDestDevicePath(), String(u"\\\\.\\PhysicalDrive1"));
  EXPECT_TRUE(dynamic_cast<const strx::CStructuredErrorLogEntry*>(entries[6].get()));
  EXPECT_TRUE(dynamic_cast<const strx::CBackupVerifierResultLogEntry*>(entries[9].get()));

  // The script path is relative to the working directory of the test. The columns are type,
  // subject, error domain, code and message, separated by tabs.
  std::string summary = strxtest::mustRunTool("python3 restore/tests/restorelog.py " + strxtest::shellQuote(file) +
                                              " --summary");
  EXPECT_NE(summary.find("N\tC:\\Users\\a,b \"quoted\" \\back\tsys\t13\tCannot open, really\n"), std::string::npos)
      << summary;
  // The beginning of a volume restore has no error, so its last three columns are empty.
  EXPECT_NE(summary.find("L\tfile:///C:/backup/1/vol -> \\\\.\\PhysicalDrive1\t\t\t\n"), std::string::npos);
  // An error made from a message alone has an empty domain and the code -1.
  EXPECT_NE(summary.find("R\tC:\\r\\item\t\t-1\tgone\n"), std::string::npos) << summary;
}

TEST(RestoreLog, MalformedLinesOfItsTypesAreRefused) {
  // Each line has a proper time and a type letter of this log and is broken in one place only. The
  // doubled backslashes are part of the file format, where a backslash inside quotes is escaped.
  const char* lines[] = {
      "2024-03-07T09:05:00,R,\"C:\\\\x\"",                  // no error part
      "2024-03-07T09:05:00,R,\"C:\\\\x\";sys,1,{}",         // no comma
      "2024-03-07T09:05:00,n,\"open,sys,1,{}",              // open quote
      "2024-03-07T09:05:00,c,\"file:///C:/x\",sys,1,{}tail",  // text after the entry
      "2024-03-07T09:05:00,L,\"file:///C:/x\"",             // no device
  };
  CRestoreLogReader::CParser parser;
  for (const char* line : lines) EXPECT_THROW(parser.parseEntry(String(line)), CError) << line;
  // Null and not an exception: this is how lines of other types can be told from broken ones.
  EXPECT_EQ(parser.parseEntry(u"2024-03-07T09:05:00,T,whatever"), nullptr);
}

}  // namespace
