/*
 * Runs two long jobs on threads of their own: moving a plan to a new backup location, with or
 * without its data, and deleting a plan. For a move, the task object is a thin front over a Work,
 * which holds inputs and results and is shared with the thread. The caller makes the task, calls
 * start and then polls the getters, while the worker publishes its progress and outcome under one
 * mutex. The plan is switched to the new location only after the destination is filled or set up,
 * so a failed copy leaves the plan where it was.
 */
#include "hgwy/PlanTasks.h"

#include <deque>
#include <utility>
#include <vector>

#include "basq/Error.h"
#include "basq/Files.h"
#include "basq/Log.h"
#include "basq/Stream.h"
#include "hgwy/ApiCoreHelpers.h"
#include "hgwy/PlanStore.h"
#include "strx/BackupDaemonController.h"
#include "strx/BackupLocations.h"
#include "strx/BackupPlanBlocker.h"
#include "strx/BackupPlanDirectory.h"
#include "strx/BackupPlanStatusCheckerFactory.h"
#include "strx/FileSystemBackupLocation.h"
#include "strx/PlanFiles.h"
#include "strx/PlanInterfaces.h"
#include "strx/SecretFiles.h"
#include "strx/ServiceConfiguration.h"

namespace hgwy {

using basq::CURI;
using basq::P;
using basq::String;

namespace {

constexpr int32_t kFolderMode = 511;
// A 256 KiB copy buffer and an abort check at most every 0.5 s: bounded memory, a prompt abort.
constexpr size_t kCopyBufferSize = 0x40000;
const basq::CTimeSpan kCheckInterval = basq::CTimeSpan::fromMillis(500);

// A copy that a check stopped.
struct Aborted {};

}  // namespace

// Owned jointly by the task object and the thread's function, so it lives until both have let go
// of it. The guarded public fields are what the two sides exchange; the private counters and the
// buffer belong to the running thread and are used without a lock.
class ChangeBackupLocationExceptInServiceRegistrationTask::Work : public basq::CBase {
 public:
  Work(strx::IBackupPlanBase* plan, basq::CFileSystemLoginManager* loginManager, const CURI& newLocationUri,
       bool copyBackupData, const String& planId, strx::IBackupDaemonController* serviceController,
       strx::IBackupPlanDirectory* planDirectory, strx::CConfiguration* configuration)
      : m_copyBuffer(kCopyBufferSize),
        m_plan(plan),
        m_loginManager(loginManager),
        m_fileSystem(makeStorageFileSystem(loginManager)),
        m_newLocationUri(newLocationUri),
        m_copyBackupData(copyBackupData),
        m_planId(planId),
        m_serviceController(serviceController),
        m_planDirectory(planDirectory),
        m_configuration(configuration) {}

  void run(basq::CThread& thread);

  basq::CMutex mutex;
  // Stays -1 while no share can be given: before the copy, while sizes are added up, and
  // throughout a move without data. During the copy it is the copied share, and at the end it is
  // 1.0 even after a failure.
  double progress GUARDED_BY(mutex) = -1.0;
  bool finished GUARDED_BY(mutex) = false;
  // Null before the end as well as after a success, so it tells something only once finished is
  // true.
  std::shared_ptr<ApiCoreError> error GUARDED_BY(mutex);

 private:
  void move();
  void recordTheEndOfTheRun();
  bool isEmptyIgnoringHidden(const CURI& folder);
  bool checkContinueAndUpdateProgress();
  int64_t computeFolderTreeSize(const CURI& folder);
  void copyBackupFolderTree(const CURI& source, const CURI& destination);
  void copyFileWithTimes(const CURI& source, const CURI& destination);

  // One buffer for all files; they are copied one after the other.
  std::vector<unsigned char> m_copyBuffer;
  basq::CTime m_lastCheckTime;
  // Negative until the size of the source is known, which keeps progress at its starting value.
  int64_t m_bytesToCopy = -1;
  int64_t m_bytesCopied = 0;
  basq::CThread* m_thread = nullptr;  // the one running run

  P<strx::IBackupPlanBase> m_plan;
  P<basq::CFileSystemLoginManager> m_loginManager;
  P<basq::IFileSystem> m_fileSystem;
  const CURI m_newLocationUri;
  const bool m_copyBackupData;
  const String m_planId;
  P<strx::IBackupDaemonController> m_serviceController;
  P<strx::IBackupPlanDirectory> m_planDirectory;
  P<strx::CConfiguration> m_configuration;
};

// Whatever move throws is caught and turned into a task error, so the outcome is published after a
// failure too and a poller does not wait for ever.
void ChangeBackupLocationExceptInServiceRegistrationTask::Work::run(basq::CThread& thread) {
  m_thread = &thread;
  basq::logInfo(u"ChangeBackupLocationExceptInServiceRegistrationTask begins...");
  std::shared_ptr<ApiCoreError> failure;
  try {
    move();
  } catch (...) {
    failure = loggedCurrentExceptionAsTaskError(u"Exception in FileSystemCopyThread");
  }
  if (failure)
    basq::log(basq::LogError, u"ChangeBackupLocationExceptInServiceRegistrationTask failed: " +
                                  String::fromUTF8(failure->what()));
  else
    basq::logInfo(u"ChangeBackupLocationExceptInServiceRegistrationTask finished successfully");
  // The three change under one lock: a poller that sees finished as true finds the final error
  // with its next call.
  basq::CMutexLock lock(mutex);
  error = failure;
  progress = 1.0;
  finished = true;
}

// Checks come first, then the destination is filled or set up, then the local state is deleted,
// and last the plan is saved at its new place. An exception on the way skips all later steps, so
// the order decides what a failed move leaves untouched.
void ChangeBackupLocationExceptInServiceRegistrationTask::Work::move() {
  // Held for the whole move: its release lifts the block, also on errors.
  P<strx::CBackupPlanBlocker> blocker;
  try {
    blocker = new strx::CBackupPlanBlocker(m_planId, m_serviceController.get());
  } catch (const basq::CError& e) {
    basq::logError(e, u"Error blocking backup plan before copying data to new location. Continuing anyway.");
  }
  const WindowsPath controlFolder(m_plan->getControlFolder());
  P<strx::CFileSystemBackupLocation> oldLocation =
      fixPlanLocationAndRegistration(*m_fileSystem, *m_plan, *m_planDirectory);
  if (!oldLocation) throw ApiCoreError::invalidRequestData("The plan has no backup location.");
  oldLocation->tryUpdateParentFolder();
  const CURI oldFolder = oldLocation->getBackupFolderURI();
  // Read here to be handed to updatePlan at the end. That call rewrites the stored password from
  // its argument, so without this value the plan would lose its mail password by moving.
  const std::string smtpPassword = readSmtpPasswordFile(controlFolder);

  P<strx::CFileSystemBackupLocation> newLocation = makeFileSystemBackupLocation(m_newLocationUri, true);
  // Only the clone gets the new location. m_plan stays as it was, because the status check further
  // down asks about the plan before the move.
  P<strx::IBackupPlanBase> moved = m_plan->clonePlanBase();
  moved->setLocation(newLocation.get());

  // A destination in the backup folder would be copied into itself until
  // the disk is full.
  if (oldFolder.contains(m_newLocationUri) || oldFolder.contains(toHostBasedUri(m_newLocationUri)))
    throw ApiCoreError::invalidRequestData("The new backup location must not be the current backup folder or lie "
                                           "inside it: " +
                                           m_newLocationUri.toString(true).toUTF8());
  // Follows the containment check, so a rejected destination does not leave a new folder inside
  // the backup.
  if (!m_fileSystem->folderExists(m_newLocationUri)) m_fileSystem->ensureFolderExists(m_newLocationUri, kFolderMode);
  // Asked with and without copying alike: neither the copied tree nor a new storage may mix with
  // files that are already there.
  if (!isEmptyIgnoringHidden(m_newLocationUri))
    throw ApiCoreError::folderNotEmpty("The destination folder should be empty.");

  if (m_copyBackupData) {
    try {
      if (m_fileSystem->folderExists(oldFolder)) {
        // The tree is walked once for the total and a second time for the copy; without the total
        // no progress could be shown.
        m_bytesToCopy = computeFolderTreeSize(oldFolder);
        copyBackupFolderTree(oldFolder, m_newLocationUri);
      } else {
        m_bytesToCopy = m_fileSystem->getFileInfo(oldFolder, true)->getSize();
        copyFileWithTimes(oldFolder, m_newLocationUri);
      }
    } catch (const Aborted&) {
      // Aborted carries no text and is no std::exception, so it is replaced by one with a message
      // before it reaches run.
      throw std::runtime_error("Operation was aborted");
    }
  } else {
    // Without a copy the new folder is set up as an empty storage. If the control folder has no
    // password file, an empty password is passed on.
    basq::TCryptBuffer<char> password;
    const strx::SecretsFolder passwordFile = strx::getControlFolderEncryptPasswordFilePath(controlFolder);
    if (basq::fileExists(passwordFile)) strx::loadPasswordFromFile(password, passwordFile);
    strx::initEmptyFolderAsStorageLocation(m_fileSystem.get(), newLocation.get(), controlFolder, moved.get(),
                                           password);
  }

  // A run whose state goes here can never go on.
  const bool endsARun = strx::CBackupPlanStatusCheckerFactory::createChecker(*m_plan)->isBackupInProgress();
  basq::logInfo(u"Deleting any in-progress backup state...");
  // The question whether a run is in progress has to be asked before this line, since the deletion
  // takes away the state that tells it.
  strx::deleteBackupPlanStateAndCache_IgnoreErrors(controlFolder);
  if (endsARun) recordTheEndOfTheRun();
  basq::logInfo(u"Saving backup plan...");
  // The store is needed for this one call. It stores the logins and the mail password, saves the
  // clone at the new location and registers it in place of the old plan; it also throws if the
  // location turns out to hold another plan's backups.
  PlanStore(m_planDirectory.get(), m_serviceController.get(), m_configuration.get())
      .updatePlan(newLocation.get(), *moved, *m_loginManager, smtpPassword);
}

// The deletion emptied the structured log, which held the run's start: the
// service's abort writes the run's end into it, so that the plan's status
// shows that run ended (aborted) as any other end, before the plan moves.
void ChangeBackupLocationExceptInServiceRegistrationTask::Work::recordTheEndOfTheRun() {
  basq::logInfo(u"Aborting the plan's run in progress, whose state the move deleted...");
  try {
    m_serviceController->abortBackup(m_planId);
  } catch (const basq::CError& e) {
    basq::logError(e, u"Error aborting the run in progress of the moved plan: its status shows no end of that run. "
                      u"Continuing anyway.");
  }
}

// Hidden entries (the attribute, or a name that begins with ".") do not
// count, through the storage's own listing.
bool ChangeBackupLocationExceptInServiceRegistrationTask::Work::isEmptyIgnoringHidden(const CURI& folder) {
  P<basq::IFolderContentsIterator> items = m_fileSystem->getFolderContents(folder);
  while (items->nextItem()) {
    // The name test spares reading the info of dot entries. A folder holding just ".trash" counts
    // as empty, one that also has "a.txt" does not.
    if (items->getItemName().startsWith(u".")) continue;
    P<basq::IFileInfoBase> info = items->getItemInfo();
    // An entry without info counts as visible, so in doubt the folder is taken as not empty.
    if (!info || !info->isHidden()) return false;
  }
  return true;
}

// Called from the inner loops of sizing and copying; returns false when the thread should stop,
// which callers turn into Aborted. The time test makes it cheap enough to call for each block.
bool ChangeBackupLocationExceptInServiceRegistrationTask::Work::checkContinueAndUpdateProgress() {
  const basq::CTime now = basq::CTime::now();
  if (m_lastCheckTime.isValid() && now - m_lastCheckTime < kCheckInterval) return true;
  // Skipped for an unknown total and for an empty source, which also keeps the division from
  // having a zero below. With 300 of 1200 bytes copied, progress becomes 0.25.
  if (m_bytesToCopy > 0) {
    basq::CMutexLock lock(mutex);
    progress = double(m_bytesCopied) / double(m_bytesToCopy);
  }
  if (!m_thread->checkContinue()) return false;
  // Set only when the thread may go on: after a refusal the next call asks again at once instead
  // of answering true for half a second.
  m_lastCheckTime = now;
  return true;
}

// Adds up file sizes only; folders count nothing. A queue takes the place of recursion, so a
// deeply nested tree does not use up the thread's stack.
int64_t ChangeBackupLocationExceptInServiceRegistrationTask::Work::computeFolderTreeSize(const CURI& folder) {
  int64_t total = 0;
  std::deque<CURI> queue{folder};
  while (!queue.empty()) {
    const CURI current = std::move(queue.front());
    queue.pop_front();
    if (!checkContinueAndUpdateProgress()) throw Aborted();
    P<basq::IFolderContentsIterator> items = m_fileSystem->getFolderContents(current);
    while (items->nextItem()) {
      P<basq::IFileInfoBase> info = items->getItemInfo();
      if (info->getType() == basq::IFileInfoBase::typeFolder)
        queue.push_back(current << items->getItemName());
      else
        total += info->getSize();
    }
  }
  return total;
}

void ChangeBackupLocationExceptInServiceRegistrationTask::Work::copyBackupFolderTree(const CURI& source,
                                                                                      const CURI& destination) {
  // Each pair is a source folder and its counterpart: copying S to D, the subfolder S/a is queued
  // as S/a with D/a.
  std::deque<std::pair<CURI, CURI>> queue{{source, destination}};
  while (!queue.empty()) {
    const auto [from, to] = std::move(queue.front());
    queue.pop_front();
    if (!checkContinueAndUpdateProgress()) throw Aborted();
    // Done before the folder's content is listed, so its files have a place to go and empty
    // folders are copied as well.
    m_fileSystem->ensureFolderExists(to, kFolderMode);
    P<basq::IFolderContentsIterator> items = m_fileSystem->getFolderContents(from);
    while (items->nextItem()) {
      if (!checkContinueAndUpdateProgress()) throw Aborted();
      const String name = items->getItemName();
      if (items->getItemInfo()->getType() == basq::IFileInfoBase::typeFolder)
        queue.emplace_back(from << name, to << name);
      else
        copyFileWithTimes(from << name, to << name);
    }
  }
}

void ChangeBackupLocationExceptInServiceRegistrationTask::Work::copyFileWithTimes(const CURI& source,
                                                                                   const CURI& destination) {
  {
    P<basq::IIOStream> in = m_fileSystem->createStream(source, basq::IIOStream::accessRead,
                                                       basq::IIOStream::flagSequential);
    P<basq::IIOStream> out = m_fileSystem->createStream(
        destination, basq::IIOStream::accessWrite,
        basq::TFlags<basq::IIOStream::Flags>(basq::IIOStream::flagCreate) | basq::IIOStream::flagTruncate);
    for (;;) {
      if (!checkContinueAndUpdateProgress()) throw Aborted();
      // A read may bring fewer bytes than asked for, so exactly n are written and only zero or
      // less ends the loop. If reads fill the 256 KiB buffer, a 600 KiB file takes blocks of 256,
      // 256 and 88 KiB.
      const int64_t n = in->readLax(m_copyBuffer.data(), int64_t(m_copyBuffer.size()));
      if (n <= 0) break;
      out->write(m_copyBuffer.data(), n);
      m_bytesCopied += n;
    }
    // Both streams are closed before the times are set, since writing to the destination
    // afterwards would change its modified time again.
    out->close();
    in->close();
  }
  // The content is complete by now, so a basq::CError from setting the times does not make the
  // copy fail.
  try {
    P<basq::IFileInfoBase> info = m_fileSystem->getFileInfo(source, true);
    P<basq::IFileMetaModifier> times = m_fileSystem->createMetaModifier(destination, true);
    times->setCreatedTime(info->getCreatedTime());
    times->setDataModifiedTime(info->getDataModifiedTime());
    times->applyCachedChanges();
  } catch (const basq::CError& e) {
    basq::logError(e, u"Error updating modified time of copied file (uri: '" + destination.toString(true) +
                          u"'). Ignoring.");
  }
}

ChangeBackupLocationExceptInServiceRegistrationTask::ChangeBackupLocationExceptInServiceRegistrationTask(
    strx::IBackupPlanBase* plan, basq::CFileSystemLoginManager* loginManager, const CURI& newLocationUri,
    bool copyBackupData, const String& planId, strx::IBackupDaemonController* serviceController,
    strx::IBackupPlanDirectory* planDirectory, strx::CConfiguration* configuration)
    : m_work(new Work(plan, loginManager, newLocationUri, copyBackupData, planId, serviceController, planDirectory,
                      configuration)) {
  // The function captures the Work and not the task, so the thread can finish its run after the
  // task object is gone. The thread is only made here; start sets it running.
  m_thread = new FuncThread(u"hgwy.changeBackupLocation",
                            [work = m_work] { work->run(*basq::CThread::getCurrentThread()); });
}

ChangeBackupLocationExceptInServiceRegistrationTask::~ChangeBackupLocationExceptInServiceRegistrationTask() {
  // A copy under way notices the stop at its next check. The steps of move after the copy make no
  // such check and run to their end.
  if (m_thread) m_thread->stop(false);
}

void ChangeBackupLocationExceptInServiceRegistrationTask::start() { m_thread->start(); }

double ChangeBackupLocationExceptInServiceRegistrationTask::getProgress() {
  basq::CMutexLock lock(m_work->mutex);
  return m_work->progress;
}

bool ChangeBackupLocationExceptInServiceRegistrationTask::isFinished() {
  basq::CMutexLock lock(m_work->mutex);
  return m_work->finished;
}

std::shared_ptr<ApiCoreError> ChangeBackupLocationExceptInServiceRegistrationTask::getError() {
  basq::CMutexLock lock(m_work->mutex);
  return m_work->error;
}

DeletePlanExceptServiceRegistrationTask::DeletePlanExceptServiceRegistrationTask(
    strx::IBackupPlanDirectory* planDirectory, const basq::TPathImpl<basq::CWindowsPathTraits>& plansFolder,
    strx::IBackupDaemonController* serviceController, strx::CConfiguration* configuration,
    const strx::IBackupPlanBase& plan, bool deleteBackupData)
    : ThreadTask(u"DeletePlan") {
  // The captures are made in the caller's thread: counted references to the services, a copy of
  // the folder path and a clone of the plan. The caller may therefore change or drop its own plan
  // at once, and the deleter's changes to the plan stay in the clone.
  startThread([directory = P<strx::IBackupPlanDirectory>(planDirectory), plansFolder,
               service = P<strx::IBackupDaemonController>(serviceController),
               config = P<strx::CConfiguration>(configuration), clone = plan.clonePlanBase(),
               deleteBackupData](basq::CSignal*) {
    PlanDeleter(directory.get(), plansFolder, service.get(), config.get()).deletePlan(*clone, deleteBackupData);
    return std::string();
  });
}

}  // namespace hgwy
