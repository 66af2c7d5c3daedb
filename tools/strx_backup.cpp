// One file backup run of a folder into a storage, driven as the service
// drives a plan: the plan controller's ready check, its activation (which
// resumes a stored run or begins a new one) and its work steps until the
// run has finished. A killed run resumes from the last checkpoint it
// stored. The command line: strx_backup --help.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "ToolCommon.h"
#include "ToolInterrupt.h"
#include "ToolPassword.h"
#include "basq/Files.h"
#include "basq/LockFile.h"
#include "basq/Log.h"
#include "basq/LocalFileSystem.h"
#include "basq/Path.h"
#include "basq/Process.h"
#include "basq/SystemPaths.h"
#include "skyvault/OAuthRequestMaker.h"
#include "strx/AppConfig.h"
#include "strx/BackupChestFactory.h"
#include "strx/BackupLocations.h"
#include "strx/BackupOptions.h"
#include "strx/BackupPlan.h"
#include "strx/BackupReportEntries.h"
#include "strx/BackupReportWriter.h"
#include "strx/BackupRules.h"
#include "strx/BackgroundBackupWorkEstimator.h"
#include "strx/BackupStatus.h"
#include "strx/Backuper.h"
#include "strx/BackuperBootStrapper.h"
#include "strx/FileBackupPlanController.h"
#include "strx/FileCopyStorage.h"
#include "strx/FileSystemBackupChest.h"
#include "strx/FileSystemBackupLocation.h"
#include "strx/IDGenerator.h"
#include "strx/InternalEncrypt.h"
#include "strx/LocalStorage.h"
#include "strx/PasswordCheckInfo.h"
#include "strx/PlanFiles.h"
#include "strx/Rule.h"
#include "strx/SecretFiles.h"
#include "strx/StoragePlanOwner.h"
#include "strx/StructuredErrorLogEntry.h"
#include "strx/StructuredLogWriter.h"
#include "win/Ini.h"

namespace fs = std::filesystem;
using basq::P;
using basq::String;
using strxtools::CToolError;

namespace {


void printStats(const strx::CBackupStatistics& s) {
  std::printf("processedFiles %lld\n", static_cast<long long>(s.getProcessedCountValues().getFileValue()));
  std::printf("processedFileBytes %lld\n", static_cast<long long>(s.getProcessedFileMainDataSize()));
  std::printf("changedFiles %lld\n", static_cast<long long>(s.getChangedCountValues().getFileValue()));
  std::printf("changedFullBytes %lld\n", static_cast<long long>(s.getChangedFullSizeValues().getFileValue()));
  std::printf("changedDiffBytes %lld\n", static_cast<long long>(s.getChangedDiffSizeValues().getFileValue()));
  std::printf("deletedFiles %lld\n", static_cast<long long>(s.getDeletedCountValues().getFileValue()));
  std::printf("errors %lld\n", static_cast<long long>(s.getErrorCount()));
}

// The errors of the run, from the report entries: each error entry, with
// the item the next entry names when it is an item that failed, else with
// the folder it was reported in.
class CFailedItems {
 public:
  static constexpr size_t kShown = 20;

  void take(const strx::CStructuredLogEntry& entry) {
    if (auto* folder = dynamic_cast<const strx::CBackupReportFolderEntry*>(&entry)) {
      settle();
      m_folder = strxtools::hostPathOf(folder->getFolderPath().getOriginalPathString());
    } else if (auto* error = dynamic_cast<const strx::CStructuredErrorLogEntry*>(&entry)) {
      settle();
      if (error->getSeverity() == u"error") m_pending = error->getError().getMessage().toUTF8();
    } else if (auto* item = dynamic_cast<const strx::CBackupReportFolderItemEntry*>(&entry)) {
      if (!m_pending.empty() && item->getBackupItemStatus() == strx::CBackupReportFolderItemEntry::Error)
        add((fs::path(m_folder) / item->getFolderItem().getName().toUTF8()).string());
      settle();
    } else {
      settle();
    }
  }

  // The errors not yet tied to an item count for their folder.
  void settle() {
    if (!m_pending.empty()) add(m_folder.empty() ? std::string("(the run)") : m_folder);
  }
  int64_t count() const { return m_count; }
  void print() const {
    for (const auto& [where, why] : m_shown) std::fprintf(stderr, "strx_backup: failed: '%s': %s\n", strxtools::escapeControls(where).c_str(),
                                                 strxtools::escapeControls(why).c_str());
    if (m_count > static_cast<int64_t>(m_shown.size()))
      std::fprintf(stderr, "strx_backup: and %lld more failed items (all in the report file)\n",
                   static_cast<long long>(m_count - static_cast<int64_t>(m_shown.size())));
  }

 private:
  void add(const std::string& where) {
    ++m_count;
    if (m_shown.size() < kShown) m_shown.emplace_back(where, m_pending);
    m_pending.clear();
  }

  std::string m_folder;
  std::string m_pending;
  std::vector<std::pair<std::string, std::string>> m_shown;
  int64_t m_count = 0;
};

// Passes every entry on to the plan's report files, shows it to the failed
// items and counts the files it reports done (each file once: unchanged,
// changed or failed), as the run's statistics count them only per folder.
class CReportTee : public basq::CBase, public virtual strx::IStructuredLogWriter {
 public:
  CReportTee(strx::IStructuredLogWriter* next, CFailedItems& failed, std::atomic<int64_t>& files)
      : m_next(next), m_failed(failed), m_files(files) {}
  void logEntry(const strx::CStructuredLogEntry& entry) override {
    m_next->logEntry(entry);
    m_failed.take(entry);
    if (auto* item = dynamic_cast<const strx::CBackupReportFolderItemEntry*>(&entry);
        item && item->getFolderItem().getType() == basq::IFileInfoBase::typeFile)
      ++m_files;
  }
  void flush() override { m_next->flush(); }

 private:
  P<strx::IStructuredLogWriter> m_next;
  CFailedItems& m_failed;
  std::atomic<int64_t>& m_files;
};

// The plan's controller, whose report writers also collect the failed items.
class CToolPlanController : public strx::CBackupPlanController {
 public:
  using CBackupPlanController::CBackupPlanController;
  CFailedItems& failedItems() { return m_failed; }
  // The files the run's report entries named done in this process.
  int64_t reportedFiles() const { return m_files; }
  // The run writes as versions did before storages named their plan.
  void writeAsEarlierVersions() { m_asEarlierVersions = true; }
  // The user's fresh control folder takes the runs without a plan file of
  // its SOURCE: checked by the program itself (checkStorageIsThePlans).
  void takeRunsOfItsFolder() { m_takesRunsOfItsFolder = true; }

 protected:
  void refuseAnotherPlansStorage() override {
    if (!m_asEarlierVersions && !m_takesRunsOfItsFolder) CBackupPlanController::refuseAnotherPlansStorage();
  }
  P<strx::CBackupReportWriter> createBackupReportWriter(bool startNew) override {
    P<strx::CBackupReportWriter> plans = CBackupPlanController::createBackupReportWriter(startNew);
    // The plan's writer mails its report, as before.
    return new strx::CBackupReportWriter(new CReportTee(plans->getLogWriter().get(), m_failed, m_files), plans.get());
  }

 private:
  CFailedItems m_failed;
  std::atomic<int64_t> m_files{0};
  bool m_asEarlierVersions = false;
  bool m_takesRunsOfItsFolder = false;
};

// Where the run stands: the bytes of the source done of the work
// estimator's total, the files of the folders done of the files it
// counted, and what the run does besides its main work.
strxtools::ProgressFigures runFigures(CToolPlanController& controller) {
  strx::CBackupStatus status;
  controller.getZaravoZedgress(status);
  strxtools::ProgressFigures f;
  switch (status.getAction()) {
    case strx::CBackupStatus::preparing: f.action = "preparing"; break;
    case strx::CBackupStatus::finalizing: f.action = "finishing"; break;
    case strx::CBackupStatus::verifying:
      f.action = "verifying";
      f.fraction = status.getProgress();
      return f;
    default: break;
  }
  f.bytes = status.getFileSizeDone();
  f.totalBytes = status.getTotalFileSizeSum();
  if (const P<strx::IBackuper> backuper = controller.getCurrBackuper())
    f.items = std::max(backuper->getStats().getProcessedCountValues().getFileValue(), controller.reportedFiles());
  auto* estimator = dynamic_cast<strx::CBackgroundBackupWorkEstimator*>(controller.getWorkEstimator().get());
  if (estimator && estimator->isFinished()) f.totalItems = estimator->getFileCount();
  return f;
}

// The run as it ended.
strxtools::ProgressFigures endFigures(const strx::CBackupStatistics& stats) {
  strxtools::ProgressFigures f;
  f.items = f.totalItems = stats.getProcessedCountValues().getFileValue();
  f.bytes = f.totalBytes = stats.getProcessedFileMainDataSize();
  return f;
}

// The number of files the last finished run found in the source, kept in
// the control folder; -1 before the first.
int64_t lastSourceFiles(const fs::path& control) {
  std::ifstream in(control / "lastSource.txt");
  long long n = -1;
  return in >> n ? n : -1;
}

void checkSource(const fs::path& source, const fs::path& storage, const fs::path& control, bool allowEmpty) {
  std::error_code ec;
  const fs::file_status status = fs::status(source, ec);
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
    throw CToolError("cannot reach the source folder '" + source.string() + "': " + ec.message());
  if (!fs::exists(status)) throw CToolError("the source folder '" + source.string() + "' does not exist");
  if (!fs::is_directory(status)) throw CToolError("the source '" + source.string() + "' is not a folder");
  for (const fs::path& own : {storage, control})
    if (!own.empty() && (own == source || strxtools::isInside(source, own)))
      throw CToolError("the source '" + source.string() + "' lies inside the storage or control folder '" +
                       own.string() + "'");
  const int64_t before = lastSourceFiles(control);
  if (!allowEmpty && before > 0 && fs::is_empty(source, ec) && !ec)
    throw CToolError("the source folder '" + source.string() + "' is empty, but the last run backed up " +
                     std::to_string(before) +
                     " files from it: is its disk not mounted? (--allow-empty-source backs up the empty folder)");
}

// The storage password: refused when it does not open the storage; the
// control folder's copy (which the run encrypts with) follows it. checked:
// the storage's password check file accepted it.
void preparePassword(const std::string& password, const std::string& storage, strx::StorageFolderState state,
                     bool checked, const strx::SecretsFolder& secrets) {
  const strx::SecretsFolder file = strx::getControlFolderEncryptPasswordFilePath(secrets);
  std::string stored;
  if (basq::fileExists(file)) {
    basq::TCryptBuffer<char> buffer;
    strx::loadPasswordFromFile(buffer, file);
    stored.assign(buffer.getData(), buffer.getUsed());
  }
  // A storage without a password check file was written with the control
  // folder's copy.
  if (state == strx::StorageFolderState::storage && !checked && !stored.empty() && stored != password)
    throw strxtools::wrongPassword(storage);
  if (stored != password) strx::storePasswordInFile(basq::TCryptBuffer<char>::fromString(password), file);
}

P<strx::CRule> folderRule(const fs::path& folder, bool include) {
  return P<strx::CRule>(new strx::CRule(
      P<strx::CFileSet>(new strx::CFileSet(strx::CBackupPathSet(strxtools::windowsPathOf(folder)), u"*",
                                           strx::CFileSet::Recursive, strx::CFileSet::FoldersTransparent,
                                           strx::CFileSet::CaseInsensitive)),
      include));
}

// One run of a plan at a time: a second would share its state and its log.
// The lock goes with the process, however it ends.
P<basq::CLockFile> claimPlan(const String& controlFolder, const fs::path& control) {
  constexpr bool kFailIfHeld = false, kKeepLockFile = false;
  try {
    return new basq::CLockFile(basq::TPathImpl<basq::CWindowsPathTraits>(controlFolder) << String(u"run.lock"),
                               basq::CLockFile::lockTypeWrite, kFailIfHeld, kKeepLockFile);
  } catch (const basq::CLockFileError&) {
    throw CToolError("another run of the plan of the control folder '" + control.string() +
                     "' is under way; this one can start once it has ended");
  }
}

// Adds a test hook's action at the steps of a file-copy run, after those
// given before it.
void addStepAction(strx::CRunHooks& hooks, std::function<void(const char*)> action) {
  hooks.step = [before = std::move(hooks.step), action = std::move(action)](const char* step) {
    if (before) before(step);
    action(step);
  };
}

// A test hook that raises the signal the N-th time a file-copy run passes
// STEP ("STEP:N", N 1 when left out).
void addSignalAtStep(strx::CRunHooks& hooks, const std::string& value, int signal) {
  const size_t colon = value.rfind(':');
  const std::string step = value.substr(0, colon);
  const int at = colon == std::string::npos ? 1 : std::atoi(value.c_str() + colon + 1);
  addStepAction(hooks, [step, at, signal, seen = std::make_shared<std::atomic<int>>(0)](const char* passed) {
    if (step == passed && ++*seen == at) ::raise(signal);
  });
}

// A test hook that acts on a source file ("STEP:PATH") the first time the
// run passes STEP.
void addOnceAtStep(strx::CRunHooks& hooks, const std::string& value, std::function<void(const fs::path&)> act) {
  const size_t colon = value.find(':');
  addStepAction(hooks, [step = value.substr(0, colon), path = fs::path(value.substr(colon + 1)), act = std::move(act),
                        done = std::make_shared<std::atomic<bool>>(false)](const char* at) {
    if (step == at && !done->exchange(true)) act(path);
  });
}

struct Options {
  strx::BackupFormat format = strx::backupFormatStandard;
  bool compress = false;
  bool encrypt = false;
  int retentionDays = -1;
  bool eachFolder = false;
  // A checkpoint once this many seconds passed, inside a folder or after it.
  int checkpointSeconds = 20;
  bool allowEmpty = false;
  strx::ReportType reportType = strx::reportTypeFull;
  int maxReports = -1;
  bool snapshot = false;
  strx::CRunOptions run;
  bool allowHttpLogin = false;
  // A test hook: neither reads nor stores the plan file, as versions did
  // before storages named their plan.
  bool withoutPlanFile = false;
};

// The plan of the run: the source folder into the storage, with the
// options given. storage is empty when url names a remote storage.
P<strx::CBackupPlan> makePlan(const fs::path& source, const fs::path& storage, const basq::CURI& url,
                              const fs::path& control, const String& controlFolder, const Options& options) {
  const bool fileCopy = options.format != strx::backupFormatStandard;
  P<strx::CBackupPlan> plan(new strx::CBackupPlan(strxtools::planIDOf(control)));
  plan->setName(u"sample");
  // As a plan made anew: its retention period keeps the older revisions a
  // restore as of an earlier run reads.
  plan->getOptions()->initWithDefaultsForNewPlan(nullptr);
  if (fileCopy) {
    plan->getOptions()->setFormat(options.format);
    plan->getOptions()->setCompressID(options.compress ? strx::compressZLib : strx::compressNull);
    plan->getOptions()->setCipherID(options.encrypt ? strx::cipherAES256CTR : strx::cipherNull);
    plan->getOptions()->setDataRetentionPeriod(
        basq::CTimeSpan::fromMicros(int64_t(options.retentionDays < 0 ? 30 : options.retentionDays) * 86400000000LL));
  } else if (options.retentionDays >= 0) {
    plan->getOptions()->setDataRetentionPeriod(
        basq::CTimeSpan::fromMicros(int64_t(options.retentionDays) * 86400000000LL));
  }
  P<strx::CBackupRules> rules(new strx::CBackupRules());
  rules->add(folderRule(source, true));
  plan->setInclusionRules(rules);
  // The storage and the control folder are not backed up into themselves.
  P<strx::IBackupRules> exclusions = plan->getExclusionRules();
  for (const fs::path& own : {storage, control})
    if (!own.empty() && strxtools::isInside(own, source)) exclusions->add(folderRule(own, false));
  plan->setControlFolder(controlFolder);
  const P<strx::IBackupLocation> location(
      storage.empty()
          ? new strx::CFileSystemBackupLocation(url.getName(), strx::CVolumeBasedURI(), url.getParent())
          : new strx::CFileSystemBackupLocation(String::fromUTF8(storage.filename().string()), strx::CVolumeBasedURI(),
                                                strxtools::folderURI(storage.parent_path())));
  plan->setLocation(location.get());
  plan->getOptions()->setReportType(options.reportType);
  plan->getOptions()->setMaxReports(options.maxReports);
  return plan;
}

// Names the summary of the run's report.
void printReportSummary(const fs::path& control) {
  // The report number file holds the run's folder number (int32, little-endian).
  unsigned char number[4] = {0, 0, 0, 0};
  if (std::ifstream(control / "reports" / "current", std::ios::binary).read(reinterpret_cast<char*>(number), 4))
    std::printf("summary %s\n",
                (control / "reports" /
                 std::to_string(number[0] | number[1] << 8 | number[2] << 16 | static_cast<uint32_t>(number[3]) << 24) /
                 "summary.txt")
                    .c_str());
}

// A new storage's password check, made on a thread of its own while the run
// starts: its key derivation takes as long as the rest of the start. Not
// valid where no thread could start; the check is then made in place.
using PasswordCheckMaking = std::future<P<strx::CPasswordCheckInfo>>;

PasswordCheckMaking startPasswordCheck(const std::string& password) {
  try {
    return std::async(std::launch::async, [password] {
      return P<strx::CPasswordCheckInfo>(new strx::CPasswordCheckInfo(String::fromUTF8(password)));
    });
  } catch (const std::system_error&) {
    return {};
  }
}

// The refusal of another plan's storage, its folders named as the user
// knows them.
[[noreturn]] void refuseStorageOfAnotherPlan(strx::CStoragePlanOwner owner, const strxtools::StoragePlace& place) {
  for (String& folder : owner.sourceFolders) folder = String::fromUTF8(strxtools::hostPathOf(folder));
  // Every plan the tools make has the same name: its folders tell it.
  owner.planName.clear();
  throw CToolError(strx::storageOfAnotherPlanMessage(owner, String::fromUTF8(place.shown)).toUTF8());
}

// A control folder without a state of its own (made anew after the plan's
// was lost) goes on with the plan whose storage backs up the same folder:
// it takes that plan's ID, and says so. True when it did.
bool takeOverPlanOfStorage(const strx::CStoragePlanOwner& owner, const fs::path& source, const fs::path& control,
                           const strxtools::StoragePlace& place, bool fresh) {
  if (!fresh || owner.holder != strx::CStoragePlanOwner::Holder::otherPlan ||
      !strx::backsUpTheSameFolders(owner, {strxtools::windowsPathOf(source)}))
    return false;
  win::writeFileAtomically((control / "planID").string(), owner.planID.toUTF8() + "\n");
  std::fprintf(stderr,
               "strx_backup: the control folder '%s' has no state of its own: it goes on with the plan whose backups "
               "of '%s' the storage '%s' holds (ID %s); this run reads every file once\n",
               control.string().c_str(), source.string().c_str(), place.shown.c_str(), owner.planID.toUTF8().c_str());
  return true;
}

// What the storage holds for the plan before its run.
struct StorageCheck {
  bool holdsPlanFile = false;  // the storage held the plan's file
  strx::StateOfStorage state = strx::StateOfStorage::none;  // of the control folder's state
  // A fresh control folder's SOURCE, which may take runs without a plan
  // file that back it up.
  std::vector<String> freshFolders;
  bool takenByItsFolder = false;  // it took them
};

// One storage holds one plan's backups: a run of another plan into it is
// refused before anything is written, naming the backups it holds; a fresh
// control folder takes on the plan of its own storage. Only reads the
// storage.
StorageCheck checkStorageIsThePlans(const strxtools::StoragePlace& place, const std::string& password,
                                    const fs::path& source, const fs::path& control, bool fresh) {
  P<strx::IBackupChest> chest(new strx::CFileSystemBackupChest(
      place.files, strx::CFileSystemBackupLocation(place.folder.getName(), strx::CVolumeBasedURI(), place.folder.getParent()),
      strx::CNativePath(), strx::CFileSystemBackupChest::kDetectFormat, strx::kNoChestCreatorsFlag,
      strx::CFileSystemBackupChest::kReadOnlyChest));
  strx::CStoragePlanOwner owner;
  StorageCheck check;
  try {
    P<strx::IReadOnlyBackupStorage> store = chest->createReadOnlyStorageObject();
    check.state = strx::judgeStateOfPlan(strxtools::windowsPathOf(control), store.get());
    if (fresh && check.state == strx::StateOfStorage::none) check.freshFolders = {strxtools::windowsPathOf(source)};
    owner = strx::findStoragePlanOwner(store.get(), basq::TCryptBuffer<char>::fromString(password),
                                       strxtools::planIDOf(control), check.state, check.freshFolders);
  } catch (const basq::CError& e) {
    // A storage that does not open (a damaged index, a lost server) is
    // refused by the run's own open with what to do about it; the run
    // reads the plan file again under the storage's lock.
    basq::logWarning(e, "Could not read which plan the storage holds before the run.");
    return check;
  }
  if (!owner.mayWrite() && !takeOverPlanOfStorage(owner, source, control, place, fresh))
    refuseStorageOfAnotherPlan(owner, place);
  check.takenByItsFolder = owner.takenByItsFolders;
  if (owner.takenByItsFolders)
    std::fprintf(stderr,
                 "strx_backup: the control folder '%s' has no state of its own: it goes on with the backups of '%s' "
                 "that the storage '%s' holds (from before storages named their plan); this run reads every file "
                 "once\n",
                 control.string().c_str(), source.string().c_str(), place.shown.c_str());
  check.holdsPlanFile = owner.hasPlanFile;
  return check;
}

// The same for a file-copy storage folder, by its plan file "__plan__".
void checkFileCopyStorageIsThePlans(const strxtools::StoragePlace& place, const fs::path& source,
                                    const fs::path& control, bool fresh) {
  const strx::CStoragePlanOwner owner =
      strx::findFileCopyStoragePlanOwner(place.files.get(), place.folder, strxtools::planIDOf(control));
  if (!owner.mayWrite() && !takeOverPlanOfStorage(owner, source, control, place, fresh))
    refuseStorageOfAnotherPlan(owner, place);
}

// Works the run to its end; the storage's password check goes in as soon
// as the run has made the storage.
// holdsPlanFile: the storage held the plan's file before the run;
// check: what the storage held for the plan then (the control folder's
// state, one of another storage the run drops; a fresh one's folders).
void driveRun(CToolPlanController& controller, const strx::CBackupPlan& plan, bool holdsPlanFile,
              const StorageCheck& check,
              const Options& options, const strxtools::StoragePlace& place, const std::string& password,
              bool hasPasswordCheck, PasswordCheckMaking& newCheck, const basq::CURI& url,
              const fs::path& storage) {
  const bool remote = storage.empty();
  const bool fileCopy = options.format != strx::backupFormatStandard;
  strxtools::CProgressLine& progress = strxtools::progressLine();
  P<strx::CBackuper> backuper;
  while (!controller.isBackupFinished()) {
    // Stopped between two steps, the run is where its checkpoint left it.
    if (strxtools::stopRequested()) strxtools::stopAsInterrupted();
    controller.workBackup();
    progress.update([&] { return runFigures(controller); });
    if (!backuper) {
      auto* boot = fileCopy ? nullptr
                            : dynamic_cast<strx::CBackuperBootStrapper*>(controller.getBackuperBootStrapper().get());
      if (boot && boot->getBackuper()) {
        backuper = boot->getBackuper();
        backuper->setStoreStateAfterEachFolder(options.eachFolder);
        // The storage is made now; its password check comes before any
        // data, so that nothing slow is left between the run's end and ours.
        // Another plan's first run may have made it since this one looked:
        // its password check then stands, and must take this password.
        const bool checked = hasPasswordCheck || strxtools::checkStoragePassword(place, password);
        // The plan file names the plan whose storage it is, before the run
        // stores anything. Read again under the storage's lock: another
        // plan's first run may have ended since this one looked.
        strx::CStoragePlanOwner owner;
        const P<strx::IBackupStorage> store = backuper->getBackupStorage();
        if (!holdsPlanFile) {
          const strx::StateOfStorage kept =
              check.state == strx::StateOfStorage::belongs ? check.state : strx::StateOfStorage::none;
          owner = strx::findStoragePlanOwner(store.get(), basq::TCryptBuffer<char>::fromString(password), plan.getID(),
                                             kept, check.freshFolders);
          if (!owner.mayWrite()) refuseStorageOfAnotherPlan(owner, place);
        }
        if (!checked) {
          P<basq::IFileSystem> files(remote ? place.files : P<basq::IFileSystem>(new basq::CFileSystem()));
          const basq::CURI folder = remote ? url : strxtools::folderURI(storage);
          if (newCheck.valid())
            strx::CLocalStorage::initEncryptPasswordCheckFile(files.get(), folder, *newCheck.get());
          else
            strx::CLocalStorage::initEncryptPasswordCheckFile(files.get(), folder, String::fromUTF8(password));
        }
        if (!holdsPlanFile && !owner.hasPlanFile)
          strx::saveBackupPlanToStorage(store.get(), basq::TCryptBuffer<char>::fromString(password), &plan);
      }
    }
  }
}

// storage is empty when url names a remote storage.
int run(const fs::path& source, const fs::path& storage, const basq::CURI& url, const fs::path& control,
        const Options& options) {
  const bool remote = storage.empty();
  const std::string storageText = remote ? url.toString(true).toUTF8() : storage.string();
  checkSource(source, storage, control, options.allowEmpty);
  const bool fileCopy = options.format != strx::backupFormatStandard;
  if (remote) strx::checkFormatFitsStorageFolder(options.format, url);
  const bool signIn = remote && strxtools::isSignInScheme(url.getScheme());
  // A cloud account's sign-in lies in the control folder already.
  if (signIn) strxtools::ensureMachine(control / "machine");
  const strxtools::StoragePlace place =
      remote ? strxtools::remoteStorage(url, control, options.allowHttpLogin) : strxtools::localStorage(storage);
  const strx::StorageFolderState state = strxtools::inspectStorage(place, options.format);
  if (fs::exists(control) && !fs::is_directory(control))
    throw CToolError("the control folder '" + control.string() + "' is not a folder");
  // The password must be known, and open the storage, before anything is
  // written: a storage is made only with a password its user gave. It is
  // read here once; the environment or the settings file may change later.
  const std::string password = !fileCopy || options.encrypt ? strxtools::storagePassword() : std::string();
  const bool hasPasswordCheck = !fileCopy && state == strx::StorageFolderState::storage &&
                                strxtools::checkStoragePassword(place, password);
  PasswordCheckMaking newCheck = fileCopy || hasPasswordCheck ? PasswordCheckMaking() : startPasswordCheck(password);
  if (remote)
    place.files->ensureFolderExists(url, 0777);
  else
    fs::create_directories(storage);
  strxtools::makePrivateFolder(control);
  // The configuration is read from the program's product folder first.
  strx::CAppConfig::get();
  strx::CInternalEncrypt::get();
  strxtools::ensureMachine(control / "machine");
  const String controlFolder = strxtools::windowsPathOf(control);
  const P<basq::CLockFile> running = claimPlan(controlFolder, control);
  // A control folder whose plan never finished a run here.
  const bool fresh = lastSourceFiles(control) < 0;
  StorageCheck check;
  if (fileCopy && state == strx::StorageFolderState::storage)
    checkFileCopyStorageIsThePlans(place, source, control, fresh);
  else if (!fileCopy && !options.withoutPlanFile && state == strx::StorageFolderState::storage)
    check = checkStorageIsThePlans(place, password, source, control, fresh);
  const bool holdsPlanFile = fileCopy || options.withoutPlanFile || check.holdsPlanFile;
  if (!fileCopy) {
    preparePassword(password, storageText, state, hasPasswordCheck, strx::SecretsFolder(controlFolder));
  } else {
    // A zip storage's password lives in the control folder only while the
    // plan encrypts.
    const strx::SecretsFolder file = strx::getControlFolderEncryptPasswordFilePath(strx::SecretsFolder(controlFolder));
    if (options.encrypt)
      strx::storePasswordInFile(basq::TCryptBuffer<char>::fromString(password), file);
    else
      basq::deleteFile(file, true);
    strx::CFileCopyStorage::ensureStorageFolderInitialized(place.files.get(), place.folder, options.format,
                                                           options.compress, options.encrypt);
  }
  if (remote && !signIn) {
    // The run finds the storage's login where a plan keeps it: with the
    // control folder's logins (sealed).
    const strx::SecretsFolder secrets(controlFolder);
    P<basq::CFileSystemLoginManager> logins = strx::loadBackupLogins(secrets);
    logins->setLoginInfo(strxtools::storageLoginSelector(url), strxtools::storageLogin(url));
    strx::storeBackupLogins(*logins, secrets);
  }

  P<strx::CBackupPlan> plan = makePlan(source, storage, url, control, controlFolder, options);
  P<strx::CBackupParams> params(new strx::CBackupParams());
  params->setUseShadowFileSystem(options.snapshot);

  P<strx::IBackupChestFactory> chests(new strx::CBackupChestFactory(nullptr, strx::kNoChestCreatorsFlag));
  P<CToolPlanController> controller(new CToolPlanController(
      plan.get(), params.get(), chests.get(), strxtools::kNoRemoteSettings, strxtools::kNoWatchDog,
      strxtools::kNoPaceController, strxtools::kNoPowerManager, options.run));
  if (options.withoutPlanFile) controller->writeAsEarlierVersions();
  if (check.takenByItsFolder) controller->takeRunsOfItsFolder();
  strxtools::activateWhenReady(*controller);
  driveRun(*controller, *plan, holdsPlanFile, check, options, place, password, hasPasswordCheck, newCheck, url,
           storage);
  strxtools::CProgressLine& progress = strxtools::progressLine();
  const strx::CBackupStatistics stats = controller->getLastFinishedBackupStats();
  progress.finish([&] { return endFigures(stats); });
  std::ofstream(control / "lastSource.txt") << stats.getProcessedCountValues().getFileValue() << "\n";
  printStats(stats);
  if (options.reportType != strx::reportTypeNone) printReportSummary(control);
  CFailedItems& failed = controller->failedItems();
  failed.settle();
  failed.print();
  return stats.getErrorCount() > 0 || failed.count() > 0 ? strxtools::exitItemErrors : strxtools::exitDone;
}

// The options of tests: a fixed now, and a kill, stop, failure or change
// of the source at a step of the run.
void testHookOptions(strxtools::CToolOptions& o, strx::CRunHooks& hooks) {
  o.option("--now", "UNIX_SECONDS", "The time the file-copy run takes as now (tests of the retention).", "the clock",
              [&](const std::string& v) { hooks.now = basq::CTime::fromCTime(std::atoll(v.c_str())); })
      .option("--kill-at-checkpoint-step", "N", "Kill the process (SIGKILL) at the N-th step of its checkpoints (kill tests).",
              "", [&](const std::string& v) {
                hooks.checkpointStep = [killAt = std::atoi(v.c_str()), steps = 0](const char*) mutable {
                  // Not while a token refresh is under way on another thread:
                  // a kill there signs the plan out, which is no fault of the
                  // storage these tests check.
                  if (++steps == killAt) skyvault::whileNoRefreshUnderWay([] { ::raise(SIGKILL); });
                };
              })
      .option("--stop-at-checkpoint-step", "N",
              "Stop the process (SIGSTOP) at the N-th step of its checkpoints until it is continued (tests of what "
              "another program does meanwhile).",
              "", [&](const std::string& v) {
                hooks.checkpointStep = [stopAt = std::atoi(v.c_str()), steps = 0](const char*) mutable {
                  if (++steps == stopAt) ::raise(SIGSTOP);
                };
              })
      .option("--fail-piece", "N", "Make the N-th piece a worker computes fail (tests).", "",
              [&](const std::string& v) {
                hooks.pieceFault = [failAt = std::atoi(v.c_str()), pieces = std::make_shared<std::atomic<int>>(0)] {
                  if (++*pieces == failAt) throw basq::CError("Injected failure of a worker.", String(), -1);
                };
              })
      .option("--kill-at-hook", "STEP:N",
              "Kill the process at the N-th time a file-copy run passes STEP: \"replacing\", \"metaUploaded\", "
              "\"metaFinalizing\", \"written\" or \"moved\" (kill tests).",
              "", [&](const std::string& value) { addSignalAtStep(hooks, value, SIGKILL); })
      .option("--stop-at-hook", "STEP:N",
              "Stop the process (SIGSTOP) at the N-th time a file-copy run passes STEP (as --kill-at-hook) until it "
              "is continued (tests of what another program does meanwhile).",
              "", [&](const std::string& value) { addSignalAtStep(hooks, value, SIGSTOP); })
      .option("--remove-at-hook", "STEP:PATH",
              "Remove the file PATH the first time the run passes STEP (\"changing\": a changed file is about to be "
              "read again): a source that vanishes after the listing (tests).",
              "", [&](const std::string& value) {
                addOnceAtStep(hooks, value, [](const fs::path& path) { fs::remove(path); });
              })
      .option("--append-at-hook", "STEP:PATH",
              "Append a line to the file PATH the first time the run passes STEP: a source that changes after the "
              "listing (tests).",
              "", [&](const std::string& value) {
                addOnceAtStep(hooks, value, [](const fs::path& path) {
                  std::ofstream(path, std::ios::app) << "changed while backed up\n";
                });
              });
}

// The values that the option table leaves as text or in other units.
void settleOptions(const strxtools::CToolOptions& o, const std::string& format, const std::string& reportType,
                   int64_t inFlightMiB, Options& options) {
  if (format == "standard") options.format = strx::backupFormatStandard;
  else if (format == "fileCopy") options.format = strx::backupFormatFileCopy;
  else if (format == "fileZIP") options.format = strx::backupFormatFileZIP;
  else o.usageError("unknown format '" + format + "'");
  try {
    options.reportType = strx::reportTypeToInt(String::fromUTF8(reportType));
  } catch (const basq::CError&) {
    o.usageError("unknown report type '" + reportType + "'");
  }
  if (options.format == strx::backupFormatFileCopy && (options.compress || options.encrypt))
    o.usageError("--compress and --encrypt need --format fileZIP");
  options.run.checkpointEvery = basq::CTimeSpan::fromSeconds(options.checkpointSeconds);
  // More is a typing error, and its bytes would not fit.
  if (inFlightMiB > (int64_t(1) << 20)) o.usageError("--in-flight-mib takes at most 1048576 (1 TiB)");
  options.run.bytesInFlight = inFlightMiB << 20;
}

// What a run is asked to do, beside its three folders.
void declareRunOptions(strxtools::CToolOptions& o, Options& options, std::string& format, std::string& reportType,
                       int64_t& inFlightMiB) {
  o.option("--format", "standard|fileCopy|fileZIP",
              "The storage's format: data-based, a mirror of plain files with their older revisions beside them, or "
              "each file in a zip archive of its own.",
              "standard", format)
      .flag("--compress", "Deflate the zip archives (--format fileZIP).", options.compress)
      .flag("--encrypt", "Encrypt the zip archives with the storage password, AES-256 (--format fileZIP).",
            options.encrypt)
      .number("--retention-days", "N", "Keep old revisions N days; 0 keeps none.", "30", options.retentionDays, 0)
      .number("--threads", "N", "Threads that compress and encrypt; 1 does it all on the driving thread.",
              "0, one per usable CPU", options.run.workers, 0)
      .number("--readers", "N",
              "Threads that read and hash the next changed files ahead of the driving thread; 1 reads each file when "
              "it is reached.",
              "0, half the usable CPUs, 2 to 4", options.run.readers, 0)
      .number("--in-flight-mib", "N",
              "MiB that the data being compressed and encrypted may hold at once; more lets more threads work on the "
              "10 MiB pieces of one large file together, and the run's memory grows with it.",
              "0, 24 per thread, 96 to 192", inFlightMiB, 0)
      .option("--report-type", "none|summary|short|full", "How much the run's report tells.", "full", reportType)
      .number("--max-reports", "N", "Report folders kept in CONTROL/reports.", "the plan's default",
              options.maxReports)
      .flag("--allow-empty-source", "Back up an emptied SOURCE on purpose.", options.allowEmpty)
      .flag("--snapshot",
            "Read the sources through a volume shadow copy: a point-in-time copy where the machine can make one (a "
            "btrfs subvolume, an image-backed volume on xfs or btrfs), else the live files with a warning in the "
            "report.",
            options.snapshot)
      .flag(strxtools::httpLoginOption(),
            "Send a WebDAV login over plain http all the same (anyone on the way can read it).",
            options.allowHttpLogin)
      .flag("--each-folder", "Store a checkpoint after every folder, besides those --checkpoint-seconds stores.",
            options.eachFolder)
      .number("--checkpoint-seconds", "N",
              "Store a checkpoint once N seconds passed since the last, in the middle of a folder too; a killed run "
              "resumes from its last checkpoint (0: after every step, for kill tests).",
              "20", options.checkpointSeconds, 0);
}

int backupMain(int argc, char** argv) {
  strxtools::keepWhatIsMadePrivate();
  Options options;
  P<strx::CRunHooks> hooks(new strx::CRunHooks());
  options.run.hooks = hooks;
  std::string format = "standard", reportType = "full";
  int64_t inFlightMiB = 0;
  strxtools::CToolOptions o("strx_backup", "Backs up a folder into a storage, one run of a backup plan; run it again "
                                           "for an incremental run, and a killed run resumes where it left off.");
  o.usage("SOURCE STORAGE CONTROL [OPTION]...")
      .argument("SOURCE", "The folder to back up. One that is missing, no folder, or empty where the last run found "
                          "files (an unmounted disk) is refused before the run starts.")
      .argument("STORAGE",
                "The folder that holds the storage (made when missing), a folder of a network share "
                "(\\\\HOST\\SHARE\\FOLDER, //HOST/SHARE/FOLDER or smb://HOST[:PORT]/SHARE/FOLDER, its login from "
                "STRX_STORAGE_USER and STRX_STORAGE_PASSWORD), the http or https URL of a WebDAV folder, or "
                "the URL of a folder of a cloud account (dropbox://ACCOUNT@/app/FOLDER, "
                "googledrive://ACCOUNT@drive/app/FOLDER, onedrivegraph://ACCOUNT@graph/FOLDER/FOLDER) signed in with "
                "strx_oauth first.")
      .argument("CONTROL", "The plan's control folder: its ID (planID, made at the first run), state, log "
                           "(structlog.txt), reports (reports/N), logins and password file. Plans of other control "
                           "folders run beside it; a second run of this one is refused while one runs. The storage "
                           "and control folders are left out of the backup when they lie inside SOURCE.");
  declareRunOptions(o, options, format, reportType, inFlightMiB);
  testHookOptions(o, *hooks);
  o.flag("--without-plan-file",
         "Neither read nor store the storage's plan file, as versions did before storages named their plan "
         "(tests of the storages they wrote).",
         options.withoutPlanFile);
  o.text(strxtools::kUsableCpusText);
  o.text("The run's statistics go to stdout as \"key value\" lines, then \"summary PATH\" of its report; each item "
            "that failed (the first 20) is named with its reason on stderr.");
  strxtools::progressOptions(o);
  strxtools::storageEnvironment(o, "CONTROL/machine");
  o.exitCode(std::to_string(strxtools::exitInterrupted),
             "stopped by Ctrl-C (SIGINT; 128 + 2, as the shell reports it): run the same command again to go on from "
             "the last checkpoint");
  o.example("STRX_PASSWORD=secret strx_backup ~/Documents /mnt/backup/docs ~/.strx/docs");
  const std::vector<std::string> args = o.parse(argc, argv, {.min = 3, .max = 3});
  settleOptions(o, format, reportType, inFlightMiB, options);
  const bool remote = strxtools::isStorageURL(args[1]);
  const fs::path source = fs::absolute(args[0]).lexically_normal(),
                 storage = remote ? fs::path() : fs::absolute(args[1]).lexically_normal(),
                 control = fs::absolute(args[2]).lexically_normal();
  const basq::CURI url = remote ? strxtools::storageURL(args[1]) : basq::CURI();
  strxtools::stopOnInterrupt("strx_backup");
  return run(source, storage, url, control, options);
}
}  // namespace

int main(int argc, char** argv) {
  // The program holds a password.
  return strxtools::runToolMain("strx_backup", true, [&] { return backupMain(argc, argv); });
}
