#include "basq/Log.h"
#include "basq/Thread.h"
#include "strx/BackupPlanBase.h"
#include "strx/BackupPlanControllerBase.h"

namespace strx {

using Op = CBackupPlanControllerBase::CCheckReadyWithLoggingOp;

Op::CCheckReadyWithLoggingOp(IBackupChest* chest, IBackupChest* fallbackChest, CBackupPlanControllerBase* controller,
                             bool forceLogging, const basq::CError* testError)
    : m_controller(controller),
      m_forceLogging(forceLogging),
      m_creatingThread(basq::CThread::getCurrentID()),
      m_chest(chest),
      m_fallbackChest(fallbackChest) {
  m_controller->m_currentReadyCheck = this;
  try {
    if (m_controller->isDisabled()) {
      finish(IBackupPlanController::readyDisabled, nullptr);
      return;
    }
    if (m_controller->isBlocked()) {
      finish(IBackupPlanController::readyBlocked, nullptr);
      return;
    }
    try {
      if (testError) testError->throwClone();
      if (m_controller->m_errorFaker) m_controller->m_errorFaker->onCheckReadyBegin();
      m_reservation = m_chest->beginReserveResources();
    } catch (const CStorageLostError& e) {
      finishUnavailable(static_cast<CStorageLostError::ErrorCode>(e.getCode()), &e);
    } catch (const std::exception& e) {
      basq::logError(e, "Error in CBackupPlanController::CCheckReadyWithLoggingOp constructor.");
      finish(IBackupPlanController::readyUnexpectedError, basq::CStdExceptionError::exceptionToError(e).get());
    }
  } catch (...) {
    m_controller->m_currentReadyCheck = nullptr;
    throw;
  }
}

Op::~CCheckReadyWithLoggingOp() {
  if (m_controller && m_controller->m_currentReadyCheck == this) m_controller->m_currentReadyCheck = nullptr;
}

void Op::finish(ReadyState state, const basq::CError* error) {
  m_result = state;
  m_error = error ? error->clone() : nullptr;
  m_finished = true;
  if (state != IBackupPlanController::readyReady)
    m_controller->logFailedActivationReadyCheck(state, m_forceLogging, m_error.get());
}

void Op::finishUnavailable(CStorageLostError::ErrorCode code, const basq::CError* error) {
  if (m_fallbackUsed) {
    code = m_primaryCode;
    error = m_primaryError.get();
  }
  finish(code == CStorageLostError::storageSpeedLimitExceeded ? IBackupPlanController::readyStorageSpeedLimitExceeded
                                                              : IBackupPlanController::readyStorageUnavailable,
         error);
}

bool Op::switchToFallback(CStorageLostError::ErrorCode code, const basq::CError* error) {
  if (!m_fallbackChest || m_fallbackUsed) return false;
  m_fallbackUsed = true;
  m_primaryCode = code;
  m_primaryError = error ? error->clone() : nullptr;
  m_chest = m_fallbackChest;
  m_reservation = m_chest->beginReserveResources();
  return true;
}

void Op::onReady() { finish(IBackupPlanController::readyReady, nullptr); }

bool Op::waitFinished(int timeoutMillis) {
  if (basq::CThread::getCurrentID() != m_creatingThread)
    throw basq::CError("The check ready operation can only be used from the thread that created it.");
  if (m_finished) return true;
  try {
    try {
      if (!m_reservation->waitReserved(timeoutMillis)) return m_finished;
    } catch (const CStorageLostError&) {
      throw;
    } catch (const basq::CFileSystemError& e) {
      const int problem = e.getProblem();
      if (problem == 0 || problem == 1 || problem == 6 || problem == 8)
        m_chest->throwStorageLostError(CStorageLostError::storageUnavailable,
                                       "CBackupPlanControllerBase::CCheckReadyWithLoggingOp::waitFinished", &e);
      if (problem == 11)
        m_chest->throwStorageLostError(CStorageLostError::storageSpeedLimitExceeded,
                                       "CBackupPlanControllerBase::CCheckReadyWithLoggingOp::waitFinished", &e);
      throw;
    } catch (const basq::CError& e) {
      if (e.getDomain() == u"sys")
        m_chest->throwStorageLostError(CStorageLostError::storageUnavailable,
                                       "CBackupPlanControllerBase::CCheckReadyWithLoggingOp::waitFinished", &e);
      throw;
    }
    m_chest->detectAndFixChestProblems(m_controller->getPlanBase().get());
    CStorageLostError::ErrorCode reason = CStorageLostError::storageUnavailable;
    if (m_chest->isAvailable(nullptr, &reason)) {
      if (!m_chest->hasReasonableFreeSpace()) {
        finish(IBackupPlanController::readyNotEnoughFreeSpace, nullptr);
      } else {
        if (m_fallbackUsed)
          basq::logInfo("Successfully used Gen26 workaround. Actual location: " +
                        m_chest->getLocation()->getDescription());
        onReady();
      }
    } else {
      if (switchToFallback(reason, nullptr)) return waitFinished(timeoutMillis);
      finishUnavailable(reason, nullptr);
    }
  } catch (const CStorageLostError& e) {
    try {
      const auto code = static_cast<CStorageLostError::ErrorCode>(e.getCode());
      if (switchToFallback(code, &e)) return waitFinished(timeoutMillis);
      finishUnavailable(code, &e);
    } catch (const std::exception& inner) {
      basq::logError(inner, "Error in CBackupPlanController::CCheckReadyWithLoggingOp::waitFinished.");
      finish(IBackupPlanController::readyUnexpectedError, basq::CStdExceptionError::exceptionToError(inner).get());
    }
  } catch (const std::exception& e) {
    basq::logError(e, "Error in CBackupPlanController::CCheckReadyWithLoggingOp::waitFinished.");
    finish(IBackupPlanController::readyUnexpectedError, basq::CStdExceptionError::exceptionToError(e).get());
  }
  return m_finished;
}

basq::P<basq::IBase> Op::getResult() {
  if (!m_finished) return nullptr;
  return new IBackupPlanController::CCheckReadyResult(m_result, m_error.get(), m_fallbackUsed);
}

}  // namespace strx
