#include "diskform/VMDKContentIDUpdater.h"

#include "basq/Error.h"
#include "diskform/VMDKDescriptorAccessor.h"
#include "diskform/VMDKSparseExtentFile.h"

namespace diskform {

CVMDKContentIDUpdater::CVMDKContentIDUpdater(const basq::CURI& descriptorURI, CVMDKDescriptor* descriptor)
    : m_descriptorURI(descriptorURI), m_descriptor(descriptor) {}

basq::P<basq::IIOStream> CVMDKContentIDUpdater::openDescriptorFile() {
  throw basq::CNotImplementedError("Opening a separate VMDK descriptor file needs a file system: " +
                                   m_descriptorURI.toString(true));
}

void CVMDKContentIDUpdater::onDiskAboutToChange(CVMDKSparseExtentFile& extentFile) {
  if (m_contentIDChanged || !m_updatesEnabled) return;
  basq::P<basq::IIOStream> stream =
      extentFile.getURI() == m_descriptorURI ? extentFile.getStream() : openDescriptorFile();
  basq::P<CVMDKDescriptorAccessor> accessor = new CVMDKDescriptorAccessor(stream, basq::IIOStream::accessReadWrite);
  const uint32_t id = accessor->changeContentID();
  accessor->storeDescriptor(true);
  m_descriptor->setContentID(id);
  m_contentIDChanged = true;
}

}  // namespace diskform
