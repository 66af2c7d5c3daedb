#pragma once
// CCustomVorInetIO: the bridge's settings store for the channel library.
// Writes below the current user's hive go to the registry; writes to other
// roots, which the user's process may not write, are kept in memory for the
// life of the store. A value kept in memory answers reads for as long as
// the registry's own value is what it was when it was written; once that
// has changed, the registry answers again.

#include <map>

#include "basq/String.h"
#include "vnxr/VorInetRegistryIO.h"

namespace hgwy {

class CCustomVorInetIO : public vnxr::CVorInetRegistryIO {
 public:
  struct MemValue {
    basq::String value;  // integers in signed decimal
    bool deleted = false;
    basq::String registrySnapshot;  // the registry text at the write
  };

  // Read-write only for the current user's hive and a writable store.
  CCustomVorInetIO(vnxr::HKEY root, const basq::String& keyPath, bool writable);

  void writeString(const basq::String& name, const basq::String& text) override;
  void writeInt(const basq::String& name, int32_t value) override;
  void writeInt64(const basq::String& name, int64_t value) override;
  basq::String readString(const basq::String& name, const basq::String& defaultText) override;
  int32_t readInt(const basq::String& name, int32_t defaultValue) override;
  int64_t readInt64(const basq::String& name, int64_t defaultValue) override;
  bool valueExists(const basq::String& name) override;
  int32_t getValueCount() override;
  void deleteValue(const basq::String& name) override;
  basq::P<vnxr::CVorInetRegistryIO> openSubKeyStore(const basq::String& name, int mode) override;
  void deleteSubKey(const basq::String& name) override;

 private:
  bool inMemory() const { return getRoot() != vnxr::HKEY_CURRENT_USER; }
  void remember(const basq::String& name, const basq::String& value);
  // The entry that answers for the name now, or null.
  const MemValue* answering(const basq::String& name);

  const bool m_writable;
  std::map<basq::String, MemValue> m_memValues;
};

}  // namespace hgwy
