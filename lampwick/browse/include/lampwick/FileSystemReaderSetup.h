#pragma once
// The file-system kinds the volume reader opens (NTFS, FAT, exFAT), checked
// once per process against the reader library that was loaded.

#include <string>
#include <vector>

namespace lampwickLib::FileSystem {

class FileSystemReaderSetup {
 public:
  // One reader kind: its name and the reader library's type value.
  struct Kind {
    std::string Name;
    unsigned Type;
  };

  // The process-wide object, made on first use (once even when the first
  // uses come at the same time). Fails when the reader library lacks one of
  // the kinds.
  static const FileSystemReaderSetup& EnsureInitialized();

  // In the order they are tried on a volume.
  const std::vector<Kind>& Kinds() const { return m_kinds; }

 private:
  FileSystemReaderSetup();
  std::vector<Kind> m_kinds;
  bool m_registered = false;
};

}  // namespace lampwickLib::FileSystem
