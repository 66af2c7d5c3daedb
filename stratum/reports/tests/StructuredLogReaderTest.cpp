/*
 * Follows a log through the polling reader while the file grows, contains bad lines or is
 * rewritten. A test changes the file, calls nextAvailable and, when that returns true, takes the
 * entry with get; after false it asks wasLogTruncated whether the log was replaced. The last part
 * starts this binary twice, as writer and as reader, with the log's path passed in the
 * environment. The reader's printed summary is how the parent knows that all lines arrived.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "ReportTestSupport.h"
#include "basq/Error.h"
#include "basq/FileStream.h"
#include "basq/Thread.h"
#include "strx/StructuredErrorLogEntry.h"
#include "strx/StructuredInfoLogEntry.h"
#include "strx/StructuredLogReader.h"
#include "strx/StructuredLogWriter.h"

using basq::CTime;
using basq::P;
using basq::String;
using namespace strx;
using reportstest::winPath;

namespace {

using reportstest::kMorning;

std::string infoLine(CTime time, const std::string& code) {
  return CStructuredInfoLogEntry(String(code), time, false).toString().toUTF8() + "\n";
}

// The unnamed stream is closed at the end of the statement, so the bytes are in the file before
// the next poll. Binary mode keeps line feeds as they are.
void append(const std::string& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary | std::ios::app) << bytes;
}

String infoCodeOf(const P<CStructuredLogReader>& reader) {
  auto e = basq::dynamicCast<const CStructuredInfoLogEntry>(reader->get());
  // Another entry type gives a marker text, so the comparison fails readably instead of following
  // a null pointer.
  return e ? e->getInfoCode() : String(u"<not an info entry>");
}

class StructuredLogReaderTest : public ::testing::Test {
 protected:
  std::string log() const { return m_dir.file("structlog.txt"); }
  P<CStructuredLogReader> open() const { return new CStructuredLogReader(winPath(log())); }
  strxtest::TempDir m_dir;
};

TEST_F(StructuredLogReaderTest, WaitsForTheFirstCompleteLine) {
  strxtest::writeFile(log(), "");
  P<CStructuredLogReader> reader = open();
  EXPECT_FALSE(reader->nextAvailable());
  // The pieces add up to one line, cut first inside the time stamp and then inside the info code.
  // No poll may return a part of it.
  append(log(), "2024-03-07T09:05");
  EXPECT_FALSE(reader->nextAvailable());
  append(log(), ":00,I,fir");
  EXPECT_FALSE(reader->nextAvailable());  // a line without its line feed waits
  EXPECT_FALSE(reader->get());
  append(log(), "st\n");
  ASSERT_TRUE(reader->nextAvailable());
  EXPECT_EQ(infoCodeOf(reader), "first");
  EXPECT_EQ(reader->get()->getTime(), kMorning);
  EXPECT_FALSE(reader->nextAvailable());
  // An unsuccessful poll also clears the current entry, so get must be called before polling
  // again.
  EXPECT_FALSE(reader->get());
  EXPECT_EQ(reader->getCurrLineEndPosition(), reader->getLogLength());
  EXPECT_FALSE(reader->wasLogTruncated());
}

TEST_F(StructuredLogReaderTest, SkipsUnknownTypesAndReportsMalformedLines) {
  strxtest::writeFile(log(), "2024-03-07T09:05:00,F,C:\\x\n2024-03-07T09:05:00,T,U,K,FI,\"a\",1,x\n");
  P<CStructuredLogReader> reader = open();
  // Both lines are well formed but of types this reader does not handle, so one call passes over
  // them and finds nothing.
  EXPECT_FALSE(reader->nextAvailable());
  append(log(), "2024-03-07T09:05:00,E,_,_,{}\n2024-03-07T09:05:00,IE,x\n\n" +
                    infoLine(kMorning, "after") + "2024-03-07T09:05:00,E,io,1,{\"-msg-\":\"m\"}\n");
  // Each malformed line costs one throwing call. The reader has moved past it by then, so a caller
  // can catch the error and keep polling; the error carries the line as a property and the
  // original error as its cause.
  try {
    reader->nextAvailable();
    FAIL();
  } catch (const CStructuredLogParseError& e) {
    EXPECT_EQ(e.getMessage(), "Error parsing structured log line.");
    EXPECT_EQ(e.getDomain(), "slparse");
    EXPECT_EQ(e.getCode(), 0);
    EXPECT_EQ(e.getProp("line"), "2024-03-07T09:05:00,E,_,_,{}");
    ASSERT_TRUE(e.getCause());
    EXPECT_TRUE(dynamic_cast<const basq::CParseError*>(e.getCause().get()));
  }
  for (const char* line : {"2024-03-07T09:05:00,IE,x", ""}) {
    try {
      reader->nextAvailable();
      FAIL() << line;
    } catch (const CStructuredLogParseError& e) {
      EXPECT_EQ(e.getProp("line"), line);
      EXPECT_EQ(e.getCause()->getMessage(), "Unexpected type");
    }
  }
  ASSERT_TRUE(reader->nextAvailable());
  EXPECT_EQ(infoCodeOf(reader), "after");
  ASSERT_TRUE(reader->nextAvailable());
  auto error = basq::dynamicCast<const CStructuredErrorLogEntry>(reader->get());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->getError().getMessage(), "m");
}

TEST_F(StructuredLogReaderTest, RewriteInANewSecondIsNoticed) {
  strxtest::writeFile(log(), infoLine(kMorning, "old-1") + infoLine(kMorning, "old-2"));
  P<CStructuredLogReader> reader = open();
  ASSERT_TRUE(reader->nextAvailable());
  ASSERT_TRUE(reader->nextAvailable());
  EXPECT_FALSE(reader->nextAvailable());
  std::string rewritten;
  // Each line has 28 bytes, so the new log has 140 where 56 were read. Its size gives no hint of
  // the rewrite; the first time stamp, now one second later, does.
  for (int i = 0; i < 5; ++i) rewritten += infoLine(kMorning + basq::CTimeSpan::fromSeconds(1), "new-" + std::to_string(i));
  strxtest::writeFile(log(), rewritten);
  EXPECT_FALSE(reader->nextAvailable());
  EXPECT_TRUE(reader->wasLogTruncated());
  // Once noticed, the rewrite stays reported: lines added later are not returned and the flag
  // remains set.
  append(log(), infoLine(kMorning, "more"));
  EXPECT_FALSE(reader->nextAvailable());
  EXPECT_TRUE(reader->wasLogTruncated());

  // Without a check stream the reader reads on where it stood.
  strxtest::writeFile(log(), infoLine(kMorning, "old-1") + infoLine(kMorning, "old-2"));
  P<basq::IInStream> stream(new basq::CWindowsFileInStream(winPath(log())));
  P<CStructuredLogReader> plain(new CStructuredLogReader(stream, nullptr));
  ASSERT_TRUE(plain->nextAvailable());
  ASSERT_TRUE(plain->nextAvailable());
  strxtest::writeFile(log(), rewritten);
  // The plain reader stands at byte 56. The new lines are also 28 bytes long, so it continues
  // exactly at the third one, new-2, and misses the first two.
  ASSERT_TRUE(plain->nextAvailable());
  EXPECT_EQ(infoCodeOf(plain), "new-2");
  EXPECT_FALSE(plain->wasLogTruncated());
}

TEST_F(StructuredLogReaderTest, RewriteInTheSameSecondIsNoticed) {
  strxtest::writeFile(log(), infoLine(kMorning, "old-1") + infoLine(kMorning, "old-2") + infoLine(kMorning, "old-3"));
  P<CStructuredLogReader> reader = open();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(reader->nextAvailable());
  EXPECT_FALSE(reader->nextAvailable());
  // The same first 19 bytes, but shorter than what was read.
  strxtest::writeFile(log(), infoLine(kMorning, "new-1"));
  // With equal time stamps only the length tells: 84 bytes were read, and the file now has 28.
  EXPECT_FALSE(reader->nextAvailable());
  EXPECT_TRUE(reader->wasLogTruncated());
}

// --- a reader in another process follows a log written at 10,000 lines/s ---

constexpr int kFollowedLines = 15000;

// Runs as a child process; in an ordinary run the variable is missing and the test skips itself.
TEST(StructuredLogFollowChild, Writer) {
  const char* log = std::getenv("STRX_FOLLOW_WRITE");
  if (!log) GTEST_SKIP() << "run by StructuredLogReader.FollowsALogWrittenByAnotherProcess";
  P<CStructuredLogWriter> writer(new CStructuredLogWriter(winPath(log), false, false));
  for (int i = 0; i < kFollowedLines; ++i) {
    writer->logInfo(u"line " + basq::toString(i), false);
    // A pause of 10 ms after every 100 lines holds the rate to about 10,000 lines a second, so the
    // 15000 lines take at least 1.5 seconds and the reader meets a growing file.
    if (i % 100 == 99) basq::CThread::sleep(10);
  }
  // This line is the reader's only sign that the log is complete.
  writer->logInfo(u"END", true);
}

TEST(StructuredLogFollowChild, Reader) {
  const char* log = std::getenv("STRX_FOLLOW_READ");
  if (!log) GTEST_SKIP() << "run by StructuredLogReader.FollowsALogWrittenByAnotherProcess";
  P<CStructuredLogReader> reader(new CStructuredLogReader(winPath(log)));
  int next = 0, emptyPolls = 0;
  // If END never arrives, the deadline turns an endless loop into a failure that names the line
  // reached.
  CTime giveUp = CTime::now() + basq::CTimeSpan::fromSeconds(120);
  for (;;) {
    ASSERT_LT(CTime::now(), giveUp) << "stopped at line " << next;
    if (!reader->nextAvailable()) {
      // The writer only appends, so an empty poll must not be taken for a rewrite, even when it
      // meets a half-written line.
      ASSERT_FALSE(reader->wasLogTruncated());
      ++emptyPolls;
      basq::CThread::sleep(1);
      continue;
    }
    String code = infoCodeOf(reader);
    if (code == "END") break;
    // A skipped line shows as a higher number than expected, a repeated one as a lower.
    ASSERT_EQ(code, u"line " + basq::toString(next)) << "a line was skipped or seen twice";
    ++next;
  }
  EXPECT_EQ(next, kFollowedLines);
  std::printf("followed %d lines, %d empty polls\n", next, emptyPolls);
}

TEST(StructuredLogReader, FollowsALogWrittenByAnotherProcess) {
  strxtest::TempDir dir;
  const std::string log = dir.file("structlog.txt");
  // The log has to exist before the children start, since the reader may open it ahead of the
  // writer.
  strxtest::writeFile(log, "");
  std::string reader = reportstest::childCommand("STRX_FOLLOW_READ=" + strxtest::shellQuote(log), "StructuredLogFollowChild.Reader");
  std::string writer = reportstest::childCommand("STRX_FOLLOW_WRITE=" + strxtest::shellQuote(log), "StructuredLogFollowChild.Writer");
  // The reader runs in the background while the writer runs in front. wait returns the reader's
  // exit status, so "done" is printed only if both succeeded.
  auto r = strxtest::runTool(reader + " > " + dir.file("reader.out") + " 2>&1 & r=$!; " + writer +
                             " > /dev/null 2>&1 && wait $r && echo done");
  std::string out = strxtest::readFile(dir.file("reader.out"));
  EXPECT_EQ(r.out, "done\n") << out;
  // A skipped child test also exits with 0, so "done" alone does not prove that anything was read.
  // The number repeats kFollowedLines and must change with it.
  EXPECT_NE(out.find("followed 15000 lines"), std::string::npos) << out;
}

}  // namespace
