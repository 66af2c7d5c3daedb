#pragma once
// CDropBoxStream: a Dropbox file as a random-access stream of whole-file
// writes. Reads are ranged "/2/files/download" requests; writes go through
// the upload maker; the length comes from the file's metadata.

#include "skyvault/DropBoxFileSystem.h"
#include "skyvault/HTTPStreamBase.h"

namespace skyvault {

class CDropBoxStream : public CHTTPStreamBase {
 public:
  CDropBoxStream(CDropBoxFileSystem* fileSystem, const basq::CURI& uri, Access access, basq::TFlags<Flags> flags);
  ~CDropBoxStream() override;

 protected:
  basq::P<CRequestMaker> createReadRequestMaker(const basq::String& method) const override;
  basq::P<CRequestMaker> createWriteRequestMaker(netloom::CNetRequest::IDataSource* source,
                                                 int64_t size) const override;

 private:
  CDropBoxFileSystem* dropBox() const { return static_cast<CDropBoxFileSystem*>(fileSystem.get()); }
};

}  // namespace skyvault
