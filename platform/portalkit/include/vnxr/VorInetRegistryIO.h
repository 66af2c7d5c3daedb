#pragma once
// CVorInetRegistryIO: a settings store of the channel library over one
// registry key. The channel reads and writes its settings through these
// virtual operations; a host program may hand it a store of a derived class.
// The key is opened on first use and kept; while the library caches key
// states (begin/endKeyStateCaching), a key found missing answers "no value"
// without asking the registry again.

#include <cstdint>
#include <memory>
#include <vector>

#include "basq/Base.h"
#include "basq/Registry.h"
#include "basq/String.h"

namespace vnxr {

// The predefined roots.
using HKEY = basq::CRegistryKey::Hive;
constexpr HKEY HKEY_LOCAL_MACHINE = basq::CRegistryKey::hiveLocalMachine;
constexpr HKEY HKEY_CURRENT_USER = basq::CRegistryKey::hiveCurrentUser;

class CVorInetRegistryIO : public basq::CBase {
 public:
  // 1 read-only (KEY_READ), 3 read-write (0x2001F).
  enum Mode : int { modeRead = 1, modeReadWrite = 3 };
  static constexpr uint32_t kReadAccess = 0x20019, kReadWriteAccess = 0x2001F, kWriteBits = 0x20006;

  CVorInetRegistryIO(HKEY root, const basq::String& keyPath, int mode);
  ~CVorInetRegistryIO() override;

  virtual void beginKeyStateCaching();
  virtual void endKeyStateCaching();
  virtual void writeString(const basq::String& name, const basq::String& text);
  virtual void writeBool(const basq::String& name, bool flag);
  virtual void writeInt(const basq::String& name, int32_t value);
  virtual void writeInt64(const basq::String& name, int64_t value);
  virtual void writeDouble(const basq::String& name, double number);
  virtual basq::String readString(const basq::String& name, const basq::String& defaultText);
  virtual bool readBool(const basq::String& name, bool defaultFlag);
  virtual int32_t readInt(const basq::String& name, int32_t defaultValue);
  virtual int64_t readInt64(const basq::String& name, int64_t defaultValue);
  virtual double readDouble(const basq::String& name, double defaultValue);
  virtual bool valueExists(const basq::String& name);
  virtual int32_t getValueCount();
  virtual basq::String getValueName(int32_t index);
  virtual void deleteValue(const basq::String& name);
  virtual bool subKeyExists(const basq::String& name);
  virtual int32_t getSubKeyCount();
  virtual basq::String getSubKeyName(int32_t index);
  virtual basq::P<CVorInetRegistryIO> openSubKeyStore(const basq::String& name, int mode);
  virtual void deleteSubKey(const basq::String& name);
  // Creates a missing key when the access has every bit of KEY_WRITE.
  virtual void openRegistryKey(HKEY root, const basq::String& path, uint32_t access);

  HKEY getRoot() const { return m_root; }
  const basq::String& getKeyPath() const { return m_keyPath; }

 protected:
  // The opened key (opened now when not yet).
  basq::CRegistryKey& key();
  // The value's registry text: a string as it is, 32- and 64-bit values as
  // unsigned decimal; empty when missing or unreadable. Never throws.
  basq::String registryText(const basq::String& name);
  std::vector<basq::String> m_valueNames;

 private:
  const HKEY m_root;
  const basq::String m_keyPath;
  const int m_mode;
  std::unique_ptr<basq::CRegistryKey> m_key;
  int m_keyState = -1;  // while caching: -1 not known, 0 missing, 1 present
  int m_cachingDepth = 0;
  std::vector<basq::String> m_subKeyNames;
};

}  // namespace vnxr
