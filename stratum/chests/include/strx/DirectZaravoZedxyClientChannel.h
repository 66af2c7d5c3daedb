#pragma once
// Connects a storage proxy client with a storage proxy server in one
// process. A request whose answer is needed goes to the server at once, in
// the caller's thread (send); a decoupled one is queued and delivered later,
// in queue order, by the channel's own worker thread. The queue, with named
// sync points between entries, can be frozen, stored and loaded, so pending
// uploads survive a restart. Delivery is at least once: an entry leaves the
// queue only after its delivery succeeded.
//
// Locks: the queue lock before the delivery lock (freeze); the worker holds
// the queue lock only while it looks at or changes the queue, never while it
// delivers. The server is entered only under the delivery lock. The
// blocking-error lock is taken alone.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "basq/List.h"
#include "basq/Mutex.h"
#include "basq/Signal.h"
#include "basq/Thread.h"
#include "basq/ThreadSafety.h"
#include "strx/BackupStorageProxyClient.h"
#include "strx/BackupStorageProxyServer.h"
#include "strx/PieceWorkers.h"

namespace strx {

class CDirectZaravoZedxyClientChannel : public basq::CThread, public virtual IBackupStorageProxyClientChannel {
 public:
  // A failing entry is tried again after this pause: long enough for a passing fault to clear.
  static constexpr int kDefaultRetryBackOffMillis = 3000;
  // After this many failed tries in a row an error of no blocking kind
  // becomes the blocking error, so the run stops instead of waiting for ever.
  // Chosen: a failure that outlasts three tries, some 6 s of pauses, is no passing one.
  static constexpr int kFailedTriesBeforeBlocking = 3;
  // The data the queue may hold before a sender waits for room, whatever
  // the pending limit.
  // Chosen: three parts of 10 MiB; ten, as the pending limit allowed, took a
  // backup of one large file past 256 MiB beside the run's bytes in flight.
  static constexpr int64_t kMaxQueuedBytes = int64_t(32) << 20;

  // Keeps the server and starts the worker thread.
  CDirectZaravoZedxyClientChannel(CBackupStorageProxyServer* server, int32_t pendingLimit);
  ~CDirectZaravoZedxyClientChannel() override;

  // Also wakes the delivery loop, so that the stop is seen at once, not at
  // its next look (every run ends with a stop of an idle channel).
  void signalStop() override;

  bool needsToWork() override;
  // Waits up to 50 ms until the queue is back at the pending limit, not
  // until it is empty: the worker keeps delivering while the caller goes on.
  void work() override;
  // Always -1. The chest password is never queued: it must not reach a
  // stored queue.
  int64_t sendDecoupled(const CBackupMessage* message) override;
  bool waitDecoupledDone(int timeoutMillis) override;
  // Whether an entry not yet delivered (the one being delivered included)
  // is a request that matches.
  bool holdsUndelivered(const std::function<bool(const CBackupMessage&)>& matches);
  void setDecoupledSyncPoint(const basq::String& name) override;
  bool isDecoupledSyncPointScheduled(const basq::String& name) override;
  basq::P<IOperation> send(const CBackupMessage* message) override;

  // Takes the queue lock, then the delivery lock, and keeps both until
  // unfreeze; the freezing thread can still send.
  void freeze() ACQUIRE(m_queueLock, m_deliveryLock);
  void unfreeze() RELEASE(m_deliveryLock, m_queueLock);
  void storeState(basq::CDataOutStream& out);
  // Appends the stored entries after those queued already.
  void loadState(basq::CDataInStream& in);

  // From then on the data queued counts against the workers' bound (kept)
  // until its delivery begins, so a run's pieces and its queue hold that bound
  // together; the pending limit and kMaxQueuedBytes still hold. Null ends
  // the sharing (what is queued stays charged).
  void shareBoundOf(CPieceWorkers* workers);

  basq::P<CBackupStorageProxyServer> getServer() const { return m_server; }
  // Held while anything works on the server's storage outside a request.
  basq::IMutex& getDeliveryLock() { return m_deliveryLock; }
  // For tests: the pause between tries of a failing entry.
  void setRetryBackOffMillis(int millis) { m_retryBackOffMillis = millis; }

  // The calls of work that found the queue full, by the limit it was at,
  // and the time they waited.
  struct RoomWaits {
    int64_t atPendingLimit = 0;
    int64_t atDataBound = 0;
    int64_t micros = 0;
  };
  RoomWaits getRoomWaits();

  struct DecoupledMessage {
    basq::PC<CBackupMessage> message;  // null for a sync point
    basq::String syncPointName;        // empty for a request
    // Its carried bytes in the shared bound, let go as its delivery begins.
    std::shared_ptr<CPieceWorkers::Charge> charge;
  };

  class COp : public basq::CBase, public virtual IOperation {
   public:
    explicit COp(CBackupMessage* answer) : m_answer(answer) {}
    bool waitFinished(int) override { return true; }
    basq::P<basq::IBase> getResult() override { return m_answer; }

   private:
    basq::P<CBackupMessage> m_answer;
  };

 protected:
  basq::P<CBackupMessage> deliverMessage(const CBackupMessage& message);
  void deliverDecoupledMessage(const DecoupledMessage& entry);
  void setBlockingError(const basq::CError* error);
  void throwBlockingError();
  void runImpl() override;

 private:
  void enqueue(DecoupledMessage entry);
  // Past the pending limit, or holding more data than kMaxQueuedBytes.
  bool queueFull() const REQUIRES(m_queueLock);
  // Keeps m_full and m_queueHasRoom to queueFull after the queue changed.
  void noteFullness() REQUIRES(m_queueLock);
  // Handles a failed delivery of the head entry.
  void classifyFailure(const std::exception& e);

  const basq::P<CBackupStorageProxyServer> m_server;
  const int32_t m_pendingLimit;
  // Every hand-over to the server is under it, so the server's storage
  // sees one request at a time (a waited-for one may overtake the queue).
  // Taken after the queue lock by a thread that holds both.
  basq::CMutexWithStarveProtection m_deliveryLock;

  // Guards the queue; the worker lets go of it while it delivers. Held for
  // a look or a change at a time, so it needs no turns: one handed over in
  // turn waited for the scheduler to run its next taker, and the driving
  // thread, queueing, met the worker there (54 ms in 526 waits of a full
  // backup of small files on a loaded machine).
  basq::CMutex m_queueLock;
  // Before the queue, whose charges it must outlive.
  basq::P<CPieceWorkers> m_sharedBound GUARDED_BY(m_queueLock);
  basq::TList<DecoupledMessage> m_queue GUARDED_BY(m_queueLock);
  // The data the queued messages carry (parts of up to 10 MiB): bounded
  // here, and in the run's bytes in flight where it shares their bound.
  int64_t m_queuedBytes GUARDED_BY(m_queueLock) = 0;
  RoomWaits m_roomWaits GUARDED_BY(m_queueLock);
  // queueFull as last noted, for needsToWork without the lock.
  std::atomic<bool> m_full{false};
  const basq::P<basq::CSignal> m_workAvailable;
  const basq::P<basq::CSignal> m_queueEmpty;
  // Set while the queue holds no more than the pending limit.
  const basq::P<basq::CSignal> m_queueHasRoom;

  // Guards the blocking error, set by the worker and thrown to the waiters.
  basq::CMutex m_blockingErrorLock;
  basq::PC<basq::CError> m_blockingError GUARDED_BY(m_blockingErrorLock);
  int m_failedTries = 0;  // of the head entry; worker thread only

  int m_retryBackOffMillis = kDefaultRetryBackOffMillis;
};

}  // namespace strx
