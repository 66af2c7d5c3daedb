/*
 * Adds an in-memory layer over a registry store, for keys where the caller asks to write but the
 * registry is opened just for reading. When inMemory() holds, written values go to m_memValues
 * along with a snapshot of the registry's text at that moment. Reads go through answering, which
 * prefers the remembered value as long as the registry still matches the snapshot, and otherwise
 * fall back to the base class.
 */
#include "hgwy/CustomVorInetIO.h"

#include <algorithm>
#include <cstdlib>

#include "basq/Error.h"

namespace hgwy {

using basq::P;
using basq::String;

// Read-write access is requested only under HKEY_CURRENT_USER. For another root with writable set,
// the base opens in modeRead while m_writable still records the wish to write.
CCustomVorInetIO::CCustomVorInetIO(vnxr::HKEY root, const String& keyPath, bool writable)
    : CVorInetRegistryIO(root, keyPath, root == vnxr::HKEY_CURRENT_USER && writable ? modeReadWrite : modeRead),
      m_writable(writable) {}

void CCustomVorInetIO::remember(const String& name, const String& value) {
  // Replaces the whole entry, so an earlier deletion mark is cleared and the snapshot is renewed.
  m_memValues[name] = MemValue{value, false, registryText(name)};
}

// Returns null when the registry should answer. If the registry held "5" when "7" was remembered,
// reads give "7"; once the registry changes to "6", the snapshot differs and reads give "6". The
// entry is not erased, so it answers again if the registry returns to "5".
const CCustomVorInetIO::MemValue* CCustomVorInetIO::answering(const String& name) {
  const auto found = m_memValues.find(name);
  if (found == m_memValues.end() || registryText(name) != found->second.registrySnapshot) return nullptr;
  return &found->second;
}

void CCustomVorInetIO::writeString(const String& name, const String& text) {
  if (inMemory())
    remember(name, text);
  else
    CVorInetRegistryIO::writeString(name, text);
}

void CCustomVorInetIO::writeInt(const String& name, int32_t value) {
  if (inMemory())
    remember(name, basq::toString(int64_t(value)));
  else
    CVorInetRegistryIO::writeInt(name, value);
}

void CCustomVorInetIO::writeInt64(const String& name, int64_t value) {
  if (inMemory())
    remember(name, basq::toString(value));
  else
    CVorInetRegistryIO::writeInt64(name, value);
}

String CCustomVorInetIO::readString(const String& name, const String& defaultText) {
  if (const MemValue* mem = answering(name)) return mem->deleted ? defaultText : mem->value;
  return CVorInetRegistryIO::readString(name, defaultText);
}

int32_t CCustomVorInetIO::readInt(const String& name, int32_t defaultValue) {
  // Remembered values are stored as text, so numbers are parsed back as decimal. Text that does
  // not start with a number reads as 0, not as defaultValue.
  if (const MemValue* mem = answering(name))
    return mem->deleted ? defaultValue : int32_t(std::strtoll(mem->value.toUTF8().c_str(), nullptr, 10));
  return CVorInetRegistryIO::readInt(name, defaultValue);
}

int64_t CCustomVorInetIO::readInt64(const String& name, int64_t defaultValue) {
  if (const MemValue* mem = answering(name))
    return mem->deleted ? defaultValue : int64_t(std::strtoll(mem->value.toUTF8().c_str(), nullptr, 10));
  return CVorInetRegistryIO::readInt64(name, defaultValue);
}

bool CCustomVorInetIO::valueExists(const String& name) {
  const auto found = m_memValues.find(name);
  return CVorInetRegistryIO::valueExists(name) || (found != m_memValues.end() && !found->second.deleted);
}

int32_t CCustomVorInetIO::getValueCount() {
  // Called for its effect on m_valueNames, to which names known only in memory are then added. If
  // it leaves A and B there and memory holds B and C, the count is 3.
  CVorInetRegistryIO::getValueCount();
  for (const auto& [name, mem] : m_memValues)
    if (!mem.deleted && std::find(m_valueNames.begin(), m_valueNames.end(), name) == m_valueNames.end())
      m_valueNames.push_back(name);
  return int32_t(m_valueNames.size());
}

void CCustomVorInetIO::deleteValue(const String& name) {
  if (inMemory())
    m_memValues[name] = MemValue{String(), true, String()};
  else
    CVorInetRegistryIO::deleteValue(name);
}

void CCustomVorInetIO::deleteSubKey(const String& name) {
  if (!inMemory()) CVorInetRegistryIO::deleteSubKey(name);
}

P<vnxr::CVorInetRegistryIO> CCustomVorInetIO::openSubKeyStore(const String& name, int mode) {
  // Bit 2 of the mode asks for writing: 3 & 2 is nonzero, 1 & 2 is zero.
  const bool writable = (mode & 2) != 0;
  P<CCustomVorInetIO> store(new CCustomVorInetIO(getRoot(), getKeyPath() + u"\\" + name, writable));
  try {
    // Opens the key right away so that a missing one is noticed here and not at the first read.
    store->key();
  } catch (const basq::CError& e) {
    // A missing key is acceptable only if writes would stay in memory, where no registry key is
    // needed; every other error goes to the caller.
    if (!(basq::isFileOrFolderNotFoundError(e) && writable && inMemory())) throw;
  }
  return store;
}

}  // namespace hgwy
