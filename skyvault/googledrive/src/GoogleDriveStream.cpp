/*
 * Opens a Google Drive file as a stream and builds the requests that read and write it. The file's
 * ID and download URL sit in two string holders that the stream passes on to its upload maker;
 * when an upload creates the file, the maker writes both, so later requests go to the new object.
 * An ID may also be one of the cache's markers for a deleted, half-created or ambiguous name, so
 * the request builders test for these first.
 */
#include "skyvault/GoogleDriveStream.h"

#include "basq/Log.h"
#include "skyvault/GoogleDriveFileInfo.h"
#include "skyvault/GoogleDriveFileSystem.h"
#include "skyvault/JSON.h"

namespace skyvault {

using basq::CError;
using basq::CFileSystemError;
using basq::CProps;
using basq::P;
using basq::String;

// ------------------------------------------------------------ upload maker

CGoogleDriveStream::COurUploadRequestMaker::COurUploadRequestMaker(
    CStringHolder* downloadURL, CStringHolder* fileID, CRequestRecycler* recycler, const basq::CURI& uri,
    netloom::CNetRequest::IDataSource* source, int64_t writeSize, bool overwrite, const COAuthLogin& login,
    CGoogleDriveFileSystem* fileSystem, const String& parentID, const String& fileID_)
    : CGoogleDriveUploadRequestMaker(recycler, uri, source, writeSize, overwrite, login, fileSystem, parentID, fileID_),
      m_downloadURL(downloadURL),
      m_fileID(fileID) {}

// Runs after the base maker has put the new file's ID into objectID, both after a normal answer
// and after a lost one whose file was found in the folder.
void CGoogleDriveStream::COurUploadRequestMaker::onNewFileCreated(const Json::Value& answer) {
  const String url = googleDriveText(answer["downloadUrl"]);
  // Tested before either holder changes, so a failure leaves the stream with its old ID and URL
  // together.
  if (url.isEmpty())
    throw CError("Google Drive server did not include the download URL of the created file in the write response.",
                 String(), -1, CProps{{"uri", targetURI.toString(true)}});
  m_downloadURL->set(url);
  m_fileID->set(objectID);
}

// ------------------------------------------------------------ stream

CGoogleDriveStream::CGoogleDriveStream(CGoogleDriveFileSystem* fileSystem, CIDCache* idCache, const String& fileID,
                                       const Json::Value& metadata, const String& parentID, const COAuthLogin& login,
                                       const basq::CURI& uri, Access access, basq::TFlags<Flags> flags)
    : CHTTPStreamBase(fileSystem, uri, access, flags, WriteMode::wholeFile),
      m_idCache(idCache),
      m_login(login),
      m_parentID(parentID),
      m_sizeAtOpen(-1),
      m_downloadURL(new CStringHolder(metadata.isObject() ? googleDriveText(metadata["downloadUrl"]) : String())),
      m_fileID(new CStringHolder(fileID)) {
  // The size arrives as text. With no metadata object or no size in it, m_sizeAtOpen stays -1,
  // meaning unknown.
  const String size = metadata.isObject() ? googleDriveText(metadata["fileSize"]) : String();
  if (!size.isEmpty()) m_sizeAtOpen = basq::parseInt64(size);
  // A truncating write takes the file as new, so a missing one is made.
  if ((fileID == CIDCache::getDeletedID() || fileID == CIDCache::getCreatingID()) && access != accessReadWrite &&
      !flags.has(flagCreate) && !(access == accessWrite && flags.has(flagTruncate)))
    throwNotFoundError();
  // While init() runs, a question about the length is answered from the metadata, without another
  // request.
  init();
  // Writes can change the size, so the value from opening must not outlive init().
  m_sizeAtOpen = -1;
}

// Closes while this class's members still exist; from the base destructor, virtual calls would no
// longer reach its overrides.
CGoogleDriveStream::~CGoogleDriveStream() { closeInDestructor("skyvault::CGoogleDriveStream"); }

// The cast holds because the constructor accepts no other kind of file system.
CGoogleDriveFileSystem* CGoogleDriveStream::googleDrive() const {
  return static_cast<CGoogleDriveFileSystem*>(fileSystem.get());
}

void CGoogleDriveStream::throwNotFoundError() const {
  CError cause("File does not exist.", "http", 404, CProps{{"uri", uri.toString(true)}});
  throw CFileSystemError(CFileSystemError::notFound, cause);
}

// A size known from opening wins over the marker test; once it is cleared, the file system is
// asked by URI.
int64_t CGoogleDriveStream::tryGetContentLengthCustom() const {
  const String id = getFileID();
  if (id.isEmpty()) throwNotFoundError();
  if (m_sizeAtOpen != -1) return m_sizeAtOpen;
  if (id == CIDCache::getDeletedID() || id == CIDCache::getCreatingID()) throwNotFoundError();
  return googleDrive()->getFileInfo(uri, true)->getSize();
}

P<CRequestMaker> CGoogleDriveStream::createReadRequestMaker(const String& method) const {
  const String id = getFileID();
  if (id == CIDCache::getDeletedID() || id == CIDCache::getCreatingID()) throwNotFoundError();
  if (id == CIDCache::getBrokenID())
    throw CFileSystemError(
        CFileSystemError::unspecified,
        CError("There are multiple object with the same name in this Google Drive storage folder.", String(), -1,
               CProps{{"uri", uri.toString(true)}}));
  // Fetched for each new maker, so a read after a creating upload uses the URL which that upload
  // stored.
  const String url = m_downloadURL->get();
  if (url.isEmpty())
    throw CFileSystemError(CFileSystemError::unspecified,
                           CError("Google Drive named no download URL for this file.", String(), -1,
                                  CProps{{"uri", uri.toString(true)}}));
  return new CGoogleDriveRequestMaker(getRecycler(), m_login, googleDrive(), basq::CURI(url), method);
}

P<CRequestMaker> CGoogleDriveStream::createWriteRequestMaker(netloom::CNetRequest::IDataSource* source,
                                                             int64_t size) const {
  // The size must be known beforehand: it goes into the request, and a new file's content is
  // buffered to exactly that length.
  if (size == -1)
    throw basq::CInvalidArgError("CGoogleDriveStream::createWriteRequestMaker",
                                 "writeSize cannot be -1 for this implementation.");
  const String id = getFileID();
  if (id == CIDCache::getBrokenID())
    throw CFileSystemError(
        CFileSystemError::unspecified,
        CError("There are multiple objects with the same name in this Google Drive storage folder.", String(), -1,
               CProps{{"uri", uri.toString(true)}}));
  // A real ID gives true and leads to a PUT over that object. The deleted marker gives false and
  // leads to a POST; the creating marker also gives false, and the base maker refuses it.
  const bool overwrite = id != CIDCache::getDeletedID() && id != CIDCache::getCreatingID();
  return new COurUploadRequestMaker(m_downloadURL, m_fileID, getRecycler(), uri, source, size, overwrite, m_login,
                                    googleDrive(), m_parentID, id);
}

}  // namespace skyvault
