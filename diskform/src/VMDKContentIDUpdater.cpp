/*
 * Gives the disk a new content ID before its first change and does nothing on later calls. If the
 * descriptor lives in the extent file being changed, that file's own stream is used, otherwise the
 * descriptor file is opened.
 */
#include "diskform/VMDKContentIDUpdater.h"

#include "basq/Error.h"
#include "diskform/VMDKDescriptorAccessor.h"
#include "diskform/VMDKLowLevelFileStream.h"
#include "diskform/VMDKSparseExtentFile.h"

namespace diskform {

CVMDKContentIDUpdater::CVMDKContentIDUpdater(const basq::CURI& descriptorURI, CVMDKDescriptor* descriptor)
    : m_descriptorURI(descriptorURI.toNormalized()), m_descriptor(descriptor) {}

CVMDKContentIDUpdater::CVMDKContentIDUpdater(basq::IFileSystem* fileSystem, const basq::CURI& descriptorURI,
                                             CVMDKDescriptor* descriptor)
    : m_fileSystem(fileSystem), m_descriptorURI(descriptorURI.toNormalized()), m_descriptor(descriptor) {}

// An updater built without a file system can serve only a descriptor embedded in the extent file.
basq::P<basq::IIOStream> CVMDKContentIDUpdater::openDescriptorFile() {
  if (!m_fileSystem)
    throw basq::CError("Internal error: no file system to open the VMDK descriptor file '" +
                           m_descriptorURI.toString(true) + "'",
                       basq::String(), -1);
  return openVMDKFileStream(m_fileSystem, m_descriptorURI, basq::IIOStream::accessReadWrite);
}

void CVMDKContentIDUpdater::onDiskAboutToChange(CVMDKSparseExtentFile& extentFile) {
  if (m_contentIDChanged || !m_updatesEnabled) return;
  basq::P<basq::IIOStream> stream =
      extentFile.getURI().toNormalized() == m_descriptorURI ? extentFile.getStream() : openDescriptorFile();
  basq::P<CVMDKDescriptorAccessor> accessor = new CVMDKDescriptorAccessor(stream, basq::IIOStream::accessReadWrite);
  const uint32_t id = accessor->changeContentID();
  accessor->storeDescriptor(true);
  m_descriptor->setContentID(id);
  // Set last: when opening or storing throws, the flag stays false and the next change tries
  // again.
  m_contentIDChanged = true;
}

}  // namespace diskform
