#pragma once
// The last stage of a hash-file volume backup: hands every changed grain to
// the volume's base disk, which stores it in the background (10 stores in
// flight, fewer where the storage's provider takes fewer), and groups the stores by hash file window into
// update finalizers, which make hashes and the resume position durable
// only for stores that succeeded.
//
// Before a grain's store begins, the grain is marked dirty in the volume
// backup state and the state is stored: a store cut off by a crash or a
// failure leaves the grain without a hash, so the next pass rewrites it
// even when it finds the grain's old content again. The window's
// finalizer clears the marker once the grain's hash is stored.
//
// A grain that is free space gets the zero hash (no usable hash) and is
// not stored, unless the disk holds data for it: then an all-zero grain is
// stored over it, so that the revision reads free space as zeros.

#include <cstdint>
#include <list>
#include <mutex>

#include "basq/RecyclePool.h"
#include "grist/GristDisk.h"
#include "strx/GristDiskUpdateFinalizer.h"
#include "strx/GristHashAccessor.h"
#include "strx/VolumeBackupState.h"
#include "strx/VolumeBackupWriter.h"
#include "strx/VolumeDataPreparer.h"
#include "strx/VolumeGrainHashes.h"

namespace strx {

class CVolumeBackupWriter_Grist : public CVolumeBackupWriterBase {
 public:
  CVolumeBackupWriter_Grist(IVolumeBackupPacketQueue* input, basq::CSignal* unpause, basq::CSignal* finished,
                            basq::IFileSystem* fs, const basq::CURI& diskFolder, int64_t grainSize,
                            const basq::String& password, CVolumeBackupState* state, CGristHashAccessor* accessor,
                            IPaceController* pace);
  ~CVolumeBackupWriter_Grist() override;

  // Closes the open window, waits for it and stores the hash files.
  void flush();
  // The bytes before which every grain handled is stored (approximately).
  int64_t getApproximatePosition();
  int32_t getParallelOperationCount() const { return m_parallelOps; }

  // The run's hooks (setRunHooks) stop a process between a window's stores
  // and its finalizer: they are told on the writer's thread when a window
  // was closed after its last store was handed to the disk ("stores"), and
  // after each flush ("flushed").

 protected:
  void handleVolumeData(CVolumeData& block) override;
  void handleEndOfStream(CVolumeBackupEndOfStream& packet) override;
  basq::P<CGristDiskUpdateFinalizer> startNewUpdateFinalizer();
  void handleFinishedUpdateFinalizers();

 private:
  void flushLocked();

  std::recursive_mutex m_writerMutex;
  basq::P<basq::CMemPool> m_dataPool, m_hashPool;
  int32_t m_parallelOps;
  basq::P<CVolumeBackupState> m_state;
  basq::CURI m_diskFolder;
  basq::P<grist::CGristDisk> m_disk;
  basq::P<grist::CGristDataPreparer> m_preparer;  // for grains that reach us unprepared
  basq::P<CGristHashAccessor> m_accessor;
  basq::P<CGristDiskUpdateFinalizer> m_current;            // guarded by m_writerMutex
  std::list<basq::P<CGristDiskUpdateFinalizer>> m_pending;  // guarded by m_writerMutex; oldest first
  int64_t m_diskSize;
  int64_t m_nextGrainIndex = 0;                             // guarded by m_writerMutex
  int64_t m_windowSize;
  int64_t m_windowStart = -1;                               // guarded by m_writerMutex
  basq::TBuffer<unsigned char> m_zeroHash;
};

// The stored hashes in grain order, through the accessor; a grain without
// a hash never ends the reading.
class CVolumeGrainHashReader_Grist : public basq::CBase, public virtual IVolumeGrainHashReader {
 public:
  explicit CVolumeGrainHashReader_Grist(CGristHashAccessor* accessor) : m_accessor(accessor) {}
  void seekToHash(int64_t grainIndex) override { m_nextGrainIndex = grainIndex; }
  bool tryReadHash(basq::TBuffer<unsigned char>& out) override;
  bool mightHaveMoreHashes() const override { return true; }
  int64_t getNextGrainIndex() const { return m_nextGrainIndex; }

 private:
  basq::P<CGristHashAccessor> m_accessor;
  int64_t m_nextGrainIndex = 0;
};

class CVolumeGrainPreparer_Grist : public basq::CBase, public virtual IVolumeGrainPreparer {
 public:
  explicit CVolumeGrainPreparer_Grist(grist::CGristDataPreparer* preparer) : m_preparer(preparer) {}
  bool doesAnything() const override { return true; }
  bool prepareGrainData(const unsigned char* data, int32_t length, int64_t grainIndex,
                        basq::TBuffer<unsigned char>& aux) override;
  // The stored form does not depend on the grain's index.
  void patchGrainIndexInPreparedGrainData(basq::TBuffer<unsigned char>&, int64_t) override {}

 private:
  basq::P<grist::CGristDataPreparer> m_preparer;
};

}  // namespace strx
