// Structured logs and backup reports as other processes and the next run
// read them: single lines through both entry parsers (what parses must
// write again), whole logs through the report reader, and the log fixer on
// a log file.

#include "../FuzzSupport.h"
#include "basq/Path.h"
#include "strx/BackupReportEntries.h"
#include "strx/BackupReportEntryInterpreter.h"
#include "strx/BackupReportLogFixer.h"
#include "strx/BackupReportReader.h"
#include "strx/BackupStateLogEntry.h"
#include "strx/StructuredErrorLogEntry.h"
#include "strx/StructuredInfoLogEntry.h"
#include "strx/StructuredLogReader.h"

namespace {

// An exception from parseEntry or getEntryType leaves this function and reaches the tolerate call
// that the caller puts around it. A null entry means there is nothing to write again, so the
// function returns early.
void parseLine(const strx::IStructuredLogEntryParser& parser, const basq::String& line) {
  basq::P<strx::CStructuredLogEntry> entry = parser.parseEntry(line);
  if (!entry) return;
  // Writing has a tolerate call of its own, apart from the one around the whole of parseLine,
  // which also covers the interpreter step below.
  strxfuzz::tolerate([&] { entry->toString(); });
  strx::CBackupReportEntryInterpreter().getEntryType(*entry, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using strxfuzz::tolerate;
  const unsigned which = strxfuzz::selector(data, size);
  const basq::String text = basq::String::fromUTF8(std::string_view(reinterpret_cast<const char*>(data), size));
  // The remainder maps every selector value to one of the four cases. StrxFuzzSeeds passes these
  // same numbers, so renumbering a case means changing its seeds too.
  switch (which % 4) {
    case 0: {
      basq::P<strx::IStructuredLogEntryParser> report = strx::CBackupReportReader::createEntryParser();
      basq::P<strx::IStructuredLogEntryParser> plain(new strx::CStructuredLogReader::CParser());
      tolerate([&] { parseLine(*report, text); });
      tolerate([&] { parseLine(*plain, text); });
      tolerate([&] { strx::CStructuredErrorLogEntry::parseError(text); });
      break;
    }
    case 1: {
      // Two stream objects are built from the same bytes because the reader takes two.
      basq::P<basq::CBufferStream> stream = strxfuzz::streamOf(data, size);
      basq::P<basq::CBufferStream> check = strxfuzz::streamOf(data, size);
      basq::P<strx::CBackupReportReader> reader(new strx::CBackupReportReader(stream, check));
      // A malformed line ends one call; the next goes on after it.
      for (size_t calls = 0; calls <= size; ++calls) {
        // When nextAvailable throws, the assignment never happens, so more stays true, failed
        // becomes true and the loop carries on. Only a normal return of false ends it early. The
        // loop bound covers a reader that throws without moving on: 10 bytes of input allow at
        // most 11 calls, and empty input still gets one.
        bool more = true;
        bool failed = false;
        try {
          more = reader->nextAvailable();
        } catch (const std::exception&) {
          failed = true;
        }
        if (!more && !failed) break;
      }
      break;
    }
    case 2: {
      // The fixer is given a path, not a stream, so the input has to be on disk first.
      const std::string file = strxfuzz::writeInput("structlog.txt", data, size);
      tolerate([&] { basq::P<strx::CBackupReportLogFixer>(new strx::CBackupReportLogFixer(basq::fromHostPath(file)))->fixLog(); });
      break;
    }
    case 3: {
      strx::CStructuredLogEntryTokenizer tokenizer(text);
      tolerate([&] { strx::CStructuredLogEntry::parseMap(tokenizer); });
      // This gets the whole text again, not whatever parseMap left in the tokenizer.
      tolerate([&] { strx::CStructuredLogEntry::getPreciseTimeStampFromString(text); });
      break;
    }
  }
  return 0;
}

extern "C" void StrxFuzzSeeds(strxfuzz::SeedPut put) {
  using namespace strx;
  // A fixed time, 2023-11-14T22:13:20.123456 UTC, keeps the seeds the same from run to run.
  const basq::CTime t = basq::CTime::fromMicros(1700000000123456);
  basq::CError cause("disk gone", "io", 3);
  // The message holds an apostrophe, quotes, a comma and a backslash, characters that matter to
  // quoting. The error is given the address of cause, which therefore has to be declared first.
  basq::CError error(u"can't \"open\", C:\\x", "filesystem", 1, basq::CProps{{"severity", "error"}}, &cause);
  strx::CFolderItem item(basq::IFileInfoBase::typeFile, u"na,me \"x\"", 1234, t);
  CBackupStatistics statistics;
  statistics.setStartTime(t);
  statistics.setHardLinkCount(2);
  const basq::P<CStructuredLogEntry> entries[] = {
      new CBackupStateLogEntry(CBackupStateLogEntry::STARTED, t),
      new CStructuredErrorLogEntry(error, t, false),
      new CBackupReportFolderEntry(CBackupPath(u"C:\\a \"b\"\r\n"), t),
      new CBackupReportFolderItemEntry(CBackupReportFolderItemEntry::Error, item, &error, t),
      new CBackupReportMetaInfoEntry(u"Plan \"A\"", 60, t),
      new CBackupReportStatisticsEntry(statistics, t),
      new CBackupReportVolumeEntry(u"\\\\?\\Volume{1}\\", u"C:\\", u"System", 1000, volumeBackupFull, 800, 600, 70,
                                   CBadSectorInfo(0, 1, 2), &error, t),
      new CBackupVerifierResultLogEntry(CBackupVerifierResultLogEntry::Successful, t),
  };
  std::string log;
  for (const auto& e : entries) {
    const std::string line = e->toString().toUTF8();
    strxfuzz::putSeed(put, "ours-line-" + std::string(1, static_cast<char>(e->getTypeChar())), 0, line.data(), line.size());
    // The newline goes only into the joined log; the seed above is the bare line, as case 0 parses
    // a single line.
    log += line + "\n";
  }
  strxfuzz::putSeed(put, "ours-report", 1, log.data(), log.size());
  // Every line in log ends with a newline, so this fragment starts a line of its own and stops in
  // the middle of a word, with no newline after it, like a write that was cut short.
  const std::string torn = log + "2023-11-14T22:13:20,I,FINI";
  strxfuzz::putSeed(put, "ours-torn-report", 2, torn.data(), torn.size());
  const std::string map = CStructuredLogEntry::mapToString({{u"a", u"\"x\\y\""}, {u"-msg-", u"m"}}).toUTF8();
  strxfuzz::putSeed(put, "ours-map", 3, map.data(), map.size());
}
