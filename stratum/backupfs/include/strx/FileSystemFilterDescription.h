#pragma once
// The file sets that filter a backup source, by index. Copies share the
// file sets.

#include <cstdint>

#include "basq/Map.h"
#include "strx/PlanInterfaces.h"

namespace strx {

class CFileSystemFilterDescription : public basq::CBase {
 public:
  CFileSystemFilterDescription() = default;

  void setFileSet(int32_t index, IFileSet* fileSet) { m_fileSets.set(index, basq::P<IFileSet>(fileSet)); }
  // Null when there is none at index.
  basq::P<IFileSet> getFileSet(int32_t index) const { return m_fileSets.getOr(index, nullptr); }
  const basq::TMap<int32_t, basq::P<IFileSet>>& getFileSets() const { return m_fileSets; }

 private:
  basq::TMap<int32_t, basq::P<IFileSet>> m_fileSets;
};

}  // namespace strx
