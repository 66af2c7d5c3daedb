#pragma once
// The data of a child disk's parent: opened on first use and checked against
// the content ID the child was made from; answers reads, grain queries and
// prepared grains, with zeros beyond the parent's end. The parent is itself
// a disk, so a chain resolves one level at a time. The password is kept,
// in a buffer wiped when freed, only until the parent is open. One caller
// at a time: every call moves the parent's position.

#include <cstdint>

#include "basq/Base.h"
#include "basq/Buffer.h"
#include "basq/FileSystem.h"
#include "basq/URI.h"
#include "diskform/VMDKExtentFile.h"
#include "diskform/VMDKGrainTableCache.h"

namespace diskform {

class CVMDKDisk;
class CVMDKDataPreparer;

class CVMDKParentDiskDataProvider : public basq::CBase, public virtual IVMDKDataProvider {
 public:
  // Opens nothing. A given parent disk is used as it is, without the
  // content ID check. The hint must name a file inside containingFolder
  // (empty: the child's folder); the parent opens under the same rule.
  CVMDKParentDiskDataProvider(basq::IFileSystem* fileSystem /* kept */, const basq::CURI& childURI,
                              uint32_t parentContentID, const basq::String& parentFileNameHint,
                              int64_t grainSizeSectors, const basq::String& password, int compressionLevel,
                              CVMDKGrainTableCache* cache /* kept */, CVMDKDisk* parentDisk /* kept */,
                              const basq::CURI& containingFolder = basq::CURI());
  ~CVMDKParentDiskDataProvider() override;

  void ensureParentDiskOpen();
  basq::CURI getParentDiskMainFileURI() const { return m_parentURI; }

  void getData(int64_t position, void* data, int count) override;
  void getPreparedGrainData(int64_t grainPosition, basq::TBuffer<unsigned char>& out, int grainSize,
                            bool compressed) override;
  bool isGrainWritten(int64_t position) override;

 protected:
  void fetchParentDiskSize();

 private:
  basq::P<basq::IFileSystem> m_fileSystem;
  basq::CURI m_childURI;
  uint32_t m_parentContentID;
  basq::String m_parentFileNameHint;
  int64_t m_grainSizeSectors;
  int m_compressionLevel;
  basq::P<CVMDKGrainTableCache> m_cache;
  int64_t m_grainSizeBytes;
  basq::CURI m_containingFolder;
  basq::CURI m_parentURI;
  basq::P<CVMDKDisk> m_parentDisk;
  int64_t m_parentDiskSize = -1;
  basq::TCryptBuffer<char> m_password;  // UTF-8; emptied once the parent is open
  basq::P<CVMDKDataPreparer> m_dataPreparer;
  basq::P<basq::TBuffer<unsigned char>> m_zeroGrain;
  basq::P<basq::TBuffer<unsigned char>> m_workBuffer;
  basq::P<basq::TBuffer<unsigned char>> m_preparedZeroGrain;
};

}  // namespace diskform
