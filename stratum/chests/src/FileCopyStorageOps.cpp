// The file-copy storage object: construction checks and the operations of
// its interface.

#include "FileCopyStorageOps.h"

#include "archiva/Zip.h"
#include "basq/Error.h"
#include "basq/FileStream.h"
#include "basq/Log.h"
#include "strx/DummyOperation.h"
#include "strx/ErrorConversions.h"
#include "strx/FileCopyStorer.h"
#include "strx/BackupStorageProperties.h"
#include "strx/FileSystemBackupChest.h"
#include "strx/FlushVolumeOp.h"
#include "strx/PlanDocument.h"

namespace strx {

using basq::CURI;
using basq::P;
using basq::String;

namespace {

constexpr int32_t kFolderMode = 0777;
// The plan file is rewritten whole over the one before.
constexpr bool kReplaceExisting = true;
const char* boolText(bool v) { return v ? "true" : "false"; }

}  // namespace

// Throws if a better error is found and returns otherwise. Callers therefore follow it with a bare
// "throw" to pass on the original.
void CFileCopyStorage::CErrorManager::tryThrowBetterError(const std::exception& e) const {
  tryThrowBetterLocalStorageError(e, m_fileSystem.get(), m_storageFolderURI, m_minFreeSpace);
}

// The operation runs on after the begin method has returned, beyond the reach of its guarded()
// call. Errors that show up later are translated here and in getResult().
bool CFileCopyStorage::CBackgroundOp::waitFinished(int timeoutMillis) {
  try {
    return m_inner->waitFinished(timeoutMillis);
  } catch (const basq::CError& e) {
    m_errorManager->tryThrowBetterError(e);
    throw;
  }
}

// Doesn't wait by itself. Success gives null, as uploads and deletes have no result value.
P<basq::IBase> CFileCopyStorage::CBackgroundOp::getResult() {
  try {
    m_inner->throwErrorIfFailed();
  } catch (const basq::CError& e) {
    m_errorManager->tryThrowBetterError(e);
    throw;
  }
  return nullptr;
}

// Runs the body and returns what it returns. The inner try may swap an error for a better one; the
// outer try adds the trace to whichever of the two comes out. A null trace adds nothing, and an
// exception that isn't a CError passes without one.
template <class F>
auto CFileCopyStorage::guarded(const char* trace, F&& body) -> decltype(body()) {
  try {
    try {
      return body();
    } catch (const std::exception& e) {
      tryThrowBetterError(e);
      throw;
    }
  } catch (basq::CError& e) {
    // The error is caught by non-const reference, so the bare "throw" below passes on the same
    // object with the trace added.
    if (trace) e.addTrace(String("CFileCopyStorage::") + trace);
    throw;
  }
}

// Checks the arguments first, then the stored parameters, then the chest format, and makes the
// data folder only after all three agree. An error in any step leaves no storage object behind.
CFileCopyStorage::CFileCopyStorage(basq::IFileSystem* fileSystem, const CURI& storageFolderURI,
                                   const CURI& tempFolderURI, BackupFormat format, bool compress,
                                   const String& encryptPassword, basq::IBase* owner)
    : m_fileSystem(fileSystem),
      m_storageFolderURI(storageFolderURI.toNormalized()),
      m_tempFolderURI(tempFolderURI),
      m_backupFormat(format),
      m_compress(compress),
      m_encryptPassword(encryptPassword) {
  String dataFolderName;
  if (format == backupFormatFileCopy) {
    if (compress)
      throw basq::CInvalidArgError("CFileCopyStorage constructor", "bCompress must be false for BackupFormatFileCopy");
    if (!encryptPassword.empty())
      throw basq::CInvalidArgError("CFileCopyStorage constructor",
                                   "encryptPassword must be empty for BackupFormatFileCopy");
    dataFolderName = getUnwrappedDataFolderName();
  } else if (format == backupFormatFileZIP) {
    // A non-null m_zipper is what the other methods test to see whether files are ZIP wrapped; in
    // plain copy mode it stays null.
    m_zipper = new CFileCopyZipper();
    dataFolderName = getZIPWrappedDataFolderName();
  } else {
    throw basq::CInvalidArgError("CFileCopyStorage constructor", "Invalid format specified.");
  }
  m_errorManager = new CErrorManager(m_fileSystem.get(), m_storageFolderURI, kMinFreeSpace);
  m_fileSystem->ensureFolderExists(m_storageFolderURI, kFolderMode);
  P<CFileCopyStorageParams> params;
  try {
    params = CFileCopyStorageParams::loadWithoutLegacyFallback(m_fileSystem.get(), m_storageFolderURI);
  } catch (const basq::CError& e) {
    // Only a plain copy storage may lack its parameters, in which case the legacy values apply.
    // For a ZIP storage a missing file is an error, and an unreadable one is an error for both
    // formats.
    if (!basq::isFileOrFolderNotFoundError(e) || format != backupFormatFileCopy) throw;
    basq::logWarning("File copy params file does not exist. Creating it.");
    params = CFileCopyStorageParams::getLegacyParams();
    try {
      params->store(m_fileSystem.get(), m_storageFolderURI);
    } catch (const basq::CError& storeError) {
      // The legacy values are already in memory, so this object works without the file. The next
      // construction finds it missing again and makes another attempt.
      basq::logWarning(storeError, "Error storing new file copy params file. Ignoring.");
    }
  }
  const bool zipped = m_zipper != nullptr;
  // Working with the wrong wrapping would look for files under the wrong names and in the other
  // data folder, so a mismatch ends construction.
  if (params->getFilesZIPWrapped() != zipped)
    throw basq::CError("File copy storage params mismatch for ZIP wrapping.", String(), -1,
                       basq::CProps{{"paramsFileZIPWrap", boolText(params->getFilesZIPWrapped())},
                                    {"callerZIPWrap", boolText(zipped)}});
  // Compares the stored flag with whether a password was given. With the flag true and no
  // password, true differs from false and the error is thrown. Plain copies skip this, as a
  // password was already refused above.
  if (zipped && params->getEncryptZIPFiles() != !encryptPassword.empty())
    throw basq::CError("File copy storage params mismatch for ZIP encryption.", String(), -1,
                       basq::CProps{{"paramsFileZIPEncrypt", boolText(params->getEncryptZIPFiles())},
                                    {"callerZIPEncrypt", boolText(!encryptPassword.empty())}});
  m_dataFolderURI = m_storageFolderURI << dataFolderName;
  // Runs before the data folder is made, so a storage that fails this check doesn't get one.
  CFileSystemBackupChest::verifyOrInitChestFormat(m_fileSystem.get(), m_storageFolderURI, format,
                                                  CFileSystemBackupChest::kChestDataVersion,
                                                  CFileSystemBackupChest::kCreateChestIfMissing);
  m_fileSystem->ensureFolderExists(m_dataFolderURI, kFolderMode);
  m_owner = owner;
  // Uses the stored limits, not the caller's, so that a source name maps to the same stored name
  // as in earlier runs.
  m_nameManager = new CFileCopyNameManager(params->getMaxNameLength(), params->getCharsToEscape());
}

CFileCopyStorage::~CFileCopyStorage() = default;

// Can be called repeatedly: once the version is set, it returns without writing.
void CFileCopyStorage::markFoldersKeptAside() {
  const CURI file = m_storageFolderURI << CBackupStorageProperties::getDefaultFilename();
  P<CBackupStorageProperties> properties;
  if (m_fileSystem->fileExists(file)) {
    // Loaded so that the other properties are written back as they were; only the data version
    // changes.
    properties = CBackupStorageProperties::loadFromFile(m_fileSystem.get(), file);
    if (properties->getDataVersion() == CFileSystemBackupChest::kFoldersKeptAsideDataVersion) return;
  } else {
    // Without a properties file a new one is made, and the format has to be set because nothing
    // else supplies it.
    properties = new CBackupStorageProperties();
    properties->setBackupFormat(m_backupFormat);
  }
  basq::logInfo("Marking the file-copy storage " + m_storageFolderURI.toString(true) +
                " as one that keeps folders a file replaced under old-revision names (data version " +
                basq::toString(int64_t(CFileSystemBackupChest::kFoldersKeptAsideDataVersion)) +
                "): earlier versions refuse it.");
  properties->setDataVersion(CFileSystemBackupChest::kFoldersKeptAsideDataVersion);
  properties->storeInFile(m_fileSystem.get(), file);
}

// Builds the address from the root down by calling itself for the parent. In ZIP mode the file
// "/a/b.txt" becomes "a/b.txt.zip" below the data folder: only the last name gets the extension,
// since parents are folders and are resolved with false. The root has no parent or name and ends
// the recursion.
CURI CFileCopyStorage::toRealURI(const CStoragePath& path, bool withZipExtension) const {
  const CStoragePath parent = path.getParent();
  String name = path.getName();
  if (parent.isEmpty() || name.isEmpty()) return m_dataFolderURI;
  if (m_zipper && withZipExtension) name += u".zip";
  return toRealURI(parent, false) << name;
}

// The plan lies beside the data folder, not in it, and is never ZIP wrapped. The name must match
// the one used by storeBackupPlanInStorageFolder() and loadBackupPlanFromStorageFolder().
CURI CFileCopyStorage::getPlanURI() const { return m_storageFolderURI << u"__plan__"; }

String CFileCopyStorage::getDestName(const String& sourceName) {
  return m_nameManager->getNewestRevisionDestName(sourceName);
}

CStoragePath CFileCopyStorage::getDestPath(const CBackupPath& path) { return m_nameManager->getNewestRevisionDestPath(path); }

CStoragePath CFileCopyStorage::getStagingPath(const CStoragePath& path) {
  return guarded("getStagingPath", [&] {
    const CStoragePath parent = path.getParent();
    const String& p = parent.toString();
    // The staging file lies in the same folder as the file it stands for. The root is already a
    // slash, so none is added there.
    return CStoragePath::fromNormalizedText((p == u"/" ? p : p + "/") +
                                            m_nameManager->getStagingFileDestName(path.getName()));
  });
}

bool CFileCopyStorage::fileExists(const CStoragePath& path) {
  // File methods pass true and folder methods false. In ZIP mode "/a" therefore means "a.zip" as a
  // file but "a" as a folder, and mixing them up would miss the item.
  return guarded("fileExists", [&] { return m_fileSystem->fileExists(toRealURI(path, true)); });
}

bool CFileCopyStorage::folderExists(const CStoragePath& path) {
  return guarded("folderExists", [&] { return m_fileSystem->folderExists(toRealURI(path, false)); });
}

void CFileCopyStorage::ensureFolderExists(const CStoragePath& path) {
  guarded(nullptr, [&] { m_fileSystem->ensureFolderExists(toRealURI(path, false), kFolderMode); });
}

void CFileCopyStorage::createFolder(const CStoragePath& path) {
  guarded(nullptr, [&] { m_fileSystem->createFolder(toRealURI(path, false), kFolderMode); });
}

void CFileCopyStorage::unlinkFolder(const CStoragePath& path) {
  guarded(nullptr, [&] { m_fileSystem->unlinkFolder(toRealURI(path, false)); });
}

void CFileCopyStorage::moveFolder(const CStoragePath& from, const CStoragePath& to) {
  guarded(nullptr, [&] { m_fileSystem->moveFileOrFolder(toRealURI(from, false), toRealURI(to, false), false); });
}

void CFileCopyStorage::deleteFolderIfEmpty(const CStoragePath& path) {
  guarded(nullptr, [&] {
    try {
      m_fileSystem->deleteEmptyFolder(toRealURI(path, false), true);
    } catch (const basq::CFileSystemError& e) {
      // A folder that still has content is left in place, and this counts as success. The check
      // sits inside the guarded body, so this expected case is never translated or traced.
      if (e.getProblem() != basq::CFileSystemError::folderNotEmpty) throw;
    }
  });
}

void CFileCopyStorage::updateModifiedTimeIfSupported(const CStoragePath& path, const basq::CTime& time) {
  // An invalid time means there is nothing to set, so the file isn't touched.
  if (!time.isValid()) return;
  guarded(nullptr, [&] {
    P<basq::IFileMetaModifier> modifier = m_fileSystem->createMetaModifier(toRealURI(path, true), false);
    modifier->setDataModifiedTime(time);
    // The modifier collects changes, and the new time takes effect only with this call. In ZIP
    // mode it is the archive file that gets it.
    modifier->applyCachedChanges();
  });
}

P<basq::IFolderContentsIterator> CFileCopyStorage::getFolderContents(const CStoragePath& path) {
  return guarded("getFolderContents", [&]() -> P<basq::IFolderContentsIterator> {
    P<basq::IFolderContentsIterator> inner = m_fileSystem->getFolderContents(toRealURI(path, false));
    if (!m_zipper) return inner;
    // Takes ".zip" off the names so that callers see the same names they pass to toRealURI(),
    // which adds it again.
    return new CZipExtensionRemovingFolderContentsIterator(inner.get());
  });
}

// Also used by the listing thread to read meta files. In ZIP mode the stream delivers the unpacked
// content of the archive's first entry; further entries aren't looked at.
P<basq::IInStream> CFileCopyStorage::openFileInStream(const CStoragePath& path) {
  return guarded(nullptr, [&]() -> P<basq::IInStream> {
    const CURI uri = toRealURI(path, true);
    if (!m_zipper)
      return m_fileSystem->createStream(uri, basq::IIOStream::accessRead,
                                        basq::TFlags<basq::IIOStream::Flags>(basq::IIOStream::flagNoFollow));
    P<archiva::CZipReader> reader = new archiva::CZipReader(m_fileSystem.get(), uri, m_encryptPassword);
    if (!reader->nextFile()) {
      const basq::CError cause("File copy storage ZIP archive does not contain any files", String(), -1,
                               basq::CProps{{"uri", uri.toString(true)}});
      // An archive without entries holds no stored file, so it is reported as "not found", with
      // the details kept as the cause.
      throw basq::CFileSystemError(basq::CFileSystemError::notFound, cause);
    }
    return reader->openCurrentFileStream();
  });
}

P<IOperation> CFileCopyStorage::beginUploadFile(const CStoragePath& path, const String& nameInArchive,
                                                basq::IInStream* source, int64_t size) {
  return guarded("beginUploadFile", [&]() -> P<IOperation> {
    // The storer gets the real address, with ".zip" in ZIP mode, and a null zipper for plain
    // copies. The call returns once the storer is started; whether the upload succeeded is known
    // only from the returned operation.
    P<CFileCopyStorer> storer = new CFileCopyStorer(m_fileSystem.get(), toRealURI(path, true), source, nameInArchive,
                                                    size, m_zipper.get(), m_compress, m_encryptPassword,
                                                    m_tempFolderURI);
    storer->start();
    return new CBackgroundOp(storer.get(), m_errorManager.get());
  });
}

P<IOperation> CFileCopyStorage::beginDeleteFile(const CStoragePath& path) {
  return guarded("beginDeleteFile", [&]() -> P<IOperation> {
    P<basq::IBackgroundOp> op = m_fileSystem->backgroundDeleteFile(toRealURI(path, true), nullptr);
    // The wrapper is needed because the delete may fail after this method has returned, when
    // guarded() no longer applies.
    return new CBackgroundOp(op.get(), m_errorManager.get());
  });
}

P<IOperation> CFileCopyStorage::beginUploadPlanFile(const unsigned char* data, int32_t count) {
  return guarded("beginUploadPlanFile", [&]() -> P<IOperation> {
    P<basq::CBufferStream> stream = new basq::CBufferStream();
    stream->write(data, count);
    // Writing left the position at the end; without going back, the store would start reading
    // there.
    stream->seek(0);
    P<basq::IBackgroundOp> op =
        m_fileSystem->backgroundStore(getPlanURI(), stream->getLength(), stream.get(), kReplaceExisting, nullptr);
    return new CBackgroundOp(op.get(), m_errorManager.get());
  });
}

// Despite its name, this reads the whole file before it returns, so read errors are thrown here
// and not from the operation. The returned operation just carries the bytes.
P<IOperation> CFileCopyStorage::beginDownloadPlanFile() {
  return guarded("beginDownloadPlanFile", [&]() -> P<IOperation> {
    const CURI uri = getPlanURI();
    // A storage without a plan file isn't an error: the operation then carries null, which callers
    // must expect.
    if (!m_fileSystem->fileExists(uri)) return new COp(nullptr);
    P<basq::IIOStream> in =
        m_fileSystem->createStream(uri, basq::IIOStream::accessRead, basq::TFlags<basq::IIOStream::Flags>());
    P<basq::TBuffer<unsigned char>> bytes = new basq::TBuffer<unsigned char>();
    basq::readFileIntoBuffer(in.get(), *bytes, kMaxPlanDocumentBytes, "The storage's plan file");
    return new COp(bytes.get());
  });
}

P<IOperation> CFileCopyStorage::beginMakeChangesCrashSafe() {
  return guarded("beginMakeChangesCrashSafe", [&]() -> P<IOperation> {
    // Only a file address without a host, that is a local path, can be flushed. For network shares
    // and other file systems the caller gets a dummy operation, so this method gives no promise
    // there.
    if (!m_storageFolderURI.isFileURI() || !m_storageFolderURI.getHost().isEmpty()) return new CDummyOperation();
    const basq::TPathImpl<basq::CWindowsPathTraits> path = m_storageFolderURI.toFilePath();
    // Flushes the volume and not single files: for a storage in D:\backup the root is D:\, which
    // takes in the data folder and the files beside it.
    P<CFlushVolumeOp> op = new CFlushVolumeOp(path.getRoot());
    op->start();
    return op;
  });
}

P<IOperation> CFileCopyStorage::beginMoveFile(const CStoragePath& from, const CStoragePath& to,
                                              const basq::TFlags<MoveFlags>& flags) {
  return guarded(nullptr, [&]() -> P<IOperation> {
    // Both ends get the ZIP extension, so this is for files only; folders go through moveFolder().
    // The move is already running when the constructor returns.
    return new CMoveOp(m_fileSystem.get(), toRealURI(from, true), toRealURI(to, true),
                       flags.has(MoveFlagOverwrite), flags.has(MoveFlagShortNameWorkaround), m_errorManager.get());
  });
}

P<IOperation> CFileCopyStorage::beginGetFolderContentsAndTimeline(const CStoragePath& path, bool createIfMissing,
                                                                  const basq::TSet<String>& names) {
  return guarded("beginGetFolderContentsAndTimeline", [&]() -> P<IOperation> {
    // The folder's address is resolved without the extension, while the ZIP flag makes the thread
    // strip it from the listed names. The thread also gets this storage, because it reads the meta
    // files through openFileInStream().
    P<CGetFolderContentsAndTimelineThread> thread = new CGetFolderContentsAndTimelineThread(
        this, path, m_fileSystem.get(), toRealURI(path, false), createIfMissing, m_nameManager.get(),
        m_errorManager.get(), m_zipper != nullptr, names);
    // Separate from construction: until this call nothing is listed, and the finished signal would
    // never be set.
    thread->start();
    return thread;
  });
}

}  // namespace strx
