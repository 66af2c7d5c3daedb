#include "skyvault/OneDriveStream.h"

#include "skyvault/OneDriveFileInfo.h"
#include "skyvault/OneDriveRequests.h"

namespace skyvault {

using basq::CError;
using basq::P;
using basq::String;

COneDriveStream::COneDriveStream(CRequestRecycler* recycler, COneDriveFileSystem* fileSystem, const basq::CURI& uri,
                                 Access access, basq::TFlags<Flags> flags)
    : CHTTPStreamBase(uri, access, flags), m_recycler(recycler), m_fileSystem(fileSystem) {
  mayUseHeadForSize = false;
  init();
}

COneDriveStream::~COneDriveStream() {
  try {
    close();
  } catch (...) {
    basq::onExceptionInDestructorIgnored("skyvault::COneDriveStream");
  }
}

int64_t COneDriveStream::tryGetContentLengthCustom() const {
  P<basq::IFileInfoBase> info = m_fileSystem->getFileInfo(uri, true);
  const COneDriveFileInfo* item = dynamic_cast<const COneDriveFileInfo*>(info.get());
  return item ? item->getKnownSize() : info->getSize();
}

P<CRequestMaker> COneDriveStream::createReadRequestMaker(const String& method) const {
  COAuthLogin login = m_fileSystem->checkURIAndGetLogin(uri);
  const basq::CURI request = COneDriveFileSystem::makeRequestURI(
      "drive/root:" + COneDriveFileSystem::toOneDrivePath(uri.getPath()) + ":/content", String());
  return new COneDriveRequestMaker(m_recycler, login, m_fileSystem, request, method);
}

P<CRequestMaker> COneDriveStream::createWriteRequestMaker(netloom::CNetRequest::IDataSource* source,
                                                          int64_t size) const {
  COAuthLogin login = m_fileSystem->checkURIAndGetLogin(uri);
  return new COneDriveUploadRequestMaker(m_recycler, uri, source, size, true, login, m_fileSystem);
}

void COneDriveStream::addDiagnosticDataToErrorObject(CError& error) const { error.setProp("uri", uri.toString(true)); }

void COneDriveStream::tryThrowBetterError(const CError& error) const { COneDriveFileSystem::tryThrowBetterError(error); }

void COneDriveStream::deleteThisFile() { m_fileSystem->deleteFile(uri, true); }

}  // namespace skyvault
