#pragma once
// Makes the grain hashes and the resume position of one window of grains
// durable, only for grains whose store succeeded and only once every store
// of the window and every earlier window is done: finalizers form a chain,
// each waits for the one before it and settles the one after it, so their
// threads run one after another in window order and an error of one
// reaches every later one.
//
// States: 0 collecting write operations, 1 all added, 2 running its
// thread, 3 finished, 4 finished with an error. Lock order: a finalizer's
// mutex is never held while another finalizer's is taken.

#include <cstdint>
#include <list>
#include <mutex>

#include "basq/BackgroundOp.h"
#include "basq/Buffer.h"
#include "basq/Error.h"
#include "basq/Signal.h"
#include "basq/Thread.h"
#include "grist/GristDisk.h"
#include "strx/GristHashAccessor.h"
#include "strx/VolumeBackupState.h"

namespace strx {

class CGristDiskUpdateFinalizer : public basq::CThread, public virtual basq::IDoneListener {
 public:
  struct WriteOp {
    int64_t grainIndex;
    basq::P<grist::CGristStorer> store;
    basq::P<basq::TBuffer<unsigned char>> hash;
  };

  CGristDiskUpdateFinalizer(CGristHashAccessor* accessor, CVolumeBackupState* state, int grainSize);
  ~CGristDiskUpdateFinalizer() override;

  void addWriteOpForWhichWeAreDoneListener(int64_t grainIndex, grist::CGristStorer* store,
                                           basq::TBuffer<unsigned char>* hash);
  void allWriteOpsAdded();
  void addFinalizerToWaitFor(CGristDiskUpdateFinalizer* predecessor);
  bool waitDone(int milliseconds);
  void throwErrorIfFailed();
  int64_t getApproximatePendingWriteBytes();
  // A store of this window ended.
  void onDone(const basq::CError* error) override;
  // The thread starts itself once its window is complete.
  void start();
  int32_t getState();

 protected:
  void addFinalizerToNotify(CGristDiskUpdateFinalizer* successor);
  void checkDependenciesDone();
  void onNotifyingFinalizerDone(CGristDiskUpdateFinalizer* predecessor, const basq::CError* error);
  basq::P<basq::CError> getError();
  void runImpl() override;

 private:
  void endWithError(const std::exception& e);
  void settleSuccessors();
  basq::P<basq::CError> getErrorLocked();

  std::recursive_mutex m_mutex;
  basq::P<CVolumeBackupState> m_state;
  const int32_t m_grainSize;
  basq::P<CGristHashAccessor> m_accessor;
  int32_t m_status = 0;                                             // guarded by m_mutex
  std::list<WriteOp> m_ops;                                         // guarded by m_mutex
  int32_t m_predecessorCount = 0;                                   // guarded by m_mutex
  std::list<basq::P<CGristDiskUpdateFinalizer>> m_predecessors;     // guarded by m_mutex; forgotten when settled
  std::list<basq::P<CGristDiskUpdateFinalizer>> m_successors;       // guarded by m_mutex
  basq::P<basq::CError> m_error;                                    // guarded by m_mutex
  std::list<const WriteOp*> m_failed;                               // guarded by m_mutex
  basq::CSignal m_done;
};

}  // namespace strx
