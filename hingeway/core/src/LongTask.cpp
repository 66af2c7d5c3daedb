/*
 * Runs a piece of work on its own thread and turns whatever it throws into an ApiCoreError. The
 * thread object keeps the JSON result or the error until updateCachedStatusInfo finds the thread
 * ended, joins it and copies both into the task. Until that call the task's own copies do not
 * change, so a caller has to poll. Task and thread share an abort signal.
 */
#include "hgwy/LongTask.h"

#include <stdexcept>

#include "basq/Error.h"
#include "basq/Log.h"
#include "hgwy/ConnectionErrors.h"

namespace hgwy {

LongTask::~LongTask() = default;

void LongTask::userHasConfirmedMessage() { throw std::runtime_error("Not implemented"); }

std::shared_ptr<ApiCoreError> makeSharedApiCoreError(const ApiCoreError& error) {
  return std::make_shared<ApiCoreError>(error);
}

Ziza::ErrorCode makeUnknownErrorCode() { return Ziza::ErrorCode("unknownError"); }

// Call this only while an exception is being handled: the bare throw rethrows it, and with none
// active the program terminates. The inner try lets a connection error be replaced by an
// ApiCoreError, which the outer handlers then catch.
std::shared_ptr<ApiCoreError> currentExceptionAsTaskError() {
  try {
    try {
      throw;
    } catch (const basq::CError& e) {
      throwApiCoreErrorForConnectionErrors(e);
      throw;
    }
  } catch (const ApiCoreError& e) {
    return makeSharedApiCoreError(e);
  } catch (const std::exception& e) {
    return std::make_shared<ApiCoreError>(makeUnknownErrorCode(), e.what());
  } catch (...) {
    return std::make_shared<ApiCoreError>(makeUnknownErrorCode(), "Unknown exception");
  }
}

std::shared_ptr<ApiCoreError> loggedCurrentExceptionAsTaskError(const basq::String& context) {
  try {
    throw;
  } catch (const std::exception& e) {
    basq::logError(e, context);
  } catch (...) {
  }
  return currentExceptionAsTaskError();
}

ThreadTask::ThreadForTask::ThreadForTask(const basq::String& name, Work work, basq::CSignal* abortSignal)
    : basq::CThread(basq::String("hgwy.threadForTask")),
      m_name(name),
      m_work(std::move(work)),
      m_abortSignal(abortSignal) {}

void ThreadTask::ThreadForTask::runImpl() {
  basq::logInfo("Long task " + m_name + " begins...");
  try {
    resultJson = m_work(m_abortSignal.get());
  } catch (...) {
    error = currentExceptionAsTaskError();
  }
  if (error)
    basq::log(basq::LogError, "Long task " + m_name + " ended with an error: " + basq::String::fromUTF8(error->what()));
  else
    basq::logInfo("Long task " + m_name + " finished successfully");
}

ThreadTask::ThreadTask(const basq::String& name) : m_name(name), m_abortSignal(new basq::CSignal()) {}

ThreadTask::~ThreadTask() {
  if (m_thread) {
    // The destructor does not wait: it asks the work to stop and lets the thread run out by
    // itself.
    m_abortSignal->set();
    m_thread->detach();
    m_thread = nullptr;
  }
}

void ThreadTask::startThread(Work work) {
  m_thread = new ThreadForTask(m_name, std::move(work), m_abortSignal.get());
  m_thread->start();
}

void ThreadTask::updateCachedStatusInfo() {
  // Returning while the thread is alive keeps a status query from blocking in join.
  if (!m_thread || m_thread->isAlive()) return;
  m_thread->join(false);
  m_resultJson = m_thread->resultJson;
  m_error = m_thread->error;
  m_thread = nullptr;
}

FuncThread::FuncThread(const basq::String& name, std::function<void()> function)
    : basq::CThread(name), m_function(std::move(function)) {}

void FuncThread::runImpl() { m_function(); }

}  // namespace hgwy
