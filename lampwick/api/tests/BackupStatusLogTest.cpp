// A plan's structured log as the plan's status reads it: lines written by
// the engine's own writer read back exactly (paths with backslashes,
// commas, quotes, line breaks), the grammar's edge cases, the status the
// entries make, and the file followed while it grows byte by byte, is
// replaced or rewritten.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "basq/Error.h"
#include "basq/Stream.h"
#include "lampwick/BackupStatusLog.h"
#include "lampwick/BackupStatusTracker.h"
#include "lampwick/ModelUtil.h"
#include "strx/BackupReportEntries.h"
#include "strx/StructuredErrorLogEntry.h"
#include "strx/StructuredInfoLogEntry.h"
#include "strx/StructuredLogWriter.h"
#include "strxtest/TempDir.h"

namespace {

using namespace LampwickLib::Status;
using LampwickLib::Model::BackupInterruptReason;
using LampwickLib::Model::BackupRunningAction;
using LampwickLib::Model::BackupRunResult;
using LampwickLib::Model::BackupRunState;
using LampwickLib::Model::ZaravoZedgressAction;
using Lampwick::CancellationToken;
using Props = std::map<std::string, std::string>;

constexpr std::int64_t kTime = 1709802300;  // 2024-03-07T09:05:00Z

// The describe function of the tests: domain and code, so that no
// translation service is needed.
std::string describe(const BackupError& e) { return e.Domain + ":" + std::to_string(e.Code); }

// Lines as the engine's writer writes them.
class EngineLog {
 public:
  EngineLog() : m_stream(new basq::CBufferStream()), m_writer(new strx::CStructuredLogWriterBase(m_stream)) {}
  EngineLog& info(const char* word) {
    m_writer->logEntry(strx::CStructuredInfoLogEntry(basq::String(word), time(), false));
    return *this;
  }
  EngineLog& error(const std::string& message, const std::string& domain, int64_t code, const Props& props = {}) {
    basq::CProps p;
    for (const auto& [k, v] : props) p.set(basq::String(k), basq::String(v));
    m_writer->logEntry(
        strx::CStructuredErrorLogEntry(basq::CError(basq::String(message), basq::String(domain), code, p), time(), false));
    return *this;
  }
  // Size and counts are fixed; what varies is the bad sectors and the error. The error may be null
  // for a volume without one and stays the caller's.
  EngineLog& volume(const std::string& id, const std::string& mount, const std::string& label, strx::CBadSectorInfo bad,
                    const basq::CError* error = nullptr) {
    m_writer->logEntry(strx::CBackupReportVolumeEntry(basq::String(id), basq::String(mount), basq::String(label), 1 << 20,
                                                      strx::volumeBackupFull, 10, 20, 30, bad, error, time()));
    return *this;
  }
  std::string text() const {
    const auto& b = m_stream->getBuffer();
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  }

 private:
  // Every entry moves the clock on by one second, so the n-th entry, counted from 0, is stamped
  // kTime + n and the order can be checked from the stamps.
  basq::CTime time() { return basq::CTime::fromCTime(kTime + m_seconds++); }
  // Has to stand before m_writer: members are initialised in the order of declaration, and the
  // writer is built on this stream.
  basq::P<basq::CBufferStream> m_stream;
  basq::P<strx::CStructuredLogWriterBase> m_writer;
  int m_seconds = 0;
};

// Empties the file in place, so it stays the same file, unlike one renamed over it. Binary mode
// keeps \r\n as given, and the stream is closed on return, so a reader sees all the bytes.
void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

void appendFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << bytes;
}

// Reads to the end of what is there; returns the lines consumed.
int drain(BackupStatusReader& reader) {
  // An unfinished last line is not counted; it stays for a later drain once its end is there.
  int lines = 0;
  while (reader.ReadNext(CancellationToken())) ++lines;
  return lines;
}

std::vector<BackupError> errorsOf(const BackupStatusTracker& tracker) {
  std::vector<BackupError> errors;
  for (const auto& entry : tracker.ErrorsSinceLastResume()) errors.push_back(entry.Error);
  return errors;
}

TEST(BackupStatusLog, WhatTheEngineWritesReadsBackExactly) {
  // The texts hold what the log format uses itself: separators, quotes, line breaks and the escape
  // character, also at the very end. The sixth one contains the escape sequences as plain
  // characters; they have to come back as backslashes and letters, not as line breaks.
  const std::vector<std::string> texts = {
      R"(C:\Users\name\new)", "a,b,,c", R"(say "hi")", "two\r\nlines", R"(ends with \)", R"(\n\r\;\\ as text)", "",
      "\xc3\xa4\xf0\x9f\x98\x80"};
  EngineLog log;
  log.info("STARTED");
  for (const auto& text : texts) log.error(text, "test", -7, {{"path", text}, {text + "key", "v"}});
  basq::CError volumeError(basq::String("Volume lost"), basq::String("vol"), 3);
  volumeError.setProp("device", R"(\\?\Volume{1,2})");
  // This volume has an error of its own and bad sectors; the expected list holds just its error.
  // The next volume has none, so its bad sectors are turned into a basqbck error.
  log.volume(R"(\\?\Volume{abc})", "C:\\", "Label, \"quoted\"", strx::CBadSectorInfo(1, 2, 3), &volumeError);
  log.volume(R"(\\?\Volume{def})", "D:\\", "Data\\", strx::CBadSectorInfo(4, 0, 3));

  strxtest::TempDir dir;
  const std::string path = dir / "log.txt";
  writeFile(path, log.text());
  BackupStatusTracker tracker(false, describe);
  BackupStatusReader reader(path, tracker);
  reader.InitStreamReader();
  EXPECT_EQ(drain(reader), static_cast<int>(texts.size()) + 3);
  EXPECT_EQ(reader.EntryCount(), static_cast<int64_t>(texts.size()) + 3);

  std::vector<BackupError> expected;
  for (const auto& text : texts) expected.push_back({"test", -7, {{"-msg-", text}, {"path", text}, {text + "key", "v"}}});
  expected.push_back({"vol", 3, {{"-msg-", "Volume lost"}, {"device", R"(\\?\Volume{1,2})"}}});
  expected.push_back({"basqbck",
                      10,
                      {{"volumeID", R"(\\?\Volume{def})"},
                       {"volumeMountPoint", "D:\\"},
                       {"volumeLabel", "Data\\"},
                       {"knownBadSectors", "4"},
                       {"unknownBadSectors", "0"},
                       {"undeterminedBadSectors", "3"}}});
  EXPECT_EQ(errorsOf(tracker), expected);
  // STARTED took kTime, so the first error is stamped kTime + 1 and each further one a second
  // later.
  for (size_t i = 0; i < tracker.ErrorsSinceLastResume().size(); ++i)
    EXPECT_EQ(tracker.ErrorsSinceLastResume()[i].UnixTime, kTime + 1 + static_cast<int64_t>(i));
}

TEST(BackupStatusLog, GrammarEdges) {
  struct Case {
    const char* name;
    std::string line;
    // Whether the line counts as an entry. In these cases a missing kind alone makes it false; a
    // line that cannot be used further still counts.
    bool counted;
    std::vector<BackupError> errors;  // after a STARTED line
  };
  const std::string t = "2024-03-07T09:05:00,";
  // In one pass \\n becomes a backslash and an n, where a second pass could make a line break of
  // it; \; becomes a comma, and the unknown \t stays as written. For a volume without an error,
  // unknown or undetermined bad sectors make one, whereas 5 known ones alone do not. An unreadable
  // count reads as 0: x,y,2 gives 0, 0 and 2. An open quote is taken as part of a plain field that
  // ends at the comma, so the mount point keeps its quote.
  const std::vector<Case> cases = {
      {"escapes undone in one pass", t + R"(E,d,1,{"k":"a\;b","p":"\\n","q":"\\\"","r":"x\ty\""})", true,
       {{"d", 1, {{"k", "a,b"}, {"p", "\\n"}, {"q", "\\\""}, {"r", "x\\ty\""}}}}},
      {"a later key replaces an earlier one", t + R"(E,d,+2,{"k":"1","k":"2"})", true, {{"d", 2, {{"k", "2"}}}}},
      {"a map without pairs", t + "E,d,1,{}", true, {}},
      {"the writer's no-error form", t + "E,_,_,{}", true, {}},
      {"a code that is no number", t + R"(E,d,1x,{"k":"v"})", true, {}},
      {"a map without its end", t + R"(E,d,1,{"k":"v")", true, {}},
      {"a key without a value", t + R"(E,d,1,{"k"})", true, {}},
      {"an unquoted key", t + R"(E,d,1,{k:"v"})", true, {}},
      {"no kind", "2024-03-07T09:05:00", false, {}},
      {"an unknown kind", t + "X,whatever", true, {}},
      {"a kind of two characters", t + "EE,d,1,{\"k\":\"v\"}", true, {}},
      {"an info line without its word", t + "I", true, {}},
      {"volume without error but bad sectors", t + R"(V,"id","m","l",1,full,2,3,4,_,_,{},0,0,3)", true,
       {{"basqbck",
         10,
         {{"volumeID", "id"},
          {"volumeMountPoint", "m"},
          {"volumeLabel", "l"},
          {"knownBadSectors", "0"},
          {"unknownBadSectors", "0"},
          {"undeterminedBadSectors", "3"}}}}},
      {"volume, clean", t + R"(V,"id","m","l",1,full,2,3,4,_,_,{},5,0,0)", true, {}},
      {"volume line ending after its sizes", t + R"(V,"id","m","l",1,full,2,3,4)", true, {}},
      {"volume with unreadable counts", t + R"(V,"id","m","l",1,full,2,3,4,_,_,{},x,y,2)", true,
       {{"basqbck",
         10,
         {{"volumeID", "id"},
          {"volumeMountPoint", "m"},
          {"volumeLabel", "l"},
          {"knownBadSectors", "0"},
          {"unknownBadSectors", "0"},
          {"undeterminedBadSectors", "2"}}}}},
      {"volume with unquoted fields and an open quote", t + R"(V,id,"m,l,1,full,2,3,4,_,_,{},0,1,0)", true,
       {{"basqbck",
         10,
         {{"volumeID", "id"},
          {"volumeMountPoint", "\"m"},
          {"volumeLabel", "l"},
          {"knownBadSectors", "0"},
          {"unknownBadSectors", "1"},
          {"undeterminedBadSectors", "0"}}}}},
      {"volume with too few counts", t + R"(V,"id","m","l",1,full,2,3,4,_,_,{},0,1)", true, {}},
      {"a quote followed by more text", t + R"(V,"id"x,"m","l",1,full,2,3,4,_,_,{},0,1,0)", true, {}},
  };
  for (const auto& c : cases) {
    BackupStatusTracker tracker(false, describe);
    // STARTED brings the tracker to Running with an empty list, so the checks below see what the
    // one line adds, and that it leaves the state alone.
    tracker.HandleCoreBackupStatusChange("STARTED");
    EXPECT_EQ(HandleStatusLogLine(c.line, tracker), c.counted) << c.name;
    EXPECT_EQ(errorsOf(tracker), c.errors) << c.name;
    EXPECT_EQ(tracker.Status().RunState, BackupRunState::Running) << c.name;
  }

  struct Stamp {
    const char* text;
    // 0 also stands for a stamp that cannot be read, so the epoch itself and a bad stamp give the
    // same result.
    std::int64_t unix;
  };
  // 2024-02-29T23:59:59 is on a real leap day and lies 6 days and 9:05:01 before kTime: 1709802300
  // - 551101 = 1709251199. The same day in 2023 does not exist, hour 24 is refused, and so are a
  // blank in place of the T and a trailing Z.
  for (const auto& s : std::vector<Stamp>{{"2024-03-07T09:05:00", kTime},
                                          {"1970-01-01T00:00:00", 0},
                                          {"2024-02-29T23:59:59", 1709251199},
                                          {"xxxx-xx-xxTxx:xx:xx", 0},
                                          {"2023-02-29T00:00:00", 0},
                                          {"2024-03-07T24:00:00", 0},
                                          {"2024-03-07 09:05:00", 0},
                                          {"2024-03-07T09:05:00Z", 0}})
    EXPECT_EQ(BackupStatusLineParser::ParseTimeStamp(s.text), s.unix) << s.text;
}

TEST(BackupStatusLog, TheStatusTheEntriesMake) {
  struct Case {
    const char* name;
    // Passed to the tracker; it decides whether FINALIZED leads to the verify step or straight to
    // Other.
    bool verify;
    std::vector<std::string> lines;  // "I WORD", or "E domain code key=value..."
    BackupRunState state;
    // Each optional also says whether its details exist: result goes with IdleDetails, reason with
    // InterruptedDetails, action and progressAction with RunningDetails. Before the first entry
    // the state is Idle and no details are there.
    std::optional<BackupRunResult> result;
    std::optional<BackupInterruptReason> reason;
    std::optional<BackupRunningAction> action;
    std::optional<ZaravoZedgressAction> progressAction;
    size_t logSize;
  };
  // STARTED, RESUMED and ACTIVATING-START empty the error list. A warning is logged but changes no
  // state: basqbck 1 interrupts the run for lack of space, yet with severity=warning the run goes
  // on and ends as Finished. A sysshot error without a severity counts as a warning. Fatal errors
  // are known by the domain FATBAK or by fatalBackupError, where 1 and TRUE hold and "no" does
  // not. The code can decide within a domain: STORLOST 2 interrupts, STORLOST 3 does not.
  const std::vector<Case> cases = {
      {"nothing yet", false, {}, BackupRunState::Idle, {}, {}, {}, {}, 0},
      {"started", false, {"I STARTED"}, BackupRunState::Running, {}, {}, BackupRunningAction::Backup,
       ZaravoZedgressAction::Working, 0},
      {"started empties the list", false, {"E x 1 k=v", "I STARTED"}, BackupRunState::Running, {}, {},
       BackupRunningAction::Backup, ZaravoZedgressAction::Working, 0},
      {"out of space", false, {"I STARTED", "E basqbck 1 k=v"}, BackupRunState::Interrupted, {},
       BackupInterruptReason::NotEnoughSpace, {}, {}, 1},
      {"a warning changes nothing", false, {"I STARTED", "E basqbck 1 severity=warning", "I FINISHED"},
       BackupRunState::Idle, BackupRunResult::Finished, {}, {}, {}, 1},
      {"a snapshot error without severity is a warning", false, {"I STARTED", "E sysshot 4 k=v", "I FINISHED"},
       BackupRunState::Idle, BackupRunResult::Finished, {}, {}, {}, 1},
      {"a severity other than warning counts", false, {"I STARTED", "E sysshot 4 severity=error", "I FINISHED"},
       BackupRunState::Idle, BackupRunResult::FinishedWithErrors, {}, {}, {}, 1},
      {"fatal by property", false, {"I STARTED", "E x 9 fatalBackupError=1"}, BackupRunState::Idle,
       BackupRunResult::AbortedBecauseOfErrors, {}, {}, {}, 1},
      {"fatal by TRUE", false, {"I STARTED", "E x 9 fatalBackupError=TRUE"}, BackupRunState::Idle,
       BackupRunResult::AbortedBecauseOfErrors, {}, {}, {}, 1},
      {"fatalBackupError=no is no boolean", false, {"I STARTED", "E x 9 fatalBackupError=no"}, BackupRunState::Running,
       {}, {}, BackupRunningAction::Backup, ZaravoZedgressAction::Working, 1},
      {"fatal by domain", false, {"I STARTED", "E FATBAK 2 k=v"}, BackupRunState::Idle,
       BackupRunResult::AbortedBecauseOfErrors, {}, {}, {}, 1},
      {"aborted", false, {"I STARTED", "I ABORTED"}, BackupRunState::Idle, BackupRunResult::Aborted, {}, {}, {}, 0},
      {"an error, then finished", false, {"I STARTED", "E x 3 k=v", "I FINISHED"}, BackupRunState::Idle,
       BackupRunResult::FinishedWithErrors, {}, {}, {}, 1},
      {"storage lost", false, {"I STARTED", "E STORLOST 2 k=v"}, BackupRunState::Interrupted, {},
       BackupInterruptReason::Error, {}, {}, 1},
      {"STORLOST 3 does not interrupt", false, {"I STARTED", "E STORLOST 3 k=v"}, BackupRunState::Running, {}, {},
       BackupRunningAction::Backup, ZaravoZedgressAction::Working, 1},
      {"retry", false, {"I STARTED", "E retry 77 k=v"}, BackupRunState::Interrupted, {}, BackupInterruptReason::Error,
       {}, {}, 1},
      {"paused", false, {"I STARTED", "I PAUSED"}, BackupRunState::Interrupted, {}, BackupInterruptReason::Normal, {},
       {}, 0},
      {"resumed empties the list", false, {"I STARTED", "E basqbck 6 k=v", "I RESUMED"}, BackupRunState::Running, {},
       {}, BackupRunningAction::Backup, ZaravoZedgressAction::Working, 0},
      {"finalized with verify", true, {"I STARTED", "I FINALIZED"}, BackupRunState::Running, {}, {},
       BackupRunningAction::Verify, ZaravoZedgressAction::Verifying, 0},
      {"finalized without verify", false, {"I STARTED", "I FINALIZED"}, BackupRunState::Running, {}, {},
       BackupRunningAction::Other, ZaravoZedgressAction::Working, 0},
      {"verified", true, {"I STARTED", "I FINALIZED", "I VERIFIED"}, BackupRunState::Running, {}, {},
       BackupRunningAction::Other, ZaravoZedgressAction::Working, 0},
      {"activating", false, {"E x 1 k=v", "I ACTIVATING-START"}, BackupRunState::Activating, {}, {}, {}, {}, 0},
      {"an unknown word", false, {"I STARTED", "I SLEEPING"}, BackupRunState::Running, {}, {},
       BackupRunningAction::Backup, ZaravoZedgressAction::Working, 0},
  };
  for (const auto& c : cases) {
    BackupStatusTracker tracker(c.verify, describe);
    for (const auto& line : c.lines) {
      // "E x 9 fatalBackupError=1" splits at blanks into kind E, domain x, code 9 and one
      // property, so a value in these lines cannot hold a blank.
      std::istringstream in(line);
      std::string kind, word;
      in >> kind >> word;
      if (kind == "I") {
        tracker.HandleCoreBackupStatusChange(word);
        continue;
      }
      BackupError error{word, 0, {}};
      in >> error.Code;
      for (std::string pair; in >> pair;) error.Props[pair.substr(0, pair.find('='))] = pair.substr(pair.find('=') + 1);
      tracker.HandleErrorEntry(kTime, error);
    }
    const auto& s = tracker.Status();
    EXPECT_EQ(s.RunState, c.state) << c.name;
    // HandleCoreBackupStatusChange is given no time, so even STARTED leaves this at 0.
    EXPECT_EQ(s.LastStartTime, 0) << c.name;
    // Compared in both directions: details that linger from an earlier state fail just as missing
    // ones do.
    EXPECT_EQ(s.IdleDetails.has_value(), c.result.has_value()) << c.name;
    if (s.IdleDetails && c.result) {
      EXPECT_EQ(s.IdleDetails->RunResult, *c.result) << c.name;
      EXPECT_EQ(s.IdleDetails->LogSinceLastResume->size(), c.logSize) << c.name;
      EXPECT_EQ(s.IdleDetails->AbortError.has_value(), *c.result == BackupRunResult::AbortedBecauseOfErrors) << c.name;
    }
    EXPECT_EQ(s.InterruptedDetails.has_value(), c.reason.has_value()) << c.name;
    if (s.InterruptedDetails && c.reason) {
      EXPECT_EQ(s.InterruptedDetails->Reason, *c.reason) << c.name;
      EXPECT_EQ(s.InterruptedDetails->LogSinceLastResume->size(), c.logSize) << c.name;
    }
    EXPECT_EQ(s.RunningDetails.has_value(), c.action.has_value()) << c.name;
    if (s.RunningDetails && c.action) {
      EXPECT_EQ(s.RunningDetails->Action, *c.action) << c.name;
      EXPECT_EQ(s.RunningDetails->Progress->Action, *c.progressAction) << c.name;
      EXPECT_EQ(s.RunningDetails->Progress->Progress, -1.0) << c.name;
      EXPECT_EQ(s.RunningDetails->Progress->TotalSourceSize, -1) << c.name;
      EXPECT_EQ(s.RunningDetails->Progress->TotalSourceSizeDone, 0) << c.name;
    }
    EXPECT_EQ(tracker.ErrorsSinceLastResume().size(), c.logSize) << c.name;
  }

  // The abort error and the log's texts, as the client sees them.
  BackupStatusTracker tracker(false, describe);
  tracker.HandleCoreBackupStatusChange("STARTED");
  tracker.HandleErrorEntry(kTime, {"x", 4, {{"-msg-", "Disk gone"}, {"severity", "warning"}}});
  tracker.HandleErrorEntry(kTime + 1, {"FATBAK", 2, {{"-msg-", "Cannot go on"}}});
  // The abort error is built from its own message with the tag behind it, "Cannot go on
  // [FATBAK:2]", whereas the log lines come from describe, "FATBAK:2". The comparison takes the
  // whole text, so the order of fields and the explicit nulls are pinned too.
  const auto json = LampwickLib::Util::ModelUtil::ModelToJson(tracker.Status());
  EXPECT_EQ(json,
            R"({"lastStartTime":0,"nextStartTime":0,"runState":"idle","idleDetails":{"runResult":"abortedBecauseOfErrors",)"
            R"("abortError":{"message":"Cannot go on [FATBAK:2]","code":"unknownError","log":[]},"logSinceLastResume":)"
            R"([{"unixTime":1709802300,"text":"x:4"},{"unixTime":1709802301,"text":"FATBAK:2"}]},"runningDetails":null,)"
            R"("interruptedDetails":null})");
}

// The volume entry has no error, but two unknown bad sectors; the tracker's list gets error 10 for
// them, and FINISHED then means FinishedWithErrors.
TEST(BackupStatusLog, ABadSectorVolumeEndsTheRunWithErrors) {
  EngineLog log;
  log.info("STARTED").volume("id", "C:\\", "System", strx::CBadSectorInfo(0, 2, 0)).info("FINISHED");
  strxtest::TempDir dir;
  writeFile(dir / "log", log.text());
  BackupStatusTracker tracker(false, describe);
  BackupStatusReader reader(dir / "log", tracker);
  drain(reader);
  ASSERT_TRUE(tracker.Status().IdleDetails);
  EXPECT_EQ(tracker.Status().IdleDetails->RunResult, BackupRunResult::FinishedWithErrors);
  EXPECT_EQ(errorsOf(tracker).at(0).Code, 10);
}

// The engine appends one byte at a time while the reader polls after every
// byte: the status is always the one of the whole lines written so far.
TEST(BackupStatusLog, ALogGrowingByteByByteNeverGivesAWrongStatus) {
  EngineLog log;
  // The message holds a line break, which the writer escapes, so each entry stays on one line. The
  // count of newlines below relies on that.
  log.info("ACTIVATING-START").info("STARTED").error("Folder\r\nmissing, \"x\"", "x", 3, {{"p", R"(C:\n)"}});
  log.info("PAUSED").info("RESUMED").volume("v", "C:\\", "L", strx::CBadSectorInfo(0, 0, 1));
  log.error("full", "basqbck", 1, {{"severity", "warning"}}).info("FINALIZED").info("FINISHED");
  // The mark is put in front by hand and also arrives one byte at a time, so the reader has to
  // cope with a part of it at the end of the file.
  const std::string text = "\xEF\xBB\xBF" + log.text();

  strxtest::TempDir dir;
  const std::string path = dir / "log";
  BackupStatusTracker tracker(true, describe);
  BackupStatusReader reader(path, tracker);
  // A missing file is nothing to read rather than an error; the reader may be made before the
  // file.
  EXPECT_FALSE(reader.ReadNext(CancellationToken()));  // no file yet
  writeFile(path, "");
  size_t wholeLines = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    appendFile(path, text.substr(i, 1));
    drain(reader);
    if (text[i] == '\n') ++wholeLines;
    // The reference is made anew for each byte by giving the finished lines straight to
    // HandleStatusLogLine, with no file or reader between. It has the same verify setting and
    // describe function as the tracker under test, so the two statuses can be compared whole.
    BackupStatusTracker expected(true, describe);
    size_t start = 3;  // behind the byte-order mark
    for (size_t n = 0; n < wholeLines; ++n) {
      const size_t end = text.find('\n', start);
      HandleStatusLogLine(std::string_view(text).substr(start, end - start), expected);
      start = end + 1;
    }
    ASSERT_EQ(tracker.Status(), expected.Status()) << "after byte " << i;
    ASSERT_EQ(reader.EntryCount(), static_cast<int64_t>(wholeLines));
  }
  ASSERT_TRUE(tracker.Status().IdleDetails);
  // RESUMED dropped the error of domain x, and the basqbck entry is a warning, so the undetermined
  // bad sector of the volume is what makes this FinishedWithErrors.
  EXPECT_EQ(tracker.Status().IdleDetails->RunResult, BackupRunResult::FinishedWithErrors);
}

TEST(BackupStatusLog, AReplacedOrRewrittenLogIsReadAgain) {
  strxtest::TempDir dir;
  const std::string path = dir / "log";
  // One line ends with \r\n and one with \n; both are read. The text is 67 bytes long.
  const std::string first = "2024-03-07T09:05:00,I,STARTED\r\n2024-03-07T09:05:01,E,x,1,{\"k\":\"v\"}\n";
  writeFile(path, first);
  BackupStatusTracker tracker(false, describe);
  BackupStatusReader reader(path, tracker);
  reader.InitStreamReader();
  EXPECT_EQ(drain(reader), 2);
  EXPECT_EQ(tracker.Status().RunState, BackupRunState::Running);

  // Shorter: truncated in place and begun anew.
  writeFile(path, "2024-03-07T09:06:00,I,ABORTED\n");
  // The file is now 30 bytes, fewer than the 67 already read, so the old position cannot stand and
  // reading begins at the top.
  EXPECT_EQ(drain(reader), 1);
  EXPECT_EQ(tracker.Status().IdleDetails->RunResult, BackupRunResult::Aborted);

  // As long as before, with a later first stamp (the engine waits for one).
  writeFile(path, "2024-03-07T09:07:00,I,STARTED\n2024-03-07T09:07:01,I,PAUSED\n");
  // 59 bytes after 30 looks like growth. Reading on from byte 30 would start at the PAUSED line
  // and drain 1 instead of 2, so the changed first stamp has to be noticed.
  EXPECT_EQ(drain(reader), 2);
  EXPECT_EQ(tracker.Status().RunState, BackupRunState::Interrupted);

  // Another file moved over it.
  writeFile(dir / "new", "2024-03-07T09:07:00,I,STARTED\n2024-03-07T09:07:01,I,FINISHED\n");
  std::filesystem::rename(dir / "new", path);
  // The new file starts with the same stamp and is 61 bytes against 59, so neither length nor
  // stamp gives it away; the reader has to see that the path leads to another file.
  EXPECT_EQ(drain(reader), 2);
  EXPECT_EQ(tracker.Status().IdleDetails->RunResult, BackupRunResult::Finished);

  // Gone, then back.
  std::filesystem::remove(path);
  EXPECT_EQ(drain(reader), 0);
  writeFile(path, "2024-03-07T09:08:00,I,STARTED\n");
  EXPECT_EQ(drain(reader), 1);
  EXPECT_EQ(tracker.Status().RunState, BackupRunState::Running);
  // The count runs on across replacements: 2 + 1 + 2 + 2 + 1 = 8.
  EXPECT_EQ(reader.EntryCount(), 8);

  Lampwick::CancellationSource cancelled;
  cancelled.Cancel();
  // There is nothing left to read, yet a cancelled token throws instead of giving false.
  EXPECT_THROW(reader.ReadNext(cancelled.Token()), Lampwick::OperationCanceledError);
}

// Update takes the entry count and fetches both times when the count has changed or 30 seconds
// have gone by since the last fetch. The clock is a variable here, so no real time passes.
TEST(BackupStatusLog, StartTimesAreFetchedOnNewEntriesOrEvery30Seconds) {
  using Clock = BackupStartTimeTracker::Clock;
  Clock::time_point now{};
  int lastCalls = 0, nextCalls = 0;
  bool failing = false;
  BackupStartTimeTracker times({.LastStartTime =
                                    [&]() -> std::int64_t {
                                      ++lastCalls;
                                      if (failing) throw std::runtime_error("checker gone");
                                      return 100 + lastCalls;
                                    },
                                .NextStartTime =
                                    [&]() -> std::int64_t {
                                      ++nextCalls;
                                      if (failing) throw std::runtime_error("core gone");
                                      return 200 + nextCalls;
                                    },
                                .Now = [&] { return now; }});
  times.Update(0);
  EXPECT_EQ(times.LastStartTime(), 101);
  EXPECT_EQ(times.NextStartTime(), 201);
  now += std::chrono::seconds(29);
  times.Update(0);
  EXPECT_EQ(lastCalls, 1);
  // Fetched after 29 seconds because the count went from 0 to 1; the 30 seconds start again from
  // here.
  times.Update(1);  // a new entry
  EXPECT_EQ(times.LastStartTime(), 102);
  now += std::chrono::seconds(30);
  times.Update(1);
  EXPECT_EQ(times.NextStartTime(), 203);
  failing = true;
  // The new count leads to a fetch, both functions throw, and the values of the third fetch stay.
  // nextCalls is 4 below, so the function was asked and 203 is the old result that Update kept.
  times.Update(2);
  EXPECT_EQ(times.LastStartTime(), 103);
  EXPECT_EQ(times.NextStartTime(), 203);
  EXPECT_EQ(nextCalls, 4);
}

}  // namespace
