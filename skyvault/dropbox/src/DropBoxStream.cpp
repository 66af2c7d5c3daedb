/*
 * Connects the general HTTP stream to Dropbox by supplying the request makers it reads and writes
 * with, where the file is named by a path in a request argument and not by the address.
 */
#include "skyvault/DropBoxStream.h"

#include <json/value.h>

#include "skyvault/DropBoxRequests.h"

namespace skyvault {

using basq::P;
using basq::String;

CDropBoxStream::CDropBoxStream(CDropBoxFileSystem* fileSystem, const basq::CURI& uri, Access access,
                               basq::TFlags<Flags> flags)
    : CHTTPStreamBase(fileSystem, uri, access, flags, WriteMode::wholeFile) {
  // The API has no HEAD: a length the metadata and the probe could not
  // give is the probe's failure, not a 501.
  mayUseHeadForSize = false;
  // Comes after the flag is set, so that the initialisation already sees it.
  init();
}

// Closing has to happen here: once the base destructor runs, virtual calls no longer reach this
// class's request makers.
CDropBoxStream::~CDropBoxStream() { closeInDestructor("skyvault::CDropBoxStream"); }

P<CRequestMaker> CDropBoxStream::createReadRequestMaker(const String& method) const {
  COAuthLogin login = dropBox()->checkURIAndGetLogin(uri);
  Json::Value argument(Json::objectValue);
  argument["path"] = CDropBoxFileSystem::getDropBoxPath(uri).toUTF8();
  P<CRequestMaker> maker = new CDropBoxRequestMaker(getRecycler(), login, dropBox(),
                                                    dropBox()->contentURI("/2/files/download"), method);
  maker->setHeader("Dropbox-API-Arg", CDropBoxFileSystem::encodeAPIArgHeader(argument));
  return maker;
}

P<CRequestMaker> CDropBoxStream::createWriteRequestMaker(netloom::CNetRequest::IDataSource* source,
                                                         int64_t size) const {
  COAuthLogin login = dropBox()->checkURIAndGetLogin(uri);
  // The last argument allows overwriting, so an existing file is replaced.
  return new CDropBoxUploadRequestMaker(getRecycler(), login, dropBox(), uri, size, source, true);
}

}  // namespace skyvault
