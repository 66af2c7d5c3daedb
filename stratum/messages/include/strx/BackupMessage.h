#pragma once
// The base of every message of the message set, and its framing: a type
// byte, a signed 32-bit body length, then the body. Bodies are the
// messages' fields in declaration order through the data streams; byte
// buffers are an int32 length and the bytes.

#include <cstdint>

#include "basq/Base.h"
#include "basq/Buffer.h"
#include "basq/Stream.h"

namespace strx {

class CBackupMessage : public basq::CBase {
 public:
  // The largest body readMessage accepts; a stored or received length above
  // it is damage, not a message.
  static constexpr int32_t kMaxBodyLength = 64 * 1024 * 1024;

  virtual int getType() const = 0;

  static void writeMessage(basq::CDataOutStream& out, const CBackupMessage& message);
  // Builds the object of the class the type byte names. An unknown type, a
  // length beyond kMaxBodyLength or the bytes left, or a body that is not
  // read exactly to its end throws CStreamFormatError (invalid content).
  static basq::P<CBackupMessage> readMessage(basq::CDataInStream& in);

 protected:
  virtual void storeBody(basq::CDataOutStream& out) const = 0;
  virtual void loadBody(basq::CDataInStream& in) = 0;

  // Byte buffers inside bodies: an int32 length, then the bytes. Lengths are
  // checked against the bytes left before anything is allocated.
  static void writeBytes(basq::CDataOutStream& out, const basq::TBuffer<unsigned char>& bytes);
  static void readBytes(basq::CDataInStream& in, basq::TBuffer<unsigned char>& bytes);
  // A buffer that may be absent: a bool, then the buffer when present.
  static void writeOptionalBytes(basq::CDataOutStream& out, const basq::TBuffer<unsigned char>* bytes);
  static basq::P<basq::TBuffer<unsigned char>> readOptionalBytes(basq::CDataInStream& in);
};

}  // namespace strx
