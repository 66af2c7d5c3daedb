/*
 * Checks how the bootstrapper builds the source file system, either over the live files or over a
 * volume snapshot, and how it goes on when the snapshot fails or is late. A test subclass of the
 * bootstrapper hands in a scripted snapshot factory and a report kept in memory, so a test can set
 * the snapshot's behaviour beforehand and afterwards count what was created and reported. The
 * choice of layers is read from the captured log lines, which stand in for a look inside the
 * objects. The last test drives the fallback proxy alone, with two stub file systems in place of
 * real ones.
 */
#include <gtest/gtest.h>

#include "RunDriverTestSupport.h"
#include "basq/Log.h"
#include "strx/BackupPlan.h"
#include "strx/BackupRules.h"
#include "strx/BackuperBootStrapperBase.h"
#include "strx/FileSet.h"
#include "strx/FileSystemProxyWithFallback.h"
#include "strx/Rule.h"
#include "strxtest/ScriptedSnapshotFactory.h"
#include "strxtest/TestMachine.h"

using basq::P;
using basq::String;
using namespace strx;
using strxtest::CScriptedSnapshotFactory;

namespace {

class CTestBootStrapper : public CBackuperBootStrapperBase {
 public:
  CTestBootStrapper(IBackupPlan* plan, bool shadow, CScriptedSnapshotFactory* factory)
      : CBackuperBootStrapperBase(plan, shadow), m_factory(factory) {}
  // Errors the bootstrapper reports land in the public report below, where a test counts them by
  // their text.
  P<CBackupReportWriter> getBackupReportWriter() override { return report.writer; }
  // Hands out the very factory the test holds, so its created count can be read after the run. It
  // may be null in tests that never call initFileSystem.
  P<IVolumeSnapshotFactory> createSnapshotFactory() override { return m_factory; }
  using CBackuperBootStrapperBase::createVerifierOperation;
  using CBackuperBootStrapperBase::getCurrPlanBaseFolders;
  using CBackuperBootStrapperBase::initFileSystem;

  rundrivertest::MemoryReport report;

 private:
  P<CScriptedSnapshotFactory> m_factory;
};

// Each folder becomes an inclusion rule of its own, so a folder given twice gives two rules. An
// empty list still sets a rule set, one without rules.
P<CBackupPlan> planOver(std::initializer_list<const char16_t*> folders) {
  P<CBackupPlan> plan(new CBackupPlan());
  P<CBackupRules> rules(new CBackupRules());
  for (const char16_t* f : folders)
    rules->add(P<CRule>(new CRule(P<CFileSet>(new CFileSet(CBackupPathSet(String(f)), u"*", CFileSet::Recursive,
                                                           CFileSet::FoldersTransparent, CFileSet::CaseInsensitive)),
                                  true)));
  plan->setInclusionRules(rules);
  plan->setControlFolder(u"C:\\control");
  return plan;
}

// Keeps, in log order, the messages that contain "object". The rfind from position 0 matches the
// prefix only at the start of a message, so one that mentions it further on is kept.
std::vector<std::string> infoLines(const basq::CLogCapture& log) {
  std::vector<std::string> out;
  for (const basq::CLogRecord& r : log.records()) {
    const std::string m = r.message.toUTF8();
    // The shadow copy's own thread logs as it goes, while the test reads: only the bootstrapper's lines count.
    if (m.find("object") != std::string::npos && m.rfind("Volume Shadow Copy:", 0) != 0) out.push_back(m);
  }
  return out;
}

}  // namespace

TEST(BackuperBootStrapperBase, LayersOfTheSourceFileSystemByUseOfSnapshotsAndWhereTheFoldersLie) {
  strxtest::CTestMachine machine;
  strxtest::writeFile(machine.hostFolder("data") + "/f.txt", "12345");
  // The lists are compared whole: a missing, extra or reordered line fails the case.
  const std::vector<std::string> plain{"Creating file system object (non-shadow)", "Base file system object created",
                                       "File system object created"};
  const std::vector<std::string> shadowed{"Creating volume shadow copy object", "Creating shadow file system object",
                                          "Base file system object created", "File system object created"};
  struct Case {
    const char* name;
    bool useShadow;
    std::vector<const char16_t*> folders;
    std::vector<std::string> lines;
  } cases[] = {
      {"shadow off", false, {u"C:\\data"}, plain},
      {"network shares only", true, {u"\\\\srv\\share\\x"}, plain},
      {"a local volume", true, {u"C:\\data", u"\\\\srv\\share\\x"}, shadowed},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The plan is empty in each case, so the differing outcome comes from the shadow flag and the
    // folders passed to initFileSystem.
    P<CBackupPlan> plan = planOver({});
    P<CScriptedSnapshotFactory> factory(new CScriptedSnapshotFactory());
    P<CTestBootStrapper> b(new CTestBootStrapper(plan, c.useShadow, factory));
    CBackupRunBaseFoldersOrVolumeRoots folders;
    for (const char16_t* f : c.folders) folders.getFolders().add(f);
    basq::CLogCapture log;
    b->initFileSystem(folders, nullptr, nullptr);
    EXPECT_EQ(infoLines(log), c.lines);
    // The expected list doubles as the flag for whether a snapshot is due.
    EXPECT_EQ(bool(b->getVolumeShadowCopy()), c.lines == shadowed);
    // The local file is readable even in the case that names only a network share: the folders
    // choose the layers, they don't limit what can be read.
    EXPECT_EQ(b->getSourceFileSystem()->getFileInfo(CBackupPath(u"C:\\data\\f.txt"), false)->getSize(), 5);
    EXPECT_EQ(factory->created, c.lines == shadowed ? 1 : 0);
  }
}

TEST(BackuperBootStrapperBase, AFailingOrSlowSnapshotLeavesTheRunGoingOnTheLiveFiles) {
  strxtest::CTestMachine machine;
  strxtest::writeFile(machine.hostFolder("data") + "/f.txt", "12345");
  for (auto mode : {CScriptedSnapshotFactory::fail, CScriptedSnapshotFactory::delay}) {
    SCOPED_TRACE(int(mode));
    P<CScriptedSnapshotFactory> factory(new CScriptedSnapshotFactory(mode, 100));
    P<CTestBootStrapper> b(new CTestBootStrapper(planOver({}), true, factory));
    CBackupRunBaseFoldersOrVolumeRoots folders;
    folders.getFolders().add(u"C:\\data");
    basq::CLogCapture log;
    // Must return normally in the failing mode too, as the error is dealt with behind the file
    // system.
    b->initFileSystem(folders, nullptr, nullptr);
    P<IBackupFileSystem> fs = b->getSourceFileSystem();
    // Made at once; the first use waits for the snapshot.
    P<IFileStreamManager> streams =
        fs->createStreamManager(CBackupPath(u"C:\\data\\f.txt"), false, basq::IFileInfoBase::typeUnknown);
    char bytes[5] = {};
    streams->openStream(String())->read(bytes, 5);
    EXPECT_EQ(std::string(bytes, 5), "12345");
    EXPECT_EQ(fs->getFileInfo(CBackupPath(u"C:\\data\\f.txt"), false)->getSize(), 5);
    const bool failed = mode == CScriptedSnapshotFactory::fail;
    // Asked only after the reads above, because the failure may not show before the first use. A
    // snapshot that is merely late must not cause the switch.
    EXPECT_EQ(log.contains(u"Error initializing primary filesystem. Using fallback filesystem."), failed);
    // The stream and the file info both went through the failed snapshot's file system, yet the
    // error is reported once.
    EXPECT_EQ(b->report.count("fake error"), failed ? 1 : 0) << b->report.text();
  }
}

TEST(BackuperBootStrapperBase, BaseFoldersOfThePlanAndTheVerifier) {
  strxtest::CTestMachine machine;
  P<CTestBootStrapper> empty(new CTestBootStrapper(planOver({}), true, nullptr));
  EXPECT_TRUE(empty->getCurrPlanBaseFolders()->getFolders().isEmpty());
  P<CTestBootStrapper> two(new CTestBootStrapper(planOver({u"C:\\b", u"C:\\a", u"C:\\b"}), true, nullptr));
  P<CBackupRunBaseFoldersOrVolumeRoots> folders = two->getCurrPlanBaseFolders();
  // Three rules over two distinct folders give two entries, and C:\a comes first although it was
  // given second. The assertion also guards the index that follows.
  ASSERT_EQ(folders->getFolders().size(), 2u);
  EXPECT_EQ(folders->getFolders()[0], String(u"C:\\a"));
  EXPECT_FALSE(folders->getLegacyVolumeRoots());
  P<CBackupVerifierOp> verifier = two->createVerifierOperation(nullptr, nullptr, nullptr);
  ASSERT_TRUE(verifier);
  EXPECT_FALSE(verifier->hasStarted());
}

TEST(FileSystemProxyWithFallback, SwitchesOnceAndLetsTheFallbacksErrorThrough) {
  // Serves as primary and as fallback; the fail flag, which can be changed mid-test, decides
  // whether waiting throws.
  struct Failing : basq::CBase, virtual IBackupFileSystem {
    int waits = 0;
    bool fail = true;
    bool waitInitialized(int) override {
      // Counted before the throw, so a failed attempt counts as well.
      ++waits;
      if (fail) throw basq::CError(u"no snapshot", u"vss", 3);
      return true;
    }
    P<IFileStreamManager> createStreamManager(const CBackupPath&, bool, basq::IFileInfoBase::Type) override {
      return nullptr;
    }
    P<IFileStreamManager> createStreamManagerWithState(basq::CDataInStream&) override { return nullptr; }
    // Both sides answer 7, so the value shows that the proxy passes the call on, while
    // isUsingFallback tells to which side.
    int64_t tryGetTemporaryVolumeID(const CBackupPath&, bool) override { return 7; }
    void tryGetFileIDs(const CBackupPath&, bool, int64_t&, int64_t&) override {}
    P<IBackupFileInfo> getFileInfo(const CBackupPath&, bool) override { return nullptr; }
    P<IBackupFileSystemIterator> createIterator() override { return nullptr; }
  };
  P<Failing> primary(new Failing()), fallback(new Failing());
  fallback->fail = false;
  rundrivertest::MemoryReport report;
  P<CFileSystemProxyWithFallback> proxy(new CFileSystemProxyWithFallback(primary, fallback, report.writer));
  EXPECT_TRUE(proxy->waitInitialized(10));
  EXPECT_TRUE(proxy->isUsingFallback());
  EXPECT_EQ(proxy->tryGetTemporaryVolumeID(CBackupPath(u"C:\\x"), false), 7);
  // Still 1 after a further call: once switched, the proxy does not try the primary again.
  EXPECT_EQ(primary->waits, 1);
  EXPECT_EQ(report.count("no snapshot"), 1);
  // With the fallback failing as well there is nothing left to switch to, so the caller must get
  // the error.
  fallback->fail = true;
  basq::CLogCapture log;
  EXPECT_THROW(proxy->waitInitialized(10), basq::CError);
  EXPECT_TRUE(log.contains(u"Error initializing fallback filesystem. Letting error through."));
  // The fallback's error has the same text as the primary's, so an unchanged count means it was
  // logged and thrown but not added to the report.
  EXPECT_EQ(report.count("no snapshot"), 1);
}
