/*
 * Keeps the records that belong to a file-copy storage folder: its parameters, its backup plan and
 * the password in the secrets folder, and checks the free space. Loading parameters tries the main
 * file, then the copy in the fallback folder, and the legacy variant ends with built-in values.
 * Preparing a folder compares the loaded parameters with the caller's settings, writes them back
 * and makes the data folder last. Parameter and plan files are written through one helper that
 * waits for the end, so a failed write reaches the caller as an exception.
 */
#include "strx/FileCopyStorage.h"

#include "basq/BackgroundOp.h"
#include "basq/Error.h"
#include "basq/FileStream.h"
#include "basq/Log.h"
#include "strx/SecretFiles.h"
#include "strx/PlanDocument.h"
#include "strx/SerializeError.h"

namespace strx {

using basq::CURI;
using basq::P;
using basq::String;

namespace {

constexpr int32_t kFolderMode = 0777;
// A stored file takes the place of the one before it.
constexpr bool kReplaceExisting = true;

// Rewinds the buffer first, because filling it left the position at its end. The wait has no time
// limit, so the caller's buffer is still alive for as long as the operation reads it.
void storeWhole(basq::IFileSystem* fs, const CURI& uri, basq::CBufferStream& data) {
  data.seek(0);
  P<basq::IBackgroundOp> op = fs->backgroundStore(uri, data.getLength(), &data, kReplaceExisting, nullptr);
  op->waitFinished(-1);
  // Waiting only tells that the operation ended; without this call a failed store would pass for a
  // good one.
  op->throwErrorIfFailed();
}

const char* boolText(bool v) { return v ? "true" : "false"; }

}  // namespace

// Covers the same five values that store() writes and loadParamsFile() reads. A new parameter has
// to be added in all three places.
bool CFileCopyStorageParams::operator==(const CFileCopyStorageParams& o) const {
  return m_maxNameLength == o.m_maxNameLength && m_charsToEscape == o.m_charsToEscape &&
         m_filesZIPWrapped == o.m_filesZIPWrapped && m_compressZIPFiles == o.m_compressZIPFiles &&
         m_encryptZIPFiles == o.m_encryptZIPFiles;
}

P<CFileCopyStorageParams> CFileCopyStorageParams::getLegacyParams() {
  P<CFileCopyStorageParams> p = basq::makeP<CFileCopyStorageParams>();
  p->setMaxNameLength(247);
  String chars;
  // Control characters 1 to 31 without the tab (9) make 30 characters; the ten added below bring
  // the set to 40.
  for (char16_t c = 1; c < 32; ++c)
    if (c != 9) chars += c;
  chars += u"*/:<>?\\|\"'";
  p->setCharsToEscape(chars);
  return p;
}

namespace {

// Tries twice, with no pause between, and on the second failure throws the first error. If the
// first attempt says "not found" and the second fails otherwise, the caller sees "not found".
P<CFileCopyStorageParams> loadParamsFile(basq::IFileSystem* fs, const CURI& file) {
  P<basq::CError> first;
  for (int attempt = 0;; ++attempt) {
    try {
      P<basq::IIOStream> stream =
          fs->createStream(file, basq::IIOStream::accessRead, basq::TFlags<basq::IIOStream::Flags>());
      basq::CDataInStream in(stream.get());
      // The reads must follow the order in which store() writes: version, name length, characters,
      // then the three flags. A version other than 0 is refused before the rest is interpreted.
      const int32_t version = in.readInt32();
      if (version != 0) throw basq::CError("Unsupported version in file copy params file: " + basq::toString(version));
      P<CFileCopyStorageParams> p = basq::makeP<CFileCopyStorageParams>();
      p->setMaxNameLength(in.readInt32());
      p->setCharsToEscape(in.readString());
      p->setFilesZIPWrapped(in.readBool());
      p->setCompressZIPFiles(in.readBool());
      p->setEncryptZIPFiles(in.readBool());
      return p;
    } catch (const basq::CError& e) {
      // Cloned because the caught exception ends with this block, while the error has to last into
      // the next attempt.
      if (!first) first = e.clone();
      if (attempt == 1) first->throwClone();
    }
  }
}

}  // namespace

P<CFileCopyStorageParams> CFileCopyStorageParams::loadWithoutLegacyFallback(basq::IFileSystem* fs,
                                                                            const CURI& folder) {
  try {
    return loadParamsFile(fs, folder << getParamFileName());
  } catch (const basq::CError& e) {
    const bool missing = basq::isFileOrFolderNotFoundError(e);
    // A lost "params", or one a kill cut while a run rewrote it, must not
    // turn the storage into a legacy one: its copy holds the same bytes and
    // is written after it.
    try {
      P<CFileCopyStorageParams> p = loadParamsFile(fs, folder << getFallbackFolderName() << getParamFileName());
      basq::logWarning(String(missing ? "File copy params file is missing" : "File copy params file is unreadable") +
                       "; using its copy in the fallback folder. (folder: " + folder.toString(true) + ")");
      return p;
    } catch (const basq::CError& fallbackError) {
      // Throws the fallback's error, not the main file's. If "params" is missing but its copy
      // exists and can't be read, passing on "not found" would let callers take the storage for a
      // legacy one. In the other cases the main file's error goes out below.
      if (missing && !basq::isFileOrFolderNotFoundError(fallbackError)) throw;
    }
    throw;
  }
}

P<CFileCopyStorageParams> CFileCopyStorageParams::loadWithLegacyFallback(basq::IFileSystem* fs, const CURI& folder) {
  try {
    return loadWithoutLegacyFallback(fs, folder);
  } catch (const basq::CError& e) {
    // Legacy values are used only when neither the main file nor its copy was found; an unreadable
    // file stays an error.
    if (!basq::isFileOrFolderNotFoundError(e)) throw;
    return getLegacyParams();
  }
}

void CFileCopyStorageParams::store(basq::IFileSystem* fs, const CURI& folder) const {
  basq::CBufferStream data;
  basq::CDataOutStream out(data);
  out.writeInt32(0).writeInt32(m_maxNameLength).writeString(m_charsToEscape);
  out.writeBool(m_filesZIPWrapped).writeBool(m_compressZIPFiles).writeBool(m_encryptZIPFiles);
  fs->ensureFolderExists(folder << getFallbackFolderName(), kFolderMode);
  // One file at a time: a stop during this write leaves the older copy whole, and a stop during
  // the next one leaves this file whole.
  storeWhole(fs, folder << getParamFileName(), data);
  storeWhole(fs, folder << getFallbackFolderName() << getParamFileName(), data);
}

// Can be run again on a folder that is already set up, as long as format, compression and
// encryption match. Arguments that can't go together are refused before the file system is
// touched.
void CFileCopyStorage::ensureStorageFolderInitialized(basq::IFileSystem* fs, const CURI& folder, BackupFormat format,
                                                      bool compress, bool encrypt) {
  const char* const where = "CFileCopyStorage::ensureStorageFolderInitialized";
  if (format != backupFormatFileCopy && format != backupFormatFileZIP)
    throw basq::CInvalidArgError(where, "Invalid format", basq::CProps{{"format", basq::toString(int64_t(format))}});
  if (format == backupFormatFileCopy && compress)
    throw basq::CInvalidArgError(where, "Compression cannot be used with BackupFormatFileCopy");
  if (format == backupFormatFileCopy && encrypt)
    throw basq::CInvalidArgError(where, "Encryption cannot be used with BackupFormatFileCopy");
  fs->ensureFolderExists(folder, kFolderMode);
  const bool zip = format == backupFormatFileZIP;
  const CURI dataFolder = folder << (zip ? IFileCopyStorage::getZIPWrappedDataFolderName()
                                         : IFileCopyStorage::getUnwrappedDataFolderName());
  // Looked up before anything is written, since the answer tells a used storage from a new one in
  // the steps below.
  const bool dataExists = fs->folderExists(dataFolder);
  P<CFileCopyStorageParams> params;
  try {
    params = CFileCopyStorageParams::loadWithoutLegacyFallback(fs, folder);
  } catch (const basq::CError& e) {
    // Without a data folder nothing was stored yet: a params file that an
    // interrupted first start left unreadable is made anew.
    if (!basq::isFileOrFolderNotFoundError(e) && dataExists) throw;
  }
  // Two ways lead here: no parameters were found, or they were unreadable and there is no data
  // folder. So if the data folder exists, the parameters were missing, and the storage is a legacy
  // one.
  if (!params) {
    if (dataExists) {
      params = CFileCopyStorageParams::getLegacyParams();
    } else {
      params = basq::makeP<CFileCopyStorageParams>();
      // The length legacy storages were written with: their names must still be found.
      params->setMaxNameLength(247);
      params->setFilesZIPWrapped(zip);
      params->setCompressZIPFiles(compress);
      params->setEncryptZIPFiles(encrypt);
    }
  }
  // Parameters made just above for a new storage match by construction; the check matters for
  // loaded and legacy ones.
  if (params->getFilesZIPWrapped() != zip || params->getCompressZIPFiles() != compress ||
      params->getEncryptZIPFiles() != encrypt) {
    basq::CProps props;
    props.add("backupFolderURI", folder.toString(true))
        .add("currZipWrap", boolText(params->getFilesZIPWrapped()))
        .add("newZipWrap", boolText(zip))
        .add("currZIPCompress", boolText(params->getCompressZIPFiles()))
        .add("newZIPCompress", boolText(compress))
        .add("currZIPEncrypt", boolText(params->getEncryptZIPFiles()))
        .add("newZIPEncrypt", boolText(encrypt));
    throw basq::CInvalidArgError(where, "File copy storage parameters file exists and it does not match the specified "
                                        "parameters.",
                                 props);
  }
  // Written even when the parameters were just loaded, which puts back whichever of the two files
  // was lost.
  params->store(fs, folder);
  // Comes last because the folder's presence marks the parameters as binding. If a run stops
  // before this line, the next one may still replace an unreadable parameter file.
  if (!dataExists) fs->createFolder(dataFolder, kFolderMode);
}

void CFileCopyStorage::storeBackupPlanInStorageFolder(basq::IFileSystem* fs, const CURI& folder,
                                                      const IBackupPlanBase* plan) {
  // The plan is serialized in memory first, so an error while doing that leaves the stored plan
  // file untouched.
  basq::CBufferStream data;
  saveBackupPlanToStream(data, plan);
  storeWhole(fs, folder << "__plan__", data);
}

P<IBackupPlan> CFileCopyStorage::loadBackupPlanFromStorageFolder(basq::IFileSystem* fs, const CURI& folder, bool warn,
                                                                 bool mustExist) {
  basq::TBuffer<unsigned char> bytes;
  try {
    P<basq::IIOStream> stream =
        fs->createStream(folder << "__plan__", basq::IIOStream::accessRead, basq::TFlags<basq::IIOStream::Flags>());
    basq::readFileIntoBuffer(stream.get(), bytes, kMaxPlanDocumentBytes, "The storage's plan file");
  } catch (const basq::CError& e) {
    // Only a missing file is turned into a null result or, with mustExist, a "finding" error. An
    // unreadable or oversized file keeps its own error.
    if (!basq::isFileOrFolderNotFoundError(e)) throw;
    if (mustExist) throw CSerializeError(CSerializeError::finding, "backupplan");
    return nullptr;
  }
  basq::CBufferStream in(&bytes);
  return basq::castTo<IBackupPlan>(loadBackupPlanFromStream(in, warn));
}


String CFileCopyStorage::loadEncryptPasswordFromSecretsFolder(const basq::TPathImpl<basq::CWindowsPathTraits>& folder) {
  try {
    basq::TCryptBuffer<char> bytes;
    loadEncryptPasswordFromFileSystemLocation(bytes, folder);
    // Built from pointer and size, so the length doesn't depend on a terminating zero.
    return String(std::string_view(bytes.data(), bytes.size()));
  } catch (const basq::CError& e) {
    // No password file is a normal case and gives an empty string; other failures are logged and
    // passed on, so callers can tell the two apart.
    if (basq::isFileOrFolderNotFoundError(e)) return String();
    basq::logError(e, "Error loading restore encryption password for file copy backup (secrets folder: '" +
                          folder.toString() + "').");
    throw;
  }
}

bool CFileCopyStorage::hasReasonableFreeSpace(basq::IFileSystem* fs, const CURI& folder) {
  try {
    return fs->getFreeSpaceInFolder(folder) >= kMinFreeSpace;
  } catch (const basq::CFileSystemError& e) {
    // A file system that can't report its free space counts as having enough; otherwise it could
    // never pass this check.
    if (e.getProblem() == basq::CFileSystemError::notSupported) return true;
    throw;
  }
}

}  // namespace strx
