#pragma once
// A path of this machine as the URI of the Windows stand-in's default file
// system, and that file system.

#include <string>

#include "basq/LocalFileSystem.h"
#include "basq/Path.h"
#include "basq/URI.h"

namespace strxtest {

inline basq::CURI fileURI(const std::string& hostPath) {
  return basq::CURI(basq::TPathImpl<basq::CUnixPathTraits>(basq::String::fromUTF8(hostPath), true), true);
}

inline basq::IFileSystem* localFS() {
  static basq::P<basq::CFileSystem> fs = basq::CFileSystem::getDefault();
  return fs.get();
}

}  // namespace strxtest
