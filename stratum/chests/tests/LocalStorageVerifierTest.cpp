// The verifier finds what was done to a storage behind its back, changes
// nothing, and resumed from its state finds the same.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "LocalStorageTestUtil.h"
#include "strx/EngineErrors.h"
#include "strx/LocalStorageVerifier.h"

using basq::P;
using chesttest::CTestLocalStorage;
using strx::CLocalStorageVerifier;
using Error = CLocalStorageVerifier::CVerifyError;
namespace fs = std::filesystem;

namespace {

class VerifierTest : public ::testing::Test, public chesttest::StorageFolder {
 protected:
  void populate(int n) {
    P<CTestLocalStorage> s = open();
    for (int i = 1; i <= n; ++i) s->put("F-rev-1-B-" + std::to_string(i), std::string(20 + i, 'a' + i % 26));
  }
  std::string file(int id) const { return base() + "/0/0/0/" + std::to_string(id); }
  void sql(const std::string& q) const {
    strxtest::mustRunTool("sqlite3 " + strxtest::shellQuote(base() + "/index") + " " + strxtest::shellQuote(q));
  }
  P<CLocalStorageVerifier> verifier() { return new CLocalStorageVerifier(fs.get(), baseURI(), tempURI()); }
  std::vector<std::string> m_names;  // of the last run's errors

  // The errors, as (kind, file ID), of a run to the end, resumed from the
  // stored state every `resumeEvery` steps (0: never).
  std::vector<std::pair<int, int64_t>> run(int resumeEvery = 0, int* steps = nullptr) {
    P<CLocalStorageVerifier> v = verifier();
    int n = 0;
    while (!v->isFinished()) {
      v->work();
      ++n;
      if (resumeEvery && n % resumeEvery == 0) {
        basq::CBufferStream state;
        basq::CDataOutStream out(state);
        v->storeState(out);
        state.seek(0);
        basq::CDataInStream in(state);
        v = verifier();
        v->loadState(in);
      }
      if (n > 10000) throw basq::CError("the verifier does not end");
    }
    if (steps) *steps = n;
    EXPECT_EQ(v->getStatus().getAction(), strx::CBackupStatus::idle);
    // Finished, it holds no connection to the index, which a repair may
    // replace, but keeps the names of its errors' files.
    EXPECT_FALSE(v->getDB());
    m_names.clear();
    for (const Error& e : v->getErrorList())
      m_names.push_back((e.getFileName().isEmpty() ? v->getErrorFileName(e.getFileID()) : e.getFileName()).toUTF8());
    std::vector<std::pair<int, int64_t>> errors;
    for (const Error& e : v->getErrorList()) errors.emplace_back(e.getType(), e.getFileID());
    return errors;
  }
  // Every file of the folder with its size and time: what a verifier must
  // leave as it is.
  std::string listing() const {
    return strxtest::runTool("cd " + strxtest::shellQuote(base()) + " && ls -lR --time-style=+%s.%N").out;
  }
};

TEST_F(VerifierTest, ACleanStorageTakesOneStepPerEntryAndRow) {
  populate(5);
  const std::string before = listing();
  int steps = 0;
  EXPECT_TRUE(run(0, &steps).empty());
  // Open the index; the root lists "0" and "index"; 0, 0/0 and 0/0/0 hold
  // one, one and five entries; five rows; the two closing steps.
  EXPECT_EQ(steps, 1 + 2 + 1 + 1 + 5 + 5 + 2);
  EXPECT_EQ(listing(), before);

  P<CLocalStorageVerifier> v = verifier();
  for (int i = 0; i < 6; ++i) v->work();
  strx::CBackupStatus status = v->getStatus();
  EXPECT_EQ(status.getAction(), strx::CBackupStatus::working);
  EXPECT_EQ(status.getCurrentItem(), basq::fromHostPath(file(1)).toString());
  EXPECT_GT(status.getFileSizeDone(), 0);
}

TEST_F(VerifierTest, DamageOfEachKindIsFoundAndResumingFindsTheSame) {
  populate(8);
  // A flipped data byte, a deleted file, a file without a row, a row whose
  // store time is one microsecond off, a file shorter than its digest.
  { std::fstream f(file(2), std::ios::in | std::ios::out | std::ios::binary); f.seekp(7); f.put('Z'); }
  fs::remove(file(3));
  fs::copy_file(file(4), file(9));
  sql("update files set storeTime = storeTime + 1 where id = 5");
  std::ofstream(file(6), std::ios::trunc) << "short";
  // Not verified: a name that is no number, a hidden file, and a link named
  // "1" to a folder outside that holds a damaged file at 0/0/7.
  std::ofstream(base() + "/0/0/0/x") << "x";
  std::ofstream(base() + "/0/0/0/.7") << "x";
  fs::create_directories(dir.file("outside/0/0"));
  std::ofstream(dir.file("outside/0/0/7")) << "damaged";
  fs::create_directory_symlink(dir.file("outside"), base() + "/1");
  const std::string before = listing();

  std::vector<std::pair<int, int64_t>> got = run();
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_EQ(m_names[i], got[i].first == 2 ? "" : "F-rev-1-B-" + std::to_string(got[i].second)) << i;
  std::sort(got.begin(), got.end() - 1);  // the listing's order of files is the file system's
  EXPECT_EQ(got, (std::vector<std::pair<int, int64_t>>{{2, 9}, {3, 5}, {4, 2}, {4, 6}, {1, 3}}));
  for (int every : {1, 2, 3, 5}) {
    std::vector<std::pair<int, int64_t>> resumed = run(every);
    std::sort(resumed.begin(), resumed.end() - 1);
    EXPECT_EQ(resumed, got) << "resumed every " << every << " steps";
  }
  EXPECT_EQ(listing(), before);
}

// A row whose file a killed writer left whole in its write cache (the
// next writer moves it) is no missing file; one whose cache copy the crash
// cut short is.
TEST_F(VerifierTest, ARowWhoseFileWaitsInTheWriteCacheIsNotMissing) {
  populate(3);
  fs::create_directories(base() + "/writeCache");
  fs::rename(file(2), base() + "/writeCache/5");
  fs::copy_file(file(3), base() + "/writeCache/6");
  std::filesystem::resize_file(base() + "/writeCache/6", 10);
  fs::remove(file(3));
  EXPECT_EQ(run(), (std::vector<std::pair<int, int64_t>>{{1, 3}}));
}

// Links name the batches that a folder revision reads and the base items
// that an item reads; one whose target has no row at all (stored never, or
// lost with its row) is found from the index alone. Links of an unfinished
// revision, of an item without a head, and a revision's links to items
// (written when an upload begins, so an upload that failed leaves one) may
// name what is not stored.
TEST_F(VerifierTest, LinkedBatchesAndItemsWithoutARowAreMissingFiles) {
  const auto item = [](int n) { return "1a-400-1-2-aXRlbQ" + std::to_string(n) + "-3-bmFtZQ"; };
  {
    P<CTestLocalStorage> s = open();
    // Revision cA-1 stored two batches; cA-2 (complete) links both, cA-3
    // (no last index part yet) links a batch and an item not stored.
    for (const char* name : {"F-cA-1-I-0-FL-20", "F-cA-1-B-0", "F-cA-1-B-1", "F-cA-2-I-0-D", "F-cA-2-I-1-DL-20",
                             "F-cA-1-B-0-LF-cA-2", "F-cA-1-B-1-LF-cA-2", "F-cA-3-I-0-D", "F-cA-1-B-7-LF-cA-3"})
      s->put(name, name);
    // Item 1 stored and linked by cA-2; item 3 builds on item 1; item 4 on
    // item 5, which has no head (an upload that never ended).
    for (const std::string& name : {"D-" + item(1) + "-H", "D-" + item(1) + "-LF-cA-2", "D-" + item(3) + "-H",
                                    "D-" + item(1) + "-LD-" + item(3), "D-" + item(4) + "-LD-" + item(5),
                                    "D-" + item(6) + "-LF-cA-3"})
      s->put(name, name);
  }
  EXPECT_TRUE(run().empty()) << m_names.size();

  {
    P<CTestLocalStorage> s = open();
    // Lost with their rows: a batch two revisions link, and an item head
    // that a revision links and a stored item builds on.
    s->put("F-cA-1-B-1-LF-cA-1b", "a second linking revision");
    s->put("F-cA-1b-I-0-FL-20", "its last part");
    s->deleteStorageFile(basq::String("F-cA-1-B-1"), false);
    s->deleteStorageFile(basq::String("D-" + item(1) + "-H"), false);
    s->put("D-" + item(2) + "-LF-cA-2", "the link of an upload that failed");
  }
  const std::vector<std::string> missing = {"D-" + item(1) + "-H", "F-cA-1-B-1"};
  for (int every : {0, 1, 2, 3}) {
    SCOPED_TRACE(every);
    const std::vector<std::pair<int, int64_t>> got = run(every);
    EXPECT_EQ(got, (std::vector<std::pair<int, int64_t>>(2, {Error::missingFile, -1})));
    // Rows in name order: "D-" sorts first.
    EXPECT_EQ(m_names, missing);
  }
}

TEST_F(VerifierTest, ACorruptOrMissingIndexGivesOneError) {
  populate(20);
  // Every page of the index but the first overwritten: SQLite opens it and
  // finds it corrupt when the rows are read.
  {
    const auto size = fs::file_size(base() + "/index");
    std::fstream f(base() + "/index", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(4096);
    const std::string junk(size - 4096, '\x5a');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  fs::remove(file(2));
  EXPECT_EQ(run(), (std::vector<std::pair<int, int64_t>>{{0, -1}}));

  // No index at all: the same single error, and no index appears.
  fs::remove(base() + "/index");
  const std::string before = listing();
  EXPECT_EQ(run(), (std::vector<std::pair<int, int64_t>>{{0, -1}}));
  EXPECT_EQ(listing(), before);
  EXPECT_FALSE(fs::exists(base() + "/index"));
}

// Rows whose names do not read back as stored (bytes that are not UTF-8 read
// as U+FFFD, which sorts before them) would begin the next page again: the
// walk stops there and the index counts as damaged, resumed or not. The
// emoji sorts between the replacement and the byte 0xff.
TEST_F(VerifierTest, RowsAWalkCannotGetPastMakeTheIndexDamagedNotAnEndlessWalk) {
  for (const char* damage : {"update files set name = cast(x'462dff' as text) where id = 3",
                             "update files set name = cast(x'462dfe' as text) where id = 2;"
                             "update files set name = cast(x'462dff' as text) where id = 3",
                             "update files set name = 'F-\xF0\x9F\x98\x80' where id = 2;"
                             "update files set name = cast(x'462dff' as text) where id = 3"}) {
    SCOPED_TRACE(damage);
    fs::remove_all(base());
    populate(3);
    sql(damage);
    EXPECT_EQ(run(), (std::vector<std::pair<int, int64_t>>{{0, -1}}));
    EXPECT_EQ(run(1), (std::vector<std::pair<int, int64_t>>{{0, -1}}));
  }
}

TEST_F(VerifierTest, StatesOfAnotherVersionAreRefused) {
  P<CLocalStorageVerifier> v = verifier();
  basq::CBufferStream state;
  basq::CDataOutStream out(state);
  v->storeState(out);
  state.getBuffer()[0] = 2;
  state.seek(0);
  basq::CDataInStream in(state);
  try {
    verifier()->loadState(in);
    ADD_FAILURE();
  } catch (const strx::CStreamFormatError& e) {
    EXPECT_EQ(e.getMessage(), basq::String("Invalid local storage verifier state version 2"));
  }
}

}  // namespace
