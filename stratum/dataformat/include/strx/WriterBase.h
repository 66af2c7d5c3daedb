#pragma once
// Base of the writers that assemble one storage file in memory and store it
// through the compress-and-encrypt envelope. A writer is resumable: its
// state blob holds the content written so far.

#include <cstdint>
#include <functional>
#include <vector>

#include "basq/Base.h"
#include "basq/Buffer.h"
#include "basq/Stream.h"
#include "strx/BackupParams.h"
#include "strx/PieceWorkers.h"

namespace strx {

class CWriterBase : public basq::CBase {
 public:
  explicit CWriterBase(const CBackupParams* params);
  // Rebuilds from a state blob; later writes append to the restored content.
  CWriterBase(const CBackupParams* params, basq::CDataInStream& state);
  CWriterBase(const CWriterBase&) = delete;
  CWriterBase& operator=(const CWriterBase&) = delete;

  // The head (storeHead) and the envelope of the whole content; the content
  // stream stays where it is.
  virtual void store(basq::CDataOutStream& out);
  // What a stored file holds before the envelope; nothing by default.
  virtual void storeHead(basq::CDataOutStream& out) const;
  // uint8 version 1, int32 content length, the content.
  virtual void storeState(basq::CDataOutStream& out) const;

  // Moves the plain content into `out` (for an envelope made elsewhere,
  // sealEnvelope) and empties the writer's content. Unless it was the last,
  // room as large is made for the next at once.
  void takeContent(basq::TBuffer<unsigned char>& out, bool last = false);
  // The same, the next content filling room (a buffer of an earlier
  // content that is done with) where it is as large as the last one's.
  void takeContent(basq::TBuffer<unsigned char>& out, basq::TBuffer<unsigned char>&& room, bool last = false);

  // Plain content bytes written so far, shared ones included.
  int getTotalDataSize() const;
  // Room for this much content at once: a writer that knows what comes
  // spares the copies and page faults of growing to it.
  void reserveContent(size_t bytes) { m_content.reserve(bytes); }
  basq::PC<CBackupParams> getParams() const { return m_params; }

 protected:
  basq::CDataOutStream& getContentStream() { return m_contentStream; }
  const basq::TBuffer<unsigned char>& getContent() const { return m_content; }
  // Empties the content, for writers that rebuild it on every store.
  void clearContent();
  // Appends bytes that stay in their own buffer, which must not change
  // meanwhile: they are copied in where the content is stored, saved or
  // taken (on a worker, for submitSealedPart), not here. Only for writers
  // that append and never seek back or read their content.
  void appendShared(basq::PC<basq::TBuffer<unsigned char>> bytes);

 private:
  friend void submitSealedPart(CPieceWorkers& workers, CWriterBase& writer,
                               std::function<void(const void* bytes, int length)> upload, bool last);
  // Bytes shared into the content: they go before the content's own bytes
  // from `at` on.
  struct Shared {
    size_t at;
    basq::PC<basq::TBuffer<unsigned char>> bytes;
  };
  static void join(basq::TBuffer<unsigned char>& content, std::vector<Shared>& shared);
  void joinShared() { join(m_content, m_shared); m_sharedBytes = 0; }
  void takeContent(basq::TBuffer<unsigned char>& out, std::vector<Shared>& shared, bool last);

  std::vector<Shared> m_shared;
  size_t m_sharedBytes = 0;
  basq::PC<CBackupParams> m_params;
  basq::TBuffer<unsigned char> m_content;
  basq::P<basq::CBufferStream> m_contentBuffer;
  basq::CDataOutStream m_contentStream;
  basq::TBuffer<unsigned char> m_scratch1;
  basq::TBuffer<unsigned char> m_scratch2;
};

// Hands the writer's content to the workers as one part of a storage file
// and empties it: the envelope is made on a worker, and at the part's turn
// upload gets the writer's head followed by the envelope, the bytes that
// store would give. A part that cannot be stored breaks the workers.
void submitSealedPart(CPieceWorkers& workers, CWriterBase& writer,
                      std::function<void(const void* bytes, int length)> upload, bool last);

}  // namespace strx
