#include "strx/ShadowVolumeIDMapper.h"

namespace strx {

void CShadowVolumeIDMapper::addMapping(const basq::CVolumeID& volume, const basq::String& devicePath) {
  m_map.set(volume.toString(), devicePath);
}

basq::String CShadowVolumeIDMapper::tryGetShadowVolumeDevicePath(const basq::CVolumeID& volume) const {
  const basq::String* path = m_map.find(volume.toString());
  return path ? *path : basq::String();
}

}  // namespace strx
