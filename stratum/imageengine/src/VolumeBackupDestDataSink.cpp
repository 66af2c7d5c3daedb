/*
 * Writes the grains of a volume backup into a VMDK disk and can keep an older revision readable
 * while the current one is overwritten. The older disk is opened with the current one as its
 * parent, so before a current grain changes, the older disk must be made independent for that
 * grain and flushed. Data and hashes are flushed apart, and on release the cached hashes are
 * dropped if the data could not be flushed.
 */
#include "strx/VolumeBackupDestDataSink.h"

#include "basq/Error.h"
#include "basq/Log.h"

namespace strx {

using basq::toString;

CVolumeBackupDestDataSink_VMDK::CVolumeBackupDestDataSink_VMDK(basq::IFileSystem* fileSystem,
                                                               const basq::CURI& currDisk,
                                                               CVolumeGrainHashWriter_SingleFile* hashWriter,
                                                               int64_t grainSize, const basq::String& password,
                                                               const basq::CURI& prevDisk,
                                                               const basq::CURI& containingFolder)
    : m_fileSystem(fileSystem), m_currDiskURI(currDisk), m_prevDiskURI(prevDisk), m_grainSize(grainSize),
      m_password(password) {
  m_currDisk = new diskform::CVMDKDisk(fileSystem, currDisk, basq::IIOStream::accessReadWrite, password,
                                       diskform::CVMDKDisk::kDefaultCompressionLevel, diskform::CVMDKDisk::kOwnCache,
                                       diskform::CVMDKDisk::kOpenParentItself, containingFolder);
  // writePreparedGrainData skips ahead by m_grainSize, so a disk with another grain size would put
  // later grains at wrong offsets. Throwing from the constructor also means that the destructor,
  // which uses m_hashWriter, does not run.
  if (m_currDisk->getGrainSizeBytes() != grainSize)
    throw basq::CError("Internal error in CVolumeBackupDestDataSink_VMDK constructor. VMDK disk does not have the "
                       "expected grain size (expected: " +
                           toString(grainSize) + ", actual: " + toString(m_currDisk->getGrainSizeBytes()) + ")",
                       basq::String(), -1,
                       {{"expectedGrainSize", toString(grainSize)},
                        {"actualGrainSize", toString(m_currDisk->getGrainSizeBytes())},
                        {"diskURI", currDisk.toString()}});
  m_currDisk->setAutomaticGrainTableFlushingEnabled(false);
  m_hashWriter = hashWriter;
  // An empty URI means there is no older revision. m_prevDisk then stays null and the methods that
  // need it throw.
  if (!prevDisk.isEmpty()) {
    basq::P<diskform::CVMDKDisk> prev = new diskform::CVMDKDisk(
        fileSystem, prevDisk, basq::IIOStream::accessReadWrite, password, diskform::CVMDKDisk::kDefaultCompressionLevel,
        diskform::CVMDKDisk::kOwnCache, m_currDisk, containingFolder);
    if (prev->getGrainSizeBytes() != grainSize)
      throw basq::CError("Internal error in CVolumeBackupDestDataSink_VMDK constructor. Previous revision VMDK disk "
                         "does not have the expected grain size (expected: " +
                             toString(grainSize) + ", actual: " + toString(prev->getGrainSizeBytes()) + ")",
                         basq::String(), -1,
                         {{"expectedGrainSize", toString(grainSize)},
                          {"actualGrainSize", toString(prev->getGrainSizeBytes())},
                          {"prevRevisionDiskURI", prevDisk.toString()},
                          {"currRevisionDiskURI", currDisk.toString()}});
    prev->setAutomaticGrainTableFlushingEnabled(false);
    // Making a grain independent does not change what the older disk reads as. A VMDK child
    // records the content ID of its parent, so a new ID here would no longer match the one held by
    // a disk that builds on this one.
    prev->setContentIDUpdatesEnabled(false);
    m_prevDisk = prev;
  }
}

CVolumeBackupDestDataSink_VMDK::~CVolumeBackupDestDataSink_VMDK() {
  bool dataStored = true;
  try {
    // The older disk goes first because it may hold the only copy of grains that the current disk
    // replaces. If its flush throws, the flush of the current disk is skipped too. The catch
    // blocks keep exceptions inside, since one leaving a destructor ends the program.
    if (m_prevDisk) m_prevDisk->flushChanges();
    m_currDisk->flushChanges();
  } catch (const std::exception& e) {
    dataStored = false;
    basq::logError(e, "Flushing the disks of '" + m_currDiskURI.toString() +
                          "' failed on release; the grain hashes written since the last flush are dropped.");
  }
  // Must come before the flush below, or hashes would be stored for grains whose data may not have
  // reached the disk.
  if (!dataStored) m_hashWriter->discardCache();
  try {
    m_hashWriter->flush();
  } catch (const std::exception& e) {
    basq::logError(e, "Flushing the grain hashes of '" + m_currDiskURI.toString() + "' failed on release.");
  }
  // Released before the current disk, which is its parent.
  m_prevDisk = nullptr;
  m_currDisk = nullptr;
}

void CVolumeBackupDestDataSink_VMDK::writePreparedGrainData(const basq::TBuffer<unsigned char>& data,
                                                            bool zeroGrain) {
  // A zero grain that was never written can stay unallocated, but the position must still move on
  // by one grain, as the initial pass writes without seeking. If the grain was written before, the
  // zeros have to be written, or the old data would remain.
  if (zeroGrain && !m_currDisk->isGrainWritten()) {
    m_currDisk->seek(m_currDisk->getPosition() + m_grainSize);
    return;
  }
  m_currDisk->writePreparedGrainData(data);
}

void CVolumeBackupDestDataSink_VMDK::ensureSupportsPrevRevisionAccess(const char* operation) const {
  if (!m_prevDisk)
    throw basq::CError("Internal error: CVolumeBackupDestDataSink_VMDK::" + basq::String(operation) +
                           " called, but prev revision access is not supported.",
                       basq::String(), -1,
                       {{"prevRevisionDiskURI", m_prevDiskURI.toString()},
                        {"currRevisionDiskURI", m_currDiskURI.toString()}});
}

void CVolumeBackupDestDataSink_VMDK::preparePrevRevisionGrainBeforeOverwritingCurrentRevisionGrain(
    int64_t grainIndex) {
  ensureSupportsPrevRevisionAccess("preparePrevRevisionGrainBeforeOverwritingCurrentRevisionGrain");
  // Has to run while the current disk still holds the old grain; afterwards the old content can no
  // longer be taken from there.
  m_prevDisk->makeGrainIndependentOfParent(grainIndex);
}

void CVolumeBackupDestDataSink_VMDK::flushPrevRevisionData() {
  ensureSupportsPrevRevisionAccess("flushPrevRevisionData");
  m_prevDisk->flushChanges();
}

}  // namespace strx
