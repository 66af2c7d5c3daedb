#include "strx/FileCopyNameManager.h"

#include "reliq/Digests.h"

namespace strx {

CFileCopyNameManager::CFileCopyNameManager(int32_t maxNameLength, const basq::String& charsToEscape)
    : m_maxNameLength(maxNameLength),
      m_charsToEscape(charsToEscape),
      m_charsToEscapeWithEscapeChar(charsToEscape.empty() ? basq::String() : charsToEscape + "!"),
      m_digest(reliq::CDigestType_MD5().createDigest()) {}

}  // namespace strx
