#pragma once
// Which shadow-copy device stands for which volume in one shadow-copy set,
// keyed by the volume ID's text. Filled by the set's maker, then only read.

#include "basq/Base.h"
#include "basq/Map.h"
#include "basq/String.h"
#include "basq/Volume.h"

namespace strx {

class CShadowVolumeIDMapper : public basq::CBase {
 public:
  // A later device path for the same ID replaces the earlier one.
  void addMapping(const basq::CVolumeID& volume, const basq::String& devicePath);
  const basq::TMap<basq::String, basq::String>& getVolumeIDToDevicePathMap() const { return m_map; }
  // Empty when the set holds no copy of the volume; never throws.
  basq::String tryGetShadowVolumeDevicePath(const basq::CVolumeID& volume) const;

 private:
  basq::TMap<basq::String, basq::String> m_map;
};

}  // namespace strx
