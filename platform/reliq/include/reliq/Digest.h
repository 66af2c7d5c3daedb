#pragma once
// Digest types and running digests.
//
// A digest takes bytes in any number of update calls, then finish; the
// result stays readable until reset. Its running state can be stored in a
// data stream and loaded into a fresh digest of the same type, which then
// continues to the same result: resumable workers keep half-done digests
// across restarts that way.

#include <cstddef>

#include "basq/Base.h"
#include "basq/Buffer.h"
#include "basq/Stream.h"
#include "basq/String.h"

namespace reliq {

class IDigestType;

class IDigest : public virtual basq::IBase {
 public:
  // The shared type object of the digest manager.
  virtual basq::P<IDigestType> getType() const = 0;
  virtual basq::String getTypeID() const = 0;
  // Back to the state of no input.
  virtual void reset() = 0;
  // Throws basq::CBadStateError after finish.
  virtual void update(const void* data, size_t n) = 0;
  // Completes the digest; a second call changes nothing.
  virtual void finish() = 0;
  virtual bool isFinished() const = 0;
  // The result length in bytes.
  virtual int getSize() const = 0;
  // The result, getSize() bytes; throws basq::CBadStateError before finish.
  virtual const unsigned char* getResult() const = 0;

  // Stores the running (or finished) state. Loading throws basq::CIOError
  // for a record that is not such a state or is of another digest type, and
  // COpenSSLVersionMismatchError for a state another OpenSSL build made.
  virtual void storeState(basq::CDataOutStream& out) const = 0;
  virtual void loadState(basq::CDataInStream& in) = 0;

  basq::TBuffer<unsigned char> getResultBuffer() const {
    return basq::TBuffer<unsigned char>(getResult(), static_cast<size_t>(getSize()));
  }
};

class IDigestType : public virtual basq::IBase {
 public:
  // The identifier text, e.g. "md4-sha1".
  virtual basq::String getID() const = 0;
  // The digest length in bytes.
  virtual int getDigestLength() const = 0;
  virtual basq::P<IDigest> createDigest() const = 0;

  int getDigestSize() const { return getDigestLength(); }
  // The digest of one buffer.
  basq::TBuffer<unsigned char> digestOf(const void* data, size_t n) const {
    basq::P<IDigest> d = createDigest();
    d->update(data, n);
    d->finish();
    return d->getResultBuffer();
  }
};

}  // namespace reliq
