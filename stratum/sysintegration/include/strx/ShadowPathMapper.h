#pragma once
// Turns a path on an original volume into the same path inside the volume's
// shadow copy, and back. Built once from a map of original root to shadow
// root; roots are tried most specific first, so a volume mounted in a
// folder of another wins over the volume that holds the folder. Roots match
// regardless of letter case, as volume roots compare on Windows.

#include <utility>

#include "basq/Array.h"
#include "basq/Base.h"
#include "basq/Map.h"
#include "basq/Path.h"
#include "basq/String.h"

namespace strx {

class CShadowPathMapper : public basq::CBase {
 public:
  using WindowsPath = basq::TPathImpl<basq::CWindowsPathTraits>;
  using Mapping = std::pair<WindowsPath, WindowsPath>;

  explicit CShadowPathMapper(const basq::TMap<basq::String, basq::String>& originalToShadowRoots);

  // Absolute and normalized; a path below no root comes back unchanged
  // otherwise.
  WindowsPath getShadowPath(const WindowsPath& path) const;
  WindowsPath getNormalPath(const WindowsPath& path) const;
  // "'original' -> 'shadow'\n" per mapping, in the order they are tried.
  basq::String getMappingsAsString() const;

 protected:
  static WindowsPath mapPath(const basq::TArray<Mapping>& mappings, const WindowsPath& path);
  static bool mappingIsLess(const Mapping& a, const Mapping& b);

 private:
  basq::TArray<Mapping> m_normalToShadowMappings;
  basq::TArray<Mapping> m_shadowToNormalMappings;
};

}  // namespace strx
