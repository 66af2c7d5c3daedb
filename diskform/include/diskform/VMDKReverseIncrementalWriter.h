#pragma once
// The state a reverse incremental pass over two VMDK revisions keeps. The
// pass itself runs in the image engine; this holder only carries the state
// with value semantics, so its copy and move members are all it offers.
// Moving copies too: the counted references gain a reference either way.

#include <cstdint>

#include "basq/Base.h"
#include "basq/List.h"
#include "basq/Path.h"

namespace diskform {

class CVMDKReverseIncrementalWriter : public basq::CBase {
 public:
  struct PostponedGrain {
    int64_t first = 0;
    basq::P<basq::CBase> object;
    int64_t second = 0;
  };

  CVMDKReverseIncrementalWriter(const CVMDKReverseIncrementalWriter& o);
  CVMDKReverseIncrementalWriter(CVMDKReverseIncrementalWriter&& o) : CVMDKReverseIncrementalWriter(o) {}
  CVMDKReverseIncrementalWriter& operator=(const CVMDKReverseIncrementalWriter& o);
  CVMDKReverseIncrementalWriter& operator=(CVMDKReverseIncrementalWriter&& o) { return *this = o; }
  ~CVMDKReverseIncrementalWriter() override = default;

 protected:
  // Only a pass that fills the state makes one.
  CVMDKReverseIncrementalWriter() = default;

  basq::TPathImpl<basq::CWindowsPathTraits> m_firstPath;
  basq::TPathImpl<basq::CWindowsPathTraits> m_secondPath;
  basq::P<basq::CBase> m_object;
  basq::TList<PostponedGrain> m_postponedGrains;
  int64_t m_lastValue = 0;
};

}  // namespace diskform
