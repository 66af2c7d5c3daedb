/*
 * Gives a OneDrive item a byte stream over HTTP: reads go to the item's content address, while a
 * write uploads the file as a whole. Both request makers have the stream's URI checked and fetch a
 * login before they build a request. The length comes from the item's metadata, so no HEAD request
 * is needed for it.
 */
#include "skyvault/OneDriveStream.h"

#include "skyvault/OneDriveFileInfo.h"
#include "skyvault/OneDriveRequests.h"

namespace skyvault {

using basq::P;
using basq::String;

COneDriveStream::COneDriveStream(COneDriveFileSystem* fileSystem, const basq::CURI& uri, Access access,
                                 basq::TFlags<Flags> flags)
    : CHTTPStreamBase(fileSystem, uri, access, flags, WriteMode::wholeFile) {
  mayUseHeadForSize = false;
  init();
}

// Closes while the object is still a COneDriveStream: virtual calls made later, from the base
// destructor, would no longer reach the overrides below.
COneDriveStream::~COneDriveStream() { closeInDestructor("skyvault::COneDriveStream"); }

int64_t COneDriveStream::tryGetContentLengthCustom() const {
  P<basq::IFileInfoBase> info = oneDrive()->getFileInfo(uri, true);
  const COneDriveFileInfo* item = dynamic_cast<const COneDriveFileInfo*>(info.get());
  return item ? item->getKnownSize() : info->getSize();
}

P<CRequestMaker> COneDriveStream::createReadRequestMaker(const String& method) const {
  COAuthLogin login = oneDrive()->checkURIAndGetLogin(uri);
  const basq::CURI request = COneDriveFileSystem::makeRequestURI(
      "drive/root:" + COneDriveFileSystem::toOneDrivePath(uri.getPath()) + ":/content", String());
  return new COneDriveRequestMaker(getRecycler(), login, oneDrive(), request, method);
}

P<CRequestMaker> COneDriveStream::createWriteRequestMaker(netloom::CNetRequest::IDataSource* source,
                                                          int64_t size) const {
  COAuthLogin login = oneDrive()->checkURIAndGetLogin(uri);
  return new COneDriveUploadRequestMaker(getRecycler(), uri, source, size, true, login, oneDrive());
}

}  // namespace skyvault
