#pragma once
// Finds, reads and writes back the descriptor of one open VMDK file: the
// descriptor area inside a sparse extent file, or a descriptor file as a
// whole. The stored text is always padded to exactly the size of the area
// it was read from, so nothing else in the file moves and a descriptor file
// never changes its length.
//
// Built for one task and dropped afterwards. The caller owns the stream and
// uses the accessor from one thread.

#include <cstdint>

#include "basq/Base.h"
#include "basq/Stream.h"
#include "diskform/VMDKDescriptor.h"

namespace diskform {

class CVMDKDescriptorAccessor : public basq::CBase {
 public:
  // 5 MiB: the descriptor is read whole, and this bounds that memory.
  static constexpr int64_t kMaxDescriptorSizeBytes = 5 * 1024 * 1024;

  // Reads and parses the descriptor. The stream's position afterwards is the
  // one it had before, also when a CError is thrown.
  CVMDKDescriptorAccessor(basq::IIOStream* stream, basq::IIOStream::Access access);
  CVMDKDescriptorAccessor(const CVMDKDescriptorAccessor&) = default;
  CVMDKDescriptorAccessor& operator=(const CVMDKDescriptorAccessor&) = default;

  // The parsed descriptor itself; changes to it are what storeDescriptor writes.
  basq::P<CVMDKDescriptor> getDescriptor() const { return m_descriptor; }
  bool getEmbeddedInSparseExtentFile() const { return m_embeddedInSparseExtentFile; }
  int64_t getDescriptorOffsetBytes() const { return m_descriptorOffsetBytes; }
  int64_t getDescriptorSizeBytes() const { return m_descriptorSizeBytes; }

  // A new random content ID, never 0, 0xFFFFFFFF or the current one, set in
  // the descriptor (not yet written). Needs read-write access.
  uint32_t changeContentID();
  // Writes the descriptor into its area, then flushes when asked. Needs
  // read-write access; the position is restored, also on error.
  void storeDescriptor(bool flush);

 private:
  basq::P<basq::IIOStream> m_stream;
  basq::IIOStream::Access m_access;
  bool m_embeddedInSparseExtentFile = false;
  int64_t m_descriptorOffsetBytes = 0;
  int64_t m_descriptorSizeBytes = 0;
  basq::P<CVMDKDescriptor> m_descriptor;
};

}  // namespace diskform
