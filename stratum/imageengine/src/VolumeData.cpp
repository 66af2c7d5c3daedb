/*
 * Lays a row of equally sized grains over one shared block buffer, so a pooled block can be filled
 * once, worked on grain by grain, and reset for its next use.
 */
#include "strx/VolumeData.h"

#include <algorithm>

namespace strx {

// The last grains of a block may be partly filled or empty: with 5000 bytes used and 4096-byte
// grains, the first three report 4096, 904 and 0.
int32_t CVolumeGrain::getValidGrainDataBytes() const {
  const int64_t left = int64_t(m_blockBuffer->getUsed()) - m_offset;
  return int32_t(std::min<int64_t>(m_size, std::max<int64_t>(0, left)));
}

// Falls back to the raw bytes when no prepared form exists.
void CVolumeGrain::getPreparedData(const unsigned char*& data, int32_t& length) const {
  if (!m_aux->isEmpty()) {
    data = m_aux->getData();
    length = int32_t(m_aux->getUsed());
  } else {
    data = getGrainData();
    length = getValidGrainDataBytes();
  }
}

void CVolumeGrain::reset() {
  m_flags = 0;
  m_hash->setUsed(0);
  m_aux->setUsed(0);
}

CVolumeData::CVolumeData(basq::IRecyclePoolInternal* pool, int32_t grainSize, int32_t grainCount, int64_t bufferAlign)
    : CVolumeBackupPacket(pool), m_grainSize(grainSize), m_grainCount(grainCount),
      m_buffer(new basq::TBuffer<unsigned char>) {
  m_buffer->setAllocAlignBytes(size_t(std::max<int64_t>(bufferAlign, 64)));
  m_buffer->reserve(size_t(grainSize) * size_t(grainCount));
  m_grains.reserve(size_t(grainCount));
  // The grains refer to m_buffer and own no data, so they must not outlive the block.
  for (int32_t i = 0; i < grainCount; ++i) m_grains.emplace_back(new CVolumeGrain(m_buffer.get(), i * grainSize, grainSize));
  reset();
}

void CVolumeData::reset() {
  for (auto& g : m_grains) g->reset();
  m_buffer->setUsed(0);
  m_position = 0;
  setSequenceNumber(0);
}

basq::P<CVolumeData> CVolumeDataPool::createNewItem() {
  return new CVolumeData(this, m_grainSize, m_grainCount, m_bufferAlign);
}

}  // namespace strx
