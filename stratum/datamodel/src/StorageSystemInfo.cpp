#include "strx/StorageSystemInfo.h"

#include "basq/Error.h"
#include "strx/PathConversions.h"

namespace strx {

CDiskExtentInfo::CDiskExtentInfo(int64_t start, int64_t size, const basq::String& diskSignature,
                                 const basq::String& diskDevicePath)
    : m_start(start), m_size(size), m_diskSignature(fixBadLabelString(diskSignature)), m_diskDevicePath(diskDevicePath) {}

CPartitionInfo::CPartitionInfo(int64_t start, int64_t size, int32_t hidden, int32_t mbrType, int32_t mbrBoot,
                               const basq::String& gptName, const basq::String& gptType, int64_t gptFlags)
    : m_start(start),
      m_size(size),
      m_hidden(hidden),
      m_mbrType(mbrType),
      m_mbrBoot(mbrBoot),
      m_gptName(fixBadLabelString(gptName)),
      m_gptType(fixBadLabelString(gptType)),
      m_gptFlags(gptFlags) {}

CVolumeInfo::CVolumeInfo(const basq::String& id, int64_t size, const basq::String& fileSystem,
                         const basq::String& label, int32_t clusterSize, int64_t totalSpace, int64_t freeSpace,
                         int32_t simplePartitionVolume, int32_t probablyLocal, int32_t probablyFixedMedium,
                         int32_t probablyOpticalDisc, int32_t probablyInternal, int32_t probablyBootCodeOnly,
                         int32_t lockedWithBitLocker)
    : m_id(fixBadLabelString(id)),
      m_fileSystem(fixBadLabelString(fileSystem)),
      m_label(fixBadLabelString(label)),
      m_size(size),
      m_clusterSize(clusterSize),
      m_totalSpace(totalSpace),
      m_freeSpace(freeSpace),
      m_simplePartitionVolume(simplePartitionVolume),
      m_probablyLocal(probablyLocal),
      m_probablyFixedMedium(probablyFixedMedium),
      m_probablyBootCodeOnly(probablyBootCodeOnly),
      m_probablyOpticalDisc(probablyOpticalDisc),
      m_probablyInternal(probablyInternal),
      m_lockedWithBitLocker(lockedWithBitLocker) {
  if (id.isEmpty()) throw basq::CInvalidArgError("CVolumeInfo constructor", "id must not be empty");
}

void CVolumeInfo::setID(const basq::String& v) { m_id = fixBadLabelString(v); }
void CVolumeInfo::setFileSystem(const basq::String& v) { m_fileSystem = fixBadLabelString(v); }
void CVolumeInfo::setLabel(const basq::String& v) { m_label = fixBadLabelString(v); }

}  // namespace strx
