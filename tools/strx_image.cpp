// One image backup run of volumes of the machine's device table into a
// backup folder, driven as the service drives an image plan: the plan
// controller's ready check, its activation (the preparer, then a new or
// the resumed unfinished revision) and its work steps until the run has
// finished. The command line: strx_image --help.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ToolCommon.h"
#include "ToolPassword.h"
#include "basq/Files.h"
#include "basq/LocalFileSystem.h"
#include "basq/Process.h"
#include "strx/AppConfig.h"
#include "strx/BackupChestFactory.h"
#include "strx/BackupReportEntries.h"
#include "strx/BackupReportEntryInterpreter.h"
#include "strx/BackupReportReader.h"
#include "strx/FileSystemBackupLocation.h"
#include "strx/ImageBackupInfo.h"
#include "strx/ImageBackupPlan.h"
#include "strx/ImageBackupPlanController.h"
#include "strx/ImageBackupVerifier.h"
#include "strx/InternalEncrypt.h"
#include "strx/SecretFiles.h"
#include "strx/StorageSystem.h"
#include "win/Ini.h"
#include "win/MachineRoot.h"

namespace fs = std::filesystem;
using basq::P;
using basq::String;
using strxtools::CToolError;

namespace {

struct Options {
  strx::BackupFormat format = strx::backupFormatImage;
  bool compress = false;
  int keep = 3;
  int desiredFull = 1;
  int incremental = -1;
  bool infinite = false;
  bool verify = false;
  int64_t maxSize = 2199023255552LL;
  strx::CVolumeBackuperTuning tuning;
  P<strx::IRunHooks> hooks;
  std::vector<String> volumes;
};

std::string g_killStep;
int g_killAt = 0;
std::atomic<int> g_seen{0};

struct Detacher {
  std::mutex mutex;
  std::string step, volumeID, savedTable;
  int at = 0, times = 1, seen = 0, done = 0;
  bool staysAway = false, detached = false;

  static std::string tablePath() { return std::string(std::getenv("WINSIM_ROOT")) + "/devices.ini"; }
  static std::string trimmed(std::string id) {
    while (!id.empty() && id.back() == '\\') id.pop_back();
    return id;
  }
  void detach() {
    win::CIniFile table = win::CIniFile::load(tablePath());
    savedTable = table.toText();
    std::vector<std::string> gone;
    for (const auto& s : table.sections())
      if (win::toLowerASCII(s.name).rfind("volume.", 0) == 0 &&
          win::equalsNoCaseASCII(trimmed(table.get(s.name, "id", "")), trimmed(volumeID)))
        gone.push_back(s.name);
    for (const std::string& name : gone) table.removeSection(name);
    table.save(tablePath());
    detached = true;
    ++done;
    strxtools::progressLine().interrupt();
    std::fprintf(stderr, "strx_image: detached %s at %s:%d\n", volumeID.c_str(), step.c_str(), at);
  }
  void onStep(const char* name) {
    if (step.empty()) return;
    std::lock_guard<std::mutex> lock(mutex);
    if (std::strcmp(name, "run.restart") == 0) {
      seen = 0;
      if (detached && !staysAway) {
        win::writeFileAtomically(tablePath(), savedTable);
        detached = false;
      }
    } else if (step == name && ++seen == at && done < times && !detached) {
      detach();
    }
  }
};
Detacher g_detacher;

void stepHook(const char* step) {
  g_detacher.onStep(step);
  if (g_killStep == step && ++g_seen == g_killAt) ::raise(SIGKILL);
}

// STEP:N[:TIMES] into its parts; false when malformed.
bool parseStepCount(const std::string& value, std::string& step, int& at, int* times) {
  std::vector<std::string> parts;
  for (size_t from = 0;;) {
    const size_t colon = value.find(':', from);
    parts.push_back(value.substr(from, colon == std::string::npos ? std::string::npos : colon - from));
    if (colon == std::string::npos) break;
    from = colon + 1;
  }
  if (parts[0].empty() || parts.size() > (times ? 3u : 2u)) return false;
  step = parts[0];
  at = parts.size() > 1 ? std::atoi(parts[1].c_str()) : 1;
  if (times) *times = parts.size() > 2 ? std::atoi(parts[2].c_str()) : 1;
  return at > 0 && (!times || *times > 0);
}

// The run's hooks of --kill-at-hook and --detach-at-hook.
P<strx::IRunHooks> stepHooks() {
  P<strx::CRunHooks> hooks(new strx::CRunHooks());
  hooks->step = stepHook;
  return hooks;
}

// An image stores the disks its volumes lie on: a volume of the table
// that names no disk cannot be read as one (the device answers no extents).
void refuseVolumesOnNoDisk(const Options& options) {
  const std::shared_ptr<const win::CDeviceTable> table = win::CDeviceTable::current();
  for (const String& v : options.volumes) {
    const win::CVolumeRecord* volume = table->findVolumeByID(v.toUTF8());
    if (volume && (volume->disk < 0 || !table->findDisk(volume->disk)))
      throw CToolError("the volume '" + v.toUTF8() + "' lies on no disk of the machine's device table (its [volume." +
                       volume->key + "] entry names no disk= of a [disk.N] entry): an image backup stores the disks "
                       "its volumes lie on, so give the volume's disk and its offset there, or back its files up "
                       "with strx_backup");
  }
}

// The plan of the run: the volumes into the backup folder, with the format
// and versioning asked for.
P<strx::CImageBackupPlan> makeImagePlan(const fs::path& backup, const fs::path& control, const String& controlFolder,
                                        const Options& options) {
  // Before control folders named their plan, every plan of this program was "image".
  P<strx::CImageBackupPlan> plan(new strx::CImageBackupPlan(strxtools::planIDOf(control, u"image")));
  plan->setName(u"image");
  plan->setControlFolder(controlFolder);
  P<strx::CImageBackupOptions> imageOptions = plan->getOptions();
  imageOptions->initWithDefaultsForNewPlan(nullptr);
  imageOptions->setFormat(options.format);
  imageOptions->setCompressNewFullRevisions(options.compress);
  imageOptions->setAutoVerifyAfterBackup(options.verify);
  strx::CImageBackupOptions::CVersioningOptions versioning;
  if (options.infinite) {
    versioning.initInfiniteIncremental();
  } else if (options.incremental >= 0 || options.format == strx::backupFormatImageGrist) {
    // The hash-file format keeps one base disk: no bound on the chain.
    versioning.initIncrementalBetweenFull(options.format == strx::backupFormatImageGrist ? -1 : options.incremental);
  } else {
    versioning.initDesiredFull(options.desiredFull, false);
  }
  if (!options.infinite) versioning.setMaxBackupsToKeep(options.keep);
  imageOptions->setVersioningOptions(versioning);
  basq::TArray<basq::CVolumeID>& ids = plan->getSourceVolumeIDs();
  ids.clear();
  for (const String& v : options.volumes) ids.add(basq::CVolumeID::fromString(v));
  const P<strx::IBackupLocation> location(new strx::CFileSystemBackupLocation(
      String::fromUTF8(backup.filename().string()), strx::CVolumeBasedURI(), strxtools::folderURI(backup.parent_path())));
  plan->setLocation(location.get());

  return plan;
}

// Between the volume passes, and once the run ended, the controller
// tells nothing: the line keeps what the passes told.
strxtools::ProgressFigures progressFiguresOf(strx::CImageBackupPlanController& controller,
                                             strxtools::ProgressFigures figures) {
  strx::CBackupStatus status;
  controller.getZaravoZedgress(status);
  if (status.getAction() == strx::CBackupStatus::working || status.getAction() == strx::CBackupStatus::finalizing) {
    figures = strxtools::ProgressFigures();
    figures.action = status.getAction() == strx::CBackupStatus::finalizing ? "finishing" : "";
    figures.bytes = status.getFileSizeDone();
    figures.totalBytes = status.getTotalFileSizeSum();
  } else if (status.getAction() == strx::CBackupStatus::verifying) {
    figures = strxtools::ProgressFigures();
    figures.action = "verifying";
    figures.fraction = status.getProgress();
  }
  return figures;
}

// The volumes whose sectors could not all be read, from the run's report:
// the run stores zeros for them and goes on, and its statistics count only
// the volumes that failed, so the report is what tells. Each is named on
// stderr with its count; the last entry of a volume counts.
int64_t reportVolumesWithUnreadableSectors(const fs::path& control) {
  unsigned char number[4] = {0, 0, 0, 0};
  if (!std::ifstream(control / "reports" / "current", std::ios::binary).read(reinterpret_cast<char*>(number), 4))
    return 0;
  const fs::path report =
      control / "reports" /
      std::to_string(number[0] | number[1] << 8 | number[2] << 16 | static_cast<uint32_t>(number[3]) << 24) /
      "report.txt";
  if (!fs::exists(report)) return 0;
  strx::CBackupReportReader reader(basq::TPathImpl<basq::CWindowsPathTraits>(strxtools::windowsPathOf(report)));
  const strx::CBackupReportEntryInterpreter interpreter;
  std::vector<std::pair<std::string, std::string>> volumes;
  while (reader.nextAvailable()) {
    const auto* volume = dynamic_cast<const strx::CBackupReportVolumeEntry*>(reader.get().get());
    if (!volume) continue;
    const std::string id = volume->getVolumeID().toUTF8();
    std::erase_if(volumes, [&](const auto& v) { return v.first == id; });
    // A failed volume is counted and named by the run already.
    if (volume->getError() || !interpreter.getErrorFromEntry(*volume)) continue;
    const strx::CBadSectorInfo& bad = volume->getBadSectorInfo();
    const int64_t sectors = bad.getKnownCount() + bad.getUnknownCount() + bad.getUndeterminedCount();
    const std::string mountPoint = volume->getBestVolumeMountPoint().toUTF8();
    volumes.emplace_back(id, "volume '" + id + "'" + (mountPoint.empty() ? "" : " (" + mountPoint + ")") + ": " +
                                 std::to_string(sectors) + " unreadable sectors, stored as zeros");
  }
  for (const auto& v : volumes) std::fprintf(stderr, "strx_image: failed: %s\n", v.second.c_str());
  return static_cast<int64_t>(volumes.size());
}

int run(const fs::path& backup, const fs::path& control, const Options& options) {
  if (!std::getenv("WINSIM_ROOT")) throw CToolError("set WINSIM_ROOT to the machine whose devices.ini names the volumes",
                                                    strxtools::exitUsage);
  refuseVolumesOnNoDisk(options);
  fs::create_directories(backup);
  fs::create_directories(control);
  // The format and verification asked for are what is run, whatever the
  // product switches.
  if (options.format == strx::backupFormatImageVDKE)
    strx::CAppConfig::get()->setValueNonPersistent(u"vdkeImageBackupFormatEnabled", u"1");
  if (options.format == strx::backupFormatImageGrist)
    strx::CAppConfig::get()->setValueNonPersistent(u"gristImageBackupFormatEnabled", u"1");
  if (options.verify) strx::CAppConfig::get()->setValueNonPersistent(u"automaticVerificationAfterBackup", u"1");
  strx::CInternalEncrypt::get();
  const String controlFolder = strxtools::windowsPathOf(control);
  const strx::SecretsFolder passwordFile =
      strx::getControlFolderEncryptPasswordFilePath(strx::SecretsFolder(controlFolder));
  if (options.format != strx::backupFormatImage)
    strx::storePasswordInFile(basq::TCryptBuffer<char>::fromString(strxtools::storagePassword()), passwordFile);
  else
    basq::deleteFile(passwordFile, true);

  P<strx::CImageBackupPlan> plan = makeImagePlan(backup, control, controlFolder, options);

  P<strx::IBackupChestFactory> chests(new strx::CBackupChestFactory(nullptr, strx::kNoChestCreatorsFlag));
  P<strx::IStorageSystem> storage(new strx::CStorageSystem());
  P<strx::CImageBackupPlanController> controller(new strx::CImageBackupPlanController(
      plan.get(), strxtools::kNoWatchDog, storage.get(), chests.get(), strxtools::kNoRemoteSettings,
      strxtools::kNoPaceController, strxtools::kNoPowerManager, options.maxSize, options.tuning, options.hooks));
  strxtools::activateWhenReady(*controller);
  strxtools::CProgressLine& progress = strxtools::progressLine();
  // Until the first volume pass tells its figures.
  strxtools::ProgressFigures figures;
  figures.action = "preparing";
  const auto shown = [&] { return figures; };
  P<strx::CImageBackuper> backuper;
  P<strx::CImageBackupPassStats> passes;
  while (!controller->isBackupFinished()) {
    if (controller->getBackuper()) backuper = controller->getBackuper();
    controller->workBackup();
    figures = progressFiguresOf(*controller, figures);
    progress.update(shown);
  }
  if (backuper) passes = backuper->getStats();
  backuper = nullptr;
  const strx::CBackupStatistics stats = controller->getLastFinishedBackupStats();
  P<basq::IFileSystem> files(new basq::CFileSystem());
  strx::CImageBackupInfo info(files.get(), strxtools::folderURI(backup), false);
  P<strx::CImageBackupRevisionInfo> newest = info.getNewestRevisionInfo();
  if (!newest || !newest->isFinished()) throw CToolError("the run ended without finishing its revision");
  progress.finish([&] {
    strxtools::ProgressFigures done;
    done.bytes = done.totalBytes = std::max(figures.bytes, figures.totalBytes);
    return done;
  });
  std::printf("revision %s\n", strxtools::hostPathOf(newest->getFolderURI().toFilePath().toString()).c_str());
  std::printf("volumeBytes %lld\n", static_cast<long long>(stats.getImageBackupVolumeSizeSum()));
  std::printf("payloadBytes %lld\n", static_cast<long long>(stats.getImageBackupPayloadDestSize()));
  if (passes) {
    std::printf("passes %lld\n", static_cast<long long>(passes->getTotalVolumePassCount()));
    std::printf("reverseIncrementalPasses %lld\n", static_cast<long long>(passes->getReverseIncrementalVolumePassCount()));
  }
  const int64_t errors = stats.getErrorCount() + reportVolumesWithUnreadableSectors(control);
  std::printf("errors %lld\n", static_cast<long long>(errors));
  return errors > 0 ? strxtools::exitItemErrors : strxtools::exitDone;
}

int imageMain(int argc, char** argv) {
  Options options;
  std::string format = "image";
  int threads = 0;
  strxtools::CToolOptions o("strx_image", "Backs up volumes of the machine into an image backup folder, one revision "
                                          "a run; a killed run resumes the unfinished revision.");
  o.usage("BACKUP CONTROL VOLUME_ID... [OPTION]...")
      .argument("BACKUP", "The folder holding the revision folders (made when missing; the plan's location is its "
                          "parent).")
      .argument("CONTROL", "The plan's control folder: its state, log (structlog.txt) and reports (reports/N).")
      .argument("VOLUME_ID", "A volume of $WINSIM_ROOT/devices.ini (\"\\\\?\\Volume{...}\\\"), one or more.")
      .option("--format", "image|imageGrist|imageVDKE",
              "VMDK disks, the hash-file format (encrypted, chains without bound) or encrypted VMDK disks; the "
              "encrypted formats take the password of STRX_PASSWORD.",
              "image", format)
      .flag("--compress", "Store new full disks compressed.", options.compress)
      .number("--keep", "N", "Revisions kept.", "3", options.keep, 1)
      .number("--desired-full", "N", "Full revisions among those kept.", "1", options.desiredFull, 0)
      .number("--incremental", "N", "Reverse incremental revisions between full ones, instead of --keep.", "",
              options.incremental, 0)
      .flag("--infinite", "Keep every revision.", options.infinite)
      .number("--max-size", "BYTES", "Leave out volumes larger than this.", "2 TiB", options.maxSize, 0)
      .number("--threads", "N", "Hashing and compressing threads of each volume pass.",
              "0, one per usable CPU up to " + std::to_string(strx::CVolumeBackuperTuning::kMaxAutomaticThreads), threads,
              0)
      .number("--level", "N", "The compression level.", "1", options.tuning.compressionLevel)
      .flag("--verify", "Verify each revision before it is finalized (not in the hash-file format).", options.verify)
      .option("--kill-at-hook", "STEP:N",
              "Kill the process (SIGKILL) the N-th time the run passes STEP: a step of the backup manager "
              "(\"rev.tmpDone\", \"rev.fullMoved\", \"rev.tempMoved\", \"rev.completeDeleted\", \"full.created\", "
              "\"full.moved\", \"move.done\"), of a volume writer (\"block\", \"marked\", \"previous\", \"data\", "
              "\"hashes\"), of the volume reader (\"read\") or of the hash-file writer (kill tests).",
              "", [&](const std::string& v) {
                if (!parseStepCount(v, g_killStep, g_killAt, nullptr)) o.usageError("--kill-at-hook takes STEP:N");
                options.hooks = stepHooks();
              })
      .option("--detach-at-hook", "STEP:N[:TIMES]",
              "Take the first VOLUME_ID out of the device table the N-th time the run passes STEP, counted again "
              "after each restart, at most TIMES times (default 1); it comes back when the run restarts (tests).",
              "", [&](const std::string& v) {
                if (!parseStepCount(v, g_detacher.step, g_detacher.at, &g_detacher.times))
                  o.usageError("--detach-at-hook takes STEP:N[:TIMES]");
                options.hooks = stepHooks();
              })
      .flag("--stay-detached", "The volume of --detach-at-hook stays away after a restart.", g_detacher.staysAway)
      .text(strxtools::kUsableCpusText)
      .text("It prints \"revision PATH\" and the run's counts as \"key value\" lines.");
  strxtools::progressOptions(o);
  o.environment("STRX_PASSWORD", "The password of the encrypted formats.")
      .environment("WINSIM_ROOT", "The machine (required): its devices.ini names the volumes, its drives.ini maps "
                                  "C: to the host's \"/\".")
      .example("STRX_PASSWORD=secret strx_image /mnt/backup/images /var/lib/strx/image '\\\\?\\Volume{1}\\'");
  const std::vector<std::string> args = o.parse(argc, argv, {.min = 3});
  try {
    options.format = strx::backupFormatToInt(String::fromUTF8(format));
  } catch (const basq::CError&) {
    options.format = strx::backupFormatStandard;
  }
  if (options.format != strx::backupFormatImage && options.format != strx::backupFormatImageGrist &&
      options.format != strx::backupFormatImageVDKE)
    o.usageError("not an image format: '" + format + "'");
  if (threads > 0) options.tuning.analyzerThreads = options.tuning.preparerThreads = threads;
  const fs::path backup = fs::absolute(args[0]).lexically_normal(), control = fs::absolute(args[1]).lexically_normal();
  for (size_t i = 2; i < args.size(); ++i) options.volumes.push_back(String::fromUTF8(args[i]));
  if (!g_detacher.step.empty()) {
    if (options.volumes.empty() || !std::getenv("WINSIM_ROOT"))
      throw CToolError("--detach-at-hook needs a VOLUME_ID and WINSIM_ROOT", strxtools::exitUsage);
    g_detacher.volumeID = options.volumes[0].toUTF8();
  }
  // The run's verifier operation checks image backup folders.
  strx::CImageBackupVerifierParts::installAsDefault();
  return run(backup, control, options);
}

}  // namespace

int main(int argc, char** argv) {
  // The program holds a password.
  return strxtools::runToolMain("strx_image", true, [&] { return imageMain(argc, argv); });
}
