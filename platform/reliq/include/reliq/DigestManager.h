#pragma once
// The process-wide registry of digest types by identifier text: "md4",
// "md5", "sha1", "md4-sha1", "md4-sha1-adler32", "sha256" and "adler32".

#include <map>
#include <vector>

#include "reliq/Digest.h"

namespace reliq {

class CDigestManager {
 public:
  static CDigestManager& get();

  // Throws basq::CInvalidArgError for an identifier it does not know.
  basq::P<IDigestType> getType(const basq::String& id) const;
  // The type, or null.
  basq::P<IDigestType> findType(const basq::String& id) const;
  std::vector<basq::String> getTypeIDs() const;

 private:
  CDigestManager();
  // Fixed after construction; the types are immutable, so handing out
  // mutable pointers shares nothing that can change.
  std::map<basq::String, basq::P<IDigestType>> m_types;
};

}  // namespace reliq
