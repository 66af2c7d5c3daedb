#include "hgwy/Lists.h"

#include <stdexcept>

namespace Ziza {

void WStringMap::Add(const char16_t* key, const char16_t* value) {
  if (!key || !value) throw std::invalid_argument("null wstring");
  if (!m_items.emplace(basq::String(key), basq::String(value)).second) throw std::out_of_range("key already exists");
}

}  // namespace Ziza
