/*
 * Stores one source stream in the storage, in the background, either as it is or packed into a ZIP
 * archive first. The constructor checks the arguments, start() hands the work to the zipper or the
 * file system, and both report back through onDone, where m_storerState tells which step has
 * ended. An archive for a file URI is written straight to its target; for other storages it goes
 * to a temporary file that is then uploaded. Success and failure both end in onFinalDone, which
 * cleans up and sets the finished signal.
 */
#include "strx/FileCopyStorer.h"

#include "basq/Error.h"
#include "basq/Log.h"

namespace strx {

using basq::String;

namespace {
const char* boolText(bool v) { return v ? "true" : "false"; }
}  // namespace

CFileCopyStorer::CFileCopyStorer(basq::IFileSystem* fileSystem, const basq::CURI& storageFileURI,
                                 basq::IInStream* sourceStream, const String& nameInArchive, int64_t sourceSize,
                                 CFileCopyZipper* zipper, bool compress, const String& encryptPassword,
                                 const basq::CURI& tempFolderURI)
    : m_fileSystem(fileSystem),
      m_storageFileURI(storageFileURI),
      m_tempFolderURI(tempFolderURI),
      m_sourceStream(sourceStream),
      m_nameInArchive(nameInArchive),
      m_sourceSize(sourceSize),
      m_compress(compress),
      m_encryptPassword(encryptPassword),
      m_zipper(zipper) {
  // A zipper without compression or password is allowed and gives an archive with stored content;
  // the reverse would silently drop the requested packing.
  if ((compress || !encryptPassword.empty()) && !zipper)
    throw basq::CInvalidArgError(
        "CFileCopyStorer constructor", "pZipper cannot be NULL if bCompress is true or an encryption password is given",
        basq::CProps{{"compress", boolText(compress)}, {"encryptPasswordGiven", boolText(!encryptPassword.empty())}});
  m_finishedSignal = new basq::CSignal();
}

// To be called once: m_zipper is moved out here, so a second call would take the direct upload
// branch.
void CFileCopyStorer::start() {
  basq::P<CFileCopyZipper> zipper = std::move(m_zipper);
  if (zipper) {
    if (m_storageFileURI.isFileURI()) {
      m_zipTargetURI = m_storageFileURI;
    } else {
      m_tempFileURI = m_fileSystem->createUniqueFilename(m_tempFolderURI, String());
      m_zipTargetURI = m_tempFileURI;
    }
    // Set before the job is handed over, because onDone may come from another thread, or from
    // within addZipJob when the zipper is already disabled.
    m_storerState = zipping;
    // The zipper is held by the storage only: a storer released on the
    // worker must not take the zipper with it.
    zipper->addZipJob(m_fileSystem.get(), m_zipTargetURI, m_sourceStream.get(), m_nameInArchive, m_compress,
                      m_encryptPassword, this);
  } else {
    m_storerState = uploading;
    m_fileSystem->backgroundStore(m_storageFileURI, m_sourceSize, m_sourceStream.get(), true, this);
  }
}

// Tells nothing until the finished signal is set, as m_error is filled just before. The error is
// kept, so repeated calls throw again.
void CFileCopyStorer::throwErrorIfFailed() {
  if (m_error) m_error->throwClone();
}

// The state changes first, so that an exception from here is handled by onDone as an upload error.
void CFileCopyStorer::startUpload() {
  m_storerState = uploading;
  m_tempFileStream = m_fileSystem->createStream(m_tempFileURI, basq::IIOStream::accessRead,
                                                basq::TFlags<basq::IIOStream::Flags>());
  // The upload needs the size of the archive, which differs from m_sourceSize.
  const int64_t length = m_tempFileStream->getLength();
  if (length == -1)
    throw basq::CError("Cannot determine length of temporary file for file copy upload.", String(), -1,
                       basq::CProps{{"uri", m_tempFileURI.toString(true)}});
  m_fileSystem->backgroundStore(m_storageFileURI, length, m_tempFileStream.get(), true, this);
}

void CFileCopyStorer::onDone(const basq::CError* error) {
  switch (m_storerState) {
    case zipping:
      if (error) {
        basq::logError(*error, "CFileCopyStorer: error zipping source file (zipFileURI: '" +
                                   m_zipTargetURI.toString(true) + "', storageFileURI: '" +
                                   m_storageFileURI.toString(true) + "'");
        onFinalDone(error);
      } else if (m_tempFileURI.isEmpty()) {
        onFinalDone(nullptr);
      } else {
        try {
          startUpload();
        } catch (const basq::CError& e) {
          // Runs the uploading branch, since startUpload has already changed the state, and so
          // reaches the cleanup.
          onDone(&e);
        }
      }
      break;
    case uploading:
      if (error)
        basq::logError(*error, "CFileCopyStorer: error uploading to storage (storageFileURI: '" +
                                   m_storageFileURI.toString(true) + "'");
      onFinalDone(error);
      break;
    default:
      basq::logError("CFileCopyStorer: Internal error: onDone called in invalid state " +
                     basq::toString(m_storerState));
  }
}

// Problems during cleanup are logged only, so they do not change the outcome of the store.
void CFileCopyStorer::onFinalDone(const basq::CError* error) {
  // Closed before the deletion below, as some platforms refuse to delete an open file.
  if (m_tempFileStream) {
    try {
      m_tempFileStream->close();
    } catch (const std::exception& e) {
      basq::logError(e, "Error closing temp file stream after file copy upload was done. Ignoring.");
    }
    m_tempFileStream = nullptr;
  }
  if (!m_tempFileURI.isEmpty()) {
    try {
      m_fileSystem->deleteFile(m_tempFileURI, true);
    } catch (const basq::CError& e) {
      basq::logError(e, "CFileCopyStorer: error deleting temporary file during cleanup. Ignoring. (tempFileURI: '" +
                            m_tempFileURI.toString(true) + "'");
    }
    m_tempFileURI = basq::CURI();
  }
  if (error) {
    basq::logError(*error, "CFileCopyStorer failed (storageFileURI: '" + m_storageFileURI.toString(true) + "'");
    // Cloned because the caller's error may be gone after the call, for example the exception
    // caught in onDone.
    m_error = error->clone();
  }
  m_sourceStream = nullptr;
  m_storerState = finished;
  // Set last, so that a thread woken by it finds the error and the state in place.
  m_finishedSignal->set();
}

}  // namespace strx
