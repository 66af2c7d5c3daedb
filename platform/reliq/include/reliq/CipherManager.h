#pragma once
// The process-wide registry of ciphers by identifier text. Ciphers are
// stateless, so every caller of one identifier shares one object.

#include <map>
#include <mutex>
#include <vector>

#include "reliq/Cipher.h"

namespace reliq {

class CCipherManager {
 public:
  static CCipherManager& get();

  // The cipher for the identifier; throws basq::CInvalidArgError for an
  // identifier it does not know.
  basq::P<ICipher> getCipher(const basq::String& id);
  // The cipher, or null.
  basq::P<ICipher> findCipher(const basq::String& id);
  // Every identifier known, in sorted order.
  std::vector<basq::String> getCipherIDs() const;

 private:
  CCipherManager() = default;
  mutable std::mutex m_mutex;
  std::map<basq::String, basq::P<ICipher>> m_ciphers;  // made on first request
};

}  // namespace reliq
