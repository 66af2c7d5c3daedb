/*
 * Runs a restore on its own thread and reports to a status client over IPC. runImpl calls
 * restore(), which opens the log, waits for the client, reserves the chest's resources and then
 * steps the restorer until it finishes or a stop is asked for. Between steps it handles messages
 * and sends paced status reports. An exception from restore() is turned into an error response,
 * and the connection is closed after either outcome.
 */
#include "strx/RestoreThread.h"

#include <unistd.h>

#include <cmath>

#include "basq/Log.h"
#include "basq/MTRand.h"
#include "basq/Mutex.h"
#include "basq/Time.h"
#include "strx/RestoreMessages.h"
#include "strx/StorageLocations.h"
#include "strx/StorageMessages.h"

namespace strx {

using basq::P;
using basq::String;

namespace {

// The restore thread's status pace: at most one status per 500 ms, sent when the progress moved
// by 0.0002 or 2 s passed; messages are polled every 30th step.
constexpr int64_t kStatusMinMillis = 500;
constexpr int64_t kStatusMaxMillis = 2000;
constexpr double kProgressStep = 0.0002;
constexpr int64_t kStepsPerPoll = 30;

// A negative user ID stands for the effective user of this process.
int64_t admitted(int64_t uid) { return uid < 0 ? static_cast<int64_t>(geteuid()) : uid; }

}  // namespace

CRestoreThreadBase::CRestoreThreadBase(IBackupChest* chest, const WindowsPath& controlFolder,
                                       const String& controlServerNameSuffix, int64_t admittedUID)
    : CAsyncActionThread(String("strx.restoreThreadBase"), makeControlServerAddress(controlServerNameSuffix), false,
                         admitted(admittedUID), true),
      m_chest(chest),
      m_controlFolder(controlFolder) {
  setAnswerAbortWithOK(false);
}

CRestoreThreadBase::~CRestoreThreadBase() { stop(true); }

String CRestoreThreadBase::makeControlServerAddress(const String& suffix) {
  return String("restore_") + (suffix.isEmpty() ? generateControlServerNameSuffix() : suffix);
}

String CRestoreThreadBase::generateControlServerNameSuffix() {
  uint64_t r = 0;
  {
    basq::CMutexLock lock(basq::CMTRand::getGlobalInstanceMutex());
    // The generator is shared by the whole process, so the number is drawn under its mutex. The
    // lock ends before the text is built.
    r = basq::CMTRand::getGlobal().rand64();
  }
  return basq::toString(r) + "_" + basq::toString(basq::CTime::now().toMicros());
}

bool CRestoreThreadBase::doHandleMessage(CBackupMessage* message) {
  // Returns false only for a null message. An unknown one is logged and counts as handled, so it
  // does not end the restore.
  if (!message) return false;
  basq::logWarning("Backup daemon received unknown message during restore (type: " +
                   basq::toString(message->getType()) + ")");
  return true;
}

void CRestoreThreadBase::runImpl() {
  basq::logInfo("Restore started. Waiting for status client to connect.");
  try {
    restore();
  } catch (const std::exception& e) {
    basq::logError(e, "Error in restore thread. Sending error response.");
    // Before a client came there is no one to tell; the log has it.
    try {
      sendIPCMessage(CBackupMessage_ErrorResponse(e));
    } catch (const std::exception& sendError) {
      basq::logError(sendError, "Error response of the restore thread not sent.");
    }
  }
  waitUntilAllDataTransmittedAndCloseIPCConnection(false);
}

void CRestoreThreadBase::restore() {
  P<CRestoreLogWriter> log =
      new CRestoreLogWriter(m_controlFolder << String("restoreLog.txt"), CRestoreLogWriter::kTruncate,
                            CRestoreLogWriter::kNoWaitAfterTruncate);
  // In waits of one second so that a stop is seen.
  if (!waitForIPCConnection(kClientWaitMillis, 1000))
    throw basq::CError("Timeout waiting for restore status client to connect.", String(), -1);
  basq::logInfo("Restore status client has connected. Beginning restore...");
  // Held until this method returns, which spans the whole restore.
  P<IChestResources> resources = m_chest->syncReserveResources();
  forceGrantAccessToBackupLocation_Storage(m_chest->getLocation().get());
  P<IRestorer> restorer = createRestorer(log.get());

  double lastProgress = -1.0;
  basq::CTime lastStatus;
  int64_t step = 0;
  while (checkContinue()) {
    if (restorer->isFinished()) {
      basq::logInfo("Restore finished.");
      break;
    }
    restorer->work();
    if (step % kStepsPerPoll == 0) {
      handleNextMessageNonBlocking(kStatusMinMillis);
      // The message just handled may have asked for a stop, in which case no further status is
      // sent.
      if (checkContinue()) {
        const basq::CTime now = basq::CTime::now();
        const int64_t since =
            now.isValid() && lastStatus.isValid() ? (now - lastStatus).toMicros() / 1000 : int64_t(-1);
        // -1 stands for no earlier status or an unusable clock, and sends one at once. Otherwise,
        // 700 ms after the last status a progress change of 0.0001 sends nothing, while at 2000 ms
        // a status goes out even without progress.
        if (since == -1 || since >= kStatusMinMillis) {
          const double progress = restorer->getProgress();
          if (std::fabs(progress - lastProgress) >= kProgressStep || since == -1 || since >= kStatusMaxMillis) {
            CBackupMessage_RestoreStatus status;
            status.setProgress(progress);
            restorer->getStateInfo(status.getStateInfo());
            sendIPCMessage(status);
            lastProgress = progress;
            lastStatus = now;
          }
        }
      }
    }
    ++step;
  }
  // Reached both when the restorer finished and when the loop was stopped; the first argument
  // tells the client which. An exception passes this by, and the client gets the error response of
  // runImpl instead.
  sendIPCMessage(
      CBackupMessage_RestoreEnded(!restorer->isFinished(), static_cast<int32_t>(restorer->getErrorCount())));
}

}  // namespace strx
