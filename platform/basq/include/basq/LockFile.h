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
  // A lock of type 2 that one writer holds on any file system, without
  // waiting: local ones lock as above; a share's file is held open so that
  // no other client opens it (the server lets go when the holder's
  // connection ends, a killed process's too); elsewhere (WebDAV, the cloud
  // services) the lock is a folder with its holder's record, which a
  // newcomer takes over as RemoteLock.h says. CLockFileError while held.
  static P<CLockFile> holdEverywhere(IFileSystem* fileSystem, const CURI& uri);
  ~CLockFile() override;
  CLockFile(const CLockFile&) = delete;
  CLockFile& operator=(const CLockFile&) = delete;

  LockType getType() const { return m_type; }
  const TPathImpl<CWindowsPathTraits>& getPath() const { return m_path; }
  bool isHeld() const { return m_fd >= 0 || m_held; }
  // Lets go early; the destructor does it otherwise.
  void unlock() noexcept;
  // Throws CLockLostError once a lock that other writers can take over (a
  // server's, RemoteLock.h) is not this holder's any more; askServer reads
  // its record back first (before a write of what the lock guards). The
  // kernel's locks and a share's held file cannot be taken over.
  void checkHeld(bool askServer) const;
  // A lock that other writers can take over: the holder's token, a name of
  // its own for what it stages; empty for the others.
  String getHolderToken() const;

 private:
  CLockFile() = default;
  void acquire(bool wait);
  TPathImpl<CWindowsPathTraits> m_path;
  std::string m_host;
  LockType m_type = lockTypeWrite;
  bool m_delete = true;
  int m_fd = -1;
  // A share's or a server's hold. unlock() lets it go before the descriptor
  // and the destructor calls unlock(), so no release rests on the members'
  // order; declared last, it would still go first without that call.
  P<CBase> m_held;
};

}  // namespace basq
