// Our lines against an independent reader and writer of the grammar
// (structlog_grammar.py): random entries written here must read there as
// the same values and be written back byte for byte, and random entries
// written there must read here as theirs.

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "ReportTestSupport.h"
#include "basq/Error.h"
#include "strx/BackupReportEntries.h"
#include "strx/BackupReportReader.h"
#include "strx/BackupStateLogEntry.h"
#include "strx/StructuredErrorLogEntry.h"
#include "strx/StructuredInfoLogEntry.h"
#include "strx/StructuredLogWriter.h"

using basq::CError;
using basq::CProps;
using basq::CTime;
using basq::P;
using basq::PC;
using basq::String;
using namespace strx;

namespace {

// --- records: the values of an entry as one line of tab-separated fields ---

std::string hx(const String& s) {
  // Hex keeps tabs and line feeds inside a value from splitting the tab-separated record; "ab"
  // becomes 6162.
  std::string utf8 = s.toUTF8();
  return basq::hexEncode(utf8.data(), utf8.size()).toUTF8();
}
// Whole seconds are enough, because entry lines carry no fraction; kMorning becomes 1709802300.
std::string tm(CTime t) { return t.isValid() ? std::to_string(t.toCTime()) : "unset"; }
std::string num(int64_t v) { return std::to_string(v); }

// Appends the number of levels, then for each level, from the error down through its causes, the
// domain, code, message, property count and the key and value pairs. A null error adds just the
// field 0. The levels are gathered apart because their count has to come first.
void errorRecord(const CError* e, std::vector<std::string>& r) {
  std::vector<std::string> levels;
  size_t count = 0;
  for (PC<CError> level = e ? PC<CError>(e->clone()) : nullptr; level; level = level->getCause()) {
    ++count;
    std::map<String, String> props;
    // The map puts the properties in key order, so the record does not depend on the order in
    // which the error holds them. The count below is taken from the map too, and so matches the
    // pairs written.
    for (const auto& [k, v] : level->getProps()) props[k] = v;
    levels.push_back(hx(level->getDomain()));
    levels.push_back(num(level->getCode()));
    levels.push_back(hx(level->getMessage()));
    levels.push_back(num(static_cast<int64_t>(props.size())));
    for (const auto& [k, v] : props) {
      levels.push_back(hx(k));
      levels.push_back(hx(v));
    }
  }
  r.push_back(num(static_cast<int64_t>(count)));
  r.insert(r.end(), levels.begin(), levels.end());
}

// Type and time come first, followed by the values of the concrete entry class in a fixed order.
// The grammar script's expectations are compared with this text, so a changed field or order here
// has to be matched there.
std::string record(const CStructuredLogEntry& entry) {
  char16_t type = entry.getTypeChar();
  std::vector<std::string> r{std::string(1, static_cast<char>(type)), tm(entry.getTime())};
  if (auto e = dynamic_cast<const CStructuredInfoLogEntry*>(&entry)) {
    r.push_back(hx(e->getInfoCode()));
  } else if (auto e = dynamic_cast<const CStructuredErrorLogEntry*>(&entry)) {
    errorRecord(&e->getError(), r);
  } else if (auto e = dynamic_cast<const CBackupReportFolderEntry*>(&entry)) {
    r.push_back(hx(e->getFolderPath().getPath()));
  } else if (auto e = dynamic_cast<const CBackupReportFolderItemEntry*>(&entry)) {
    const CFolderItem& i = e->getFolderItem();
    r.insert(r.end(), {num(e->getBackupItemStatus()), num(i.isFaulty()), num(i.getType()), hx(i.getName()),
                       num(i.getSize()), tm(i.getDataModifiedTime())});
    errorRecord(e->getError().get(), r);
  } else if (auto e = dynamic_cast<const CBackupReportMetaInfoEntry*>(&entry)) {
    r.insert(r.end(), {hx(e->getBackupPlanName()), num(e->getTimeZoneOffsetMinutes())});
  } else if (auto e = dynamic_cast<const CBackupReportVolumeEntry*>(&entry)) {
    r.insert(r.end(), {hx(e->getVolumeID()), hx(e->getBestVolumeMountPoint()), hx(e->getVolumeLabel()),
                       num(e->getVolumeSize()), num(e->getBackupType()), num(e->getBackupPayloadSourceSize()),
                       num(e->getBackupPayloadDestSize()), num(e->getBackupOverheadSize())});
    errorRecord(e->getError().get(), r);
    const CBadSectorInfo& b = e->getBadSectorInfo();
    r.insert(r.end(), {num(b.getKnownCount()), num(b.getUnknownCount()), num(b.getUndeterminedCount())});
  } else if (auto e = dynamic_cast<const CBackupVerifierResultLogEntry*>(&entry)) {
    r.push_back(num(e->getBackupVerifierResult()));
  }
  std::string line;
  // The empty-line test finds the first field only because that field is the type character and
  // never empty. Later empty fields still get their tab, so the columns stay in place.
  for (const auto& f : r) line += (line.empty() ? "" : "\t") + f;
  return line;
}

// --- random entries ---

class CRandomEntries {
 public:
  // A fixed seed makes a run repeatable with the same build. The engine's sequence is set by the
  // C++ standard, but that of the distribution in pick is not, so another standard library may
  // give other entries.
  explicit CRandomEntries(uint64_t seed) : m_rng(seed) {}

  P<CStructuredLogEntry> next() {
    CTime time = stamp();
    switch (pick(7)) {
      // Info entries drop line breaks and log an error about it, so their text is drawn without
      // any.
      case 0: return new CStructuredInfoLogEntry(text(false), time, false);
      case 1: return new CStructuredErrorLogEntry(*error(0), time, false);
      case 2: {
        const char16_t* roots[] = {u"C:\\", u"|$|/", u"|:p/", u""};
        return new CBackupReportFolderEntry(CBackupPath(String(roots[pick(4)]) + text(true)), time);
      }
      case 3: {
        auto status = static_cast<CBackupReportFolderItemEntry::BackupItemStatus>(pick(3));
        CFolderItem item(static_cast<basq::IFileInfoBase::Type>(pick(5)), text(true), number(), stamp());
        item.setFaulty(pick(2) == 1);
        // Only the Error status can carry an error, and in one of five such cases it has none,
        // which covers the missing error as well.
        P<CError> e = status == CBackupReportFolderItemEntry::Error && pick(5) > 0 ? error(0) : nullptr;
        return new CBackupReportFolderItemEntry(status, item, e.get(), time);
      }
      // The offset runs from 0 - 720 to 1560 - 720, that is from -720 to 840 minutes, or UTC-12 to
      // UTC+14.
      case 4: return new CBackupReportMetaInfoEntry(text(true), static_cast<int>(pick(1561)) - 720, time);
      case 5: {
        P<CError> e = pick(2) ? error(0) : nullptr;
        // Separate statements fix the order of the draws; inside an argument list the compiler
        // would be free to choose it.
        String id = text(true), mount = text(true), label = text(true);
        int64_t size = number();
        auto type = static_cast<VolumeBackupType>(pick(2));
        int64_t src = number(), dst = number(), overhead = number();
        int64_t known = number(), unknown = number(), undetermined = number();
        return new CBackupReportVolumeEntry(id, mount, label, size, type, src, dst, overhead,
                                            CBadSectorInfo(known, unknown, undetermined), e.get(), time);
      }
      default:
        return new CBackupVerifierResultLogEntry(static_cast<CBackupVerifierResultLogEntry::VerifyResult>(pick(5)),
                                                 time);
    }
  }

 private:
  // The distribution includes both ends, hence n - 1. n must be at least 1, since 0 would wrap
  // around to the largest 64-bit value.
  uint64_t pick(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(m_rng); }

  String text(bool lineBreaks) {
    // The pool mixes the grammar's separators, quotes and escapes with control characters and
    // characters of one to four UTF-8 bytes. Those from 0x10000 up need two UTF-16 units.
    static const char32_t kPool[] = {U'a', U'b', U'c', U'X', U'Y', U'Z', U'0', U'1', U'9', U' ', U'_', U'-',
                                     U'|', U':', U'\\', U'"', U',', U';', U'{', U'}', U'*', U'n', U'r', U'\t',
                                     U'\n', U'\r', 0, 1, 0x1f, 0x7f, U'ä', U'ß', U'€', U'漢', 0xfffd,
                                     0x1f600, 0x10000, 0x10ffff};
    String s;
    for (uint64_t n = pick(12); n > 0; --n) {
      char32_t c = kPool[pick(std::size(kPool))];
      // A line break is replaced, not skipped, so the drawn length of 0 to 11 characters holds.
      if (!lineBreaks && (c == U'\n' || c == U'\r')) c = U'x';
      s += String::fromCodePoint(c);
    }
    return s;
  }

  // One in ten is unset. The others fall within 36525 days from the start of 2000, thus up to the
  // end of 2099, and keep a four-digit year.
  CTime stamp() { return pick(10) == 0 ? CTime() : CTime::fromCTime(946684800 + static_cast<int64_t>(pick(3155760000))); }

  // Half of the cases or more are edge values: zero, -1 and both 64-bit limits. The full-range
  // case yields negative numbers too.
  int64_t number() {
    switch (pick(6)) {
      case 0: return 0;
      case 1: return -1;
      case 2: return INT64_MAX;
      case 3: return INT64_MIN;
      case 4: return static_cast<int64_t>(m_rng());
      default: return static_cast<int64_t>(pick(1000000));
    }
  }

  P<CError> error(int depth) {
    CProps props;
    for (uint64_t n = pick(4); n > 0; --n) {
      String key = text(true);
      // An error line keeps the message under "-msg-" among the properties, so a property with
      // that name would clash with it.
      if (key != "-msg-" && key != "-cause-") props.set(key, text(true));
    }
    // Causes stop at depth 3, so a chain has at most four levels; above that, two in five errors
    // get one.
    P<CError> cause = depth < 3 && pick(5) < 2 ? error(depth + 1) : nullptr;
    return new CError(text(true), text(true), number(), props, cause.get());
  }

  std::mt19937_64 m_rng;
};

// The path is relative, so the tests must be started from the folder that contains reports.
std::string python() { return "python3 reports/tests/structlog_grammar.py"; }

TEST(StructuredLogGrammar, AnIndependentParserReadsAndWritesOurLines) {
  strxtest::TempDir dir;
  std::string expected;
  {
    // The inner scope ends the writer before the script opens the log.
    P<CStructuredLogWriter> writer(new CStructuredLogWriter(reportstest::winPath(dir.file("ours.log")), true, false));
    CRandomEntries random(20240307);
    for (int i = 0; i < 1000; ++i) {
      P<CStructuredLogEntry> entry = random.next();
      writer->logEntry(*entry);
      expected += record(*entry) + "\n";
    }
  }
  strxtest::writeFile(dir.file("ours.expect"), expected);
  auto r = strxtest::runTool(python() + " check " + dir.file("ours.log") + " " + dir.file("ours.expect"));
  EXPECT_EQ(r.exitCode, 0) << r.out;
  // Converting UTF-8 to UTF-8 fails on malformed bytes, so exit code 0 shows that the whole log is
  // valid UTF-8.
  EXPECT_EQ(strxtest::runTool("iconv -f UTF-8 -t UTF-8 " + dir.file("ours.log") + " > /dev/null").exitCode, 0);
}

TEST(StructuredLogGrammar, WeReadTheIndependentWritersLines) {
  strxtest::TempDir dir;
  auto r = strxtest::runTool(python() + " generate 7 1000 " + dir.file("theirs.log") + " " + dir.file("theirs.expect"));
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(strxtest::runTool("iconv -f UTF-8 -t UTF-8 " + dir.file("theirs.log") + " > /dev/null").exitCode, 0);
  std::vector<std::string> want = reportstest::splitLines(strxtest::readFile(dir.file("theirs.expect")));
  ASSERT_EQ(want.size(), 1000u);

  P<CBackupReportReader> reader(new CBackupReportReader(reportstest::winPath(dir.file("theirs.log"))));
  size_t n = 0;
  for (; reader->nextAvailable(); ++n) {
    // Guards the index below against surplus entries; the comparison after the loop catches a
    // reader that stops too early.
    ASSERT_LT(n, want.size());
    EXPECT_EQ(record(*reader->get()), want[n]) << "line " << n + 1;
  }
  EXPECT_EQ(n, want.size());
}

}  // namespace
