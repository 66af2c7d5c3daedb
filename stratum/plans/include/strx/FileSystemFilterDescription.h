#pragma once
// The file sets that filter a backup source, by index. Copies share the
// file sets. Stored as the XML document of its file sets (the rules' file
// set elements under "filesystem-filter-description").

#include <cstdint>

#include "basq/Enum.h"
#include "basq/Map.h"
#include "basq/Stream.h"
#include "strx/PlanInterfaces.h"

namespace strx {

class CFileSystemFilterDescription : public basq::CBase {
 public:
  struct IndexedFileSet {
    int32_t index = -1;
    basq::P<IFileSet> fileSet;
  };

  CFileSystemFilterDescription() = default;
  // Numbered 0, 1, 2 ... in the enumeration's order.
  explicit CFileSystemFilterDescription(basq::ITEnum<basq::P<IFileSet>>* fileSets);
  // CStreamFormatError for a version other than 1 or a document that does
  // not read as file sets.
  explicit CFileSystemFilterDescription(basq::CDataInStream& in);

  // uint8 version 1, then the document text as a string.
  void store(basq::CDataOutStream& out) const;

  void setFileSet(int32_t index, IFileSet* fileSet) { m_fileSets.set(index, basq::P<IFileSet>(fileSet)); }
  // Null when there is none at index.
  basq::P<IFileSet> getFileSet(int32_t index) const { return m_fileSets.getOr(index, nullptr); }
  const basq::TMap<int32_t, basq::P<IFileSet>>& getFileSets() const { return m_fileSets; }

  // The file sets from firstIndex on, in increasing index order.
  basq::P<basq::ITEnum<IndexedFileSet>> getIndexedIEnum(int32_t firstIndex) const;
  // Any file set's isOriginallyIncludingBaseFolder.
  bool isOriginallyIncludingBaseFolder(const CBackupPath& path) const;

 private:
  basq::TMap<int32_t, basq::P<IFileSet>> m_fileSets;
};

}  // namespace strx
