#pragma once
// COneDriveStream: a OneDrive file as a random-access stream of whole-file
// writes (Graph cannot patch part of a file). Reads are ranged GETs of the
// item's ":/content"; writes go through the upload maker; the length comes
// from the item's metadata.

#include "skyvault/HTTPStreamBase.h"
#include "skyvault/OneDriveFileSystem.h"

namespace skyvault {

class COneDriveStream : public CHTTPStreamBase {
 public:
  COneDriveStream(COneDriveFileSystem* fileSystem, const basq::CURI& uri, Access access, basq::TFlags<Flags> flags);
  ~COneDriveStream() override;

 protected:
  int64_t tryGetContentLengthCustom() const override;
  basq::P<CRequestMaker> createReadRequestMaker(const basq::String& method) const override;
  basq::P<CRequestMaker> createWriteRequestMaker(netloom::CNetRequest::IDataSource* source,
                                                 int64_t size) const override;

 private:
  COneDriveFileSystem* oneDrive() const { return static_cast<COneDriveFileSystem*>(fileSystem.get()); }
};

}  // namespace skyvault
