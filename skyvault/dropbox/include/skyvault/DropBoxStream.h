#pragma once
// CDropBoxStream: a Dropbox file as a random-access stream. Reads are
// ranged "/2/files/download" requests; every write replaces the whole file
// through the upload maker (no partial uploads, so a write that does not
// start at 0 is refused); the length comes from the file's metadata.

#include "skyvault/DropBoxFileSystem.h"
#include "skyvault/HTTPStreamBase.h"

namespace skyvault {

class CDropBoxStream : public CHTTPStreamBase {
 public:
  CDropBoxStream(CDropBoxFileSystem* fileSystem, CRequestRecycler* recycler, const basq::CURI& uri, Access access,
                 basq::TFlags<Flags> flags);
  ~CDropBoxStream() override;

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
  basq::P<CDropBoxFileSystem> m_fileSystem;
  basq::P<CRequestRecycler> m_recycler;
};

}  // namespace skyvault
