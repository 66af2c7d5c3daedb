/*
 * Tests the operation that verifies a backup and repairs its storage index. The fixture builds it
 * from a plan, a fake chest and a parts factory whose verifiers and rebuilder follow a shared
 * script, then runs it and checks the result, the work call counts, the captured log and the
 * warnings sent to the report. Some tests load a stored state into a new operation, and one kills
 * a child process in the middle of storing. The last test uses real storage and the default parts
 * in place of the fakes.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "ReportTestSupport.h"
#include "basq/Buffer.h"
#include "basq/LocalFileSystem.h"
#include "basq/Log.h"
#include "basq/Signal.h"
#include "basq/Thread.h"
#include "strx/BackupReportWriter.h"
#include "strx/BackupVerifierOp.h"
#include "strx/EngineErrors.h"
#include "strx/FileSystemBackupLocation.h"
#include "strx/ImageBackupPlan.h"
#include "strx/LocalStorage.h"
#include "strx/SecretFiles.h"
#include "strx/StructuredErrorLogEntry.h"
#include "strxtest/WaitFor.h"

using basq::CError;
using basq::CTime;
using basq::CURI;
using basq::P;
using basq::String;
using namespace strx;
using reportstest::winPath;
using Result = CBackupVerifierResultLogEntry::VerifyResult;

namespace {

// --- scripted fakes of the storage-kind parts ---

// What a fake verifier or rebuilder does, shared with the test.
struct CScript : basq::CBase {
  int steps = 3;                  // work calls until finished
  int throwAtStep = -1;           // this work call throws
  int gateAtStep = -1;            // this work call waits for the gate
  basq::CSignal gateReached{false, false}, gateOpen{false, false};
  // Counts over the script, not over one stepper, so two verifiers made by the same factory add up
  // here. Atomic because the operation's thread raises it while the test thread may read it.
  std::atomic<int> workCalls{0};
};

// Does the scripted steps for a fake part. Its own count of finished steps is what gets stored and
// loaded, while the script's call count runs on across parts: after a stop at 3 of 6 steps, a new
// stepper that loads 3 needs three more calls, and workCalls ends at 6.
class CStepper {
 public:
  explicit CStepper(CScript* script) : m_script(script) {}
  void step() {
    // Step numbers in the script start at 0, so gateAtStep = 2 holds the third call. The default
    // -1 matches no call, since call - 1 is at least 0.
    int call = ++m_script->workCalls;
    if (call - 1 == m_script->gateAtStep) {
      m_script->gateReached.set();
      m_script->gateOpen.wait();
    }
    // Throws before the step counts as done: the call shows in workCalls but not in the stored
    // progress.
    if (call - 1 == m_script->throwAtStep) throw CError("disk went away", "io", 2);
    ++m_done;
  }
  bool finished() const { return m_done >= m_script->steps; }
  void store(basq::CDataOutStream& out) const { out.writeInt32(m_done); }
  void load(basq::CDataInStream& in) { m_done = in.readInt32(); }
  int done() const { return m_done; }

 private:
  P<CScript> m_script;
  int m_done = 0;
};

// Stands in for the local storage verifier. The error list is fixed at creation and is the same
// before, during and after the steps.
class CFakeLocalVerifier : public basq::CBase, public virtual ILocalStorageVerifierPart {
 public:
  CFakeLocalVerifier(CScript* script, std::vector<CVerifyError> errors, CURI storage)
      : m_stepper(script), m_errors(std::move(errors)), m_storage(std::move(storage)) {}
  void work() override { m_stepper.step(); }
  bool isFinished() override { return m_stepper.finished(); }
  CBackupStatus getStatus() override {
    CBackupStatus s;
    s.setAction(CBackupStatus::working);
    // One tenth for each step done, so three steps give 0.3; being finished depends on the step
    // count and not on this number.
    s.setProgress(m_stepper.done() / 10.0);
    return s;
  }
  void storeState(basq::CDataOutStream& out) const override { m_stepper.store(out); }
  void loadState(basq::CDataInStream& in) override { m_stepper.load(in); }
  std::vector<CVerifyError> getErrorList() const override { return m_errors; }
  CURI getStorageURI() const override { return m_storage; }
  // The name is made from the ID so that the tests can foresee it: 10001 gives object-10001 in the
  // expected log lines.
  String findFileEntryByID(int64_t fileID) override { return u"object-" + basq::toString(fileID); }

 private:
  CStepper m_stepper;
  std::vector<CVerifyError> m_errors;
  CURI m_storage;
};

class CFakeImageVerifier : public basq::CBase, public virtual IImageBackupVerifierPart {
 public:
  CFakeImageVerifier(CScript* script, std::vector<CVerifyError> errors) : m_stepper(script), m_errors(std::move(errors)) {}
  void work() override { m_stepper.step(); }
  bool isFinished() override { return m_stepper.finished(); }
  CBackupStatus getStatus() override { return CBackupStatus(); }
  void storeState(basq::CDataOutStream& out) const override { m_stepper.store(out); }
  void loadState(basq::CDataInStream& in) override { m_stepper.load(in); }
  std::vector<CVerifyError> getErrorList() const override { return m_errors; }

 private:
  CStepper m_stepper;
  std::vector<CVerifyError> m_errors;
};

class CFakeRebuilder : public basq::CBase, public virtual IStorageDBRebuilderPart {
 public:
  explicit CFakeRebuilder(CScript* script) : m_stepper(script) {}
  void work() override { m_stepper.step(); }
  bool isFinished() const override { return m_stepper.finished(); }
  void storeState(basq::CDataOutStream& out) const override { m_stepper.store(out); }
  void loadState(basq::CDataInStream& in) override { m_stepper.load(in); }

 private:
  CStepper m_stepper;
};

// Makes the fakes and records what it was asked for. Its verifiers share one script and its
// rebuilders another, so call counts add up over the operations built with this factory; a test
// that needs fresh counts replaces the factory.
class CFakeParts : public basq::CBase, public virtual IBackupVerifierPartsFactory {
 public:
  P<ILocalStorageVerifierPart> createLocalStorageVerifier(basq::IFileSystem* fs, const CURI& storage,
                                                          const CURI& temp) override {
    ++localMade;
    madeWith = {fs, storage, temp};
    return new CFakeLocalVerifier(verifier, localErrors, storage);
  }
  P<IImageBackupVerifierPart> createImageBackupVerifier(basq::IFileSystem* fs, const CURI& storage, BackupFormat format,
                                                        const String& pw) override {
    ++imageMade;
    madeWith = {fs, storage, CURI()};
    imageFormat = format;
    password = pw;
    return new CFakeImageVerifier(verifier, imageErrors);
  }
  P<IStorageDBRebuilderPart> createStorageDBRebuilder(basq::IFileSystem* fs, const CURI& storage,
                                                      const CURI& temp) override {
    ++rebuildersMade;
    madeWith = {fs, storage, temp};
    return new CFakeRebuilder(rebuilder);
  }

  P<CScript> verifier = new CScript(), rebuilder = new CScript();
  std::vector<ILocalStorageVerifierPart::CVerifyError> localErrors;
  std::vector<IImageBackupVerifierPart::CVerifyError> imageErrors;
  int localMade = 0, imageMade = 0, rebuildersMade = 0;
  // Arguments of the latest creation, whichever kind it was, so a later one overwrites them. The
  // file system is a plain pointer and is not kept alive by it.
  struct {
    basq::IFileSystem* fs;
    CURI storage, temp;
  } madeWith{};
  BackupFormat imageFormat = BackupFormat(0);
  String password;
};

// A plan as the verifier reads it: ID, control folder, options.
class CTestPlan : public CImageBackupPlan {
 public:
  explicit CTestPlan(const String& id) : CImageBackupPlan(id) {}
  void setLocation(IBackupLocation*) override {}
  String getBackupLocationDescription() const override { return String(); }
  void ensureDefaultRulesInitialized() override {}
  void restoreDefaultRules() override {}
  P<IBackupPlanBase> clonePlanBase() const override { return new CTestPlan(getID()); }
  void verifySupported(CAppConfig&, bool) override {}
};

class CReservation : public basq::CBase, public virtual IChestResources {
 public:
  bool waitReserved(int) override { return true; }
};

// A chest of a folder on the local file system; only what the verifier asks.
class CFakeChest : public basq::CBase, public virtual IBackupChest {
 public:
  CFakeChest(BackupFormat format, const CURI& parent) : m_format(format), m_location(new CFileSystemBackupLocation(u"Backup", CVolumeBasedURI(), parent)) {}
  P<IChestResources> beginReserveResources() const override { return new CReservation(); }
  P<IChestResources> syncReserveResources() const override {
    // Counted so that a test can check that one run reserves the chest once. The counter is
    // mutable because this method is const.
    ++reservations;
    return new CReservation();
  }
  basq::PC<IBackupLocation> getLocation() const override { return m_location; }
  P<basq::IFileSystem> getFileSystem() const override { return basq::CFileSystem::getDefault(); }
  BackupFormat getBackupFormat() const override { return m_format; }
  void detectAndFixChestProblems(IBackupPlanBase*) override {}
  bool isAvailable(P<IChestResources>*, CStorageLostError::ErrorCode*) const override { return true; }
  bool hasReasonableFreeSpace() const override { return true; }
  P<IBackupStorage> createWritableStorageObject(const CNativePath&, basq::TFlags<int>) override { return nullptr; }
  P<IReadOnlyBackupStorage> createReadOnlyStorageObject() const override { return nullptr; }
  P<IFileCopyStorage> createFileCopyStorageObject(const CURI&, BackupFormat, bool, const String&) const override {
    return nullptr;
  }
  [[noreturn]] P<CImageBackupAccessor> createImageBackupAccessor(BackupFormat) const override { throw CError("not used"); }
  [[noreturn]] void throwStorageLostError(CStorageLostError::ErrorCode, const String&, const CError*) const override {
    throw CError("not used");
  }
  mutable int reservations = 0;

 private:
  BackupFormat m_format;
  P<CFileSystemBackupLocation> m_location;
};

// Warnings the operation gives the report, in order.
class CWarnings : public basq::CBase, public virtual IStructuredLogWriter {
 public:
  // The operation may call this from its own thread, so the list is guarded. ASSERT_TRUE works
  // here because the method returns void; on a wrong entry type it records a failure and returns
  // before e is used.
  void logEntry(const CStructuredLogEntry& entry) override {
    auto e = dynamic_cast<const CStructuredErrorLogEntry*>(&entry);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->getSeverity(), "warning");
    std::lock_guard lock(m_mutex);
    errors.push_back(e->getError());
  }
  void flush() override {}
  std::vector<String> messages() {
    std::lock_guard lock(m_mutex);
    std::vector<String> m;
    for (const auto& e : errors) m.push_back(e.getMessage());
    return m;
  }
  std::vector<CError> errors;

 private:
  std::mutex m_mutex;
};

// Gives each test its own folder, plan, parts and report. Several operations in one test share the
// plan, the parts and the warnings, so counts and warnings pile up; the chest is new for each
// makeOp call.
class BackupVerifierOpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(m_dir.path() / "control");
    std::filesystem::create_directories(m_dir.path() / "storage" / "Backup");
    m_plan->setControlFolder(winPath(m_dir.file("control")).toString());
    m_plan->getOptionsBase()->setAutoVerifyAfterBackup(true);
  }
  CURI parentURI() const { return CURI(winPath(m_dir.file("storage")), false); }
  // Backup is the same name that CFakeChest gives its location, so this is the folder the parts
  // should be created with.
  CURI storageURI() const { return parentURI() << String(u"Backup"); }
  P<CBackupVerifierOp> makeOp(BackupFormat format, IBackupPlanBase* plan = nullptr, bool withChest = true) {
    // Kept in the fixture so that a test can read the reservation count after the run.
    m_chest = withChest ? new CFakeChest(format, parentURI()) : nullptr;
    return new CBackupVerifierOp(plan ? plan : m_plan.get(), m_chest, m_report, nullptr, m_parts);
  }
  // Runs the operation to its end.
  int run(const P<CBackupVerifierOp>& op) {
    op->start();
    // EXPECT and not ASSERT, since a fatal assertion needs a function that returns void. The
    // result is read after join, when the operation's thread is done with it.
    EXPECT_TRUE(op->waitFinished(60000));
    op->join();
    return basq::dynamicCast<basq::TSimpleType<int>>(op->getResult())->getValue();
  }

  // Declared first, so it is destroyed after the members below that may refer to its folder.
  strxtest::TempDir m_dir;
  P<CImageBackupPlan> m_plan = new CTestPlan(u"plan-1");
  P<CFakeParts> m_parts = new CFakeParts();
  P<CFakeChest> m_chest;
  P<CWarnings> m_warnings = new CWarnings();
  // Must stay below m_warnings: members are initialised in declaration order, and the writer is
  // given m_warnings here.
  P<CBackupReportWriter> m_report = new CBackupReportWriter(m_warnings, nullptr);
};

// Verification needs four things at once: the option, a chest, a control folder and one of the
// formats standard, image or image VDKE. The last three rows each take away one condition while
// the format stays standard.
TEST_F(BackupVerifierOpTest, WhatCanBeVerified) {
  struct Case {
    BackupFormat format;
    bool option, chest, controlFolder;
    bool canVerify;
  };
  const Case cases[] = {
      {backupFormatStandard, true, true, true, true},     {backupFormatImage, true, true, true, true},
      {backupFormatImageVDKE, true, true, true, true},    {backupFormatFileCopy, true, true, true, false},
      {backupFormatImageGrist, true, true, true, false},  {backupFormatFileZIP, true, true, true, false},
      {backupFormatStandard, false, true, true, false},   {backupFormatStandard, true, false, true, false},
      {backupFormatStandard, true, true, false, false},
  };
  for (const auto& c : cases) {
    // Built afresh in each round, since a control folder set for one case would otherwise remain
    // for the last one.
    P<CImageBackupPlan> plan(new CTestPlan(u"plan-2"));
    plan->getOptionsBase()->setAutoVerifyAfterBackup(c.option);
    if (c.controlFolder) plan->setControlFolder(winPath(m_dir.file("control")).toString());
    P<CBackupVerifierOp> op = makeOp(c.format, plan, c.chest);
    EXPECT_EQ(op->canVerify(), c.canVerify) << c.format << c.option << c.chest << c.controlFolder;
    // The name follows the option and the chest alone. A ZIP backup or a missing control folder
    // still gives the operation its thread name, though canVerify is false.
    EXPECT_EQ(op->getThreadName() == "strx.verifyBackupOp.plan-2", c.option && c.chest) << c.format;
  }
  EXPECT_FALSE(P<CBackupVerifierOp>(new CBackupVerifierOp(nullptr, nullptr, nullptr, nullptr, m_parts))->canVerify());
}

// A verification that cannot be made ends as Successful with one warning, and not as Failed. The
// message tells an unsupported format from a missing control folder.
TEST_F(BackupVerifierOpTest, UnsupportedFormatsAndMissingPartsEndSuccessfully) {
  P<CBackupVerifierOp> zip = makeOp(backupFormatFileZIP);
  EXPECT_EQ(run(zip), Result::Successful);
  ASSERT_EQ(m_warnings->errors.size(), 1u);
  EXPECT_EQ(m_warnings->errors[0].getMessage(), "Cannot create verifier: Backup format not supported.");
  EXPECT_EQ(m_warnings->errors[0].getDomain(), "basqbck");
  EXPECT_EQ(m_warnings->errors[0].getCode(), 20);
  EXPECT_EQ(m_warnings->errors[0].getProp("backupFormat"), "5");
  CBackupStatus progress;
  zip->getProgress(progress);
  EXPECT_EQ(progress.getAction(), CBackupStatus::idle);
  EXPECT_EQ(progress.getProgress(), 1.0);

  m_plan->setControlFolder(u"");
  EXPECT_EQ(run(makeOp(backupFormatStandard)), Result::Successful);
  // Both runs use the same report, so the second warning comes on top of the first.
  ASSERT_EQ(m_warnings->errors.size(), 2u);
  EXPECT_EQ(m_warnings->errors[1].getMessage(), "Cannot create verifier: Missing.");
  EXPECT_EQ(m_warnings->errors[1].getProp("backupFormat"), "1");
  EXPECT_EQ(m_parts->localMade, 0);
}

TEST_F(BackupVerifierOpTest, CleanStorageIsNotRepaired) {
  basq::P<basq::CLogCapture> log(new basq::CLogCapture());
  P<CBackupVerifierOp> op = makeOp(backupFormatStandard);
  EXPECT_EQ(run(op), Result::Successful);
  EXPECT_EQ(m_parts->verifier->workCalls, 3);
  // The rebuilder is made even when there is nothing to repair; the lack of errors shows in its
  // work calls, which stay at 0.
  EXPECT_EQ(m_parts->rebuildersMade, 1);
  EXPECT_EQ(m_parts->rebuilder->workCalls, 0);
  EXPECT_EQ(m_parts->madeWith.storage, storageURI());
  EXPECT_EQ(m_chest->reservations, 1);
  EXPECT_TRUE(log->contains("Backup verification OK", basq::LogInfo));
  EXPECT_TRUE(m_warnings->errors.empty());
}

// Each error is a kind, a file ID and an object name. Kinds 0 to 6 have texts of their own, and 9
// stands for a kind the operation does not know. Kinds 0, 5 and 6 concern no single file, so their
// ID is -1 and no path is printed.
TEST_F(BackupVerifierOpTest, LocalErrorKindsAreReportedAndRepaired) {
  m_parts->localErrors = {{0, -1, {}}, {1, 10001, {}}, {2, 2, {}},  {3, 3, {}},
                          {4, 4, {}},  {5, -1, {}},    {6, -1, {}}, {9, 5, {}}, {1, -1, u"F-cA-1-B-1"}};
  m_parts->rebuilder->steps = 2;
  basq::P<basq::CLogCapture> log(new basq::CLogCapture());
  P<CBackupVerifierOp> op = makeOp(backupFormatStandard);
  EXPECT_EQ(run(op), Result::VerifiedAndRepaired);
  EXPECT_EQ(m_parts->rebuilder->workCalls, 2);

  const String storage = storageURI().toString();
  const String path = storageURI().getPath();
  EXPECT_TRUE(log->contains("Backup verification found 9 errors", basq::LogError));
  // The path is made from the ID: 2 becomes /0/0/0/2 and 10001 becomes /0/0/1/1, that is one group
  // of 10000 plus 1. The log lines show the full URI and, next to it, the name from
  // findFileEntryByID.
  for (const String& line : {String("Verification error: index database is corrupted"),
                             "Verification error: missing file (id: 10001, uri: '" + storage +
                                 "/0/0/1/1', object name: 'object-10001')",
                             "Verification error: missing DB entry (id: 2, uri: '" + storage + "/0/0/0/2', object name: 'object-2')",
                             "Verification error: bad data in DB (id: 3, uri: '" + storage + "/0/0/0/3', object name: 'object-3')",
                             "Verification error: bad data in file (id: 4, uri: '" + storage + "/0/0/0/4', object name: 'object-4')",
                             String("Verification error: Cannot find resume file in backup folder."),
                             String("Verification error: Cannot get next item from backup folder."),
                             "Verification error: unknown verification error (id: 5, uri: '" + storage +
                                 "/0/0/0/5', object name: 'object-5')",
                             // A batch that a link names and the index lacks.
                             "Verification error: missing file (id: -1, uri: '" + storage +
                                 "', object name: 'F-cA-1-B-1')"})
    EXPECT_TRUE(log->contains(line, basq::LogError)) << line.toUTF8();
  EXPECT_TRUE(log->contains("Beginning automatic repair", basq::LogInfo));
  EXPECT_TRUE(log->contains("Finished automatic repair", basq::LogInfo));

  // Same order as localErrors, one warning for each error. These texts use the plain path where
  // the log uses the URI. The last error has no ID, so its object name takes the place of a path.
  // A repair that works adds no warning.
  const std::vector<String> expected = {
      "Index database is corrupted",
      "Missing file: " + path + "/0/0/1/1",
      "Corrupted backup index (missing entry for '" + path + "/0/0/0/2')",
      "Corrupted backup index (entry for '" + path + "/0/0/0/3' is corrupted)",
      "Corrupted data file '" + path + "/0/0/0/4'",
      "Missing resume file. Maybe the backup folder is inaccessable or was changed manually.",
      "Cannot get next verification item. Maybe the backup folder is inaccessable.",
      "Unknown verification error for '" + path + "/0/0/0/5'",
      "Missing file: F-cA-1-B-1",
  };
  EXPECT_EQ(m_warnings->messages(), expected);
  for (const auto& e : m_warnings->errors) {
    EXPECT_EQ(e.getDomain(), "basqbck");
    EXPECT_EQ(e.getCode(), 20);
  }
}

// No rebuilder is made for an image backup, so errors end as DetectedErrors where a local storage
// would give VerifiedAndRepaired.
TEST_F(BackupVerifierOpTest, ImageErrorKindsAreReportedWithoutRepair) {
  CURI disk(u"file:///D:/Backups/disk1");
  // 9 is again a kind without a text of its own; it gives the internal error line in the log and
  // the unknown error warning.
  for (int kind : {0, 1, 2, 3, 4, 5, 6, 9}) m_parts->imageErrors.push_back({kind, disk});
  basq::P<basq::CLogCapture> log(new basq::CLogCapture());
  EXPECT_EQ(run(makeOp(backupFormatImage)), Result::DetectedErrors);
  EXPECT_EQ(m_parts->imageMade, 1);
  EXPECT_EQ(m_parts->imageFormat, backupFormatImage);
  EXPECT_EQ(m_parts->password, "");
  EXPECT_EQ(m_parts->rebuildersMade, 0);
  EXPECT_TRUE(log->contains("Image backup verification found 8 errors", basq::LogError));
  EXPECT_TRUE(log->contains("INTERNAL ERROR: Verification error: unknown verification error (uri: '" + disk.toString() + "')",
                            basq::LogError));
  const String p = " " + disk.getPath();
  // Kinds 2 and 3 share one text, so eight errors give seven different messages. The message for
  // kind 4 has no colon before the path.
  const std::vector<String> expected = {"Invalid backup folder:" + p,
                                        "Invalid disk folder:" + p,
                                        "Disk data is corrupted:" + p,
                                        "Disk data is corrupted:" + p,
                                        "Latest backup is missing" + p,
                                        "Backup is invalid because base backup was not found:" + p,
                                        "Backup is invalid because base backup is invalid:" + p,
                                        "Unknown verification error:" + p};
  EXPECT_EQ(m_warnings->messages(), expected);

  // The list is copied into the verifier when it is made, so clearing it here affects the next
  // operation only.
  m_parts->imageErrors.clear();
  EXPECT_EQ(run(makeOp(backupFormatImage)), Result::Successful);
  EXPECT_TRUE(log->contains("Image backup verification OK", basq::LogInfo));
}

// Covers a failure on either side: first the verifier throws, then, with new parts, the rebuilder
// does. Both runs end as Failed.
TEST_F(BackupVerifierOpTest, ExceptionInTheLoopFailsButStillRepairs) {
  m_parts->verifier->throwAtStep = 1;
  basq::P<basq::CLogCapture> log(new basq::CLogCapture());
  EXPECT_EQ(run(makeOp(backupFormatStandard)), Result::Failed);
  EXPECT_TRUE(log->contains("Exception during automatic backup verification", basq::LogWarning));
  ASSERT_EQ(m_warnings->errors.size(), 1u);
  const CError& w = m_warnings->errors[0];
  EXPECT_EQ(w.getMessage(), "Could not verify the created backup. But the backup is still existing.");
  EXPECT_EQ(w.getCode(), 20);
  // The report gets a general message, and the thrown error hangs below it as the cause, so the
  // reason is not lost.
  ASSERT_TRUE(w.getCause());
  EXPECT_EQ(w.getCause()->getMessage(), "disk went away");
  // The repair runs; a failed verification stays failed.
  EXPECT_EQ(m_parts->rebuilder->workCalls, 3);

  // New parts bring new scripts: counts start at 0 again and the verifier no longer throws. makeOp
  // reads m_parts when it is called, so the next operation gets these.
  m_parts = new CFakeParts();
  m_parts->localErrors = {{1, 7, {}}};
  m_parts->rebuilder->throwAtStep = 0;
  EXPECT_EQ(run(makeOp(backupFormatStandard)), Result::Failed);
  EXPECT_TRUE(log->contains("Error while trying to repair after automatic backup verification", basq::LogError));
  // The last message is the one to check, because the warning of the first run and the one for the
  // missing file stand before it.
  EXPECT_EQ(m_warnings->messages().back(),
            "Could not repair the created backup after verification problem. But the backup is still existing.");
  EXPECT_TRUE(log->contains("Finished automatic repair", basq::LogInfo));
}

TEST_F(BackupVerifierOpTest, ErrorsBeforeTheLoopEndTheOperation) {
  // Format 6 reads the storage's password from the control folder.
  P<CBackupVerifierOp> op = makeOp(backupFormatImageVDKE);
  // The password file does not exist yet, so reading it fails before a verifier is made. That ends
  // as Failed, unlike an unsupported format, and waitFinished must still return.
  EXPECT_EQ(run(op), Result::Failed);
  EXPECT_TRUE(op->isFinished());
  ASSERT_EQ(m_warnings->errors.size(), 1u);
  EXPECT_EQ(m_warnings->errors[0].getMessage(), "Could not verify the created backup. But the backup is still existing.");
  EXPECT_EQ(m_parts->imageMade, 0);

  storePasswordInFile(basq::TCryptBuffer<char>::fromString("s\xc3\xa9same"),
                      getControlFolderEncryptPasswordFilePath(winPath(m_dir.file("control"))));
  EXPECT_EQ(run(makeOp(backupFormatImageVDKE)), Result::Successful);
  // The password was stored from UTF-8 bytes: the two bytes C3 A9 come back as the single
  // character U+00E9. Taking each byte for a character would give seven characters, not six.
  EXPECT_EQ(m_parts->password, u"s\u00e9same");
  EXPECT_EQ(m_parts->imageFormat, backupFormatImageVDKE);

  // No parts installed at all.
  P<CBackupVerifierOp> bare(new CBackupVerifierOp(m_plan, new CFakeChest(backupFormatStandard, parentURI()), m_report,
                                                  nullptr, nullptr));
  // A default factory, if the program has installed one, takes the place of the null parts, so the
  // failure is expected only without it.
  if (!CBackupVerifierOp::getDefaultPartsFactory()) {
    EXPECT_EQ(run(bare), Result::Failed);
  }
}

// Stops the first operation in a held work call, stores it, and lets a second one go on from the
// file. The six steps are split into 3 and 3.
TEST_F(BackupVerifierOpTest, StoppedVerificationResumesFromItsStoredState) {
  m_parts->verifier->steps = 6;
  // Holds the third call. The resumed verifier's calls are numbered 3 to 5 in the shared script,
  // so it does not meet the gate again.
  m_parts->verifier->gateAtStep = 2;
  m_parts->localErrors = {{4, 12, {}}};
  P<CBackupVerifierOp> op = makeOp(backupFormatStandard);
  op->start();
  ASSERT_TRUE(m_parts->verifier->gateReached.wait(60000));
  // The stop is set while the call is still held, so it is pending when the call returns. The call
  // itself completes, which gives 3 calls and 3 stored steps.
  op->signalStop();
  m_parts->verifier->gateOpen.set();
  ASSERT_TRUE(op->waitFinished(60000));
  op->join();
  EXPECT_EQ(basq::dynamicCast<basq::TSimpleType<int>>(op->getResult())->getValue(), Result::Aborted);
  EXPECT_EQ(m_parts->verifier->workCalls, 3);
  // An aborted run does not repair, although the fake already holds an error; the repair comes
  // after the verification has been finished.
  EXPECT_EQ(m_parts->rebuilder->workCalls, 0);

  CURI stateFile(winPath(m_dir.file("control/imageBackupVerifierState")), false);
  op->storeState(stateFile);
  P<CBackupVerifierOp> resumed = makeOp(backupFormatStandard);
  resumed->loadState(stateFile);
  EXPECT_EQ(run(resumed), Result::VerifiedAndRepaired);
  EXPECT_EQ(m_parts->verifier->workCalls, 6);  // three more steps
  // The rebuilder had done no step when the state was stored, so all three of its steps are run
  // now.
  EXPECT_EQ(m_parts->rebuilder->workCalls, 3);

  // A finished state ends at once.
  resumed->storeState(stateFile);
  P<CBackupVerifierOp> again = makeOp(backupFormatStandard);
  again->loadState(stateFile);
  EXPECT_EQ(run(again), Result::VerifiedAndRepaired);
  // Unchanged counts show that the result came from the file and not from a second verification.
  EXPECT_EQ(m_parts->verifier->workCalls, 6);
  EXPECT_EQ(m_parts->rebuilder->workCalls, 3);
  // Missing and empty state files change nothing.
  again->loadState(CURI(winPath(m_dir.file("control/none")), false));
  again->loadState(CURI());
}

// An in-memory stream to write a state by hand and read it back. buffer must stay above out and
// in, because both are built from it. They share the one buffer, so rewind() has to move back to
// the start before reading; it may be called again to read the same bytes a second time.
struct MemStream {
  P<basq::CBufferStream> buffer = new basq::CBufferStream();
  basq::CDataOutStream out{buffer.get()};
  basq::CDataInStream& rewind() {
    buffer->seek(0);
    return in;
  }
  basq::CDataInStream in{buffer.get()};
};

// A version-2 state in phase 1 with a fake verifier (no steps done) and,
// when asked, a fake rebuilder.
void writeVerifyingState(basq::CDataOutStream& out, bool withRebuilder) {
  // Field order of the stream: version, phase, result, status, then for the verifier and the
  // rebuilder each a flag, followed by that part's own state if the flag is true. The fakes store
  // one int32, their steps done, so more or fewer bytes here would shift everything read after it.
  out.writeUInt8(2);
  out.writeInt8(1);
  out.writeInt32(0);
  CBackupStatus().store(out);
  out.writeBool(true);
  out.writeInt32(0);
  out.writeBool(withRebuilder);
  if (withRebuilder) out.writeInt32(0);
}

TEST_F(BackupVerifierOpTest, StateStreamVersions) {
  // Version 1 carries no phase and resumes the verification.
  MemStream v1;
  v1.out.writeUInt8(1);
  // In version 1 the result follows the version directly; version 2 puts the phase byte between
  // them.
  v1.out.writeInt32(Result::Aborted);
  CBackupStatus().store(v1.out);
  v1.out.writeBool(true);
  v1.out.writeInt32(1);  // the fake verifier's steps done
  v1.out.writeBool(false);
  P<CBackupVerifierOp> op = makeOp(backupFormatStandard);
  op->loadState(v1.rewind());
  EXPECT_EQ(run(op), Result::Successful);
  // One of the three steps was loaded as done, which leaves two.
  EXPECT_EQ(m_parts->verifier->workCalls, 2);
  EXPECT_EQ(m_parts->rebuildersMade, 0);  // the stream had none

  MemStream v3;
  // The stream holds nothing after the version, so the version has to be refused before any more
  // is read.
  v3.out.writeUInt8(3);
  try {
    makeOp(backupFormatStandard)->loadState(v3.rewind());
    FAIL();
  } catch (const CStreamFormatError& e) {
    EXPECT_EQ(e.getMessage(), "Invalid verifierOp state version 3");
    EXPECT_EQ(e.getCode(), CStreamFormatError::unsupportedVersion);
  }

  // A stream with a verifier for an operation that cannot make one.
  MemStream withVerifier;
  writeVerifyingState(withVerifier.out, true);
  // With the option off the operation has no verifier to load the stored verifier state into. The
  // stream gives no length for that state, so it cannot simply be skipped.
  m_plan->getOptionsBase()->setAutoVerifyAfterBackup(false);
  try {
    makeOp(backupFormatStandard)->loadState(withVerifier.rewind());
    FAIL();
  } catch (const CStreamFormatError& e) {
    EXPECT_EQ(e.getMessage(), "Cannot load verifier state, because of missing verifier.");
    EXPECT_EQ(e.getCode(), CStreamFormatError::invalidContent);
    EXPECT_EQ(e.getProp("hasFileSystem"), "false");
    EXPECT_EQ(e.getProp("storageFolderURI"), "");
    EXPECT_EQ(e.getProp("controlFolder"), winPath(m_dir.file("control")).toString());
  }
  // The rebuilder is made even when repair was switched off.
  m_plan->getOptionsBase()->setAutoVerifyAfterBackup(true);
  P<CBackupVerifierOp> noRepair = makeOp(backupFormatStandard);
  // The stream still carries the rebuilder's state, and it takes a rebuilder to read it. The count
  // covers the whole test, so 1 also shows that the earlier loads made none.
  noRepair->setRepairIfPossible(false);
  noRepair->loadState(withVerifier.rewind());
  EXPECT_EQ(m_parts->rebuildersMade, 1);
}

TEST_F(BackupVerifierOpTest, PausedOperationWaitsForItsSignal) {
  P<basq::CSignal> unpause(new basq::CSignal(false, false));
  P<CBackupVerifierOp> op = makeOp(backupFormatStandard);
  op->setUnpauseSignal(unpause);
  op->start();
  // Time for the thread to start and reach the wait. A work call in these 50 ms would show that
  // the operation does not wait.
  basq::CThread::sleep(50);
  EXPECT_EQ(m_parts->verifier->workCalls, 0);
  EXPECT_FALSE(op->isFinished());
  unpause->set();
  ASSERT_TRUE(op->waitFinished(60000));
  op->join();
  EXPECT_EQ(m_parts->verifier->workCalls, 3);
}

// --- a kill during storeState leaves the state stored before ---

TEST(BackupVerifierOpChild, KilledWhileStoringState) {
  // Set by the parent test before it starts this program again, so in an ordinary run the test is
  // skipped instead of hanging.
  const char* folder = std::getenv("STRX_VERIFIER_STATE_CHILD");
  if (!folder) GTEST_SKIP() << "run by BackupVerifierOpTest.KillDuringStoreLeavesThePreviousState";
  // The gate is never opened: the second store hangs in the verifier's
  // state until the parent kills this process.
  class CHangingVerifier : public CFakeLocalVerifier {
   public:
    CHangingVerifier(CScript* s, const std::string& marker) : CFakeLocalVerifier(s, {}, CURI()), m_marker(marker) {}
    void storeState(basq::CDataOutStream& out) const override {
      // The first store writes 0 and returns. The second writes 1 and then 8000 more bytes, so a
      // partly written state differs from the first in both value and length.
      out.writeInt32(m_stores);
      if (m_stores++ == 0) return;
      for (int i = 0; i < 1000; ++i) out.writeInt64(-1);
      // Written after the bytes, so the parent kills the process in the middle of the second store
      // and not before it.
      strxtest::writeFile(m_marker, "storing");
      for (;;) basq::CThread::sleep(1000);
    }

   private:
    std::string m_marker;
    // Mutable because storeState is const; it counts the stores and doubles as the value written.
    mutable int m_stores = 0;
  };
  class CParts : public CFakeParts {
   public:
    explicit CParts(std::string marker) : m_marker(std::move(marker)) {}
    P<ILocalStorageVerifierPart> createLocalStorageVerifier(basq::IFileSystem*, const CURI&, const CURI&) override {
      return new CHangingVerifier(verifier, m_marker);
    }
    std::string m_marker;
  };
  std::string dir(folder);
  P<CImageBackupPlan> plan(new CTestPlan(u"plan-k"));
  plan->setControlFolder(winPath(dir).toString());
  plan->getOptionsBase()->setAutoVerifyAfterBackup(true);
  P<CFakeChest> chest(new CFakeChest(backupFormatStandard, CURI(winPath(dir), false)));
  P<CParts> parts(new CParts(dir + "/marker"));
  P<CBackupVerifierOp> op(new CBackupVerifierOp(plan, chest, nullptr, nullptr, parts));
  MemStream withVerifier;
  // Loading a hand-made state gives the operation a verifier in phase 1 without starting it, so
  // both stores run on this thread.
  writeVerifyingState(withVerifier.out, false);
  op->loadState(withVerifier.rewind());
  CURI state(winPath(dir + "/verifierState"), false);
  op->storeState(state);
  // Goes to the same file as the complete state from the first call, and does not return.
  op->storeState(state);
}

TEST_F(BackupVerifierOpTest, KillDuringStoreLeavesThePreviousState) {
  const std::string dir = m_dir.file("control");
  // Found before the fork, so the child has little left to do between fork and exec.
  const std::string exe = reportstest::ownExecutable();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv("STRX_VERIFIER_STATE_CHILD", dir.c_str(), 1);
    int devNull = ::open("/dev/null", O_WRONLY);
    ::dup2(devNull, 1);
    ::dup2(devNull, 2);
    // Starts the program anew rather than going on in the forked copy, which holds only the thread
    // that called fork.
    execl(exe.c_str(), exe.c_str(), "--gtest_filter=BackupVerifierOpChild.*", static_cast<char*>(nullptr));
    // Reached if exec fails. _exit runs no destructors, so the child's copy of the fixture is not
    // torn down while the parent still uses the folder, and the child does not go on with the rest
    // of this test.
    _exit(127);
  }
  // The outcome is kept and checked after the kill and waitpid, so a marker that never comes
  // leaves no child process behind.
  const bool marked = strxtest::waitFor(
      "the child's marker " + dir + "/marker", [&] { return std::filesystem::exists(dir + "/marker"); },
      [] { return std::string("no marker"); });
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(marked);
  // Ended by the signal and not by itself: a failed exec would show as a normal exit with 127.
  ASSERT_TRUE(WIFSIGNALED(status));

  // The first, complete state: version 2, phase 1, no rebuilder.
  std::string bytes = strxtest::readFile(dir + "/verifierState");
  // Read field by field in the order of writeVerifyingState, so the check does not depend on the
  // operation's own loading.
  MemStream stored;
  stored.out.write(bytes.data(), static_cast<int64_t>(bytes.size()));
  basq::CDataInStream& in = stored.rewind();
  EXPECT_EQ(in.readUInt8(), 2);
  EXPECT_EQ(in.readInt8(), 1);
  in.readInt32();
  CBackupStatus().load(in);
  EXPECT_TRUE(in.readBool());
  EXPECT_EQ(in.readInt32(), 0);  // the verifier's first store
  EXPECT_FALSE(in.readBool());
  // No bytes are left over, so none of the second store's 8000 got into the file.
  EXPECT_EQ(in.getRemaining(), 0);
}

}  // namespace

// Without parts of its own the operation verifies a data-based storage with
// the local storage's verifier and repairs its index with the rebuilder.
TEST_F(BackupVerifierOpTest, ADataBasedStorageIsVerifiedAndRepairedWithTheLocalStorageParts) {
  const std::string folder = m_dir.file("storage/Backup");
  // Each row is one line of ID and name, so two results can be compared as text.
  auto rows = [&] {
    return strxtest::runTool("sqlite3 " + strxtest::shellQuote(folder + "/index") + " 'select id, name from files'").out;
  };
  {
    // The storage lives in a block of its own, so this reference to it is gone before sqlite3
    // reads the index.
    P<CLocalStorage> storage(new CLocalStorage(basq::CFileSystem::getDefault().get(), storageURI(),
                                               CURI(winPath(m_dir.file("control")), false), false, {}, nullptr));
    for (int i = 0; i < 5; ++i) storage->uploadDataBatch(u"Zm9sZGVy-1", i, "batch bytes", 11);
  }
  const std::string stored = rows();
  ASSERT_EQ(std::count(stored.begin(), stored.end(), '\n'), 5);
  // Null for the parts makes the operation use the default factory. Each call gives a new
  // operation, since run() starts one and takes it to its end.
  auto op = [&] { return P<CBackupVerifierOp>(new CBackupVerifierOp(m_plan, new CFakeChest(backupFormatStandard, parentURI()), m_report, nullptr, nullptr)); };
  EXPECT_EQ(run(op()), Result::Successful);
  EXPECT_TRUE(m_warnings->errors.empty());

  // A row lost: found, and the rebuilt index has it again.
  strxtest::mustRunTool("sqlite3 " + strxtest::shellQuote(folder + "/index") + " 'delete from files where id = 2'");
  // The batch itself was not touched, so the loss is one of the index alone and can be rebuilt
  // from the storage.
  EXPECT_EQ(run(op()), Result::VerifiedAndRepaired);
  ASSERT_EQ(m_warnings->errors.size(), 1u);
  // A find result of 0 means that the message starts with this text; the path follows it.
  EXPECT_EQ(m_warnings->messages()[0].toUTF8().find("Corrupted backup index (missing entry for '"), 0u);
  // Same IDs and names as before the loss, so the rebuild has not renumbered the files.
  EXPECT_EQ(rows(), stored);
  // Another run finds nothing, so the rebuilt index agrees with the storage for the verifier too.
  EXPECT_EQ(run(op()), Result::Successful);
}
