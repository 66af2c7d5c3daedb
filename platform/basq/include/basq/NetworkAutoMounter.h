#pragma once
// Mounts network shares for this process with a login: a mount is a live
// connection to the share. The process holds one set of credentials per
// server at a time, as Windows does: while a mount of a server is held,
// mounting it with another user name fails with ("sys", 1219). A refused
// login is a CFileSystemError with problem 10; an unreachable server keeps
// the share's own error (problem 11).
//
// Thread safety: any thread.

#include <map>

#include "basq/FileSystemLogin.h"
#include "basq/Mutex.h"
#include "basq/SMBFileSystem.h"
#include "basq/URI.h"

namespace basq {

class CNetworkAutoMounter : public CBase {
 public:
  static CNetworkAutoMounter& get();

  // The mount lasts while the result is held. The login is the one the
  // manager holds for the URI (keys "user", "password", "domain", "port"),
  // and connects the URI's share even when given for a folder below it.
  P<IBase> mount(const CURI& uri, IFileSystemLoginManager* logins);
  // Where the share's server listens when the login names no port; 0: the
  // standard ports.
  void setDefaultPort(int port);
  int defaultPort() const;
  void setTimeout(CTimeSpan timeout);
  // The share file system that reaches the URI's server: that of a mount
  // held for it (with its login), else one of guests on the default port.
  P<CSMBFileSystem> fileSystemFor(const CURI& uri);

 private:
  class CMount;
  void unhold(const String& host);

  mutable CMutex m_mutex;
  struct CHeld {
    String user;
    int count = 0;
    P<CSMBFileSystem> shares;  // of the first mount held
  };
  std::map<String, CHeld> m_held;  // guarded by m_mutex; by lower-case host
  int m_defaultPort = 0;           // guarded by m_mutex
  P<CSMBFileSystem> m_guests;      // guarded by m_mutex
  CTimeSpan m_timeout = CTimeSpan::fromSeconds(15);
};

}  // namespace basq
