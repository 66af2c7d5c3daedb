#pragma once
// Base of the readers of stored files: reads one compress-and-encrypt
// envelope into a content buffer, from which the subclass reads its records.

#include <cstdint>

#include "basq/Base.h"
#include "basq/Buffer.h"
#include "basq/Stream.h"
#include "reliq/PasswordKeyCache.h"

namespace strx {

class CReaderBase : public basq::CBase {
 public:
  CReaderBase();
  CReaderBase(const CReaderBase&) = delete;
  CReaderBase& operator=(const CReaderBase&) = delete;

  // Replaces the content with the plain bytes of the envelope at `in`.
  virtual void load(basq::CDataInStream& in, reliq::CPasswordKeyCache* keyCache);

  // The working buffer of a load stays for the next one; a reader loaded
  // once lets it go.
  void releaseScratch() { m_scratch = basq::TBuffer<unsigned char>(); }

  // True when the envelope named a cipher other than the null cipher.
  bool getWasEncrypted() const { return m_wasEncrypted; }
  int64_t getDataPosition() { return m_contentStream.getPosition(); }

 protected:
  basq::CDataInStream& getContentStream() { return m_contentStream; }
  const basq::TBuffer<unsigned char>& getContent() const { return m_content; }
  // For readers that also take content stored without an envelope.
  void setWasEncrypted(bool encrypted) { m_wasEncrypted = encrypted; }
  // For readers of contents whose writer keeps them small: an envelope
  // that claims more is refused before its payload is decrypted.
  void limitContent(int64_t maxBytes) { m_maxContentBytes = maxBytes; }

 private:
  basq::TBuffer<unsigned char> m_content;
  basq::P<basq::CBufferStream> m_contentBuffer;
  basq::CDataInStream m_contentStream;
  basq::TBuffer<unsigned char> m_scratch;
  bool m_wasEncrypted = false;
  int64_t m_maxContentBytes = INT32_MAX;
};

}  // namespace strx
