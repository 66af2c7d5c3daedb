#include "strx/ImageBackupDiskRestoreParams.h"

#include <wx/fileconf.h>

#include "basq/Error.h"

namespace strx {

using basq::CURI;
using basq::String;

CImageBackupDiskRestoreParams::CDisk::CDisk(const CURI& relativeRevisionFolderURI, const String& sourceDiskSignature,
                                            const String& destDiskPath)
    : m_relativeRevisionFolderURI(relativeRevisionFolderURI),
      m_sourceDiskSignature(sourceDiskSignature),
      m_destDiskPath(destDiskPath) {
  const char* function = "CImageBackupDiskRestoreParams::CDisk constructor";
  if (relativeRevisionFolderURI.hasScheme() || relativeRevisionFolderURI.getPath().startsWith(u"/"))
    throw basq::CInvalidArgError(function, "relativeRevisionFolderURI must be relative.");
  if (relativeRevisionFolderURI.isEmpty())
    throw basq::CInvalidArgError(function, "relativeRevisionFolderURI must not be empty.");
  if (sourceDiskSignature.isEmpty()) throw basq::CInvalidArgError(function, "sSourceDiskSignature must not be empty.");
  if (destDiskPath.isEmpty()) throw basq::CInvalidArgError(function, "sDestDiskPath must not be empty.");
}

void CImageBackupDiskRestoreParams::addDisk(const CURI& relativeRevisionFolderURI, const String& sourceDiskSignature,
                                            const String& destDiskPath) {
  m_disks.add(CDisk(relativeRevisionFolderURI, sourceDiskSignature, destDiskPath));
}

void CImageBackupDiskRestoreParams::writeAdditionalConfig(wxFileConfig& config) const {
  writeVal(config, u"diskCount", basq::toString(int64_t(m_disks.size())));
  for (size_t i = 0; i < m_disks.size(); ++i) {
    const String group = u"disk" + basq::toString(int64_t(i)) + u"/";
    writeVal(config, group + u"relRevisionFolderURI", m_disks[i].getRelativeRevisionFolderURI().toString(false));
    writeVal(config, group + u"sourceDiskSignature", m_disks[i].getSourceDiskSignature());
    writeVal(config, group + u"destDiskPath", m_disks[i].getDestDiskPath());
  }
}

void CImageBackupDiskRestoreParams::readAdditionalConfig(wxFileConfig& config) {
  m_disks.clear();
  const int64_t count = basq::parseInt64(readVal(config, u"diskCount"), true);
  for (int64_t i = 0; i < count; ++i) {
    const String group = u"disk" + basq::toString(i) + u"/";
    const String uri = readVal(config, group + u"relRevisionFolderURI");
    const String signature = readVal(config, group + u"sourceDiskSignature");
    const String dest = readVal(config, group + u"destDiskPath");
    m_disks.add(CDisk(CURI(uri), signature, dest));
  }
}

}  // namespace strx
