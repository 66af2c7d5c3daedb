#pragma once
// The ID of a data item: seven tokens joined by "-": total size, block size,
// block digest ID, full-data digest ID, full-data digest (base64), name
// digest ID, name hash (base64). Numbers in hexadecimal.

#include <cstdint>

#include "basq/Base.h"
#include "basq/Buffer.h"
#include "basq/String.h"
#include "reliq/Digest.h"

namespace strx {

class CDataItemID : public basq::CBase, public virtual basq::IBase {
 public:
  CDataItemID() = default;
  // Taken unchanged, without a check.
  explicit CDataItemID(const basq::String& text) : m_text(text) {}
  CDataItemID(int64_t totalDataSize, int32_t blockSize, const reliq::IDigestType* blockDigestType,
              const reliq::IDigestType* fullDataDigestType, const basq::TBuffer<unsigned char>& fullDataDigest,
              const reliq::IDigestType* nameDigestType, const basq::TBuffer<unsigned char>& nameHash);
  CDataItemID(const CDataItemID& o) : basq::IBase(), basq::CBase(), m_text(o.m_text) {}
  CDataItemID& operator=(const CDataItemID& o) {
    m_text = o.m_text;
    return *this;
  }

  const basq::String& toString() const { return m_text; }
  int64_t extractSize() const;
  void extractFields(int64_t& totalDataSize, int32_t& blockSize, basq::P<reliq::IDigestType>& blockDigestType,
                     basq::P<reliq::IDigestType>& fullDataDigestType, basq::TBuffer<unsigned char>& fullDataDigest,
                     basq::P<reliq::IDigestType>& nameDigestType, basq::TBuffer<unsigned char>& nameHash) const;
  static bool isValid(const basq::String& text);
  // Valid and as our writer writes it: an ID read from stored bytes names
  // storage files, so no other spelling of the same fields is taken.
  static bool isAsWritten(const basq::String& text);
  // The digest of the UTF-8 text name + "/" + streamName.
  static void calcNameHash(basq::TBuffer<unsigned char>& hash, const basq::String& name,
                           const basq::String& streamName, const reliq::IDigestType* nameDigestType);

  bool operator==(const CDataItemID& o) const { return m_text == o.m_text; }
  bool operator!=(const CDataItemID& o) const { return !(m_text == o.m_text); }

 protected:
  // The token from pos up to the next "-" (which must follow unless last;
  // with last none may follow). pos moves past it.
  basq::String nextToken(size_t& pos, bool last) const;
  static basq::P<reliq::IDigestType> parseDigestType(const basq::String& text);
  static void parseBuffer(basq::TBuffer<unsigned char>& buffer, const basq::String& text);

 private:
  basq::String m_text;
};

}  // namespace strx
