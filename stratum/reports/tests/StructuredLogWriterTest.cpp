/*
 * Checks how log writers turn entries into bytes: when held lines go out, how flushes pass through
 * a multicaster and a filter, and how log files are appended to, truncated and shared by two
 * processes. The tests on streams count the calls that reach a memory stream; the tests on files
 * read the log back from a temporary directory. The truncation test replaces the clock and the
 * sleep, so it must put both back. The last test starts the append child test twice, as separate
 * processes, and reads their common log.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "ReportTestSupport.h"
#include "basq/Error.h"
#include "basq/Stream.h"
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

CStructuredInfoLogEntry info(const String& code, bool flush = false) { return CStructuredInfoLogEntry(code, kMorning, flush); }

// A memory stream that counts its writes and flushes.
class CCountingStream : public basq::CBufferStream {
 public:
  // Counts calls, not bytes, so several lines handed over in one call count as one write.
  void write(const void* data, int64_t count, basq::IWriteBarrier* barrier = nullptr) override {
    ++writes;
    basq::CBufferStream::write(data, count, barrier);
  }
  // Counts without calling the base class; text() sees written bytes whether or not a flush came.
  void flush() override { ++flushes; }
  std::string text() { return std::string(reinterpret_cast<const char*>(getBuffer().data()), getBuffer().size()); }
  int writes = 0;
  int flushes = 0;
};

TEST(StructuredLogWriter, LinesAreUtf8WithOneLineFeed) {
  P<CCountingStream> stream(new CCountingStream());
  P<CStructuredLogWriterBase> writer(new CStructuredLogWriterBase(stream));
  // The last character lies outside the 16-bit range and takes two UTF-16 units; they must come
  // out as one sequence of four UTF-8 bytes.
  writer->logEntry(info(u"Plan \u00e4\u00f6\u00fc \U0001F600"));
  EXPECT_EQ(stream->text(), "2024-03-07T09:05:00,I,Plan \xc3\xa4\xc3\xb6\xc3\xbc \xf0\x9f\x98\x80\n");
  EXPECT_EQ(stream->flushes, 0);
  writer->logEntry(info(u"x", true));
  EXPECT_EQ(stream->flushes, 1);
}

// Two held lines wait; each case is what writes them, in one write and in
// their order, or keeps them waiting.
TEST(StructuredLogWriter, HeldLinesGoOutTogetherInOrder) {
  using Writer = P<CStructuredLogWriterBase>;
  // The age of held lines is taken from the entries' stamps, so no case has to wait. The bound
  // must stay at two seconds or a fraction more, or the stamp 09:05:02 expected below changes.
  const CTime later = CTime::fromMicros(kMorning.toMicros() + CStructuredLogWriterBase::kHeldMicros);
  // Half the bound in characters: one such line still waits with the two short ones, and a second
  // one, with the stamps added, goes past the bound.
  const String big(CStructuredLogWriterBase::kHeldBytes / 2, u'x');
  const std::string lineA = "2024-03-07T09:05:00,I,a\n", lineB = "2024-03-07T09:05:00,I,b\n";
  // The line that ends the waiting goes out in the same write as the held ones, after them. One
  // microsecond before the time bound the lines still wait; at the bound, or with a stamp older
  // than theirs, they are written. Being written is not being flushed: the flush count is 1 just
  // in the two cases that ask for a flush.
  struct Case {
    const char* name;
    // Takes the pointer itself by reference, so that a case can let the writer go.
    std::function<void(Writer&)> then;
    // After then: the text and the writes (0 while the lines wait).
    std::string text;
    int writes;
    int flushes;
  } cases[] = {
      {"nothing more", [](Writer&) {}, "", 0, 0},
      {"a line of another type",
       [](Writer& w) { w->logEntry(CStructuredErrorLogEntry(basq::CError("m"), kMorning, false)); },
       lineA + lineB + "2024-03-07T09:05:00,E,,-1,{\"-msg-\":\"m\"}\n", 1, 0},
      {"a flush", [](Writer& w) { w->flush(); }, lineA + lineB, 1, 1},
      {"a held line that asks for a flush", [](Writer& w) { w->logEntry(info(u"c", true)); },
       lineA + lineB + "2024-03-07T09:05:00,I,c\n", 1, 1},
      {"the writer going", [](Writer& w) { w = nullptr; }, lineA + lineB, 1, 0},
      {"a line just short of the time bound",
       [&](Writer& w) { w->logEntry(CStructuredInfoLogEntry(u"c", CTime::fromMicros(later.toMicros() - 1), false)); },
       "", 0, 0},
      {"a line at the time bound", [&](Writer& w) { w->logEntry(CStructuredInfoLogEntry(u"c", later, false)); },
       lineA + lineB + "2024-03-07T09:05:02,I,c\n", 1, 0},
      {"a line from a clock that went back",
       [](Writer& w) { w->logEntry(CStructuredInfoLogEntry(u"c", CTime::fromMicros(kMorning.toMicros() - 1), false)); },
       lineA + lineB + "2024-03-07T09:04:59,I,c\n", 1, 0},
      {"a line just short of the size bound", [&](Writer& w) { w->logEntry(info(big.substr(0, big.length() - 100))); },
       "", 0, 0},
      {"lines up to the size bound",
       [&](Writer& w) {
         w->logEntry(info(big));
         w->logEntry(info(big));
       },
       lineA + lineB + "2024-03-07T09:05:00,I," + big.toUTF8() + "\n2024-03-07T09:05:00,I," + big.toUTF8() + "\n", 1,
       0},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    P<CCountingStream> stream(new CCountingStream());
    Writer writer(new CStructuredLogWriterBase(stream));
    writer->holdLinesOfTypes(u"I");
    writer->logEntry(info(u"a"));
    writer->logEntry(info(u"b"));
    // The writer may be null from here on; the checks use the stream, which the test holds on its
    // own.
    c.then(writer);
    EXPECT_EQ(stream->text(), c.text);
    EXPECT_EQ(stream->writes, c.writes);
    EXPECT_EQ(stream->flushes, c.flushes);
  }
}

TEST(StructuredLogWriter, FlushReachesTheFilesThatReceiveTheEntry) {
  P<CCountingStream> a(new CCountingStream()), b(new CCountingStream());
  P<CStructuredLogWriterBase> wa(new CStructuredLogWriterBase(a)), wb(new CStructuredLogWriterBase(b));
  P<CStructuredLogMulticaster> all(new CStructuredLogMulticaster());
  all->addWriter(wa);
  all->addWriter(wb);
  all->addWriter(wa);
  // Removal goes by the writer, not by its stream: this other writer on the same stream was not
  // added, so wa stays and still gets the entry.
  all->removeWriter(P<CStructuredLogWriterBase>(new CStructuredLogWriterBase(a)));
  all->logEntry(info(u"flushed", true));
  EXPECT_EQ(a->text(), "2024-03-07T09:05:00,I,flushed\n");  // once, though added twice
  EXPECT_EQ(a->flushes, 1);
  EXPECT_EQ(b->flushes, 1);

  P<CStructuredLogWriterFilter> errorsOnly(new CStructuredLogWriterFilter(all));
  errorsOnly->include(u'E');
  errorsOnly->include(u'E');
  // The flush wish is dropped together with the entry that the filter holds back.
  errorsOnly->logEntry(info(u"dropped", true));
  EXPECT_EQ(a->flushes, 1);
  EXPECT_EQ(b->text(), "2024-03-07T09:05:00,I,flushed\n");
  errorsOnly->logEntry(CStructuredErrorLogEntry(basq::CError("m"), kMorning, false));
  EXPECT_EQ(b->text(), "2024-03-07T09:05:00,I,flushed\n2024-03-07T09:05:00,E,,-1,{\"-msg-\":\"m\"}\n");
  EXPECT_EQ(b->flushes, 1);
  // A filter that lets nothing through still passes flushes.
  P<CStructuredLogWriterFilter> none(new CStructuredLogWriterFilter(all));
  none->flush();
  EXPECT_EQ(a->flushes, 2);
  EXPECT_EQ(b->flushes, 2);
}

TEST(StructuredLogWriter, FilesAreAppendedToAndTruncatedOnRequest) {
  strxtest::TempDir dir;
  const std::string file = dir.file("structlog.txt");
  strxtest::writeFile(file, "old line\n");
  // The first flag truncates; both writers leave it false. Their lines alternate below without
  // overwriting each other, so each write must land at the file's current end and not where that
  // writer last stopped.
  P<CStructuredLogWriter> first(new CStructuredLogWriter(winPath(file), false, false));
  P<CStructuredLogWriter> second(new CStructuredLogWriter(winPath(file), false, false));
  first->logEntry(info(u"one"));
  second->logEntry(info(u"two"));
  first->logEntry(info(u"three"));
  // logInfo makes its own stamp, so just the end of this line can be compared.
  second->logInfo(u"four", true);
  std::vector<std::string> lines = reportstest::splitLines(strxtest::readFile(file));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "old line");
  EXPECT_EQ(lines[1], "2024-03-07T09:05:00,I,one");
  EXPECT_EQ(lines[2], "2024-03-07T09:05:00,I,two");
  EXPECT_EQ(lines[3], "2024-03-07T09:05:00,I,three");
  EXPECT_TRUE(lines[4].ends_with(",I,four"));

  P<CStructuredLogWriter> fresh(new CStructuredLogWriter(winPath(file), true, false));
  // The file is emptied by the constructor, before an entry is logged.
  EXPECT_EQ(std::filesystem::file_size(file), 0u);
  fresh->logError(basq::CError("gone"));
  EXPECT_TRUE(strxtest::readFile(file).ends_with(",E,,-1,{\"-msg-\":\"gone\"}\n"));

  P<CStructuredLogWriter> created(new CStructuredLogWriter(winPath(dir.file("new.txt")), false, false));
  created->logEntry(info(u"first"));
  EXPECT_EQ(strxtest::readFile(dir.file("new.txt")), "2024-03-07T09:05:00,I,first\n");
}

// A truncated log waits only while the clock still shows the second its old
// first entry was stamped with: a reader tells the new log by that stamp.
TEST(StructuredLogWriter, TruncatingWaitsOnlyWhileTheOldFirstStampIsNow) {
  strxtest::TempDir dir;
  const std::string file = dir.file("structlog.txt");
  const CTime stamped = CTime::fromCTime(1709802300);  // 2024-03-07T09:05:00
  std::atomic<int64_t> now{0};
  std::vector<int64_t> sleeps;
  CTime::setClock([&] { return CTime::fromMicros(now.load()); });
  // Sleeping moves the fake clock on, so a wait takes no real time and code that looks at the
  // clock again sees it pass.
  basq::CThread::setSleepHook([&](int64_t millis) {
    sleeps.push_back(millis);
    now += millis * 1000;
  });
  // The hooks refer to now and sleeps. Declared after them, this object is destroyed first, so the
  // hooks are gone before what they use.
  struct Restore {
    ~Restore() {
      CTime::setClock(nullptr);
      basq::CThread::setSleepHook(nullptr);
    }
  } restore;
  struct Case {
    const char* name;
    const char* old;  // the log before it is truncated; null: none
    int64_t nowMicros;
    // What is left of the second, rounded up to whole milliseconds: at 200000 microseconds 800
    // remain, and at 999999 the last microsecond still costs 1.
    int64_t wantMillis;
  } cases[] = {
      {"no old log", nullptr, stamped.toMicros() + 200000, 0},
      {"an old log shorter than a stamp", "2024-03-07T09:05", stamped.toMicros() + 200000, 0},
      {"an old log of an earlier second", "2024-03-07T09:04:59,I,a\n", stamped.toMicros() + 200000, 0},
      {"an old log of this second", "2024-03-07T09:05:00,I,a\n", stamped.toMicros() + 200000, 800},
      {"at the second's last microsecond", "2024-03-07T09:05:00,I,a\n", stamped.toMicros() + 999999, 1},
      {"unstamped, never shown by a clock", "xxxx-xx-xxTxx:xx:xx,I,a\n", stamped.toMicros(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(file);
    if (c.old) strxtest::writeFile(file, c.old);
    now = c.nowMicros;
    sleeps.clear();
    P<CStructuredLogWriter> writer(new CStructuredLogWriter(winPath(file), true, true));
    // Adds up the sleeps, so the wait may be made in one or several steps.
    int64_t slept = 0;
    for (int64_t m : sleeps) slept += m;
    EXPECT_EQ(slept, c.wantMillis);
    writer->logInfo(u"new", true);
    const std::string text = strxtest::readFile(file);
    // A full stamp to the second has 19 characters; a shorter old log has none that the new one
    // could repeat.
    if (c.old && std::string(c.old).size() >= 19) {
      EXPECT_NE(text.substr(0, 19), std::string(c.old).substr(0, 19));
    }
    EXPECT_TRUE(text.ends_with(",I,new\n")) << text;
  }
  // Several logs at once: the wait covers each one's second.
  EXPECT_EQ(CStructuredLogWriterBase::readStartStamp(winPath(dir.file("none.txt"))), "");
  now = stamped.toMicros() + 500000;
  sleeps.clear();
  // From 09:05:00.5, waiting out the stamp :00 leads straight into :01, which another log has, so
  // the wait must run to :02, two seconds after the start. The empty stamp asks for no wait.
  CStructuredLogWriterBase::waitUntilNewStamp({"2024-03-07T09:05:01", "2024-03-07T09:05:00", ""});
  EXPECT_EQ(now.load(), stamped.toMicros() + 2000000);
}

// --- two processes append to one log ---

TEST(StructuredLogAppendChild, Writes10000Lines) {
  const char* log = std::getenv("STRX_APPEND_CHILD_LOG");
  const char* name = std::getenv("STRX_APPEND_CHILD_NAME");
  // An ordinary run doesn't set the variables, so this test skips itself there.
  if (!log || !name) GTEST_SKIP() << "run by StructuredLogWriter.TwoProcessesAppendToOneLog";
  P<CStructuredLogWriter> writer(new CStructuredLogWriter(winPath(log), false, false));
  // Three parts separated by spaces, which the reading side splits again; the comma must survive
  // the trip through the line.
  for (int i = 0; i < 10000; ++i) writer->logInfo(String(name) + " " + basq::toString(i) + " padding,padding", false);
}

TEST(StructuredLogWriter, TwoProcessesAppendToOneLog) {
  strxtest::TempDir dir;
  const std::string log = dir.file("structlog.txt");
  auto child = [&](const char* name) {
    return reportstest::childCommand("STRX_APPEND_CHILD_LOG=" + strxtest::shellQuote(log) + " STRX_APPEND_CHILD_NAME=" + name,
                                     "StructuredLogAppendChild.*") + " > /dev/null 2>&1";
  };
  // Both children run at the same time, and the word is printed if both exit with zero. A child
  // that skipped its test would also exit with zero; the line counts below catch that.
  auto r = strxtest::runTool(child("A") + " & a=$!; " + child("B") + " & b=$!; wait $a && wait $b && echo both");
  ASSERT_EQ(r.out, "both\n");

  P<CStructuredLogReader> reader(new CStructuredLogReader(winPath(log)));
  std::map<String, int> next{{u"A", 0}, {u"B", 0}};
  int lines = 0;
  while (reader->nextAvailable()) {
    ++lines;
    auto entry = basq::dynamicCast<const CStructuredInfoLogEntry>(reader->get());
    ASSERT_TRUE(entry);
    std::vector<String> parts = entry->getInfoCode().split(u' ');
    ASSERT_EQ(parts.size(), 3u) << entry->getInfoCode().toUTF8();
    ASSERT_EQ(parts[2], "padding,padding");
    // Checked before the lookup below, which would add an unknown name to the map.
    ASSERT_TRUE(next.count(parts[0]));
    // The two processes may interleave in any way, but each one's numbers must come without gaps,
    // repeats or swaps: after A 4, the next line of A must be 5.
    ASSERT_EQ(basq::parseInt(parts[1]), next[parts[0]]++) << "out of order in " << parts[0].toUTF8();
  }
  EXPECT_EQ(lines, 20000);
  EXPECT_EQ(next[u"A"], 10000);
  EXPECT_EQ(next[u"B"], 10000);
  // The reader has consumed the log to its last byte, so no partial line is left at the end.
  EXPECT_EQ(reader->getCurrLineEndPosition(), reader->getLogLength());
}

}  // namespace
