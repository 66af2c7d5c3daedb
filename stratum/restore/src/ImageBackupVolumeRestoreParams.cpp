#include "strx/ImageBackupVolumeRestoreParams.h"

#include <wx/fileconf.h>

#include "basq/Error.h"

namespace strx {

using basq::CURI;
using basq::String;

CImageBackupVolumeRestoreParams::CVolume::CVolume(const CURI& relativeVolumeBackupFolderURI,
                                                  const String& destDevicePath)
    : m_relativeVolumeBackupFolderURI(relativeVolumeBackupFolderURI), m_destDevicePath(destDevicePath) {
  const char* function = "CImageBackupVolumeRestoreParams::CVolume constructor";
  if (relativeVolumeBackupFolderURI.hasScheme() || relativeVolumeBackupFolderURI.getPath().startsWith(u"/"))
    throw basq::CInvalidArgError(function, "relativeVolumeBackupFolderURI must be relative.");
  if (relativeVolumeBackupFolderURI.isEmpty())
    throw basq::CInvalidArgError(function, "relativeVolumeBackupFolderURI must not be empty.");
  if (destDevicePath.isEmpty()) throw basq::CInvalidArgError(function, "sDestDevicePath must not be empty.");
}

void CImageBackupVolumeRestoreParams::addVolume(const CURI& relativeVolumeBackupFolderURI,
                                                const String& destDevicePath) {
  m_volumes.add(CVolume(relativeVolumeBackupFolderURI, destDevicePath));
}

void CImageBackupVolumeRestoreParams::writeAdditionalConfig(wxFileConfig& config) const {
  writeVal(config, u"volumeCount", basq::toString(int64_t(m_volumes.size())));
  for (size_t i = 0; i < m_volumes.size(); ++i) {
    const String group = u"volume" + basq::toString(int64_t(i)) + u"/";
    writeVal(config, group + u"relSourceURI", m_volumes[i].getRelativeVolumeBackupFolderURI().toString(false));
    writeVal(config, group + u"destDevicePath", m_volumes[i].getDestDevicePath());
  }
}

void CImageBackupVolumeRestoreParams::readAdditionalConfig(wxFileConfig& config) {
  m_volumes.clear();
  const int64_t count = basq::parseInt64(readVal(config, u"volumeCount"), true);
  for (int64_t i = 0; i < count; ++i) {
    const String group = u"volume" + basq::toString(i) + u"/";
    const String uri = readVal(config, group + u"relSourceURI");
    const String dest = readVal(config, group + u"destDevicePath");
    m_volumes.add(CVolume(CURI(uri), dest));
  }
}

}  // namespace strx
