#pragma once
// One backed-up volume of one revision as a stream of exactly the volume's
// bytes at backup time: the volume folder's disk is opened, the small
// partition table in front of the volume read, and the first partition
// returned as a window. An older revision's child disk reads through its
// parents by itself, so every revision reads like the newest.
//
// Holds no open state: each create call opens the disk anew, and the
// stream it returns owns the disk. A stream is used by one thread at a time.

#include "basq/FileSystem.h"
#include "basq/Stream.h"
#include "basq/URI.h"
#include "strx/EngineEnums.h"

namespace strx {

class CImageBackupVolumeDataAccessor : public basq::CBase, public virtual basq::IBase {
 public:
  // volumeFolder: a volume folder of a revision (or of "base"). The password
  // is for the encrypted variants, empty otherwise. Nothing is opened yet.
  CImageBackupVolumeDataAccessor(basq::IFileSystem* fileSystem, const basq::CURI& volumeFolder, BackupFormat format,
                                 const basq::String& password);
  CImageBackupVolumeDataAccessor(const CImageBackupVolumeDataAccessor&) = default;
  CImageBackupVolumeDataAccessor& operator=(const CImageBackupVolumeDataAccessor&) = default;

  // sequential only matters for the hash-file format: reads ahead in
  // parallel instead of caching recent grains.
  basq::P<basq::IInStream> createInStream(bool sequential);
  basq::P<basq::IIOStream> createIOStream(bool sequential);
  // Hash-file format: lets the opened child disk be written.
  void setGristAllowWritingWithParentDisk(bool allow) { m_gristAllowWriteWithParent = allow; }

  const basq::CURI& getVolumeFolderURI() const { return m_volumeFolder; }

 protected:
  basq::P<basq::IIOStream> createStream(basq::IIOStream::Access access, bool sequential);

 private:
  basq::P<basq::IIOStream> openVMDKDiskStream(basq::IIOStream::Access access, int64_t& diskSize,
                                              int64_t& sectorSize);
  basq::P<basq::IIOStream> openGristDiskStream(basq::IIOStream::Access access, bool sequential, int64_t& diskSize,
                                               int64_t& sectorSize);

  basq::P<basq::IFileSystem> m_fileSystem;
  basq::CURI m_volumeFolder;
  BackupFormat m_format;
  basq::String m_password;
  bool m_gristAllowWriteWithParent = false;
};

}  // namespace strx
