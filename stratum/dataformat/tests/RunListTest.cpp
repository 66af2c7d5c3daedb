/*
 * Checks how a list of runs is sorted, trimmed, filtered and stored. Lists are built from short
 * tuples whose times follow from the run ID, so a limit in a test case can be compared with a run
 * by simple arithmetic. Trimming and filtering change the list in place, and the tests then look
 * at the IDs or the number of entries left. The storage tests compare a reloaded list and the
 * Python decoder's view with the original, then try damaged streams.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FormatTestHelpers.h"
#include "basq/Error.h"
#include "strx/EngineErrors.h"
#include "strx/RunList.h"

namespace strx {
namespace {

using basq::CTime;
using basq::String;
using strxtest::InBytes;
using strxtest::storedBytes;

CTime t(int64_t us) { return CTime::fromMicros(us); }

// Runs by ID, "F" or "P", ended or not; every run began at its ID (µs) and
// ended at 100 × its ID.
CRunList runs(const std::vector<std::tuple<int64_t, char, bool>>& entries) {
  // Legacy and begin time are both the ID, so run 2 began at 2 µs and ended at 200 µs. A default
  // CTime as end time marks a run that has not ended.
  CRunList list;
  for (auto [id, type, ended] : entries)
    list.getEntries().add(basq::P<CRunListEntry>(new CRunListEntry(
        id, type == 'F' ? runTypeFull : runTypePartial, t(id), t(id), ended ? t(100 * id) : CTime())));
  return list;
}

std::vector<int64_t> ids(const CRunList& list) {
  std::vector<int64_t> v;
  for (const auto& e : list.getEntries()) v.push_back(e->getRunID());
  return v;
}

TEST(RunList, TrimmingKeepsTheLastEntriesAndTheLastEndedFullRun) {
  using Entries = std::vector<std::tuple<int64_t, char, bool>>;
  // Here max is the number of last entries to keep, or -1 for no trimming. With keepFull, the
  // newest full run that ended before limit is kept as well; a default limit excludes no ended
  // run.
  struct Case {
    const char* name;
    Entries entries;
    int64_t max;
    bool keepFull;
    CTime limit;
    std::vector<int64_t> kept;
  } cases[] = {
      {"full run inside the last ones", {{1, 'F', true}, {2, 'P', true}, {3, 'P', true}}, 2, true, CTime(), {1, 2, 3}},
      {"full run set aside", {{1, 'F', true}, {2, 'P', true}, {3, 'P', true}, {4, 'P', true}}, 2, true, CTime(),
       {1, 3, 4}},
      {"without the flag", {{1, 'F', true}, {2, 'P', true}, {3, 'P', true}, {4, 'P', true}}, 2, false, CTime(),
       {3, 4}},
      {"m = 0 keeps only the full run", {{1, 'F', true}, {2, 'F', true}, {3, 'P', true}}, 0, true, CTime(), {2}},
      {"m = 0 and no full run", {{1, 'P', true}, {2, 'F', false}}, 0, true, CTime(), {}},
      {"full run ended at the limit is passed over", {{1, 'F', true}, {2, 'F', true}, {3, 'P', true}, {4, 'P', true}},
       1, true, t(200), {1, 4}},
      {"newest full run inside ends the search", {{1, 'F', true}, {2, 'P', true}, {3, 'F', true}}, 1, true, CTime(),
       {3}},
      {"m = -1 only sorts", {{3, 'P', true}, {1, 'F', true}, {2, 'P', false}}, -1, true, CTime(), {1, 2, 3}},
      {"unsorted input", {{4, 'P', true}, {1, 'F', true}, {3, 'P', true}, {2, 'P', true}}, 2, true, CTime(),
       {1, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CRunList list = runs(c.entries);
    // Example with limit 200 and max 1: run 4 stays as the last entry. Run 2 ended exactly at 200,
    // which is not before the limit, so the search goes on to run 1, which ended at 100. The
    // result is {1, 4}.
    list.sortAndKeepOnlyLastEntries(c.max, c.keepFull, c.limit);
    EXPECT_EQ(ids(list), c.kept);
  }
  // -1 is the lowest count with a meaning; anything below is an invalid argument and is named in
  // the message.
  CRunList list = runs({{1, 'F', true}});
  try {
    list.sortAndKeepOnlyLastEntries(-2, true, CTime());
    FAIL();
  } catch (const basq::CInvalidArgError& e) {
    EXPECT_TRUE(e.getMessage().contains(String("Invalid maxEntryCount: -2")));
  }
}

TEST(RunList, FilterJudgesOnlyTheLastEntry) {
  CRunList list;
  // There must be a last entry to judge, so an empty list is a state error and not a silent no-op.
  EXPECT_THROW(list.filterLastEntryWithIgnoreTime(CTime()), basq::CBadStateError);
  struct Case {
    const char* name;
    // The begin time decides when it is set, otherwise the legacy time. With legacy 10, begin 50
    // and ignore 40 the entry goes, although 10 lies before 40. An entry with neither time is
    // dropped even without an ignore time.
    CTime legacy, begin, ignore;
    bool kept;
  } cases[] = {
      {"no run files", CTime(), CTime(), CTime(), false},
      {"legacy file only", t(10), CTime(), CTime(), true},
      {"begin time counts before the legacy time", t(10), t(50), t(40), false},
      {"began before the ignore time", t(50), t(30), t(40), true},
      {"began at the ignore time", CTime(), t(40), t(40), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This first entry must survive in every case, so the size is 2 when the last entry is kept
    // and 1 when it is dropped.
    CRunList l = runs({{1, 'F', true}});
    l.getEntries().add(basq::P<CRunListEntry>(new CRunListEntry(2, runTypePartial, c.legacy, c.begin, CTime())));
    l.filterLastEntryWithIgnoreTime(c.ignore);
    EXPECT_EQ(l.getEntries().size(), c.kept ? 2u : 1u);
  }
}

TEST(RunList, StoredFormReadsBackAndPythonAgrees) {
  // The second ID needs more than 32 bits, so a narrowed ID would not read back the same.
  CRunList list = runs({{1, 'F', true}, {0x1234567890LL, 'P', false}});
  basq::TBuffer<unsigned char> bytes = storedBytes([&](auto& out) { list.store(out); });
  InBytes in(bytes);
  CRunList back;
  // An entry already present must be gone after loading, or the comparison below fails.
  back.getEntries().add(basq::P<CRunListEntry>(new CRunListEntry()));
  back.load(in.in);
  EXPECT_TRUE(back == list);
  EXPECT_FALSE(back != list);
  // The two lists hold separate entry objects, so equality has to compare their fields; one
  // changed end time is enough to make them differ.
  back.getEntries()[1]->setEndTime(t(1));
  EXPECT_TRUE(back != list);

  strxtest::Flat f = strxtest::pythonDecode("runlist", bytes);
  EXPECT_EQ(f["clean"], "1");
  EXPECT_EQ(f["entries.count"], "2");
  EXPECT_EQ(f["entries.1.runID"], std::to_string(0x1234567890LL));
  EXPECT_EQ(f["entries.1.runType"], "2");
  // A run that has not ended is stored with the largest 64-bit value as its end time.
  EXPECT_EQ(f["entries.1.endTime"], "9223372036854775807");
  EXPECT_EQ(f["entries.0.endTime"], "100");
}

TEST(RunList, RefusesOtherVersionsAndHostileCounts) {
  struct Case {
    const char* name;
    std::function<void(basq::CDataOutStream&)> write;
    int code;
    const char* message;
  } cases[] = {
      {"list version 2", [](auto& o) { o.writeUInt8(2).writeInt32(0); }, 1, "Unsupported version of CRunList data: 2"},
      {"entry version 0", [](auto& o) { o.writeUInt8(1).writeInt32(1); CRunListEntry().store(o); }, 1,
       "Unsupported version of CRunListEntry data: 0"},
      {"count 0x7FFFFFFF", [](auto& o) { o.writeUInt8(1).writeInt32(0x7FFFFFFF); CRunListEntry().store(o); }, 0,
       nullptr},
      {"negative count", [](auto& o) { o.writeUInt8(1).writeInt32(-5); }, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    basq::TBuffer<unsigned char> bytes = storedBytes(c.write);
    // The list's version byte and its four-byte count take up offsets 0 to 4, so the first entry
    // starts at 5.
    if (std::string(c.name) == "entry version 0") bytes[5] = 0;  // the entry's own version byte
    InBytes in(bytes);
    CRunList list;
    try {
      list.load(in.in);
      ADD_FAILURE() << "accepted";
    } catch (const CStreamFormatError& e) {
      EXPECT_EQ(e.getCode(), c.code);
      // The count cases give no message, so just their code is checked.
      if (c.message) {
        EXPECT_EQ(e.getMessage(), String(c.message));
      }
    }
  }
}

}  // namespace
}  // namespace strx
