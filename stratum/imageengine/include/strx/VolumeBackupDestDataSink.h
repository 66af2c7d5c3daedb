#pragma once
// Where the VMDK writers put a volume's grains and grain hashes: the
// current revision's disk, for a reverse incremental pass also the previous
// revision's disk (a child of the current one), and "GrainHashes".
//
// One thread at a time (the writer's).

#include <cstdint>

#include "basq/Base.h"
#include "basq/Buffer.h"
#include "basq/FileSystem.h"
#include "basq/String.h"
#include "basq/URI.h"
#include "diskform/VMDKDisk.h"
#include "strx/VolumeGrainHashes.h"

namespace strx {

class IVolumeBackupDestDataSink : public virtual basq::IBase {
 public:
  virtual void setContentIDUpdatesEnabled(bool enabled) = 0;
  virtual int64_t getGrainSizeBytes() const = 0;
  // For messages.
  virtual basq::String getStorageInfo() const = 0;
  virtual void seekData(int64_t position) = 0;
  virtual int64_t getDataPosition() = 0;
  virtual void markHashRangeInProgress_CacheIsEmpty(int64_t first, int64_t count) = 0;
  // A zero grain over a grain the disk does not hold yet only moves on.
  virtual void writePreparedGrainData(const basq::TBuffer<unsigned char>& data, bool zeroGrain) = 0;
  virtual void flushData() = 0;
  virtual bool hasPrevRevision() const = 0;
  // Copies into the previous disk what it still reads of that grain from
  // the current disk, before the current disk's grain changes.
  virtual void preparePrevRevisionGrainBeforeOverwritingCurrentRevisionGrain(int64_t grainIndex) = 0;
  virtual void flushPrevRevisionData() = 0;
  virtual void setHashCachingEnabled(bool enabled) = 0;
  virtual void seekToHash_CacheIsEmpty(int64_t hashIndex) = 0;
  virtual void writeHash(const basq::TBuffer<unsigned char>& hash) = 0;
  virtual void writeZeroHash() = 0;
  virtual void flushHashes() = 0;
  virtual int64_t getStoredHashCount() const = 0;
};

class CVolumeBackupDestDataSink_VMDK : public basq::CBase, public virtual IVolumeBackupDestDataSink {
 public:
  // The disks are opened for writing with containingFolder (the backup
  // folder) as the place their parents must lie in. prevDisk empty: no
  // previous revision.
  CVolumeBackupDestDataSink_VMDK(basq::IFileSystem* fileSystem, const basq::CURI& currDisk,
                                 CVolumeGrainHashWriter_SingleFile* hashWriter, int64_t grainSize,
                                 const basq::String& password, const basq::CURI& prevDisk,
                                 const basq::CURI& containingFolder = basq::CURI());
  // Released without a final flush by its writer (a stop, an error), it
  // still keeps hashes behind data: the disks' changes first, and the
  // cached hashes only when those reached storage.
  ~CVolumeBackupDestDataSink_VMDK() override;

  void setContentIDUpdatesEnabled(bool enabled) override { m_currDisk->setContentIDUpdatesEnabled(enabled); }
  int64_t getGrainSizeBytes() const override { return m_grainSize; }
  basq::String getStorageInfo() const override { return m_currDiskURI.toString(); }
  void seekData(int64_t position) override { m_currDisk->seek(position); }
  int64_t getDataPosition() override { return m_currDisk->getPosition(); }
  void markHashRangeInProgress_CacheIsEmpty(int64_t first, int64_t count) override {
    m_hashWriter->markHashRangeInProgress_CacheIsEmpty(first, count);
  }
  void writePreparedGrainData(const basq::TBuffer<unsigned char>& data, bool zeroGrain) override;
  void flushData() override { m_currDisk->flushChanges(); }
  bool hasPrevRevision() const override { return bool(m_prevDisk); }
  void preparePrevRevisionGrainBeforeOverwritingCurrentRevisionGrain(int64_t grainIndex) override;
  void flushPrevRevisionData() override;
  void setHashCachingEnabled(bool enabled) override { m_hashWriter->setCachingEnabled(enabled); }
  void seekToHash_CacheIsEmpty(int64_t hashIndex) override { m_hashWriter->seekToHash_CacheIsEmpty(hashIndex); }
  void writeHash(const basq::TBuffer<unsigned char>& hash) override { m_hashWriter->writeHash(hash); }
  void writeZeroHash() override { m_hashWriter->writeZeroHash(); }
  void flushHashes() override { m_hashWriter->flush(); }
  int64_t getStoredHashCount() const override { return m_hashWriter->getHashCount(); }

 protected:
  void ensureSupportsPrevRevisionAccess(const char* operation) const;

 private:
  basq::P<basq::IFileSystem> m_fileSystem;
  basq::CURI m_currDiskURI, m_prevDiskURI;
  basq::P<diskform::CVMDKDisk> m_currDisk;
  basq::P<CVolumeGrainHashWriter_SingleFile> m_hashWriter;
  basq::P<diskform::CVMDKDisk> m_prevDisk;
  int64_t m_grainSize;
  basq::String m_password;
};

}  // namespace strx
