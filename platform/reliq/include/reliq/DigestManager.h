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
  basq::PC<IDigestType> getType(const basq::String& id) const;
  // The type, or null.
  basq::PC<IDigestType> findType(const basq::String& id) const;
  std::vector<basq::String> getTypeIDs() const;

 private:
  CDigestManager();
  std::map<basq::String, basq::PC<IDigestType>> m_types;  // fixed after construction
};

}  // namespace reliq
