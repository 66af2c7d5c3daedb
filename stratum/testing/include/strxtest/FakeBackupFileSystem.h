#pragma once
// A backup file system for tests that fails on demand: each queued error is
// thrown by one call of waitInitialized, in order; the other operations
// count their calls and return nothing.

#include <deque>
#include <functional>

#include "strx/BackupFileSystemInterfaces.h"

namespace strxtest {

class CFakeBackupFileSystem : public basq::CBase, public virtual strx::IBackupFileSystem {
 public:
  std::deque<std::function<void()>> failures;
  int waitCalls = 0, otherCalls = 0;
  bool ready = true;

  bool waitInitialized(int) override {
    ++waitCalls;
    if (!failures.empty()) {
      auto f = failures.front();
      failures.pop_front();
      f();
    }
    return ready;
  }
  basq::P<strx::IFileStreamManager> createStreamManager(const strx::CBackupPath&, bool,
                                                        basq::IFileInfoBase::Type) override {
    ++otherCalls;
    return nullptr;
  }
  basq::P<strx::IFileStreamManager> createStreamManagerWithState(basq::CDataInStream&) override {
    ++otherCalls;
    return nullptr;
  }
  int64_t tryGetTemporaryVolumeID(const strx::CBackupPath&, bool) override {
    ++otherCalls;
    return 42;
  }
  void tryGetFileIDs(const strx::CBackupPath&, bool, int64_t& volumeID, int64_t& fileID) override {
    ++otherCalls;
    volumeID = 1;
    fileID = 2;
  }
  basq::P<strx::IBackupFileInfo> getFileInfo(const strx::CBackupPath&, bool) override {
    ++otherCalls;
    return nullptr;
  }
  basq::P<strx::IBackupFileSystemIterator> createIterator() override {
    ++otherCalls;
    return nullptr;
  }
};

}  // namespace strxtest
