#include "strx/BackupPath.h"

namespace strx {

CBackupPath::CBackupPath(const CNativePath& path, const CNativePath& base)
    : CUniversalPathBase(path.isEmpty() ? basq::String() : path.toAbsolute(base).toString(),
                         *IBackupPathType::get(IBackupPathType::windowsPath)) {}

CBackupPath::CBackupPath(const basq::TPathImpl<basq::CUnixPathTraits>& path,
                         const basq::TPathImpl<basq::CUnixPathTraits>& base)
    : CUniversalPathBase(path.isEmpty() ? basq::String() : path.toAbsolute(base).toString(),
                         *IBackupPathType::get(IBackupPathType::posixPath)) {}

CBackupPath CBackupPath::fromLegacyBackupPath(const basq::String& legacyPath) {
  if (legacyPath.isEmpty()) return CBackupPath();
  return CBackupPath(IBackupPathType::getTypeFromBackupPath(legacyPath)->normalizeLegacyBackupPath(legacyPath));
}

}  // namespace strx
