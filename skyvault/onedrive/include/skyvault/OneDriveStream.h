#pragma once
// COneDriveStream: a OneDrive file as a random-access stream. Reads are
// ranged GETs of the item's ":/content"; the length comes from the item's
// metadata; every write replaces the whole file through the upload maker
// (Graph cannot patch part of a file, so a write that does not start at 0
// is refused).

#include "skyvault/HTTPStreamBase.h"
#include "skyvault/OneDriveFileSystem.h"

namespace skyvault {

class COneDriveStream : public CHTTPStreamBase {
 public:
  COneDriveStream(CRequestRecycler* recycler, COneDriveFileSystem* fileSystem, const basq::CURI& uri, Access access,
                  basq::TFlags<Flags> flags);
  ~COneDriveStream() override;

 protected:
  bool shouldTryInfiniteWrite() override { return false; }
  bool mightSupportPatchingExistingFiles() override { return false; }
  int64_t tryGetContentLengthCustom() const override;
  basq::P<CRequestMaker> createReadRequestMaker(const basq::String& method) const override;
  basq::P<CRequestMaker> createWriteRequestMaker(netloom::CNetRequest::IDataSource* source,
                                                 int64_t size) const override;
  void addDiagnosticDataToErrorObject(basq::CError& error) const override;
  void tryThrowBetterError(const basq::CError& error) const override;
  void deleteThisFile() override;

 private:
  basq::P<CRequestRecycler> m_recycler;
  basq::P<COneDriveFileSystem> m_fileSystem;
};

}  // namespace skyvault
