/*
 * Turns a stored, possibly encrypted stream into plain bytes, which the content stream then reads
 * from the start, and remembers whether a cipher other than the null one was used.
 */
#include "strx/ReaderBase.h"

#include "basq/Error.h"
#include "strx/CompressEncrypt.h"

namespace strx {

CReaderBase::CReaderBase()
    : m_contentBuffer(new basq::CBufferStream(&m_content, 2.0)), m_contentStream(m_contentBuffer.get()) {}

void CReaderBase::load(basq::CDataInStream& in, reliq::CPasswordKeyCache* keyCache) {
  if (!keyCache) throw basq::CInvalidArgError("CReaderBase::load", "no password key cache");
  m_contentStream.seek(0);
  CipherID cipher = cipherNull;
  decompressDecrypt(in, *keyCache, m_scratch, m_content, &cipher, m_maxContentBytes);
  m_wasEncrypted = cipher != cipherNull;
}

}  // namespace strx
