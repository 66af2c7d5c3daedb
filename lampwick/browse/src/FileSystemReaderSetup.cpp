#include "lampwick/FileSystemReaderSetup.h"

#include <tsk/libtsk.h>

#include <stdexcept>

namespace lampwickLib::FileSystem {

FileSystemReaderSetup::FileSystemReaderSetup() {
  // FAT detection covers FAT12, FAT16 and FAT32 (and exFAT, which comes
  // after it all the same, for a volume FAT detection passes over).
  const std::vector<Kind> kinds{{"NTFS", TSK_FS_TYPE_NTFS}, {"FAT", TSK_FS_TYPE_FAT_DETECT},
                                {"exFAT", TSK_FS_TYPE_EXFAT}};
  const auto supported = static_cast<unsigned>(tsk_fs_type_supported());
  for (const Kind& kind : kinds)
    if ((supported & kind.Type) != kind.Type) return;
  m_kinds = kinds;
  m_registered = true;
}

const FileSystemReaderSetup& FileSystemReaderSetup::EnsureInitialized() {
  static const FileSystemReaderSetup setup;
  if (!setup.m_registered) throw std::runtime_error("The file system reader's file systems could not be registered");
  return setup;
}

}  // namespace lampwickLib::FileSystem
