#pragma once
// A volume travels through its backup as blocks of grains: CVolumeData is
// one block (a run of consecutive grains of the source stream in one
// buffer), CVolumeGrain what the stages learn about one grain of it, and
// CVolumeDataPool recycles the blocks with their buffers.
//
// A block is handled by one stage at a time; the queues pass it on.

#include <cstdint>
#include <vector>

#include "basq/Base.h"
#include "basq/Buffer.h"
#include "basq/RecyclePool.h"
#include "strx/VolumeBackupPacket.h"

namespace strx {

class CVolumeGrain : public basq::CBase {
 public:
  enum Flags : uint32_t {
    flagSkipped = 1,  // not to be stored: past the volume's end, or unchanged
    flagZero = 2,
    flagData = 4,
    flagFree = 8,     // free in the used-cluster map, zero-filled without reading
  };

  // The block owns the buffer and outlives its grains' use of it.
  CVolumeGrain(basq::TBuffer<unsigned char>* blockBuffer, int32_t offset, int32_t size)
      : m_blockBuffer(blockBuffer), m_offset(offset), m_size(size), m_hash(new basq::TBuffer<unsigned char>),
        m_aux(new basq::TBuffer<unsigned char>) {}

  // The grain's bytes that came from the stream.
  int32_t getValidGrainDataBytes() const;
  unsigned char* getGrainData() const { return m_blockBuffer->getData() + m_offset; }
  int32_t getOffset() const { return m_offset; }
  int32_t getSize() const { return m_size; }
  uint32_t getFlags() const { return m_flags; }
  void setFlags(uint32_t flags) { m_flags = flags; }
  bool hasFlag(uint32_t flag) const { return (m_flags & flag) != 0; }
  // Empty or the 16-byte MD5 of the whole grain.
  const basq::P<basq::TBuffer<unsigned char>>& getHashBuffer() const { return m_hash; }
  // The prepared form; empty when the grain's own bytes are stored.
  const basq::P<basq::TBuffer<unsigned char>>& getPrepareAuxBuffer() const { return m_aux; }
  // The aux buffer's bytes when it holds any, else the grain's valid bytes.
  void getPreparedData(const unsigned char*& data, int32_t& length) const;
  // Keeps the memory of the buffers.
  void reset();

 private:
  basq::TBuffer<unsigned char>* m_blockBuffer;
  int32_t m_offset;
  int32_t m_size;
  uint32_t m_flags = 0;
  basq::P<basq::TBuffer<unsigned char>> m_hash;
  basq::P<basq::TBuffer<unsigned char>> m_aux;
};

class CVolumeData : public CVolumeBackupPacket {
 public:
  // The buffer is allocated once, aligned to bufferAlign, with room for
  // grainSize x grainCount bytes.
  CVolumeData(basq::IRecyclePoolInternal* pool, int32_t grainSize, int32_t grainCount, int64_t bufferAlign);
  CVolumeData(const CVolumeData&) = delete;
  CVolumeData& operator=(const CVolumeData&) = delete;

  // Grains, buffer used size, position and sequence number back to 0.
  void reset();
  const basq::P<CVolumeGrain>& getGrain(int32_t index) const { return m_grains[size_t(index)]; }
  int32_t getGrainCount() const { return m_grainCount; }
  int32_t getGrainSize() const { return m_grainSize; }
  // The used size is the number of valid bytes of the block.
  const basq::P<basq::TBuffer<unsigned char>>& getGrainDataBuffer() const { return m_buffer; }
  int64_t getPosition() const { return m_position; }
  void setPosition(int64_t position) { m_position = position; }

 private:
  int32_t m_grainSize;
  int32_t m_grainCount;
  int64_t m_position = 0;
  basq::P<basq::TBuffer<unsigned char>> m_buffer;
  std::vector<basq::P<CVolumeGrain>> m_grains;
};

class CVolumeDataPool : public basq::TRecyclePool<CVolumeData> {
 public:
  CVolumeDataPool(int32_t grainSize, int32_t grainCount, int64_t bufferAlign, int32_t maxIdleCount)
      : TRecyclePool(size_t(maxIdleCount < 0 ? 0 : maxIdleCount)), m_grainSize(grainSize), m_grainCount(grainCount),
        m_bufferAlign(bufferAlign) {}

 protected:
  basq::P<CVolumeData> createNewItem() override;

 private:
  int32_t m_grainSize, m_grainCount;
  int64_t m_bufferAlign;
};

}  // namespace strx
