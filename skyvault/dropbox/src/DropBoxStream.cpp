#include "skyvault/DropBoxStream.h"

#include <json/value.h>

#include "skyvault/DropBoxRequests.h"

namespace skyvault {

using basq::CError;
using basq::P;
using basq::String;

CDropBoxStream::CDropBoxStream(CDropBoxFileSystem* fileSystem, CRequestRecycler* recycler, const basq::CURI& uri,
                               Access access, basq::TFlags<Flags> flags)
    : CHTTPStreamBase(uri, access, flags), m_fileSystem(fileSystem), m_recycler(recycler) {
  init();
}

CDropBoxStream::~CDropBoxStream() {
  try {
    close();
  } catch (...) {
    basq::onExceptionInDestructorIgnored("skyvault::CDropBoxStream");
  }
}

int64_t CDropBoxStream::tryGetContentLengthCustom() const {
  return m_fileSystem->getFileInfo(uri, true)->getSize();
}

P<CRequestMaker> CDropBoxStream::createReadRequestMaker(const String& method) const {
  COAuthLogin login = m_fileSystem->checkURIAndGetLogin(uri);
  Json::Value argument(Json::objectValue);
  argument["path"] = CDropBoxFileSystem::getDropBoxPath(uri).toUTF8();
  P<CRequestMaker> maker = new CDropBoxRequestMaker(m_recycler, login, m_fileSystem,
                                                    m_fileSystem->contentURI("/2/files/download"), method);
  maker->setHeader("Dropbox-API-Arg", CDropBoxFileSystem::encodeAPIArgHeader(argument));
  return maker;
}

P<CRequestMaker> CDropBoxStream::createWriteRequestMaker(netloom::CNetRequest::IDataSource* source,
                                                         int64_t size) const {
  COAuthLogin login = m_fileSystem->checkURIAndGetLogin(uri);
  return new CDropBoxUploadRequestMaker(m_recycler, login, m_fileSystem, uri, size, source, true);
}

void CDropBoxStream::addDiagnosticDataToErrorObject(CError& error) const { error.setProp("uri", uri.toString(true)); }

void CDropBoxStream::tryThrowBetterError(const CError& error) const { CDropBoxFileSystem::tryThrowBetterError(error); }

void CDropBoxStream::deleteThisFile() { m_fileSystem->deleteFile(uri, true); }

}  // namespace skyvault
