/*
 * Checks how lines of a structured backup log become typed entries and how entries are then
 * classed. The reader tests feed text from memory: nextAvailable() moves to the next usable entry,
 * get() hands it out, and getLastFolderEntry() gives the folder that the items being read belong
 * to. The interpreter tests skip the text and build entries directly, then ask for a type and for
 * the error the entry carries. The two answers belong together, since the class of an error entry
 * follows from its error's domain, code and properties.
 */
#include <gtest/gtest.h>

#include "basq/Error.h"
#include "basq/Log.h"
#include "basq/Stream.h"
#include "strx/BackupReportEntryInterpreter.h"
#include "strx/BackupReportReader.h"
#include "strx/BackupStateLogEntry.h"
#include "strx/StructuredErrorLogEntry.h"

using basq::CError;
using basq::CProps;
using basq::P;
using basq::PC;
using basq::String;
using namespace strx;

namespace {

P<basq::CBufferStream> streamOf(const std::string& text) {
  P<basq::CBufferStream> s(new basq::CBufferStream());
  // The size is passed along, so no terminating zero gets into the log.
  s->write(text.data(), static_cast<int64_t>(text.size()));
  return s;
}

P<CBackupReportReader> readerOf(const std::string& text) {
  P<basq::CBufferStream> s = streamOf(text);
  return new CBackupReportReader(s, nullptr);
}

// The comma is included, so a test appends the type letter directly.
const std::string kReadStamp = "2024-03-07T09:05:00,";

TEST(BackupReportReader, RemembersTheLastFolder) {
  P<CBackupReportReader> r = readerOf(kReadStamp + "F,C:\\a\n" + kReadStamp + "T,C,K,FI,\"1\",1,xxxx-xx-xxTxx:xx:xx\n" + kReadStamp +
                                      "T,C,K,FI,\"2\",1,xxxx-xx-xxTxx:xx:xx\n" + kReadStamp + "F,C:\\b\n" + kReadStamp + "T,U,K,FI,\"3\",1,xxxx-xx-xxTxx:xx:xx\n");
  EXPECT_FALSE(r->getLastFolderEntry());
  std::string types;
  // At index 2 the second item still belongs to C:\a. At index 3 the new folder line counts as
  // soon as it is read itself.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(r->nextAvailable());
    types += static_cast<char>(r->get()->getTypeChar());
    if (i == 2) {
      EXPECT_EQ(r->getLastFolderEntry()->getFolderPath().getPath(), u"C:\\a");
    }
    if (i == 3) {
      EXPECT_EQ(r->getLastFolderEntry()->getFolderPath().getPath(), u"C:\\b");
    }
  }
  EXPECT_EQ(types, "FTTFT");
  EXPECT_EQ(r->getLastFolderEntry()->getFolderPath().getPath(), u"C:\\b");
  // Reaching the end does not clear the folder, so it can still be asked for after the loop.
  EXPECT_FALSE(r->nextAvailable());
  EXPECT_EQ(r->getLastFolderEntry()->getFolderPath().getPath(), u"C:\\b");
  EXPECT_FALSE(readerOf(kReadStamp + "I,STARTED\n")->getLastFolderEntry());
}

TEST(BackupReportReader, InfoLinesAreStateEntries) {
  P<CBackupReportReader> r = readerOf(kReadStamp + "I,PAUSED\n" + kReadStamp + "I,no state\n");
  ASSERT_TRUE(r->nextAvailable());
  auto paused = basq::dynamicCast<const CBackupStateLogEntry>(r->get());
  ASSERT_TRUE(paused);
  EXPECT_EQ(paused->getBackupState(), CBackupStateLogEntry::PAUSED);
  ASSERT_TRUE(r->nextAvailable());
  // Text that names no known state is still an entry, with the state UNKNOWN, and no parse error.
  EXPECT_EQ(basq::dynamicCast<const CBackupStateLogEntry>(r->get())->getBackupState(), CBackupStateLogEntry::UNKNOWN);
}

TEST(BackupReportReader, BrokenVolumeLineReadsAsVerifierResult) {
  basq::P<basq::CLogCapture> log(new basq::CLogCapture());
  // These fields do not parse as a volume entry, so the reader takes the line as a verifier
  // result, and that reads as Aborted.
  const std::string line = kReadStamp + "V,\"v\",\"m\",\"l\",1,partial,2,3,4";
  P<CBackupReportReader> r = readerOf(line + "\n");
  ASSERT_TRUE(r->nextAvailable());
  auto result = basq::dynamicCast<const CBackupVerifierResultLogEntry>(r->get());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->getBackupVerifierResult(), CBackupVerifierResultLogEntry::Aborted);
  // The entry keeps the V of its line, although the writer gives verifier results a W. Code that
  // goes by the letter and code that casts therefore see different things.
  EXPECT_EQ(r->get()->getTypeChar(), u'V');
  EXPECT_TRUE(log->contains(String("Cannot parse ") + String(line) +
                                " as CBackupReportVolumeEntry. Handle it as CBackupVerifierResultLogEntry...",
                            basq::LogWarning));
}

TEST(BackupReportReader, UnknownTypesAreSkippedAndLongTypesRefused) {
  // X is merely unknown, so nextAvailable() passes over it and stops at I. XY is longer than one
  // letter, and for that nextAvailable() throws.
  P<CBackupReportReader> r = readerOf(kReadStamp + "X,whatever\n" + kReadStamp + "I,FINISHED\n" + kReadStamp + "XY,x\n");
  ASSERT_TRUE(r->nextAvailable());
  EXPECT_EQ(r->get()->getTypeChar(), u'I');
  EXPECT_THROW(r->nextAvailable(), CStructuredLogParseError);
  // With nothing but unknown types the log reads as empty.
  EXPECT_FALSE(readerOf(kReadStamp + "X,1\n" + kReadStamp + "Z,2\n")->nextAvailable());
}

// --- the entry interpreter ---

using Type = CBackupReportEntryInterpreter::EntryType;

P<CStructuredLogEntry> errorEntry(const String& domain, int64_t code, CProps props = CProps()) {
  return new CStructuredErrorLogEntry(CError(u"m", domain, code, props), basq::CTime::now(), false);
}

// With a null error the class of the entry depends on its bad sectors alone.
P<CStructuredLogEntry> volumeEntry(const CBadSectorInfo& bad, const CError* error = nullptr) {
  return new CBackupReportVolumeEntry(u"vol", u"C:\\", u"System", 1, volumeBackupFull, 0, 0, 0, bad, error,
                                      basq::CTime::now());
}

// Five known bad sectors leave a volume entry at Other, while a single undetermined one makes it
// an error of domain basqbck.
TEST(BackupReportEntryInterpreter, EntryTypes) {
  // Declared before the table, so it outlives the entry that was given its address.
  CError snapshot(u"snapshot", u"sysshot", 1);
  struct Case {
    const char* what;
    P<CStructuredLogEntry> entry;
    Type type;
    const char* domain;  // of the carried error; null for none
  };
  // Where rules overlap, the cases fix their order. Fatal comes first: STORLOST 1 alone pauses,
  // but with fatalBackupError set to 1 it is fatal. Pausing comes before severity: basqbck 1
  // pauses although its severity says warning. After that severity decides, and without one
  // sysshot is a warning while io is an error. Codes count too, as STORLOST 3 does not pause.
  // Domains are compared with their case, so storlost 1 is a plain error.
  const Case cases[] = {
      {"state", new CBackupStateLogEntry(CBackupStateLogEntry::PAUSED, basq::CTime::now()), Type::Info, nullptr},
      {"other info", new CStructuredInfoLogEntry(u"x", basq::CTime::now(), false), Type::Info, nullptr},
      {"folder", new CBackupReportFolderEntry(CBackupPath(u"C:\\a"), basq::CTime::now()), Type::Other, nullptr},
      {"verifier result", new CBackupVerifierResultLogEntry(CBackupVerifierResultLogEntry::Failed, basq::CTime::now()),
       Type::Other, nullptr},
      {"known bad sectors", volumeEntry(CBadSectorInfo(5, 0, 0)), Type::Other, nullptr},
      {"undetermined bad sector", volumeEntry(CBadSectorInfo(0, 0, 1)), Type::Error, "basqbck"},
      {"volume with error", volumeEntry(CBadSectorInfo(0, 9, 0), &snapshot), Type::Warning, "sysshot"},
      {"snapshot, no severity", errorEntry(u"sysshot", 3), Type::Warning, "sysshot"},
      {"snapshot, severity error", errorEntry(u"sysshot", 3, CProps{{"severity", "error"}}), Type::Error, "sysshot"},
      {"severity warning", errorEntry(u"io", 1, CProps{{"severity", "warning"}}), Type::Warning, "io"},
      {"plain error", errorEntry(u"io", 1), Type::Error, "io"},
      {"fatal domain", errorEntry(u"FATBAK", 7), Type::FatalError, "FATBAK"},
      {"fatal property", errorEntry(u"STORLOST", 1, CProps{{"fatalBackupError", "1"}}), Type::FatalError, "STORLOST"},
      {"fatal property false", errorEntry(u"io", 1, CProps{{"fatalBackupError", "false"}}), Type::Error, "io"},
      {"fatal property unreadable", errorEntry(u"io", 1, CProps{{"fatalBackupError", "maybe"}}), Type::Error, "io"},
      {"storage lost 1", errorEntry(u"STORLOST", 1), Type::PausingError, "STORLOST"},
      {"storage lost 2", errorEntry(u"STORLOST", 2), Type::PausingError, "STORLOST"},
      {"storage lost 3", errorEntry(u"STORLOST", 3), Type::Error, "STORLOST"},
      {"storage lost 3 warning", errorEntry(u"STORLOST", 3, CProps{{"severity", "warning"}}), Type::Warning, "STORLOST"},
      {"free space", errorEntry(u"basqbck", 1, CProps{{"severity", "warning"}}), Type::PausingError, "basqbck"},
      {"retry", errorEntry(u"retry", 1), Type::PausingError, "retry"},
      {"ready check", errorEntry(u"basqbck", 2), Type::PausingError, "basqbck"},
      {"no volumes", errorEntry(u"basqbck", 5), Type::PausingError, "basqbck"},
      {"blocked", errorEntry(u"basqbck", 6), Type::PausingError, "basqbck"},
      {"domain case", errorEntry(u"storlost", 1), Type::Error, "storlost"},
  };
  CBackupReportEntryInterpreter interpreter;
  for (const auto& c : cases) {
    // New in each round, so an entry without an error is not judged by one left from the round
    // before.
    PC<CError> carried;
    EXPECT_EQ(interpreter.getEntryType(*c.entry, &carried), c.type) << c.what;
    // The second argument is optional, and passing null must not change the type.
    EXPECT_EQ(interpreter.getEntryType(*c.entry, nullptr), c.type) << c.what;
    if (!c.domain) {
      EXPECT_FALSE(carried) << c.what;
      EXPECT_FALSE(interpreter.getErrorFromEntry(*c.entry)) << c.what;
    } else {
      ASSERT_TRUE(carried) << c.what;
      EXPECT_EQ(carried->getDomain(), c.domain) << c.what;
    }
  }
  // The volume has no error of its own, so one is made from its fields. Of the counts 1, 2 and 3
  // the last is the undetermined one. Code 10 is none of the pausing codes 1, 2, 5 and 6 of this
  // domain.
  PC<CError> bad = interpreter.getErrorFromEntry(*volumeEntry(CBadSectorInfo(1, 2, 3)));
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->getCode(), 10);
  EXPECT_EQ(bad->getProp("volumeID"), "vol");
  EXPECT_EQ(bad->getProp("volumeLabel"), "System");
  EXPECT_EQ(bad->getProp("volumeMountPoint"), "C:\\");
  EXPECT_EQ(bad->getProp("undeterminedBadSectors"), "3");
}

TEST(BackupReportEntryInterpreter, UnreadableFatalPropertyIsLogged) {
  // Has to exist before the call whose message it is to catch.
  basq::P<basq::CLogCapture> log(new basq::CLogCapture());
  CBackupReportEntryInterpreter().getEntryType(*errorEntry(u"io", 1, CProps{{"fatalBackupError", "maybe"}}), nullptr);
  EXPECT_TRUE(log->contains(
      "Error parsing fatalBackupError property of error in CBackupReportEntryInterpreter: maybe. Ignoring.",
      basq::LogError));
}

}  // namespace
