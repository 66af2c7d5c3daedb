// Of several copies of a storage's index, the stored files choose the one
// whose rows they bear out against rows they contradict; where each copy
// holds rows they bear out, or a file that would tell fails to read, none
// is chosen.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "strx/IndexCopies.h"

using strx::CIndexCopyRows;
using strx::CIndexRow;

namespace {

// What the stored file at each place holds: its name and store time.
using Places = std::map<int64_t, std::pair<std::string, int64_t>>;

struct RowText {
  std::string name;
  int64_t place;
  int64_t storeTime;
};

CIndexCopyRows copyOf(const std::vector<RowText>& rows, std::vector<int64_t> filesToDelete = {}) {
  CIndexCopyRows copy;
  copy.readable = true;
  for (const RowText& r : rows) copy.rows[basq::String::fromUTF8(r.name)] = CIndexRow{r.place, r.storeTime, 10};
  copy.filesToDelete.insert(filesToDelete.begin(), filesToDelete.end());
  return copy;
}

CIndexCopyRows unreadable() { return CIndexCopyRows(); }

// The first run: a run file, its end and a data item.
const std::vector<RowText> kFirstRun = {{"R-1", 1, 100}, {"R-1-E", 2, 101}, {"D-a", 3, 100}};
const Places kFirstRunPlaces = {{1, {"R-1", 100}}, {2, {"R-1-E", 101}}, {3, {"D-a", 100}}};

std::vector<RowText> with(std::vector<RowText> rows, const std::vector<RowText>& more) {
  for (const RowText& r : more) {
    bool replaced = false;
    for (RowText& old : rows)
      if (old.name == r.name) {
        old = r;
        replaced = true;
      }
    if (!replaced) rows.push_back(r);
  }
  return rows;
}

std::vector<RowText> without(std::vector<RowText> rows, const std::string& name) {
  std::vector<RowText> out;
  for (const RowText& r : rows)
    if (r.name != name) out.push_back(r);
  return out;
}

Places placesWith(Places places, const Places& more, const std::vector<int64_t>& gone = {}) {
  for (const auto& [place, held] : more) places[place] = held;
  for (int64_t place : gone) places.erase(place);
  return places;
}

// Reads a row's place in places, counting the reads; the places in failing
// do not read.
strx::IndexRowCheck readsOf(const Places& places, size_t& reads, const std::set<int64_t>& failing = {}) {
  return [&places, &reads, failing](const basq::String& name, const CIndexRow& row) {
    ++reads;
    if (failing.count(row.fileID)) return strx::RowEvidence::unread;
    auto it = places.find(row.fileID);
    if (it == places.end()) return strx::RowEvidence::gone;
    return it->second.first == name.toUTF8() && it->second.second == row.storeTime ? strx::RowEvidence::borneOut
                                                                                    : strx::RowEvidence::contradicted;
  };
}

struct Case {
  const char* what;
  std::vector<CIndexCopyRows> copies;
  Places places;
  size_t chosen;  // copies.size(): none
  std::set<int64_t> failing = {};
};

}  // namespace

TEST(IndexCopies, TheStoredFilesChooseTheCopy) {
  const auto secondRun = with(kFirstRun, {{"R-2", 4, 200}, {"R-2-E", 5, 201}, {"D-b", 6, 200}});
  const Places secondRunPlaces = placesWith(kFirstRunPlaces, {{4, {"R-2", 200}}, {5, {"R-2-E", 201}}, {6, {"D-b", 200}}});
  const Case cases[] = {
      {"the newer run's copy, listed second", {copyOf(kFirstRun), copyOf(secondRun)}, secondRunPlaces, 1},
      {"the newer run's copy, listed first", {copyOf(secondRun), copyOf(kFirstRun)}, secondRunPlaces, 0},
      // The name keeps its place; the file there is the newer store.
      {"a name stored again",
       {copyOf(kFirstRun), copyOf(with(kFirstRun, {{"D-a", 3, 300}}))},
       placesWith(kFirstRunPlaces, {{3, {"D-a", 300}}}),
       1},
      {"a row whose file the newer run deleted",
       {copyOf(with(kFirstRun, {{"D-old", 7, 90}})), copyOf(secondRun)},
       secondRunPlaces,
       1},
      {"a row that the newer copy dropped and whose file waits to be deleted",
       {copyOf(with(kFirstRun, {{"D-old", 7, 90}})), copyOf(kFirstRun, {7})},
       placesWith(kFirstRunPlaces, {{7, {"D-old", 90}}}),
       1},
      {"a copy whose own new rows the files contradict",
       {copyOf(with(kFirstRun, {{"R-9", 9, 900}})), copyOf(kFirstRun)},
       kFirstRunPlaces,
       1},
      {"two copies with the same rows", {copyOf(kFirstRun), copyOf(kFirstRun)}, kFirstRunPlaces, 0},
      {"each copy lacks a row that the other has and the files bear out",
       {copyOf(without(secondRun, "D-b")), copyOf(without(secondRun, "R-2-E"))},
       secondRunPlaces,
       2},
      {"a copy that does not read as an index", {unreadable(), copyOf(kFirstRun)}, kFirstRunPlaces, 1},
      {"no copy reads", {unreadable(), unreadable()}, kFirstRunPlaces, 2},
      {"three copies, the newest in the middle",
       {copyOf(kFirstRun), copyOf(with(secondRun, {{"R-3", 8, 300}})), copyOf(secondRun)},
       placesWith(secondRunPlaces, {{8, {"R-3", 300}}}),
       1},
      // Only what was read decides.
      {"the newer copy's only new row does not read",
       {copyOf(kFirstRun), copyOf(with(kFirstRun, {{"D-b", 6, 200}}))},
       placesWith(kFirstRunPlaces, {{6, {"D-b", 200}}}),
       2,
       {6}},
      {"the newer copy's only new row does not read, listed first",
       {copyOf(with(kFirstRun, {{"D-b", 6, 200}})), copyOf(kFirstRun)},
       placesWith(kFirstRunPlaces, {{6, {"D-b", 200}}}),
       2,
       {6}},
      {"none of the newer run's rows reads", {copyOf(kFirstRun), copyOf(secondRun)}, secondRunPlaces, 2, {4, 5, 6}},
      {"one of the newer run's rows does not read, the others do",
       {copyOf(kFirstRun), copyOf(secondRun)},
       secondRunPlaces,
       1,
       {4}},
      {"the older copy's row that would be contradicted does not read",
       {copyOf(with(kFirstRun, {{"D-old", 7, 90}})), copyOf(secondRun)},
       secondRunPlaces,
       2,
       {7}},
      {"a name stored again whose file does not read",
       {copyOf(kFirstRun), copyOf(with(kFirstRun, {{"D-a", 3, 300}}))},
       placesWith(kFirstRunPlaces, {{3, {"D-a", 300}}}),
       2,
       {3}},
      // An older copy cannot have dropped rows stored after its own.
      {"an older copy whose files to delete name the newer run's files",
       {copyOf(kFirstRun, {4, 5, 6}), copyOf(secondRun)},
       secondRunPlaces,
       1},
      {"the same, listed second",
       {copyOf(secondRun), copyOf(kFirstRun, {4, 5, 6})},
       secondRunPlaces,
       0},
      // Gone, not unreadable: the older copy is not the newest state.
      {"the newer run's end file gone, its other files there",
       {copyOf(secondRun), copyOf(kFirstRun)},
       placesWith(secondRunPlaces, {}, {5}),
       2},
      {"the same, listed second", {copyOf(kFirstRun), copyOf(secondRun)}, placesWith(secondRunPlaces, {}, {5}), 2},
      {"the same, with the newer run's files unread",
       {copyOf(kFirstRun, {4, 5, 6}), copyOf(secondRun)},
       secondRunPlaces,
       2,
       {4, 5, 6}},
  };
  for (const Case& c : cases) {
    size_t reads = 0;
    EXPECT_EQ(strx::chooseIndexCopy(c.copies, readsOf(c.places, reads, c.failing)), c.chosen) << c.what;
  }
}

// Copies that differ in many rows cost a bounded number of reads.
TEST(IndexCopies, ManyDifferingRowsAreReadOnlyInPart) {
  std::vector<RowText> newer = kFirstRun;
  Places places = kFirstRunPlaces;
  for (int64_t i = 0; i < 5000; ++i) {
    const std::string name = "D-n" + std::to_string(i);
    newer.push_back({name, 10 + i, 500});
    places[10 + i] = {name, 500};
  }
  size_t reads = 0;
  EXPECT_EQ(strx::chooseIndexCopy({copyOf(kFirstRun), copyOf(newer)}, readsOf(places, reads)), 1u);
  EXPECT_LE(reads, 64u);
}
