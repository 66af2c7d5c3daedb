// One file backup run of a folder into a local data-based storage, driven
// as the service drives a plan: the plan controller's ready check, its
// activation (which resumes a stored run or begins a new one) and its work
// steps until the run has finished. Run it again over the same folders for
// an incremental run; a killed run resumes where its last checkpoint left
// it. Each run leaves the plan's log CONTROL/structlog.txt and its report
// folder CONTROL/reports/N (summary.txt, report.txt).
//
//   strx_backup SOURCE STORAGE CONTROL [--each-folder] [--allow-empty-source]
//               [--threads N] [--report-type none|summary|short|full]
//               [--max-reports N] [--kill-at-checkpoint-step N] [--fail-piece N]
//               [--format standard|fileCopy|fileZIP] [--compress] [--encrypt]
//               [--retention-days N] [--now UNIX_SECONDS] [--kill-at-hook STEP:N]
//               [--remove-at-hook STEP:PATH] [--append-at-hook STEP:PATH]
//               [--snapshot] [--allow-http-login]
//
// SOURCE is the folder to back up, STORAGE the folder that holds the
// storage (made when missing), the http or https URL of a WebDAV folder
// (its login from STRX_STORAGE_USER and STRX_STORAGE_PASSWORD; over http
// only with --allow-http-login, since it travels readable), or the
// dropbox: or googledrive: URL of a folder of a cloud account
// (dropbox://ACCOUNT@/app/FOLDER, googledrive://ACCOUNT@drive/app/FOLDER;
// "/root" for the whole drive), signed in with strx_oauth SERVICE CONTROL
// first; CONTROL is the plan's control folder (its state database, logs,
// reports, logins and the password file). The storage and control
// folders are left out of the backup when they lie inside SOURCE. Without a
// $WINSIM_ROOT the program makes a machine of its own in CONTROL whose
// drive C: is the host's "/". The plan takes the defaults of a new plan (a
// retention period of 30 days where the configuration enables versioning).
// It prints the run's statistics as "key value" lines and the summary's
// path as "summary PATH", and each item that failed (the first 20) with its
// reason on stderr; exit codes as in ToolCommon.h. A SOURCE that is
// missing, no folder, or empty where the last run found files (an
// unmounted disk) is refused before the run starts; --allow-empty-source
// backs up an emptied folder on purpose. A storage that is not ready is
// refused with the reason. For kill tests, --each-folder stores a
// checkpoint after every folder and --kill-at-checkpoint-step N kills the
// process (SIGKILL) at the N-th step of its checkpoints. Without
// --each-folder a checkpoint is stored after a folder once 20 seconds have
// passed since the last, so a killed run resumes behind the folders it
// finished. --threads N sets the threads that compress and encrypt (0, the
// default: one per core; 1: all on the driving thread); --fail-piece N
// makes the N-th piece a worker computes fail.
//
// --snapshot reads the sources through a volume shadow copy set: a
// point-in-time copy where the machine can make one (a drive that is a btrfs
// subvolume, an image-backed volume whose image lies on xfs or btrfs), the
// live files with one warning in the report otherwise.
//
// --format fileCopy mirrors the source into STORAGE as plain files, each
// file's older revisions beside it under names that carry their dates;
// --format fileZIP wraps each stored file in a zip archive of its own, with
// --compress deflated and with --encrypt encrypted (AES-256) with the
// storage password. --retention-days N keeps old revisions N days (0: none
// are kept; default 30); --now sets the time the run's file backupers take
// as now (tests of the retention). For kill tests, --kill-at-hook STEP:N
// kills the process at the N-th time a file-copy run passes STEP:
// "replacing" (a file's previous revision renamed, the new one not yet in
// place), "metaUploaded", "metaFinalizing" (inside a folder's meta file
// writes), "written", "moved" (a run state store). --remove-at-hook and
// --append-at-hook STEP:PATH remove the file PATH, or append a line to it,
// the first time the run passes STEP ("changing": a changed file is about
// to be read again): a source that vanishes or changes after the listing.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ToolCommon.h"
#include "ToolPassword.h"
#include "basq/Files.h"
#include "basq/LocalFileSystem.h"
#include "basq/Path.h"
#include "basq/Process.h"
#include "basq/SystemPaths.h"
#include "strx/AppConfig.h"
#include "strx/BackupChestFactory.h"
#include "strx/BackupLocations.h"
#include "strx/BackupOptions.h"
#include "strx/BackupPlan.h"
#include "strx/BackupReportEntries.h"
#include "strx/BackupReportWriter.h"
#include "strx/BackupRules.h"
#include "strx/Backuper.h"
#include "strx/BackuperBootStrapper.h"
#include "strx/FileBackupPlanController.h"
#include "strx/FileCopyBackuperBootStrapper.h"
#include "strx/FileCopyFileBackuper.h"
#include "strx/FileCopyFolderMetaInfoUpdater.h"
#include "strx/FileCopyStorage.h"
#include "strx/FileSystemBackupLocation.h"
#include "strx/InternalEncrypt.h"
#include "strx/LocalStorage.h"
#include "strx/Rule.h"
#include "strx/SecretFiles.h"
#include "strx/StructuredErrorLogEntry.h"
#include "strx/StructuredLogWriter.h"

namespace fs = std::filesystem;
using basq::P;
using basq::String;
using strxtools::CToolError;

namespace {

// How often a checkpoint is stored at the end of a folder.
constexpr int64_t kCheckpointSeconds = 20;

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
    for (const auto& [where, why] : m_shown) std::fprintf(stderr, "strx_backup: failed: '%s': %s\n", where.c_str(), why.c_str());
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

// Passes every entry on to the plan's report files and shows it to the
// failed items.
class CReportTee : public basq::CBase, public virtual strx::IStructuredLogWriter {
 public:
  CReportTee(strx::IStructuredLogWriter* next, CFailedItems& failed) : m_next(next), m_failed(failed) {}
  void logEntry(const strx::CStructuredLogEntry& entry) override {
    m_next->logEntry(entry);
    m_failed.take(entry);
  }
  void flush() override { m_next->flush(); }

 private:
  P<strx::IStructuredLogWriter> m_next;
  CFailedItems& m_failed;
};

// The plan's controller, whose report writers also collect the failed items.
class CToolPlanController : public strx::CBackupPlanController {
 public:
  using CBackupPlanController::CBackupPlanController;
  CFailedItems& failedItems() { return m_failed; }

 protected:
  P<strx::CBackupReportWriter> createBackupReportWriter(bool startNew) override {
    P<strx::CBackupReportWriter> plans = CBackupPlanController::createBackupReportWriter(startNew);
    // The plan's writer mails its report, as before.
    return new strx::CBackupReportWriter(new CReportTee(plans->getLogWriter().get(), m_failed), plans.get());
  }

 private:
  CFailedItems m_failed;
};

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
void preparePassword(const std::string& storage, strx::StorageFolderState state, bool checked,
                     const strx::SecretsFolder& secrets) {
  const std::string password = strxtools::storagePassword();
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

std::string readyStateText(strx::IBackupPlanController::ReadyState state) {
  using C = strx::IBackupPlanController;
  switch (state) {
    case C::readyDisabled: return "the plan is disabled";
    case C::readyStorageUnavailable: return "the storage cannot be reached";
    case C::readyNotEnoughFreeSpace: return "not enough free space on the storage's disk";
    case C::readyAllSourceVolumesInaccessible: return "no source volume can be reached";
    case C::readyBlocked: return "the plan is blocked";
    case C::readyStorageSpeedLimitExceeded: return "the storage is too slow";
    default: return "unexpected error (state " + std::to_string(state) + ")";
  }
}

// "STEP:PATH" of the test hooks that act on a source file.
std::pair<std::string, std::string> splitStepAndPath(const std::string& value) {
  const size_t colon = value.find(':');
  return {value.substr(0, colon), value.substr(colon + 1)};
}

// The actions of the test hooks, in the order given; every file-copy hook
// runs them all.
void addHookAction(std::function<void(const char*)> action) {
  static std::vector<std::function<void(const char*)>> actions;
  actions.push_back(std::move(action));
  auto all = [](const char* step) {
    for (const auto& a : actions) a(step);
  };
  strx::CFileCopyFileBackuper::setStepHook(all);
  strx::CFileCopyFolderMetaInfoUpdater::setStepHook(all);
  strx::CFileCopyBackuperBootStrapper::setStoreHook(all);
}

struct Options {
  strx::BackupFormat format = strx::backupFormatStandard;
  bool compress = false;
  bool encrypt = false;
  int retentionDays = -1;
  bool eachFolder = false;
  bool allowEmpty = false;
  strx::ReportType reportType = strx::reportTypeFull;
  int maxReports = -1;
  bool snapshot = false;
  strx::CRunOptions run;
  bool allowHttpLogin = false;
};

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
  // written.
  const bool hasPasswordCheck = !fileCopy && state == strx::StorageFolderState::storage &&
                                strxtools::checkStoragePassword(place, strxtools::storagePassword());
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
  if (!fileCopy) {
    preparePassword(storageText, state, hasPasswordCheck, strx::SecretsFolder(controlFolder));
  } else {
    // A zip storage's password lives in the control folder only while the
    // plan encrypts.
    const strx::SecretsFolder file = strx::getControlFolderEncryptPasswordFilePath(strx::SecretsFolder(controlFolder));
    if (options.encrypt)
      strx::storePasswordInFile(basq::TCryptBuffer<char>::fromString(strxtools::storagePassword()), file);
    else
      basq::deleteFile(file, true);
    P<basq::IFileSystem> files(new basq::CFileSystem());
    strx::CFileCopyStorage::ensureStorageFolderInitialized(files.get(), strxtools::folderURI(storage), options.format,
                                                           options.compress, options.encrypt);
  }
  if (remote && !signIn) {
    // The run finds the storage's login where a plan keeps it: with the
    // control folder's logins (sealed).
    const strx::SecretsFolder secrets(controlFolder);
    P<basq::CFileSystemLoginManager> logins = strx::loadBackupLogins(secrets);
    logins->setLoginInfo(strxtools::storageLoginSelector(url), strxtools::storageLogin());
    strx::storeBackupLogins(*logins, secrets);
  }

  P<strx::CBackupPlan> plan(new strx::CBackupPlan(u"sample"));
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
      remote ? new strx::CFileSystemBackupLocation(url.getName(), strx::CVolumeBasedURI(), url.getParent())
             : new strx::CFileSystemBackupLocation(String::fromUTF8(storage.filename().string()),
                                                   strx::CVolumeBasedURI(),
                                                   strxtools::folderURI(storage.parent_path())));
  plan->setLocation(location.get());
  plan->getOptions()->setReportType(options.reportType);
  plan->getOptions()->setMaxReports(options.maxReports);
  P<strx::CBackupParams> params(new strx::CBackupParams());
  params->setUseShadowFileSystem(options.snapshot);

  P<strx::IBackupChestFactory> chests(new strx::CBackupChestFactory(nullptr, false));
  P<CToolPlanController> controller(
      new CToolPlanController(plan.get(), params.get(), chests.get(), nullptr, nullptr, nullptr, nullptr, options.run));
  // The ready check hands its chest to the activation, so it lives until then.
  P<strx::IOperation> check = controller->beginCheckReadyWithLogging(true);
  while (!check->waitFinished(1000)) {
  }
  P<strx::IBackupPlanController::CCheckReadyResult> ready =
      dynamic_cast<strx::IBackupPlanController::CCheckReadyResult*>(check->getResult().get());
  if (ready->getReadyState() != strx::IBackupPlanController::readyReady)
    throw CToolError("the storage is not ready: " + readyStateText(ready->getReadyState()) +
                     (ready->getError() ? std::string(": ") + ready->getError()->what() : std::string()));
  controller->activate();
  check = nullptr;
  P<strx::CBackuper> backuper;
  while (!controller->isBackupFinished()) {
    controller->workBackup();
    if (!backuper) {
      auto* boot = fileCopy ? nullptr
                            : dynamic_cast<strx::CBackuperBootStrapper*>(controller->getBackuperBootStrapper().get());
      if (boot && boot->getBackuper()) {
        backuper = boot->getBackuper();
        backuper->setStoreStateAfterEachFolder(options.eachFolder);
        // A killed run resumes behind the folders it finished, not at its start.
        backuper->setStoreStateAfterFolderEvery(basq::CTimeSpan::fromMicros(kCheckpointSeconds * 1000000));
        // The storage is made now; its password check comes before any
        // data, so that nothing slow is left between the run's end and ours.
        // Another plan's first run may have made it since this one looked:
        // its password check then stands, and must take this password.
        if (!hasPasswordCheck && !strxtools::checkStoragePassword(place, strxtools::storagePassword())) {
          P<basq::IFileSystem> files(remote ? place.files : P<basq::IFileSystem>(new basq::CFileSystem()));
          strx::CLocalStorage::initEncryptPasswordCheckFile(files.get(), remote ? url : strxtools::folderURI(storage),
                                                            String::fromUTF8(strxtools::storagePassword()));
        }
      }
    }
  }
  backuper = nullptr;
  const strx::CBackupStatistics stats = controller->getLastFinishedBackupStats();
  std::ofstream(control / "lastSource.txt") << stats.getProcessedCountValues().getFileValue() << "\n";
  printStats(stats);
  // The report number file holds the run's folder number (int32, little-endian).
  unsigned char number[4] = {0, 0, 0, 0};
  if (options.reportType != strx::reportTypeNone &&
      std::ifstream(control / "reports" / "current", std::ios::binary).read(reinterpret_cast<char*>(number), 4))
    std::printf("summary %s\n",
                (control / "reports" /
                 std::to_string(number[0] | number[1] << 8 | number[2] << 16 | static_cast<uint32_t>(number[3]) << 24) /
                 "summary.txt")
                    .c_str());
  CFailedItems& failed = controller->failedItems();
  failed.settle();
  failed.print();
  return stats.getErrorCount() > 0 || failed.count() > 0 ? strxtools::exitItemErrors : strxtools::exitDone;
}

int backupMain(int argc, char** argv) {
  strxtools::keepWhatIsMadePrivate();
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: %s SOURCE STORAGE CONTROL [--each-folder] [--allow-empty-source] "
                 "[--threads N] [--report-type none|summary|short|full] [--max-reports N] [--kill-at-checkpoint-step N] "
                 "[--fail-piece N] [--format standard|fileCopy|fileZIP] [--compress] [--encrypt] [--retention-days N] "
                 "[--now UNIX_SECONDS] [--kill-at-hook STEP:N] [--allow-http-login]\n",
                 argv[0]);
    return strxtools::exitUsage;
  }
  const bool remote = strxtools::isStorageURL(argv[2]);
  const fs::path source = fs::absolute(argv[1]).lexically_normal(),
                 storage = remote ? fs::path() : fs::absolute(argv[2]).lexically_normal(),
                 control = fs::absolute(argv[3]).lexically_normal();
  Options options;
  P<strx::CRunHooks> hooks(new strx::CRunHooks());
  options.run.hooks = hooks;
  for (int i = 4; i < argc; ++i) {
    const std::string a = argv[i];
    if (strxtools::refusePasswordArgument(a)) {
      return strxtools::exitUsage;
    } else if (a == "--format" && i + 1 < argc) {
      const std::string f = argv[++i];
      if (f == "standard") options.format = strx::backupFormatStandard;
      else if (f == "fileCopy") options.format = strx::backupFormatFileCopy;
      else if (f == "fileZIP") options.format = strx::backupFormatFileZIP;
      else
        throw CToolError("unknown format '" + f + "'", strxtools::exitUsage);
    } else if (a == "--compress") {
      options.compress = true;
    } else if (a == "--encrypt") {
      options.encrypt = true;
    } else if (a == "--retention-days" && i + 1 < argc) {
      options.retentionDays = std::atoi(argv[++i]);
    } else if (a == "--now" && i + 1 < argc) {
      strx::CFileCopyFileBackuper::setTimeNowForTests(basq::CTime::fromCTime(std::atoll(argv[++i])));
    } else if (a == "--kill-at-hook" && i + 1 < argc) {
      const std::string value = argv[++i];
      const size_t colon = value.rfind(':');
      const std::string step = value.substr(0, colon);
      const int killAt = colon == std::string::npos ? 1 : std::atoi(value.c_str() + colon + 1);
      addHookAction([step, killAt, seen = std::make_shared<std::atomic<int>>(0)](const char* at) {
        if (step == at && ++*seen == killAt) ::raise(SIGKILL);
      });
    } else if (a == "--remove-at-hook" && i + 1 < argc) {
      // STEP:PATH: the file goes the first time the run passes STEP (a
      // source file vanishing between the listing and its upload).
      const std::pair<std::string, std::string> stepAndPath = splitStepAndPath(argv[++i]);
      const std::string step = stepAndPath.first, path = stepAndPath.second;
      addHookAction([step, path, done = std::make_shared<std::atomic<bool>>(false)](const char* at) {
        if (step == at && !done->exchange(true)) std::filesystem::remove(path);
      });
    } else if (a == "--append-at-hook" && i + 1 < argc) {
      // STEP:PATH: the file grows the first time the run passes STEP (a
      // source file changing between the listing and its upload).
      const std::pair<std::string, std::string> stepAndPath = splitStepAndPath(argv[++i]);
      const std::string step = stepAndPath.first, path = stepAndPath.second;
      addHookAction([step, path, done = std::make_shared<std::atomic<bool>>(false)](const char* at) {
        if (step == at && !done->exchange(true)) std::ofstream(path, std::ios::app) << "changed while backed up\n";
      });
    } else if (a == "--each-folder") {
      options.eachFolder = true;
    } else if (a == "--snapshot") {
      options.snapshot = true;
    } else if (a == strxtools::httpLoginOption()) {
      options.allowHttpLogin = true;
    } else if (a == "--allow-empty-source") {
      options.allowEmpty = true;
    } else if (a == "--report-type" && i + 1 < argc) {
      options.reportType = strx::reportTypeToInt(String::fromUTF8(argv[++i]));
    } else if (a == "--max-reports" && i + 1 < argc) {
      options.maxReports = std::atoi(argv[++i]);
    } else if (a == "--threads" && i + 1 < argc) {
      options.run.workers = std::atoi(argv[++i]);
    } else if (a == "--fail-piece" && i + 1 < argc) {
      const int failAt = std::atoi(argv[++i]);
      hooks->pieceFault = [failAt, pieces = std::make_shared<std::atomic<int>>(0)] {
        if (++*pieces == failAt) throw basq::CError("Injected failure of a worker.", String(), -1);
      };
    } else if (a == "--kill-at-checkpoint-step" && i + 1 < argc) {
      const int killAt = std::atoi(argv[++i]);
      hooks->checkpointStep = [killAt, steps = 0](const char*) mutable {
        if (++steps == killAt) ::raise(SIGKILL);
      };
    } else {
      throw CToolError("unknown argument '" + a + "'", strxtools::exitUsage);
    }
  }
  if (options.format == strx::backupFormatFileCopy && (options.compress || options.encrypt))
    throw CToolError("--compress and --encrypt need --format fileZIP", strxtools::exitUsage);
  const basq::CURI url = remote ? strxtools::storageURL(argv[2]) : basq::CURI();
  return run(source, storage, url, control, options);
}
}  // namespace

int main(int argc, char** argv) {
  // The program holds a password.
  return strxtools::runToolMain("strx_backup", true, [&] { return backupMain(argc, argv); });
}
