#pragma once
// Gives a disk a new content ID the first time it is about to change, so
// that a child made from the old state notices that its parent changed. The
// new ID is written into the descriptor's area on disk and set into the
// disk's descriptor in memory. At most once per updater; while updates are
// off nothing happens. One thread at a time.

#include "basq/Base.h"
#include "basq/FileSystem.h"
#include "basq/Stream.h"
#include "basq/URI.h"
#include "diskform/VMDKDescriptor.h"

namespace diskform {

class CVMDKSparseExtentFile;

class CVMDKContentIDUpdater : public basq::CBase {
 public:
  // descriptorURI: the file that holds the disk's descriptor (the disk's
  // main file).
  CVMDKContentIDUpdater(basq::IFileSystem* fileSystem, const basq::CURI& descriptorURI, CVMDKDescriptor* descriptor);
  // Only for a disk whose descriptor lies in an extent file that changes.
  CVMDKContentIDUpdater(const basq::CURI& descriptorURI, CVMDKDescriptor* descriptor);

  // Called by an extent file before each change, after its access check and
  // before anything is written. Errors leave the ID unchanged and the next
  // change tries again.
  void onDiskAboutToChange(CVMDKSparseExtentFile& extentFile);
  void setContentIDUpdatesEnabled(bool enabled) { m_updatesEnabled = enabled; }
  bool getContentIDChanged() const { return m_contentIDChanged; }

 protected:
  // The descriptor file opened for reading and writing, when the descriptor
  // lies outside the extent file that changes.
  virtual basq::P<basq::IIOStream> openDescriptorFile();

 private:
  basq::P<basq::IFileSystem> m_fileSystem;
  basq::CURI m_descriptorURI;
  basq::P<CVMDKDescriptor> m_descriptor;
  bool m_contentIDChanged = false;
  bool m_updatesEnabled = true;
};

}  // namespace diskform
