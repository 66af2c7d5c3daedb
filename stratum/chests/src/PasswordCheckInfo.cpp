#include "strx/PasswordCheckInfo.h"

#include "basq/Error.h"
#include "basq/Log.h"
#include "reliq/DigestManager.h"
#include "reliq/OpenSSLInit.h"
#include "reliq/PasswordKeyCache.h"
#include "strx/EngineErrors.h"
#include "strx/LocalStorage.h"
#include "strx/ReadOnlyStorage.h"
#include "strx/StreamCounts.h"

namespace strx {

using basq::CURI;
using basq::P;
using basq::String;

namespace {

CLocalStorage::BackupPlanLoader& planLoader() {
  static CLocalStorage::BackupPlanLoader loader;
  return loader;
}

void readBytes(basq::CDataInStream& in, basq::TBuffer<unsigned char>& out, const char* what) {
  int32_t n = readCheckedCount(in, 1, what);
  out.setUsed(static_cast<size_t>(n));
  in.read(out.getData(), n);
}

}  // namespace

CPasswordCheckInfo::CPasswordCheckInfo(const String& password, int32_t iterations)
    : m_salt(static_cast<size_t>(kSaltLength)), m_iterations(iterations), m_keyLength(kKeyLength) {
  reliq::generateRandomBytes(m_salt.getData(), m_salt.getUsed());
  calcDigest(m_digest, m_salt, m_iterations, m_keyLength, password);
}

CPasswordCheckInfo::CPasswordCheckInfo(basq::CDataInStream* in) {
  if (in->readUInt8() != 1)
    throw CStreamFormatError("Invalid version for password check info.", CStreamFormatError::unsupportedVersion);
  readBytes(*in, m_salt, "password check salt");
  m_iterations = in->readInt32();
  m_keyLength = in->readInt32();
  readBytes(*in, m_digest, "password check digest");
  if (m_iterations < 1 || m_iterations > reliq::kMaxStoredKeyIterations || m_keyLength < 1 ||
      m_keyLength > kMaxKeyLength)
    throw CStreamFormatError("Invalid key parameters in password check info.", CStreamFormatError::invalidContent);
}

void CPasswordCheckInfo::store(basq::CDataOutStream& out) const {
  out.writeUInt8(1);
  out.writeInt32(static_cast<int32_t>(m_salt.getUsed()));
  out.write(m_salt.getData(), static_cast<int64_t>(m_salt.getUsed()));
  out.writeInt32(m_iterations);
  out.writeInt32(m_keyLength);
  out.writeInt32(static_cast<int32_t>(m_digest.getUsed()));
  out.write(m_digest.getData(), static_cast<int64_t>(m_digest.getUsed()));
}

void CPasswordCheckInfo::calcDigest(basq::TBuffer<unsigned char>& digest, const basq::TBuffer<unsigned char>& salt,
                                    int32_t iterations, int32_t keyLength, const String& password) {
  basq::TCryptBuffer<char> utf8 = basq::TCryptBuffer<char>::fromString(password.toUTF8());
  basq::TCryptBuffer<unsigned char> key(static_cast<size_t>(keyLength));
  reliq::deriveKey_PKCS5_PBKDF2_HMAC_SHA1(utf8.getData(), static_cast<int>(utf8.getUsed()), salt.getData(),
                                          static_cast<int>(salt.getUsed()), iterations, keyLength, key.getData());
  digest = reliq::CDigestManager::get().getType(u"md5")->digestOf(key.getData(), key.getUsed());
}

bool CPasswordCheckInfo::isPasswordCorrect(const String& password) const {
  basq::TBuffer<unsigned char> digest;
  calcDigest(digest, m_salt, m_iterations, m_keyLength, password);
  return digest == m_digest;
}

namespace {

basq::CError existingCheckFileError(const CURI& file) {
  return basq::CError("Cannot overwrite existing password digest file (uri: '" + file.toString() + "')", String(), -1);
}

}  // namespace

void CPasswordCheckInfo::storePasswordCheckFile(basq::IFileSystem* fileSystem, const CURI& file,
                                                const String& password, int32_t iterations) {
  // Refused before the slow derivation.
  if (fileSystem->fileExists(file)) throw existingCheckFileError(file);
  storePasswordCheckFile(fileSystem, file, CPasswordCheckInfo(password, iterations));
}

void CPasswordCheckInfo::storePasswordCheckFile(basq::IFileSystem* fileSystem, const CURI& file,
                                                const CPasswordCheckInfo& info) {
  const basq::CError exists = existingCheckFileError(file);
  if (fileSystem->fileExists(file)) throw exists;
  CURI temp = fileSystem->createUniqueFilename(file.getParent(), u".passCheck-");
  try {
    P<basq::IIOStream> stream = fileSystem->createStream(
        temp, basq::IIOStream::accessReadWrite, basq::TFlags<basq::IIOStream::Flags>::fromInt(basq::IIOStream::flagTruncate));
    basq::CDataOutStream out(stream.get());
    info.store(out);
    stream->flush();
    stream->close();
    try {
      fileSystem->moveFileOrFolder(temp, file, false);
    } catch (const basq::CFileSystemError& e) {
      if (e.getProblem() == basq::CFileSystemError::alreadyExists) throw exists;
      throw;
    }
    syncStorageFolder(file.getParent());
  } catch (...) {
    try {
      fileSystem->deleteFile(temp, true);
    } catch (const std::exception& e) {
      basq::logError(e, "Cannot remove the staged password check file.");
    }
    throw;
  }
}

P<CPasswordCheckInfo> CPasswordCheckInfo::tryLoadPasswordCheckFile(basq::IFileSystem* fileSystem, const CURI& file) {
  if (!fileSystem->fileExists(file)) return nullptr;
  P<basq::IIOStream> stream =
      fileSystem->createStream(file, basq::IIOStream::accessRead, basq::TFlags<basq::IIOStream::Flags>());
  basq::CDataInStream in(stream.get());
  return new CPasswordCheckInfo(&in);
}

// The password functions of the local storage.

void CLocalStorage::setBackupPlanLoader(BackupPlanLoader loader) { planLoader() = std::move(loader); }

CURI CLocalStorage::getEncryptPasswordCheckFileURI(const CURI& storageFolder) { return storageFolder << "passCheck"; }

void CLocalStorage::initEncryptPasswordCheckFile(basq::IFileSystem* fileSystem, const CURI& storageFolder,
                                                 const String& password) {
  CPasswordCheckInfo::storePasswordCheckFile(fileSystem, getEncryptPasswordCheckFileURI(storageFolder), password);
}

void CLocalStorage::initEncryptPasswordCheckFile(basq::IFileSystem* fileSystem, const CURI& storageFolder,
                                                 const CPasswordCheckInfo& check) {
  CPasswordCheckInfo::storePasswordCheckFile(fileSystem, getEncryptPasswordCheckFileURI(storageFolder), check);
}

void CLocalStorage::removeEncryptPasswordCheckFile(basq::IFileSystem* fileSystem, const CURI& storageFolder) {
  fileSystem->deleteFile(getEncryptPasswordCheckFileURI(storageFolder), true);
}

bool CLocalStorage::isEncryptPasswordCorrect(basq::IFileSystem* fileSystem, const CURI& storageFolder,
                                             const CURI& tempFolder, const String& password) {
  P<CPasswordCheckInfo> info =
      CPasswordCheckInfo::tryLoadPasswordCheckFile(fileSystem, getEncryptPasswordCheckFileURI(storageFolder));
  if (info) return info->isPasswordCorrect(password);
  basq::logWarning("CLocalStorage::isEncryptPasswordCorrect called but passCheck file is missing. Using fallback.");
  bool wasEncrypted = false;
  try {
    if (!planLoader()) throw basq::CError("No backup plan reader is available to the local storage.");
    P<CReadOnlyLocalStorage> storage(new CReadOnlyLocalStorage(fileSystem, storageFolder, tempFolder, nullptr));
    P<reliq::CPasswordKeyCache> keys(
        new reliq::CPasswordKeyCache(basq::TCryptBuffer<char>::fromString(password.toUTF8())));
    planLoader()(storage.get(), keys.get(), &wasEncrypted);
  } catch (const std::exception& e) {
    basq::logError(e, "Error trying to load backup plan. Assuming that password is incorrect.");
    return false;
  }
  return wasEncrypted || password.isEmpty();
}

}  // namespace strx
