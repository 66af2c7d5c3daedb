#pragma once
// The naming rules of one file-copy storage: how long names may be and
// which characters they must not contain.

#include <cstdint>

#include "basq/Base.h"
#include "basq/Buffer.h"
#include "basq/Mutex.h"
#include "basq/String.h"
#include "reliq/Digest.h"

namespace strx {

class CFileCopyNameManager : public basq::CBase {
 public:
  CFileCopyNameManager(int32_t maxNameLength, const basq::String& charsToEscape);
  // The digest and its scratch buffer are guarded by this object's lock
  // alone; a copy would share the digest under another lock.
  CFileCopyNameManager(const CFileCopyNameManager&) = delete;
  CFileCopyNameManager& operator=(const CFileCopyNameManager&) = delete;
  ~CFileCopyNameManager() override = default;

  int32_t getMaxNameLength() const { return m_maxNameLength; }

 protected:
  int32_t m_maxNameLength;
  basq::String m_charsToEscape;
  // The same followed by the escape character "!", or empty.
  basq::String m_charsToEscapeWithEscapeChar;
  basq::CMutex m_hashLock;
  basq::P<reliq::IDigest> m_digest;  // MD5, for name hashes
  basq::TBuffer<unsigned char> m_scratch;
};

}  // namespace strx
