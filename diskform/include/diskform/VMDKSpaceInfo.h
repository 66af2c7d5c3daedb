#pragma once
// How the bytes of extent files are used, in bytes: grain payload (virtual
// bytes of written grains), what that payload takes in the file, metadata
// at the start of the files, and dead space (everything else, never < 0).
// A disk adds its extents' objects together.

#include <cstdint>

#include "basq/Base.h"

namespace diskform {

class CVMDKSpaceInfo : public basq::CBase {
 public:
  CVMDKSpaceInfo() = default;
  CVMDKSpaceInfo(const CVMDKSpaceInfo& o) = default;
  CVMDKSpaceInfo& operator=(const CVMDKSpaceInfo& o) = default;

  int64_t getPayloadSize() const { return m_payloadSize; }
  void setPayloadSize(int64_t v) { m_payloadSize = v; }
  int64_t getPayloadSizeInFile() const { return m_payloadSizeInFile; }
  void setPayloadSizeInFile(int64_t v) { m_payloadSizeInFile = v; }
  int64_t getHeaderSize() const { return m_headerSize; }
  void setHeaderSize(int64_t v) { m_headerSize = v; }
  int64_t getDeadSpaceSize() const { return m_deadSpaceSize; }
  void setDeadSpaceSize(int64_t v) { m_deadSpaceSize = v; }

  void addSpaceInfo(const CVMDKSpaceInfo& o) {
    m_payloadSize += o.m_payloadSize;
    m_payloadSizeInFile += o.m_payloadSizeInFile;
    m_headerSize += o.m_headerSize;
    m_deadSpaceSize += o.m_deadSpaceSize;
  }

 private:
  int64_t m_payloadSize = 0;
  int64_t m_payloadSizeInFile = 0;
  int64_t m_headerSize = 0;
  int64_t m_deadSpaceSize = 0;
};

}  // namespace diskform
