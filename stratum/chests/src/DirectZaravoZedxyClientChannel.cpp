/*
 * Carries backup messages to a proxy server in the same process, either at once on the calling
 * thread or through a queue emptied by a worker thread. Queued entries are delivered in order, and
 * an entry leaves the queue only after it succeeded, so failures are retried from the head. The
 * queue lock guards the entries and their byte count, and the delivery lock lets one message at a
 * time into the server. Errors that retrying is not expected to cure soon are kept as a blocking
 * error, which the run meets in work or waitDecoupledDone.
 */
#include "strx/DirectZaravoZedxyClientChannel.h"

#include <algorithm>
#include <chrono>

#include "basq/Log.h"
#include "netloom/NetRequestError.h"
#include "strx/EngineErrors.h"
#include "strx/StorageMessages.h"
#include "strx/StreamCounts.h"

namespace strx {

using basq::CMutexLock;
using basq::P;
using basq::String;

// The signals start in the state of an empty queue: no work, empty, and room left. The thread is
// started last because runImpl uses these members straight away.
CDirectZaravoZedxyClientChannel::CDirectZaravoZedxyClientChannel(CBackupStorageProxyServer* server,
                                                                 int32_t pendingLimit)
    : basq::CThread("strx.directZaravoZedxyClientChannel"),
      m_server(server),
      m_pendingLimit(pendingLimit),
      m_workAvailable(new basq::CSignal(false)),
      m_queueEmpty(new basq::CSignal(true)),
      m_queueHasRoom(new basq::CSignal(true)) {
  start();
}

CDirectZaravoZedxyClientChannel::~CDirectZaravoZedxyClientChannel() {
  // The workers may outlive this channel; what it queued lets go with it.
  CMutexLock lock(m_queueLock);
  // The callback set in shareBoundOf holds a pointer to this channel, so it is replaced by an
  // empty one before the channel goes away.
  if (m_sharedBound) m_sharedBound->setDrainStuck(this, {});
}

// The caller must hold the queue lock. With a pending limit of 10, ten entries still fit and the
// eleventh makes the queue full. A single entry above the byte bound does not count as full, so
// one large message can still be queued.
bool CDirectZaravoZedxyClientChannel::queueFull() const {
  return static_cast<int64_t>(m_queue.size()) > m_pendingLimit ||
         (m_queuedBytes > kMaxQueuedBytes && m_queue.size() > 1);
}

void CDirectZaravoZedxyClientChannel::enqueue(DecoupledMessage entry) {
  const int64_t carried = entry.message ? entry.message->getCarriedBytes() : 0;
  P<CPieceWorkers> bound;
  {
    // The lock is held just long enough to copy the pointer. Charging below may have to wait for
    // room, and the worker needs this lock to remove entries and so make that room.
    CMutexLock lock(m_queueLock);
    bound = m_sharedBound;
  }
  // Let go by the worker alone, as it delivers (see shareBoundOf); taken
  // in only once it fits beside what the worker and the storage hold.
  if (bound && carried > 0)
    entry.charge = std::make_shared<CPieceWorkers::Charge>(bound->chargeDrainedWithinBound(carried));
  CMutexLock lock(m_queueLock);
  m_queuedBytes += carried;
  m_queue.addTail(std::move(entry));
  m_queueEmpty->reset();
  noteFullness();
  m_workAvailable->set();
}

int64_t CDirectZaravoZedxyClientChannel::sendDecoupled(const CBackupMessage* message) {
  P<const CBackupMessage> keep(message);
  const int type = message->getType();
  // Such a message could not work here: deliverDecoupledMessage accepts no answer but OK, and
  // queued messages are written out by storeState.
  if (type == msgGetChestEncryptPassword || type == msgGetChestEncryptPasswordResponse)
    throw basq::CError("Internal error: a chest password request is never sent decoupled.");
  enqueue({keep, String(), nullptr});
  return -1;
}

void CDirectZaravoZedxyClientChannel::setDecoupledSyncPoint(const String& name) { enqueue({nullptr, name, nullptr}); }

// A sync point stays in the queue until the entries ahead of it are delivered, so false for a name
// that was set means that all earlier messages have gone through.
bool CDirectZaravoZedxyClientChannel::isDecoupledSyncPointScheduled(const String& name) {
  CMutexLock lock(m_queueLock);
  return std::any_of(m_queue.begin(), m_queue.end(),
                     [&](const DecoupledMessage& e) { return !e.message && e.syncPointName == name; });
}

// Must be called under the queue lock after each change to the queue, or needsToWork and the room
// signal would go on showing the old state.
void CDirectZaravoZedxyClientChannel::noteFullness() {
  const bool full = queueFull();
  m_full.store(full, std::memory_order_relaxed);
  if (full)
    m_queueHasRoom->reset();
  else
    m_queueHasRoom->set();
}

void CDirectZaravoZedxyClientChannel::signalStop() {
  basq::CThread::signalStop();
  // Wakes the worker from its wait for work, so it need not sit out the rest of its 100 ms before
  // it sees the stop.
  m_workAvailable->set();
}

bool CDirectZaravoZedxyClientChannel::needsToWork() {
  // Asked at every step of the run: no lock at all.
  return m_full.load(std::memory_order_relaxed);
}

void CDirectZaravoZedxyClientChannel::work() {
  {
    CMutexLock lock(m_queueLock);
    if (!queueFull()) return;
    // If both limits are exceeded, the wait is counted under the pending limit only. The lock is
    // released before waiting, since the worker needs it to make room.
    if (static_cast<int64_t>(m_queue.size()) > m_pendingLimit)
      ++m_roomWaits.atPendingLimit;
    else
      ++m_roomWaits.atDataBound;
  }
  const auto start = std::chrono::steady_clock::now();
  // The run waits 50 ms at a time for room, so its step stays short, then goes on with its work.
  const bool room = m_queueHasRoom->wait(50);
  const auto waited = std::chrono::steady_clock::now() - start;
  {
    CMutexLock lock(m_queueLock);
    m_roomWaits.micros += std::chrono::duration_cast<std::chrono::microseconds>(waited).count();
  }
  if (!room) throwBlockingError();
}

void CDirectZaravoZedxyClientChannel::shareBoundOf(CPieceWorkers* workers) {
  P<CPieceWorkers> keep(workers);
  P<CPieceWorkers> before;
  {
    CMutexLock lock(m_queueLock);
    before = m_sharedBound;
    m_sharedBound = keep;
  }
  // The callbacks are changed outside the queue lock. Passing null just detaches the former
  // workers, and passing the same ones again skips the detaching.
  if (before && before != keep) before->setDrainStuck(this, {});
  // The workers wait for the queue's data to drain only while the worker
  // can deliver: a blocking error holds it until the run meets that error.
  if (keep) keep->setDrainStuck(this, [this] {
    CMutexLock lock(m_blockingErrorLock);
    return m_blockingError != nullptr;
  });
}

CDirectZaravoZedxyClientChannel::RoomWaits CDirectZaravoZedxyClientChannel::getRoomWaits() {
  CMutexLock lock(m_queueLock);
  return m_roomWaits;
}

bool CDirectZaravoZedxyClientChannel::waitDecoupledDone(int timeoutMillis) {
  // Steps of 100 ms, so a blocking error is seen while waiting.
  const int step = timeoutMillis >= 0 && timeoutMillis < 100 ? timeoutMillis : 100;
  int left = timeoutMillis;
  for (;;) {
    if (m_queueEmpty->wait(step)) return true;
    throwBlockingError();
    if (left != -1) left -= step;
    if (!(left > 0 || left == -1)) return false;
  }
}

// The entry being delivered is still in the queue and so is counted too. The predicate runs under
// the queue lock and holds up senders and the worker, so it should be quick.
bool CDirectZaravoZedxyClientChannel::holdsUndelivered(const std::function<bool(const CBackupMessage&)>& matches) {
  CMutexLock lock(m_queueLock);
  for (const DecoupledMessage& entry : m_queue)
    if (entry.message && matches(*entry.message)) return true;
  return false;
}

// The delivery is over before the operation object exists, so errors are thrown from this call and
// not from the operation. It does not pass through the queue and can overtake messages still
// waiting there.
P<IOperation> CDirectZaravoZedxyClientChannel::send(const CBackupMessage* message) {
  P<const CBackupMessage> keep(message);
  return new COp(deliverMessage(*message));
}

P<CBackupMessage> CDirectZaravoZedxyClientChannel::deliverMessage(const CBackupMessage& message) {
  P<CBackupMessage> answer;
  {
    CMutexLock lock(m_deliveryLock);
    answer = m_server->handleMessage(message);
  }
  // The server reports failures as a message; this turns them back into exceptions, after the
  // delivery lock has been released.
  if (auto* error = dynamic_cast<CBackupMessage_ErrorResponse*>(answer.get())) error->throwError();
  return answer;
}

void CDirectZaravoZedxyClientChannel::deliverDecoupledMessage(const DecoupledMessage& entry) {
  // A sync point has nothing to deliver; it counts as a success, and the worker then removes it.
  if (!entry.message) return;
  P<CBackupMessage> answer = deliverMessage(*entry.message);
  if (dynamic_cast<CBackupMessage_OKResponse*>(answer.get())) return;
  const String text = "INTERNAL ERROR: decoupled message got a response that is not OK and not Error: " +
                      basq::toString(answer->getType()) + ".";
  basq::logError(text + " Treating like an error.");
  throw basq::CError(text);
}

void CDirectZaravoZedxyClientChannel::setBlockingError(const basq::CError* error) {
  CMutexLock lock(m_blockingErrorLock);
  // The error is cloned because callers pass objects that live on their own stack. Null clears the
  // error.
  m_blockingError = error ? error->clone() : nullptr;
}

void CDirectZaravoZedxyClientChannel::throwBlockingError() {
  CMutexLock lock(m_blockingErrorLock);
  if (m_blockingError) m_blockingError->throwClone();
}

// Runs on the worker with the queue lock held again, and decides whether the run gets to see the
// failure. The worker retries either way. Network failures also raise the try count, so they bring
// a later error of another kind closer to blocking.
void CDirectZaravoZedxyClientChannel::classifyFailure(const std::exception& e) {
  basq::logError(e, "Error delivering decoupled message in CDirectZaravoZedxyClientChannel. Moving request back to queue.");
  ++m_failedTries;
  if (netloom::isNetworkOrServiceDownError(e)) {
    basq::logError(e, "Error indicates that network or service may be down.");
    CNetworkOrServiceDownError down;
    setBlockingError(&down);
    return;
  }
  if (auto* error = dynamic_cast<const basq::CError*>(&e)) {
    P<basq::CError> best = createErrorWithBestType(error->getMessage(), error->getDomain(), error->getCode(),
                                                   error->getProps(), error->getCause().get());
    if (dynamic_cast<CInterruptingError*>(best.get())) {
      basq::logInfo("Error is an interrupting error. Setting as blocking error.");
      setBlockingError(best);
      return;
    }
    // A permanent failure would hold every later upload back for ever; after
    // a few tries it stops the run instead. The entry stays queued.
    if (m_failedTries >= kFailedTriesBeforeBlocking) {
      basq::logInfo("Error persists after " + basq::toString(m_failedTries) +
                    " tries. Setting as blocking error.");
      setBlockingError(error);
      return;
    }
  } else if (m_failedTries >= kFailedTriesBeforeBlocking) {
    basq::CError wrapped(basq::String::fromUTF8(e.what()));
    setBlockingError(&wrapped);
    return;
  }
  basq::logInfo("Error is not categorized as a blocking error. Will simply try again.");
  // Clears an error set by an earlier try, for example when the network is back but the server now
  // fails for another reason.
  setBlockingError(nullptr);
}

void CDirectZaravoZedxyClientChannel::runImpl() {
  int backOff = 0;
  // Sleeps and waits of at most 100 ms, so a stop is seen soon.
  while (checkContinue()) {
    if (backOff > 0) {
      // A back-off of 250 ms is slept as 100, 100 and 50, with the stop check between them.
      const int pause = std::min(backOff, 100);
      basq::CThread::sleep(pause);
      backOff -= pause;
      continue;
    }
    if (!m_workAvailable->wait(100)) continue;
    CMutexLock lock(m_queueLock);
    if (!m_queue.isEmpty()) {
      const DecoupledMessage head = m_queue.getHead();
      // The storage that takes its bytes on (a write cache's writes) takes
      // their charge over with them, counted once all along; what it wrote
      // at once is let go once it is delivered.
      bool delivered = false;
      try {
        // Senders can add entries while the delivery runs. Only this thread removes entries, so
        // the head is still the same one when the lock is taken again. On an exception the lock is
        // also back before the catch block runs.
        basq::CMutexUnlock unlocked(lock);
        const CPieceWorkers::CDelivery delivering(head.charge.get());
        deliverDecoupledMessage(head);
        delivered = true;
      } catch (const std::exception& e) {
        classifyFailure(e);
        backOff = m_retryBackOffMillis;
      }
      if (delivered) {
        setBlockingError(nullptr);
        m_failedTries = 0;
        // The charge is let go only on success; a failed entry keeps it for the next try.
        if (head.charge) head.charge->release();
        if (head.message) m_queuedBytes -= head.message->getCarriedBytes();
        m_queue.removeHead();
        noteFullness();
      }
    }
    // Both signals change under the queue lock, so an entry added meanwhile cannot have its
    // wake-up erased.
    if (m_queue.isEmpty()) {
      m_workAvailable->reset();
      m_queueEmpty->set();
    }
  }
}

// Taking the queue lock first keeps the worker from starting another entry; the delivery lock then
// waits for a running delivery to end. Each call needs a matching unfreeze, as both locks stay
// held until then.
void CDirectZaravoZedxyClientChannel::freeze() {
  m_queueLock.lock();
  m_deliveryLock.lock();
}

void CDirectZaravoZedxyClientChannel::unfreeze() {
  m_deliveryLock.unlock();
  m_queueLock.unlock();
}

// Writes a version byte, the count, and for each entry a flag, the message if there is one, and
// the sync point name. loadState must read the same order. Charges are not stored, so loaded
// entries have none.
void CDirectZaravoZedxyClientChannel::storeState(basq::CDataOutStream& out) {
  CMutexLock lock(m_queueLock);
  out.writeUInt8(1);
  out.writeInt32(static_cast<int32_t>(m_queue.size()));
  for (const DecoupledMessage& e : m_queue) {
    out.writeBool(e.message != nullptr);
    if (e.message) CBackupMessage::writeMessage(out, *e.message);
    out.writeString(e.syncPointName);
  }
}

void CDirectZaravoZedxyClientChannel::loadState(basq::CDataInStream& in) {
  CMutexLock lock(m_queueLock);
  const int version = in.readUInt8();
  if (version != 1)
    throw CStreamFormatError("Invalid direct backup proxy client channel data version: " + basq::toString(version),
                             CStreamFormatError::unsupportedVersion);
  // Each entry holds at least its flag and a string count.
  const int32_t count = readCheckedCount(in, 1 + 4, "direct channel queue");
  // Entries are read into a separate list first, so a stream that fails halfway leaves the queue
  // and its byte count untouched.
  basq::TList<DecoupledMessage> loaded;
  for (int32_t i = 0; i < count; ++i) {
    DecoupledMessage e;
    if (in.readBool()) e.message = CBackupMessage::readMessage(in);
    e.syncPointName = in.readString();
    loaded.addTail(std::move(e));
  }
  for (const DecoupledMessage& e : loaded)
    if (e.message) m_queuedBytes += e.message->getCarriedBytes();
  m_queue.addAll(loaded);
  if (!m_queue.isEmpty()) {
    m_queueEmpty->reset();
    m_workAvailable->set();
  }
  noteFullness();
}

}  // namespace strx
