#pragma once
// The base of every message of the message set, and its framing: a type
// byte, a signed 32-bit body length, then the body. Bodies are the
// messages' fields in the order of their field tables, through the data
// streams (little-endian; strings an uint32 count of UTF-16 units, then the
// units); byte buffers are an int32 length and the bytes.

#include <cstdint>
#include <type_traits>
#include <vector>

#include "basq/Base.h"
#include "basq/Buffer.h"
#include "basq/Error.h"
#include "basq/Props.h"
#include "basq/Stream.h"
#include "basq/Time.h"

namespace strx {

class CBackupMessage : public basq::CBase {
 public:
  // The largest body readMessage accepts; a stored or received length above
  // it is damage, not a message.
  // Chosen: several times the data parts of about 10 MiB that the largest messages carry.
  static constexpr int32_t kMaxBodyLength = 64 * 1024 * 1024;

  virtual int getType() const = 0;
  // The data bytes it carries: what holding it in a queue costs.
  virtual int64_t getCarriedBytes() const { return 0; }

  static void writeMessage(basq::CDataOutStream& out, const CBackupMessage& message);
  // Builds the object of the class the type byte names. An unknown type, a
  // length beyond kMaxBodyLength or the bytes left, or a body that is not
  // read exactly to its end throws CStreamFormatError (invalid content).
  // With unknownType, a message of a type no class knows is read past (its
  // length checked as any other) and its type stored there; the result is
  // then null, and the stream stays in step.
  static basq::P<CBackupMessage> readMessage(basq::CDataInStream& in, int* unknownType = nullptr);
  // Null when no byte is waiting (or the stream has ended); otherwise reads
  // the whole message as readMessage, waiting for the rest of it.
  static basq::P<CBackupMessage> readAvailableMessage(basq::IInStream& stream, int* unknownType = nullptr);

 protected:
  virtual void storeBody(basq::CDataOutStream& out) const = 0;
  virtual void loadBody(basq::CDataInStream& in) = 0;

  // Byte buffers inside bodies: an int32 length, then the bytes. Lengths are
  // checked against the bytes left before anything is allocated.
  static void writeBytes(basq::CDataOutStream& out, const basq::TBuffer<unsigned char>& bytes);
  static void readBytes(basq::CDataInStream& in, basq::TBuffer<unsigned char>& bytes);
  // One level of an error chain as the error answers write it: message,
  // domain, code, properties text.
  struct CErrorLevel {
    basq::String message, domain;
    int64_t code = 0;
    basq::CProps props;
  };
  static void writeErrorLevel(basq::CDataOutStream& out, const basq::CError& error);
  static CErrorLevel readErrorLevel(basq::CDataInStream& in);
  // The chain, outermost first, each level rebuilt in its best class.
  static basq::P<basq::CError> rebuildErrorChain(const std::vector<CErrorLevel>& levels);

  // A buffer that may be absent: a bool, then the buffer when present.
  static void writeOptionalBytes(basq::CDataOutStream& out, const basq::TBuffer<unsigned char>* bytes);
  static basq::P<basq::TBuffer<unsigned char>> readOptionalBytes(basq::CDataInStream& in);

  // The wire form of each field kind. A message's field table is walked
  // with one or the other, so its store and load cannot drift apart.
  // Enumerations travel as int32.
  class CFieldWriter {
   public:
    explicit CFieldWriter(basq::CDataOutStream& out) : m_out(out) {}
    void operator()(int32_t v) { m_out.writeInt32(v); }
    void operator()(int64_t v) { m_out.writeInt64(v); }
    void operator()(bool v) { m_out.writeBool(v); }
    void operator()(const basq::String& v) { m_out.writeString(v); }
    void operator()(basq::CTime v) { m_out.writeTime(v); }
    void operator()(basq::CTimeSpan v) { m_out.writeTimeSpan(v); }
    void operator()(const basq::TBuffer<unsigned char>& v) { writeBytes(m_out, v); }
    void operator()(const basq::PC<basq::TBuffer<unsigned char>>& v) { writeOptionalBytes(m_out, v.get()); }
    template <class E, std::enable_if_t<std::is_enum_v<E>, int> = 0>
    void operator()(E v) {
      static_assert(sizeof(E) == 4, "enumerations travel as int32");
      m_out.writeInt32(static_cast<int32_t>(v));
    }

   private:
    basq::CDataOutStream& m_out;
  };

  class CFieldReader {
   public:
    explicit CFieldReader(basq::CDataInStream& in) : m_in(in) {}
    void operator()(int32_t& v) { v = m_in.readInt32(); }
    void operator()(int64_t& v) { v = m_in.readInt64(); }
    void operator()(bool& v) { v = m_in.readBool(); }
    void operator()(basq::String& v) { v = m_in.readString(); }
    void operator()(basq::CTime& v) { v = m_in.readTime(); }
    void operator()(basq::CTimeSpan& v) { v = m_in.readTimeSpan(); }
    void operator()(basq::TBuffer<unsigned char>& v) { readBytes(m_in, v); }
    void operator()(basq::PC<basq::TBuffer<unsigned char>>& v) { v = readOptionalBytes(m_in); }
    template <class E, std::enable_if_t<std::is_enum_v<E>, int> = 0>
    void operator()(E& v) {
      static_assert(sizeof(E) == 4, "enumerations travel as int32");
      v = static_cast<E>(m_in.readInt32());
    }

   private:
    basq::CDataInStream& m_in;
  };
};

// A message whose body is its field table: Self declares, public,
//   template <class M, class F> static void fields(M& m, F& f)
// calling f on each field in wire order (M is Self or const Self).
template <int kType, class Self>
class TTabledMessage : public CBackupMessage {
 public:
  int getType() const override { return kType; }

 protected:
  void storeBody(basq::CDataOutStream& out) const override {
    CFieldWriter writer(out);
    Self::fields(static_cast<const Self&>(*this), writer);
  }
  void loadBody(basq::CDataInStream& in) override {
    CFieldReader reader(in);
    Self::fields(static_cast<Self&>(*this), reader);
  }
};

}  // namespace strx
