/*
 * Wraps the file system stream of a VMDK file and makes closing it repeatable. A null m_stream is
 * the closed state: inner() then throws an error with the URI, and a further close() does nothing.
 */
#include "diskform/VMDKLowLevelFileStream.h"

#include "basq/Error.h"

namespace diskform {

CVMDKLowLevelFileStream::CVMDKLowLevelFileStream(basq::IFileSystem* fileSystem, const basq::CURI& uri,
                                                 basq::IIOStream::Access access)
    : m_uri(uri) {
  if (!fileSystem) throw basq::CInvalidArgError("CVMDKLowLevelFileStream::CVMDKLowLevelFileStream", "null file system");
  // A disk being written grows grain by grain at its end.
  using Flags = basq::TFlags<basq::IIOStream::Flags>;
  const Flags flags = (access & basq::IIOStream::accessWrite) ? Flags(basq::IIOStream::flagSequential) : Flags();
  m_stream = fileSystem->createStream(uri, access, flags);
}

CVMDKLowLevelFileStream::~CVMDKLowLevelFileStream() {
  try {
    close();
  } catch (const std::exception&) {
    basq::onExceptionInDestructorIgnored("diskform::CVMDKLowLevelFileStream");
  }
}

// Access to the stream goes through this check so that use after close ends in an error and not in
// a null pointer.
basq::IIOStream* CVMDKLowLevelFileStream::inner() {
  if (!m_stream) basq::CStreamHelper::throwError(basq::CIOError::closed, m_uri, "VMDK file stream is closed");
  return m_stream;
}

void CVMDKLowLevelFileStream::close() {
  if (!m_stream) return;
  // The member is emptied before closing, so if close throws, the destructor does not try to close
  // the same stream again.
  basq::P<basq::IIOStream> s = std::move(m_stream);
  s->close();
}

basq::P<basq::IIOStream> openVMDKFileStream(basq::IFileSystem* fileSystem, const basq::CURI& uri,
                                            basq::IIOStream::Access access) {
  return new CVMDKLowLevelFileStream(fileSystem, uri, access);
}

}  // namespace diskform
