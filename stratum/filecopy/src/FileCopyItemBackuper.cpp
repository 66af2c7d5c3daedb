/*
 * Runs the backup of one item on its own thread and tells the registered listeners how it ended.
 * runImpl calls the subclass's doItemBackup and sorts what it throws: an interrupting error goes
 * to the shared interrupt manager and ends the item as Interrupted, while another exception is
 * reported to the item alone, which still goes on to MainWorkDone and onMainWorkDone. Finalized is
 * not sent from here but left to the subclass. Long work stays responsive to pause and abort by
 * passing through handleAbortAndPause, directly or by way of runOp.
 */
#include "strx/FileCopyItemBackuper.h"

#include <exception>

#include "basq/Log.h"
#include "strx/FileCopyBackupDirector.h"
#include "strx/FileCopyErrors.h"

namespace strx {

namespace {
const char* const kHandledProp = "interruptCauseErrorHandled";
}

// Each member is built on the one before, so the class must declare them in this order: bytes,
// stream, reader.
CMemoryStateReader::CMemoryStateReader(const basq::TBuffer<unsigned char>& bytes)
    : m_bytes(basq::makeP<basq::TBuffer<unsigned char>>(bytes)),
      m_stream(basq::makeP<basq::CBufferStream>(m_bytes.get())),
      m_in(m_stream.get()) {}

basq::TBuffer<unsigned char> storeToBuffer(const std::function<void(basq::CDataOutStream&)>& write) {
  basq::CBufferStream stream;
  basq::CDataOutStream out(&stream);
  write(out);
  return stream.getBuffer();
}

CFileCopyItemBackuperBase::CFileCopyItemBackuperBase(CInterruptManager* interruptManager,
                                                     IPaceController* paceController,
                                                     CFileCopyBackupDirector* director)
    : basq::CThread(basq::String(u"strx.fileCopyItemBackuper")),
      m_interruptManager(interruptManager),
      m_paceController(paceController),
      m_director(director) {}

CFileCopyItemBackuperBase::~CFileCopyItemBackuperBase() {
  try {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_endListeners.clear();
  } catch (...) {
    basq::onExceptionInDestructorIgnored("strx::CFileCopyItemBackuperBase");
  }
}

void CFileCopyItemBackuperBase::addEndListener(IEndListener* listener) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  m_endListeners.emplace_back(listener);
}

void CFileCopyItemBackuperBase::start() { basq::CThread::start(); }

// No thread will run for this item, so its listeners get their Interrupted end from here.
void CFileCopyItemBackuperBase::willNotBeStartedBecauseOfInterrupt() { onInterrupted(); }

void CFileCopyItemBackuperBase::callEndListeners(IEndListener::EndType kind) {
  // The listeners may drop their references to this item.
  basq::P<IFileCopyItemBackuper> self(this);
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  // Iterating over a copy keeps the loop valid when the member list is cleared below or a listener
  // adds another.
  std::vector<basq::P<IEndListener>> listeners = m_endListeners;
  // MainWorkDone is not the last end, so the list is kept for the Finalized or Interrupted that
  // follows.
  if (kind != IEndListener::MainWorkDone) m_endListeners.clear();
  // Every listener hears the end, whatever one before it threw: a director
  // that never hears of an item waits for it for good.
  std::exception_ptr first;
  for (const basq::P<IEndListener>& listener : listeners) {
    try {
      listener->onItemBackupEnded(this, kind);
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

void CFileCopyItemBackuperBase::onInterrupted() {
  {
    std::lock_guard<std::mutex> lock(m_interruptedMutex);
    // Only the first call gets through, so listeners hear Interrupted once even if several threads
    // report it.
    if (m_interrupted) return;
    m_interrupted = true;
  }
  // Called after m_interruptedMutex is released: that mutex is not recursive, and a listener
  // asking wasInterrupted would otherwise deadlock.
  callEndListeners(IEndListener::Interrupted);
}

bool CFileCopyItemBackuperBase::wasInterrupted() const {
  std::lock_guard<std::mutex> lock(m_interruptedMutex);
  return m_interrupted;
}

// Returns only once the run is not paused. Interrupt and stop are tested before every wait, so a
// paused item can still be ended; both leave by exception, which runImpl sorts.
void CFileCopyItemBackuperBase::handleAbortAndPause() {
  for (;;) {
    if (m_interruptManager->shouldInterrupt()) m_interruptManager->getError()->throwClone();
    if (!checkContinue()) throw CBackupAbortedError();
    if (m_paceController) m_paceController->waitIfNecessary();
    // Checkpoints wait in 1000 ms slices, as given, so an interrupt or a stop is seen within about a second.
    if (m_director->waitForPauseEnd(1000)) return;
  }
}

// An operation done within its first second passes no checkpoint; a longer one passes one after
// each further slice. The local reference keeps the operation alive until its result is taken.
basq::P<basq::IBase> CFileCopyItemBackuperBase::runOp(IOperation* operation) {
  basq::P<IOperation> op(operation);
  while (!op->waitFinished(1000)) handleAbortAndPause();
  return op->getResult();
}

void CFileCopyItemBackuperBase::runImpl() {
  // Holds this object to the end of the body: the end notifications may
  // drop every other reference.
  basq::P<IFileCopyItemBackuper> self(this);
  try {
    doItemBackup();
  } catch (CInterruptingError& ie) {
    basq::PC<basq::CError> cause = ie.getCause();
    // The item is told of the underlying error only if that is not itself an interruption and has
    // not been reported already. The mark is set before the handler runs, so a handler that throws
    // does not cause a second report.
    if (cause && !dynamic_cast<const CInterruptingError*>(cause.get()) && ie.getProp(kHandledProp) != u"true") {
      ie.setProp(kHandledProp, u"true");
      try {
        onNonInterruptingBackupError(*cause);
      } catch (const std::exception& e) {
        basq::logError(e,
                       "Unexpected exception while handling interrupting error in onNonInterruptingBackupError of file "
                       "copy item backuper for '" +
                           getItemDestName() + "'. Ignoring.");
      }
    }
    // The manager learns of the error before the listeners do, so a listener that consults it
    // already finds the interruption reported.
    m_interruptManager->onInterruptingError(ie);
    onInterrupted();
  } catch (std::exception& e) {
    if (auto* error = dynamic_cast<basq::CError*>(&e)) error->setProp(kHandledProp, u"true");
    try {
      // The item is not marked interrupted here, so both steps below still run after an ordinary
      // error.
      onNonInterruptingBackupError(e);
    } catch (const std::exception& inner) {
      basq::logError(inner, "Unexpected exception in onNonInterruptingBackupError of file copy item backuper for '" +
                                getItemDestName() + "'. Ignoring.");
    }
  }
  if (!wasInterrupted()) {
    try {
      callEndListeners(IEndListener::MainWorkDone);
    } catch (const std::exception& e) {
      basq::logError(e, "Unexpected exception while executing end listeners of file copy item backuper for '" +
                            getItemDestName() + "'. Ignoring.");
    }
  }
  // Asked again because the item may have been interrupted while the listeners ran.
  if (!wasInterrupted()) {
    try {
      onMainWorkDone();
    } catch (const std::exception& e) {
      basq::logError(e, "Unexpected exception in onMainWorkDone of file copy item backuper for '" + getItemDestName() +
                            "'. Ignoring.");
    }
  }
}

}  // namespace strx
