#pragma once
// CLockFile: holds an flock on a lock file while it lives. Type 1 (read)
// is shared with other readers, type 2 (write) excludes everyone.
//
// A lock file removed on release is a classic race (a waiter may lock the
// removed file while a newcomer creates a fresh one); taking the lock
// therefore checks that the locked file is still the one at the path and
// tries again when it is not, and removing needs the lock exclusively.

#include "basq/Path.h"
#include "basq/URI.h"

namespace basq {

class IFileSystem;

class CLockFile : public CBase {
 public:
  enum LockType : int { lockTypeRead = 1, lockTypeWrite = 2 };

  // wait: block until the lock is free; otherwise a lock held elsewhere
  // throws CLockFileError at once. deleteWhenReleased: remove the file when
  // the last holder lets go.
  CLockFile(const TPathImpl<CWindowsPathTraits>& path, LockType type, bool wait = false,
            bool deleteWhenReleased = true);
  // On a file system: local ones lock as above; others can only create the
  // file and hold no real lock.
  CLockFile(IFileSystem* fileSystem, const CURI& uri, LockType type, bool wait = false, bool deleteWhenReleased = true);
  ~CLockFile() override;
  CLockFile(const CLockFile&) = delete;
  CLockFile& operator=(const CLockFile&) = delete;

  LockType getType() const { return m_type; }
  const TPathImpl<CWindowsPathTraits>& getPath() const { return m_path; }
  bool isHeld() const { return m_fd >= 0; }
  // Lets go early; the destructor does it otherwise.
  void unlock() noexcept;

 private:
  void acquire(bool wait);
  TPathImpl<CWindowsPathTraits> m_path;
  std::string m_host;
  LockType m_type;
  bool m_delete;
  int m_fd = -1;
};

}  // namespace basq
