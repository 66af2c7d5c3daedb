#include "strx/VolumeShadowCopy.h"

#include <chrono>

#include "basq/Error.h"
#include "basq/Log.h"
#include "basq/Time.h"

namespace strx {

using basq::P;
using basq::String;

// ---- slots

class CVolumeShadowCopySlotManager::CSlot : public basq::CBase, public virtual IVolumeShadowCopySlot {
 public:
  explicit CSlot(CVolumeShadowCopySlotManager* owner) : m_owner(owner) {}
  ~CSlot() override { m_owner->releaseSlot(); }

 private:
  P<CVolumeShadowCopySlotManager> m_owner;
};

P<CVolumeShadowCopySlotManager> CVolumeShadowCopySlotManager::get() {
  static P<CVolumeShadowCopySlotManager> manager(new CVolumeShadowCopySlotManager());
  return manager;
}

P<IVolumeShadowCopySlot> CVolumeShadowCopySlotManager::tryGetSlot(int64_t timeoutMillis,
                                                                  const std::function<bool()>& aborted) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMillis < 0 ? 0 : timeoutMillis);
  std::unique_lock<std::mutex> lock(m_mutex);
  while (m_free <= 0) {
    if (aborted && aborted()) return nullptr;
    const auto now = std::chrono::steady_clock::now();
    if (timeoutMillis >= 0 && now >= end) return nullptr;
    auto step = std::chrono::milliseconds(50);
    if (timeoutMillis >= 0 && end - now < step) step = std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
    m_cond.wait_for(lock, step);
  }
  if (aborted && aborted()) return nullptr;
  --m_free;
  lock.unlock();
  return P<IVolumeShadowCopySlot>(new CSlot(this));
}

int CVolumeShadowCopySlotManager::getFreeSlotCount() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_free;
}

void CVolumeShadowCopySlotManager::releaseSlot() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_free;
  }
  m_cond.notify_all();
}

// ---- the shadow copy

// What the thread and the owner share; the thread keeps it alive after a
// detached owner is gone.
class CVolumeShadowCopy::CShared : public basq::CBase, public virtual IAbortChecker {
 public:
  basq::TArray<String> roots;
  bool persistent = false;
  basq::TArray<InputVolume> volumes;
  bool skip = true;
  int64_t limitMillis = 0;
  int64_t limitAfterStopMillis = 0;
  int64_t slotLimitMillis = 0;
  P<IVolumeSnapshotFactory> factory;
  P<CVolumeShadowCopySlotManager> slots;

  basq::CSignal createFinished{false};
  basq::CSignal stopSignal{false};

  mutable std::mutex mutex;  // guards the fields below and the start time
  bool abortCreate = false;
  bool stopped = false;
  bool successful = false;
  basq::PC<basq::CError> error;
  P<IVolumeSnapshot> snapshot;
  basq::CTime start = basq::CTime::now();

  bool shouldAbort(String* reason) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (abortCreate) {
      if (reason) *reason = u"aborted";
      return true;
    }
    const int64_t limit = stopped ? limitAfterStopMillis : limitMillis;
    if ((basq::CTime::now() - start).toMillis() >= limit) {
      if (reason) *reason = u"time limit of " + basq::toString(limit) + u" ms exceeded";
      return true;
    }
    return false;
  }
  void updateStartTime() override {
    std::lock_guard<std::mutex> lock(mutex);
    start = basq::CTime::now();
  }
  bool abortedOrStopped() {
    std::lock_guard<std::mutex> lock(mutex);
    return abortCreate || stopped;
  }

  void fail(const basq::CError& e) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      error = e.clone();
    }
    createFinished.set();
  }

  void notSnapshottable(const String& volume) {
    if (!skip)
      throw basq::CError(u"Unable to add volume '" + volume + u"' to shadow copy. It is not snapshottable.");
    basq::logInfo(u"Volume Shadow Copy: Ignoring volume '" + volume + u"' to shadow copy. It is not snapshottable.");
  }

  void run() {
    P<IVolumeSnapshot> made;
    try {
      P<IVolumeShadowCopySlot> slot = slots->tryGetSlot(slotLimitMillis, [this] { return abortedOrStopped(); });
      if (!slot) {
        basq::logWarning(u"Volume Shadow Copy: cannot get slot - timeout or aborted.");
        fail(basq::CError(u"Volume Shadow Copy: cannot get slot - timeout or aborted."));
        return;
      }
      updateStartTime();
      made = factory->createSnapshot(this, persistent);
      for (const String& root : roots)
        if (!made->tryAddVolumeByRoot(CWindowsPath(root), true, nullptr)) notSnapshottable(root);
      for (const InputVolume& v : volumes)
        if (!made->addVolume(v.id, true) && !v.optional) notSnapshottable(v.id.toString());
      made->make(this);
    } catch (const std::exception& e) {
      basq::logError(e, u"Volume Shadow Copy: creating the snapshot set failed.");
      fail(*basq::CStdExceptionError::exceptionToError(e));
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      successful = true;
      snapshot = made;
    }
    createFinished.set();
    stopSignal.wait();
    {
      std::lock_guard<std::mutex> lock(mutex);
      snapshot = nullptr;
    }
    made = nullptr;  // removes the set
  }
};

class CVolumeShadowCopy::CWorker : public basq::CThread {
 public:
  explicit CWorker(CShared* shared) : basq::CThread(u"strx.volumeShadowCopy"), m_shared(shared) {}
  ~CWorker() override { stop(true); }

 protected:
  void runImpl() override { m_shared->run(); }

 private:
  P<CShared> m_shared;
};

CVolumeShadowCopy::CVolumeShadowCopy(const basq::TArray<String>& volumeRoots, bool persistent,
                                     const basq::TArray<InputVolume>& volumes, bool skipUnsnapshottableVolumes,
                                     int64_t createTimeLimitMillis, int64_t createTimeLimitAfterStopMillis,
                                     int64_t slotTimeLimitMillis, bool destroyDetached,
                                     IVolumeSnapshotFactory* factory, CVolumeShadowCopySlotManager* slotManager)
    : m_shared(new CShared()), m_destroyDetached(destroyDetached) {
  m_shared->roots = volumeRoots;
  m_shared->persistent = persistent;
  m_shared->volumes = volumes;
  m_shared->skip = skipUnsnapshottableVolumes;
  m_shared->limitMillis = createTimeLimitMillis;
  m_shared->limitAfterStopMillis = createTimeLimitAfterStopMillis;
  m_shared->slotLimitMillis = slotTimeLimitMillis;
  m_shared->factory = factory ? P<IVolumeSnapshotFactory>(factory) : P<IVolumeSnapshotFactory>(new CVolumeSnapshotFactory());
  m_shared->slots = slotManager ? P<CVolumeShadowCopySlotManager>(slotManager) : CVolumeShadowCopySlotManager::get();
  m_thread = new CWorker(m_shared);
  m_thread->start();
}

CVolumeShadowCopy::~CVolumeShadowCopy() {
  signalStop();
  if (m_destroyDetached && m_thread->isAlive()) {
    basq::logInfo(u"Volume Shadow Copy: destroying detached");
    m_thread->detach();
    return;
  }
  m_thread->join();
}

bool CVolumeShadowCopy::waitCreateFinished(int64_t timeoutMillis) { return m_shared->createFinished.wait(timeoutMillis); }

bool CVolumeShadowCopy::wasCreateSuccessful() const {
  std::lock_guard<std::mutex> lock(m_shared->mutex);
  return m_shared->successful;
}

basq::PC<basq::CError> CVolumeShadowCopy::getCreateError() const {
  std::lock_guard<std::mutex> lock(m_shared->mutex);
  return m_shared->error;
}

P<IVolumeSnapshot> CVolumeShadowCopy::getSnapshot() const {
  std::lock_guard<std::mutex> lock(m_shared->mutex);
  return m_shared->snapshot;
}

void CVolumeShadowCopy::signalAbortCreate() {
  std::lock_guard<std::mutex> lock(m_shared->mutex);
  m_shared->abortCreate = true;
}

void CVolumeShadowCopy::signalStop() {
  {
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    m_shared->stopped = true;
  }
  m_shared->stopSignal.set();
}

bool CVolumeShadowCopy::waitStopped(int64_t timeoutMillis) { return m_thread->join(false, timeoutMillis); }

}  // namespace strx
