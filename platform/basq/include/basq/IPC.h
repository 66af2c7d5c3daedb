#pragma once
// Local IPC over AF_UNIX stream sockets.
//
// An address (application ID, name, global flag) names one socket file:
// global endpoints live under $WINSIM_ROOT/run/<appID>/ and are open to
// every local user (servers check the peer where it matters), per-user
// ones under $XDG_RUNTIME_DIR/<appID>/ (or /tmp/<appID>-<uid>/) in a 0700
// folder that must belong to the user. An endpoint whose path would pass
// the 108 bytes of a socket name lives instead in a folder named by a
// digest of that path, under /run/strx/ (global) or $XDG_RUNTIME_DIR/strx/
// or /tmp/strx-<uid>/ (per user), with the same modes.
//
// A client talks only to an endpoint of its own user or root: the folder
// must belong to one of them and be closed to other writers, and so must
// its parent unless that is a sticky folder of root's (like /tmp); the
// server's uid (SO_PEERCRED) must be the client's own or 0. Anything else
// is a CIPCError unsafeEndpoint, and nothing is sent.
//
// Every server learns its peer's uid and pid (SO_PEERCRED). On accepting,
// the server sends one byte, 1 admitted or 0 refused, so a refused client
// gets a clear error instead of a silent close. After that the connection
// is a plain byte stream; messages travel as a uint32 little-endian length
// followed by the message data (writeFramedMessage/readFramedMessage).

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <vector>

#include "basq/Base.h"
#include "basq/Buffer.h"
#include "basq/Error.h"
#include "basq/Stream.h"
#include "basq/String.h"

namespace basq {

class CAccessControl;
namespace detail {
class CFDWatchThread;
}

class CIPCAddress {
 public:
  CIPCAddress() = default;
  CIPCAddress(const String& appID, const String& name, bool global = true);

  const String& getAppID() const { return m_appID; }
  const String& getName() const { return m_name; }
  bool isGlobal() const { return m_global; }
  bool isEmpty() const { return m_appID.isEmpty() && m_name.isEmpty(); }
  bool operator==(const CIPCAddress& o) const {
    return m_appID == o.m_appID && m_name == o.m_name && m_global == o.m_global;
  }
  String toString() const;

  // The socket file. Throws CInvalidArgError for an empty address or names
  // that are not single path components.
  String getSocketPath() const;
  // Makes the endpoint folder (and checks an existing one is ours).
  String ensureEndpointFolder() const;

 private:
  String m_appID, m_name;
  bool m_global = true;
};

class CIPCError : public CError {
 public:
  enum Code : int {
    noServer = 1,
    refused = 2,
    addressInUse = 3,
    brokenConnection = 4,
    badMessage = 5,
    unsafeEndpoint = 6,  // another user could have made the folder or runs the server
  };
  CIPCError(Code code, const String& message, const CProps& props = CProps());
  static const char* errorCodeDomain() { return "ipc"; }
  BASQ_ERROR_CLONE(CIPCError)
};

// A stream over a connected socket or pipe descriptor, which it owns.
class CSocketStream : public CBase, public virtual IIOStream {
 public:
  explicit CSocketStream(int fd, const String& description = String());
  ~CSocketStream() override;
  CSocketStream(const CSocketStream&) = delete;
  CSocketStream& operator=(const CSocketStream&) = delete;

  int64_t getLength() override;
  int64_t getPosition() override;  // bytes read so far
  CURI getURI() override { return CURI(m_description); }
  void seek(int64_t position) override;
  P<IStreamLock> lockRange(int64_t start, int64_t length, LockType type) override;
  void close() override;

  void read(void* buffer, int64_t count) override;
  int64_t readLax(void* buffer, int64_t count) override;
  int64_t readAvailable(void* buffer, int64_t count) override;
  bool waitReadable(CTimeSpan timeout) override;
  bool isEndOfStream() override;
  bool isEndOfStream_NonBlocking() override;

  void write(const void* data, int64_t count, IWriteBarrier* barrier = nullptr) override;
  void writeKeepBuffer(const TConstBufferSlice<unsigned char>& slice, IWriteBarrier* barrier = nullptr) override;
  P<IWriteBarrier> createWriteBarrier(IWriteBarrier* parent = nullptr) override;
  void flush() override {}
  void setLength(int64_t length) override;

  // Ends the sending direction; the peer then sees the end of its input.
  void shutdownWrite();
  int getFD() const { return m_fd; }

 private:
  int64_t readSome(void* buffer, int64_t count, bool wait);
  // No lock: one reader and one writer at a time, as for any stream.
  // constant after construction (close shuts the socket, the destructor
  // closes the descriptor)
  const int m_fd;
  const String m_description;
  // the reading side's
  int64_t m_read = 0;
  bool m_eof = false;
};

// One end of an IPC connection.
class IConnection : public virtual IBase {
 public:
  virtual P<IInStream> getInStream() = 0;
  virtual P<IOutStream> getOutStream() = 0;
  // Closing twice is harmless; the last release closes too.
  virtual void close() = 0;
  // The peer's credentials as the kernel saw them when it connected; -1
  // where they are not known.
  virtual int64_t getPeerUID() const = 0;
  virtual int64_t getPeerPID() const = 0;
};

// A connection over one socket.
class CSocketConnection : public CBase, public virtual IConnection {
 public:
  CSocketConnection(int fd, const String& description);
  ~CSocketConnection() override;

  P<IInStream> getInStream() override { return m_stream.get(); }
  P<IOutStream> getOutStream() override { return m_stream.get(); }
  void close() override { m_stream->close(); }
  int64_t getPeerUID() const override { return m_uid; }
  int64_t getPeerPID() const override { return m_pid; }
  CSocketStream& stream() { return *m_stream; }

 private:
  // constant after construction
  P<CSocketStream> m_stream;
  int64_t m_uid = -1, m_pid = -1;
};

class CIPCClientConnection : public CSocketConnection {
 public:
  // Connects or throws CIPCError (noServer when nothing listens, refused
  // when the server does not admit this process).
  explicit CIPCClientConnection(const CIPCAddress& address);
  // Null when no server listens there; never waits for one to appear.
  static P<CIPCClientConnection> connectIfServerAvailable(const CIPCAddress& address);
  const CIPCAddress& getAddress() const { return m_address; }

 private:
  struct Adopt {};
  CIPCClientConnection(int fd, const CIPCAddress& address, Adopt);
  static int connectSocket(const CIPCAddress& address, bool& noServer);
  CIPCAddress m_address;  // constant after construction
};

class CIPCServer : public CBase {
 public:
  class IConnectHandler : public virtual IBase {
   public:
    // Called on the server's accept thread for each admitted client.
    virtual void onIPCConnect(IConnection* connection) = 0;
  };

  // Listens from construction on. A live server at the address is a
  // CIPCError addressInUse; a stale socket file is replaced. flag has no
  // meaning on this platform. With access control, only peers it admits
  // get through; others are refused and logged.
  CIPCServer(const CIPCAddress& address, IConnectHandler* handler /* kept */, bool flag = false,
             const CAccessControl* accessControl /* kept */ = nullptr);
  ~CIPCServer() override;
  CIPCServer(const CIPCServer&) = delete;
  CIPCServer& operator=(const CIPCServer&) = delete;

  const CIPCAddress& getAddress() const { return m_address; }
  // Stops accepting and removes the socket file; open connections stay.
  void stop();

 private:
  void acceptOne();
  // No lock. constant after construction
  CIPCAddress m_address;
  String m_path;
  P<IConnectHandler> m_handler;
  P<CAccessControl> m_access;
  ino_t m_inode = 0;
  // Set by the constructor; stop (the owner's thread) ends the accept
  // thread before it closes the descriptor.
  int m_listenFD = -1;
  P<detail::CFDWatchThread> m_thread;
};

// On while at least one client holds a connection to its address.
class CIPCPressureSwitch : public CBase {
 public:
  // With access control, only peers it admits can press the switch; others
  // are refused and logged, as by CIPCServer.
  CIPCPressureSwitch(const CIPCAddress& address, bool flag = false,
                     const CAccessControl* accessControl /* kept */ = nullptr);
  ~CIPCPressureSwitch() override;
  bool isOn();
  // Presses the switch at the address for as long as the result is held.
  static P<CIPCClientConnection> press(const CIPCAddress& address) { return new CIPCClientConnection(address); }

 private:
  class CHandler;
  std::mutex m_mutex;
  std::vector<P<IConnection>> m_connections;  // guarded by m_mutex (the accept thread adds)
  P<CIPCServer> m_server;                     // constant after construction
};

// What a server that any local user may reach allows each of them: a bound
// on the connections one uid holds at a time (more are closed at once) and
// the time a connection may stay silent before it is dropped.
struct CIPCSessionLimits {
  int maxConnectionsPerUID = 8;
  int64_t idleTimeoutMillis = 60000;
};

// Framing of messages: uint32 little-endian length, then the data.
// Reading refuses lengths above maxLength with CIPCError badMessage.
void writeFramedMessage(IOutStream& out, const void* data, uint32_t length);
TBuffer<unsigned char> readFramedMessage(IInStream& in, uint32_t maxLength = 64u << 20);

}  // namespace basq
