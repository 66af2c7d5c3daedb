#pragma once
// CStagingFile: the new content of a file, written under a staging name in
// a folder and then renamed over the file in one step. Everything goes
// through one descriptor of the folder, so nothing planted under a name in
// it can redirect the write: the staging file is made with O_EXCL and
// O_NOFOLLOW and replaces the target with renameat.
//
// A writer holds a lock on its staging file from its making until it is
// renamed or removed. A staging file nobody holds is a killed writer's: the
// next writer of the same target removes it. A writer checks after taking
// its lock that its file still has its name, and starts again when another
// writer removed it in between, so no age is needed to tell them apart.

#include <functional>
#include <string>

#include "basq/Base.h"

namespace basq {

class CStagingFile {
 public:
  // Looks at the open folder before anything is made in it (may throw).
  using FolderCheck = std::function<void(int folderFD, const std::string& hostFolder)>;

  // hostTarget: the host path of the file to replace. hostStaging: the
  // staging file's host path; empty for a fresh name beside the target
  // ("." name ".~" 16 hex digits ".tmp"). mode: of the new file (before the
  // umask). Removes the unheld staging files of the target, and an unheld
  // file at an explicit staging path. CFileSystemError on failure.
  CStagingFile(const std::string& hostTarget, int mode, const std::string& hostStaging = std::string(),
               const FolderCheck& checkFolder = FolderCheck());
  ~CStagingFile();
  CStagingFile(const CStagingFile&) = delete;
  CStagingFile& operator=(const CStagingFile&) = delete;

  // The staging file, open for reading and writing; closed by this object.
  int getFD() const { return m_fd; }
  const std::string& getHostStagingPath() const { return m_hostStaging; }
  // Makes the content durable, renames it over hostTarget (the
  // constructor's when empty) and syncs the folder. The staging file is
  // gone afterwards, also when this throws.
  void commit(const std::string& hostTarget = std::string());
  // Removes the staging file; only the first of commit and discard acts.
  void discard() noexcept;

  // A name a writer of target gives its staging file beside it (also the
  // twelve-digit form older writers used).
  static bool isStagingNameOf(const std::string& entry, const std::string& targetName);

 private:
  void create(const std::string& name, bool explicitName);

  std::string m_hostTarget, m_hostFolder, m_hostStaging, m_stagingName;
  int m_folder = -1;
  int m_fd = -1;
  int m_mode;
  bool m_done = false;
};

}  // namespace basq
