#pragma once
// The item backupers of a file-copy run: one per file, folder and deleted
// folder, each on a thread of its own, scheduled by the run's director.
// They report how they ended to their end listeners (the director and the
// parent folder) and meet aborts, pauses and pacing at their checkpoints.

#include <functional>
#include <mutex>
#include <vector>

#include "basq/Buffer.h"
#include "basq/FileSystem.h"
#include "basq/Stream.h"
#include "basq/Thread.h"
#include "strx/BackupPaceController.h"
#include "strx/BackupStatistics.h"
#include "strx/IOperation.h"
#include "strx/InterruptManager.h"

namespace strx {

class CFileCopyBackupDirector;

class IFileCopyItemBackuper : public virtual basq::IBase {
 public:
  class IEndListener : public virtual basq::IBase {
   public:
    enum EndType : int { Interrupted = 0, MainWorkDone = 1, Finalized = 2 };
    virtual void onItemBackupEnded(IFileCopyItemBackuper* backuper, EndType kind) = 0;
  };

  virtual void storeState(basq::CDataOutStream& out) const = 0;
  virtual basq::String getItemDestName() const = 0;
  // 1 file, 2 folder.
  virtual basq::IFileInfoBase::Type getItemType() const = 0;
  virtual void addEndListener(IEndListener* listener) = 0;
  virtual void start() = 0;
  virtual void willNotBeStartedBecauseOfInterrupt() = 0;
  virtual int64_t getHandledFileMainDataSizeSum() const = 0;
  virtual CBackupStatistics getStats() const = 0;
};

// A stored state record read back from memory: the stream and its bytes
// live as long as this object.
class CMemoryStateReader : public basq::CBase {
 public:
  explicit CMemoryStateReader(const basq::TBuffer<unsigned char>& bytes);
  basq::CDataInStream& in() { return m_in; }

 private:
  basq::P<basq::TBuffer<unsigned char>> m_bytes;
  basq::P<basq::CBufferStream> m_stream;
  basq::CDataInStream m_in;
};

// Writes a record into a buffer through its own data stream.
basq::TBuffer<unsigned char> storeToBuffer(const std::function<void(basq::CDataOutStream&)>& write);

class CFileCopyItemBackuperBase : public basq::CThread, public virtual IFileCopyItemBackuper {
 public:
  // paceController may be null.
  CFileCopyItemBackuperBase(CInterruptManager* interruptManager, IPaceController* paceController,
                            CFileCopyBackupDirector* director);
  ~CFileCopyItemBackuperBase() override;

  void addEndListener(IEndListener* listener) override;
  void start() override;
  void willNotBeStartedBecauseOfInterrupt() override;

 protected:
  virtual void doItemBackup() = 0;
  virtual void onMainWorkDone() = 0;
  virtual void onNonInterruptingBackupError(const std::exception& error) = 0;

  void callEndListeners(IEndListener::EndType kind);
  // Sends Interrupted once.
  void onInterrupted();
  bool wasInterrupted() const;
  // The checkpoint: throws the run's interrupting error, or the aborted
  // error when the thread is told to stop; waits while the run is paused,
  // looking again once a second.
  void handleAbortAndPause();
  // Waits for the operation in 1000 ms slices with a checkpoint between
  // them; the operation's result.
  basq::P<basq::IBase> runOp(IOperation* operation);
  void runImpl() override;

  const basq::P<CInterruptManager> m_interruptManager;
  const basq::P<IPaceController> m_paceController;
  const basq::P<CFileCopyBackupDirector> m_director;

 private:
  std::recursive_mutex m_mutex;  // guards m_endListeners
  std::vector<basq::P<IEndListener>> m_endListeners;
  mutable std::mutex m_interruptedMutex;
  bool m_interrupted = false;
};

}  // namespace strx
