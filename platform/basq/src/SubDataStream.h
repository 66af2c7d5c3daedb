#pragma once
// Named data streams of local entries: the extended attribute
// "user.winstrm.<name>", held in memory while the stream is open.

#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "FileErrors.h"
#include "HostAt.h"
#include "basq/Error.h"
#include "basq/Path.h"
#include "basq/Stream.h"
#include "basq/URI.h"

namespace basq::detail {

// A named data stream is the extended attribute "user.winstrm.<name>" of the
// file (of the link itself, never of what a link points at). A file system
// or entry that keeps no user attributes, or a value larger than it can
// keep, fails with the Windows error 282 as the backup calls do.
inline constexpr int64_t kMaxSubDataStreamSize = 65536;

inline std::string subDataStreamAttrName(const String& name) { return "user.winstrm." + name.toUTF8(); }

[[noreturn]] inline void throwSubDataStreamError(int err, const String& action, const TPathImpl<CWindowsPathTraits>& path, const String& name,
                                          const CURI& uri) {
  if (err == ENODATA)
    throw CFileSystemError(CFileSystemError::notFound, action + " '" + path.toString() + ":" + name + "': no such stream",
                           CProps{{"path", path.toString()}, {"name", name}, {"uri", uri.toString(true)}});
  if (err == ENOTSUP || err == E2BIG || err == ENOSPC || err == ERANGE || err == EPERM) err = 282;
  P<CError> e = createSysError(err, action + " '" + path.toString() + ":" + name + "'",
                               CProps{{"path", path.toString()}, {"name", name}, {"uri", uri.toString(true)}});
  throw CError(*e);
}

class CSubDataStream : public CBufferStream {
 public:
  // fd (taken over, -1 for none): the entry open, whose attribute is
  // written through it rather than by the host path.
  CSubDataStream(std::string host, TPathImpl<CWindowsPathTraits> path, String name, const CURI& uri, bool writable, int fd = -1)
      : m_host(std::move(host)), m_path(std::move(path)), m_name(std::move(name)), m_writable(writable), m_fd(fd) {
    setURI(uri);
  }
  ~CSubDataStream() override {
    if (m_open && m_dirty && !m_failed) {
      try {
        store();
      } catch (...) {
        onExceptionInDestructorIgnored("basq::CSubDataStream");
      }
    }
    if (m_fd >= 0) ::close(m_fd);
  }

  void write(const void* data, int64_t count, IWriteBarrier* barrier = nullptr) override {
    checkWritable();
    if (getPosition() + count > kMaxSubDataStreamSize) fail(E2BIG);
    CBufferStream::write(data, count, barrier);
    m_dirty = true;
  }
  void setLength(int64_t length) override {
    checkWritable();
    if (length > kMaxSubDataStreamSize) fail(E2BIG);
    CBufferStream::setLength(length);
    m_dirty = true;
  }
  void flush() override {
    if (m_open && m_dirty && !m_failed) store();
  }
  void close() override {
    if (!m_open) return;
    bool keep = !m_failed;
    m_open = false;
    CBufferStream::close();
    if (keep && m_dirty) store();
  }
  // Written at close even when nothing is: opening makes the stream.
  void markDirty() { m_dirty = true; }

 private:
  void store() {
    const TBuffer<unsigned char>& b = getBuffer();
    const std::string attr = subDataStreamAttrName(m_name);
    const CHostAt at(m_fd >= 0 ? std::string() : m_host);
    const int rc = m_fd >= 0 ? ::fsetxattr(m_fd, attr.c_str(), b.getData(), b.getUsed(), 0)
                   : at.ok() ? ::lsetxattr(at.path().c_str(), attr.c_str(), b.getData(), b.getUsed(), 0)
                             : -1;
    if (rc != 0) {
      m_failed = true;
      throwSubDataStreamError(errno, "Cannot write", m_path, m_name, getURI());
    }
    m_dirty = false;
  }
  // A stream that failed once is never written: no part of it lands.
  [[noreturn]] void fail(int err) {
    m_failed = true;
    throwSubDataStreamError(err, "Cannot write", m_path, m_name, getURI());
  }

 private:
  void checkWritable() {
    if (!m_writable) CStreamHelper::throwError(CIOError::accessDenied, getURI(), "The stream is read-only");
  }
  std::string m_host;
  TPathImpl<CWindowsPathTraits> m_path;
  String m_name;
  bool m_writable;
  bool m_dirty = false;
  bool m_open = true;
  bool m_failed = false;
  int m_fd;
};

}  // namespace basq::detail
