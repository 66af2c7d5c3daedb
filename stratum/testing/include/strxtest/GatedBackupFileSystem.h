#pragma once
// A backup file system in front of another that is not ready until the
// test opens its gate: waitInitialized waits for the gate (up to its
// time-out) and throws the queued errors first, one per call. Calls that
// make iterators and stream managers are counted.

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>

#include "basq/Signal.h"
#include "strx/BackupFileSystemInterfaces.h"

namespace strxtest {

class CGatedBackupFileSystem : public basq::CBase, public virtual strx::IBackupFileSystem {
 public:
  explicit CGatedBackupFileSystem(strx::IBackupFileSystem* inner, bool open = false) : m_inner(inner) {
    if (open) gate.set();
  }

  void queueFailure(std::function<void()> f) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_failures.push_back(std::move(f));
  }

  bool waitInitialized(int timeoutMillis) override {
    ++waitCalls;
    std::function<void()> failure;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (!m_failures.empty()) {
        failure = m_failures.front();
        m_failures.pop_front();
      }
    }
    if (failure) failure();
    return gate.wait(int64_t(timeoutMillis));
  }
  basq::P<strx::IFileStreamManager> createStreamManager(const strx::CBackupPath& path, bool follow,
                                                        basq::IFileInfoBase::Type seen) override {
    ++streamManagersCreated;
    return m_inner->createStreamManager(path, follow, seen);
  }
  basq::P<strx::IFileStreamManager> createStreamManagerWithState(basq::CDataInStream& state) override {
    ++streamManagersRestored;
    return m_inner->createStreamManagerWithState(state);
  }
  int64_t tryGetTemporaryVolumeID(const strx::CBackupPath& path, bool follow) override {
    return m_inner->tryGetTemporaryVolumeID(path, follow);
  }
  void tryGetFileIDs(const strx::CBackupPath& path, bool follow, int64_t& volumeID, int64_t& fileID) override {
    m_inner->tryGetFileIDs(path, follow, volumeID, fileID);
  }
  basq::P<strx::IBackupFileInfo> getFileInfo(const strx::CBackupPath& path, bool follow) override {
    return m_inner->getFileInfo(path, follow);
  }
  basq::P<strx::IBackupFileSystemIterator> createIterator() override {
    ++iteratorsCreated;
    return m_inner->createIterator();
  }

  basq::CSignal gate{false};
  std::atomic<int> waitCalls{0}, streamManagersCreated{0}, streamManagersRestored{0}, iteratorsCreated{0};

 private:
  basq::P<strx::IBackupFileSystem> m_inner;
  std::mutex m_mutex;
  std::deque<std::function<void()>> m_failures;
};

}  // namespace strxtest
