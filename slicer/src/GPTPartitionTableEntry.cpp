#include "slicer/GPTPartitionTableEntry.h"

#include "AlignedRead.h"
#include "basq/Error.h"

namespace slicer {

CGPTPartitionTableEntry::CGPTPartitionTableEntry() { m_buffer.setUsed(sizeof(Raw)); }

void CGPTPartitionTableEntry::load(basq::IInStream& stream, int32_t entrySize) {
  if (entrySize < static_cast<int32_t>(sizeof(Raw)))
    throw basq::CInvalidArgError("CGPTPartitionTableEntry::load", "entrySize is too small",
                                 basq::CProps{{"entrySize", basq::toString(entrySize)}});
  m_buffer.setAllocAlignBytes(bufferAlignment(getStreamAlignInfo(stream).bufferAlign));
  m_buffer.setUsed(static_cast<size_t>(entrySize));
  stream.read(m_buffer.getData(), entrySize);
}

basq::String CGPTPartitionTableEntry::getName() const {
  std::u16string name;
  const unsigned char* p = m_buffer.getData() + offsetof(Raw, name);
  for (int i = 0; i < 36; ++i) {
    const char16_t unit = loadLE16(p + 2 * i);
    if (unit == 0) break;
    name += (unit < 0x20 || (unit >= 0xD800 && unit <= 0xDFFF)) ? u'?' : unit;
  }
  return basq::String(std::move(name));
}

}  // namespace slicer
