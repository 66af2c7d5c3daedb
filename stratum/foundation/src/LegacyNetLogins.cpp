/*
 * Keeps user names and passwords by normalized root path and moves them to and from a versioned
 * binary record. load and store must agree on its order: version byte, int32 count, then root,
 * user name and password for each entry. The file variants pass that record through a memory
 * buffer and CInternalEncrypt, so it is encrypted as a whole.
 */
#include "strx/LegacyNetLogins.h"

#include "basq/Buffer.h"
#include "strx/EngineErrors.h"
#include "strx/InternalEncrypt.h"

namespace strx {

using basq::String;

namespace {
constexpr uint8_t kVersion = 1;
}

// Lookup, change and removal share this key form, so spellings that normalize alike meet in one
// entry.
String CLegacyNetLogins::normalizeRoot(const String& rootPath) { return WindowsPath(rootPath).toAbsolute().toString(); }

bool CLegacyNetLogins::getLogin(const String& rootPath, String& userName, String& password) const {
  auto it = m_logins.find(normalizeRoot(rootPath));
  if (it == m_logins.end()) {
    // Cleared so that a miss leaves no earlier login in the caller's strings.
    userName.clear();
    password.clear();
    return false;
  }
  userName = it->second.userName;
  password = it->second.password;
  return true;
}

void CLegacyNetLogins::getRootPaths(basq::TArray<String>& rootPaths) const {
  for (const auto& e : m_logins) rootPaths.add(e.first);
}

void CLegacyNetLogins::setLogin(const String& rootPath, const String& userName, const String& password) {
  m_logins[normalizeRoot(rootPath)] = Login{userName, password};
}

void CLegacyNetLogins::removeLogin(const String& rootPath) { m_logins.erase(normalizeRoot(rootPath)); }

void CLegacyNetLogins::setLogins(const CLegacyNetLogins& other) {
  // emplace skips a root that is already present, so existing logins win over those of other.
  for (const auto& e : other.m_logins) m_logins.emplace(e.first, e.second);
}

void CLegacyNetLogins::load(basq::CDataInStream& in) {
  // Cleared before the version check, so a refused record leaves the object empty.
  m_logins.clear();
  if (in.readUInt8() != kVersion)
    throw CStreamFormatError("Unsupported version in net logins data.", CStreamFormatError::unsupportedVersion);
  int32_t count = in.readInt32();
  for (int32_t i = 0; i < count; ++i) {
    String root = in.readString();
    String user = in.readString();
    String password = in.readString();
    // Normalizes the stored root again; of two that become equal, the later one stays.
    setLogin(root, user, password);
  }
}

void CLegacyNetLogins::store(basq::CDataOutStream& out) const {
  out.writeUInt8(kVersion);
  out.writeInt32(static_cast<int32_t>(m_logins.size()));
  for (const auto& e : m_logins) {
    out.writeString(e.first);
    out.writeString(e.second.userName);
    out.writeString(e.second.password);
  }
}

void CLegacyNetLogins::loadFromFile(const WindowsPath& path) {
  basq::TBuffer<unsigned char> plain;
  CInternalEncrypt::get()->decryptFromFile(plain, path);
  basq::CBufferStream stream(&plain);
  basq::CDataInStream in(stream);
  load(in);
}

void CLegacyNetLogins::storeInFile(const WindowsPath& path) const {
  basq::CBufferStream stream;
  basq::CDataOutStream out(stream);
  store(out);
  CInternalEncrypt::get()->encryptToFile(path, stream.getBuffer().getData(), static_cast<int>(stream.getBuffer().getUsed()));
}

}  // namespace strx
