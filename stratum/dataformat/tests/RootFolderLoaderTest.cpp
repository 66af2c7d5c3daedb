/*
 * Drives the root folder loader against an in-memory storage and checks which run files it fetches
 * and which folder paths it gathers. A test first lets the fixture put runs into the storage, then
 * makes a loader and calls work until it reports that it is finished. A step gets the list of
 * runs, picks the next run or downloads a file, and slow operations take further steps. The
 * outcome is judged by the gathered paths, the storage's log of calls and the captured messages.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FormatTestHelpers.h"
#include "basq/Error.h"
#include "basq/Log.h"
#include "strx/LegacyRunInfo.h"
#include "strx/RootFolderLoader.h"
#include "strx/RunInfoBase.h"
#include "strxtest/MemoryStorage.h"

namespace strx {
namespace {

using basq::CTime;
using basq::String;
using basq::TBuffer;
using strxtest::CMemoryBackupStorage;
using strxtest::storedBytes;

// One storage serves all runs of a fixture. It hands out ascending run IDs, so runs must be added
// in the order in which they are meant to have happened.
struct LoaderFixture {
  basq::P<CMemoryBackupStorage> storage{new CMemoryBackupStorage()};
  basq::P<CBackupParams> params = strxtest::nullCipherParams();

  std::string endRunFile(const std::vector<const char16_t*>& roots) {
    CEndRunFileWriter w(params.get());
    for (const char16_t* r : roots) w.getRunInfo().addRootFolderPath(CBackupPath(r));
    return strxtest::bytesText(storedBytes([&](auto& out) { w.store(out); }));
  }
  std::string legacyRunFile(const std::vector<const char16_t*>& roots) {
    CLegacyRunFileWriter w(params.get());
    for (const char16_t* r : roots) w.getRunInfo().addRootFolderPath(CBackupPath(r));
    return strxtest::bytesText(storedBytes([&](auto& out) { w.store(out); }));
  }
  // A run as the backuper makes it: begin-run and legacy files, then,
  // when ended, the end-run file and the legacy file again.
  int64_t run(RunType type, const std::vector<const char16_t*>& roots, bool ended = true) {
    std::string begin = "begin", legacy = legacyRunFile(roots);
    // The begin-run content is just five bytes of plain text, while the legacy bytes come from the
    // real writer. The roots of a run that never ends can therefore be had from its legacy file.
    basq::P<basq::IBase> id = storage->beginRun(type, begin.data(), 5, legacy.data(), static_cast<int>(legacy.size()))
                                  ->getResult();
    int64_t runID = basq::castTo<basq::TSimpleType<int64_t>>(id)->get();
    if (ended) {
      std::string end = endRunFile(roots);
      storage->endRun(runID, end.data(), static_cast<int>(end.size()), legacy.data(), static_cast<int>(legacy.size()));
    }
    return runID;
  }
  basq::P<CRootFolderLoader> loader(CTime time = CTime()) {
    return new CRootFolderLoader(storage.get(), strxtest::keyCache().get(), time);
  }
};

std::vector<std::string> paths(const basq::TArray<CBackupPath>& a) {
  std::vector<std::string> v;
  for (const CBackupPath& p : a) v.push_back(p.getPath().toUTF8());
  return v;
}

// Returns the number of work calls used. The cap of 100 turns a loader that never finishes into a
// failed expectation instead of a hanging test.
int workToEnd(CRootFolderLoader& l) {
  int steps = 0;
  while (!l.isFinished() && steps < 100) {
    l.work();
    ++steps;
  }
  return steps;
}

TEST(RootFolderLoader, NoRunsFinishAfterTwoSteps) {
  LoaderFixture fx;
  auto l = fx.loader();
  // One step takes the list, the second finds no run to read and finishes.
  EXPECT_EQ(workToEnd(*l), 2);
  EXPECT_TRUE(l->getRootFolders().isEmpty());
  EXPECT_EQ(fx.storage->log, (std::vector<std::string>{"listLastRuns 2 full"}));
}

TEST(RootFolderLoader, ReadsTheLastFullRunAndTheRunsAfterIt) {
  LoaderFixture fx;
  // The next run IDs are then 5 and 6, which is why the downloads below name R-5-E and R-6-E.
  fx.storage->lastRunID = 4;
  fx.run(runTypeFull, {u"C:\\a", u"C:\\b"});
  fx.run(runTypePartial, {u"C:\\b", u"D:\\c", u"C:\\a"});
  auto l = fx.loader(fx.storage->now);
  workToEnd(*l);
  // The two runs name five roots between them, but C:\a and C:\b occur in both and must come out
  // once.
  EXPECT_EQ(paths(l->getRootFolders()), (std::vector<std::string>{"C:\\a", "C:\\b", "D:\\c"}));
  std::vector<std::string> downloads;
  // The log also holds the listing call, so the download lines are picked out before comparing.
  for (const std::string& line : fx.storage->log)
    if (line.rfind("download", 0) == 0) downloads.push_back(line);
  EXPECT_EQ(downloads, (std::vector<std::string>{"download R-5-E", "download R-6-E"}));
}

// Each case builds its runs in order, one root per run, so a path in the result tells which run
// was read. In the first case the last two runs are 3 and 4 and the newest ended full run is 2,
// which leaves run 1 unread.
TEST(RootFolderLoader, WhichRunsAreRead) {
  struct Case {
    const char* name;
    std::vector<std::tuple<RunType, const char16_t*, bool>> runs;
    // When set, the time given to the loader is taken just before the last run begins, so that run
    // has to be left out.
    bool limitBeforeLast;
    std::vector<std::string> roots;
    std::vector<std::string> ofEndedRuns;  // those a run that had ended by the time named
  } cases[] = {
      // The storage keeps the last two runs and the newest ended full run.
      {"older runs are not read",
       {{runTypeFull, u"C:\\1", true}, {runTypeFull, u"C:\\2", true}, {runTypePartial, u"C:\\3", true},
        {runTypePartial, u"C:\\4", true}},
       false, {"C:\\2", "C:\\3", "C:\\4"}, {"C:\\2", "C:\\3", "C:\\4"}},
      {"no full run: all listed runs",
       {{runTypePartial, u"C:\\1", true}, {runTypePartial, u"C:\\2", true}, {runTypePartial, u"C:\\3", true}}, false,
       {"C:\\2", "C:\\3"}, {"C:\\2", "C:\\3"}},
      {"a run without an end-run file is read from its legacy file",
       {{runTypeFull, u"C:\\1", true}, {runTypePartial, u"C:\\2", false}}, false, {"C:\\1", "C:\\2"}, {"C:\\1"}},
      {"a full run that did not end does not count",
       {{runTypeFull, u"C:\\1", true}, {runTypePartial, u"C:\\2", true}, {runTypeFull, u"C:\\3", false}}, false,
       {"C:\\1", "C:\\2", "C:\\3"}, {"C:\\1", "C:\\2"}},
      {"runs begun at or after the time are left out",
       {{runTypeFull, u"C:\\1", true}, {runTypePartial, u"C:\\2", true}, {runTypePartial, u"C:\\3", true}}, true,
       {"C:\\1", "C:\\2"}, {"C:\\1", "C:\\2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoaderFixture fx;
    CTime limit;
    for (size_t i = 0; i < c.runs.size(); ++i) {
      // The clock must be read before the run is added; read afterwards, the limit would let the
      // last run in.
      if (c.limitBeforeLast && i + 1 == c.runs.size()) limit = fx.storage->now;
      auto [type, root, ended] = c.runs[i];
      fx.run(type, {root}, ended);
    }
    auto l = fx.loader(c.limitBeforeLast ? limit : fx.storage->now);
    workToEnd(*l);
    EXPECT_EQ(paths(l->getRootFolders()), c.roots);
    std::vector<std::string> ended;
    // A negative run ID means that no ended run named this root. In the case with the unfinished
    // full run, C:\3 is gathered from the legacy file but is missing from this second list.
    for (const CBackupPath& root : l->getRootFolders())
      if (l->getLastEndedRunOf(root) >= 0) ended.push_back(root.getPath().toUTF8());
    EXPECT_EQ(ended, c.ofEndedRuns);
  }
}

TEST(RootFolderLoader, MissingRunFilesAreLoggedAndSkipped) {
  LoaderFixture fx;
  fx.run(runTypeFull, {u"C:\\a"});
  fx.run(runTypePartial, {u"C:\\b"});
  auto l = fx.loader();
  l->work();  // the runs are listed
  // The files go only after the listing step, so the loader still holds both runs in its list and
  // meets the gaps while downloading. Run 1 keeps its legacy file and still yields C:\a; run 2
  // loses both files and yields nothing.
  fx.storage->files.erase(CMemoryBackupStorage::endRunName(1));
  fx.storage->files.erase(CMemoryBackupStorage::endRunName(2));
  fx.storage->files.erase(CMemoryBackupStorage::legacyRunName(2));
  basq::CLogCapture logs;
  workToEnd(*l);
  EXPECT_EQ(paths(l->getRootFolders()), (std::vector<std::string>{"C:\\a"}));
  EXPECT_TRUE(logs.contains("CRootFolderLoader tried to download end run file of run 1 but the run file does not "
                            "exist. Downloading legacy run file instead.",
                            basq::LogError));
  EXPECT_TRUE(logs.contains("CRootFolderLoader tried to download legacy run file of run 2 but the run file does not "
                            "exist. Ignoring.",
                            basq::LogError));
}

TEST(RootFolderLoader, WaitsForSlowOperationsAndLetsErrorsThrough) {
  LoaderFixture fx;
  fx.run(runTypeFull, {u"C:\\a"});
  // An operation now needs two polls before it is done. The two work calls below are spent waiting
  // for the list, and the third one receives it.
  fx.storage->pendingPolls = 2;
  auto l = fx.loader();
  l->work();
  l->work();
  EXPECT_EQ(fx.storage->log.back(), "listLastRuns 2 full");
  EXPECT_EQ(std::count(fx.storage->log.begin(), fx.storage->log.end(), "listLastRuns 2 full"), 1);  // started once
  EXPECT_EQ(workToEnd(*l), 1 + 1 + 3 + 1);  // the list, next run, the download after two waits, next run
  EXPECT_EQ(paths(l->getRootFolders()), (std::vector<std::string>{"C:\\a"}));

  // A damaged end-run file: the error reaches the owner, the step stays.
  LoaderFixture bad;
  bad.run(runTypeFull, {u"C:\\a"});
  // The file still exists, so this is not the missing-file case: the loader must report the
  // unreadable content and not fall back to the legacy file.
  bad.storage->files[CMemoryBackupStorage::endRunName(1)].bytes = "garbage";
  auto broken = bad.loader();
  broken->work();
  broken->work();
  EXPECT_ANY_THROW(broken->work());
  // Throwing a second time shows that the failed step is tried again and not skipped, so an owner
  // that goes on calling work does not end up with an incomplete result.
  EXPECT_ANY_THROW(broken->work());
  EXPECT_FALSE(broken->isFinished());

  // A listing that is no run list.
  class CWrongList : public CMemoryBackupStorage {
   public:
    // The operation succeeds but yields a byte buffer, so the cast to a run list has to fail in
    // the first step.
    basq::P<IOperation> listLastRuns(int64_t, bool, const CTime&) override {
      return new COp(new basq::TBuffer<unsigned char>(), 0);
    }
  };
  CRootFolderLoader wrong(basq::P<CWrongList>(new CWrongList()).get(), strxtest::keyCache().get(), CTime());
  EXPECT_THROW(wrong.work(), basq::CCastError);
}

}  // namespace
}  // namespace strx
