/*
 * Maps identifiers to shared cipher objects. A fixed table of factories says which identifiers
 * exist, while m_ciphers holds those built so far; a lookup tries m_ciphers first and builds from
 * the table when needed.
 */
#include "reliq/CipherManager.h"

#include <functional>

#include "basq/Error.h"
#include "reliq/Ciphers.h"

namespace reliq {

namespace {

const std::map<basq::String, std::function<ICipher*()>>& factories() {
  static const std::map<basq::String, std::function<ICipher*()>> kFactories = {
      {"aes256cbc", [] { return new CCipher_AES256CBC(); }},
      {"aes128cbc", [] { return new CCipher_AES128CBC(); }},
      {"bfcbc", [] { return new CCipher_BFCBC(); }},
      {"cast128cbc", [] { return new CCipher_CAST128CBC(); }},
      {"null", [] { return new CCipher_Null(); }},
      {"aes256ctr", [] { return new CCipher_AES256CTR(); }},
  };
  return kFactories;
}

}  // namespace

CCipherManager& CCipherManager::get() {
  static CCipherManager* instance = new CCipherManager();  // lives until exit, outlasting static users
  return *instance;
}

basq::P<ICipher> CCipherManager::findCipher(const basq::String& id) {
  // Held during construction too, so two threads asking for a new identifier cannot build it
  // twice.
  std::lock_guard lock(m_mutex);
  auto it = m_ciphers.find(id);
  if (it != m_ciphers.end()) return it->second;
  auto f = factories().find(id);
  if (f == factories().end()) return nullptr;
  // If the constructor throws, nothing has been stored and the next request tries again.
  basq::P<ICipher> c(f->second());
  m_ciphers.emplace(id, c);
  return c;
}

basq::P<ICipher> CCipherManager::getCipher(const basq::String& id) {
  basq::P<ICipher> c = findCipher(id);
  if (!c) throw basq::CInvalidArgError("reliq::CCipherManager::getCipher", "Unknown cipher id '" + id + "'", {{"id", id}});
  return c;
}

std::vector<basq::String> CCipherManager::getCipherIDs() const {
  std::vector<basq::String> ids;
  // Reads the constant table, not m_ciphers, so it needs no lock and includes ciphers not yet
  // built.
  for (const auto& f : factories()) ids.push_back(f.first);
  return ids;
}

}  // namespace reliq
