#include "strx/WriterBase.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "basq/Error.h"
#include "strx/CompressEncrypt.h"
#include "strx/EngineErrors.h"
#include "strx/StreamCounts.h"

namespace strx {

namespace {
constexpr uint8_t kStateVersion = 1;
}

CWriterBase::CWriterBase(const CBackupParams* params)
    : m_params(params), m_contentBuffer(new basq::CBufferStream(&m_content, 2.0)), m_contentStream(m_contentBuffer.get()) {
  if (!params) throw basq::CInvalidArgError("CWriterBase::CWriterBase", "no backup parameters");
}

CWriterBase::CWriterBase(const CBackupParams* params, basq::CDataInStream& state) : CWriterBase(params) {
  if (state.readUInt8() != kStateVersion)
    throw CStreamFormatError("Invalid writer base state version", CStreamFormatError::unsupportedVersion);
  int32_t n = readCheckedCount(state, 1, "writer base state");
  m_content.setUsed(static_cast<size_t>(n));
  if (n > 0) state.read(m_content.getData(), n);
  m_contentStream.seek(n);
}

void CWriterBase::store(basq::CDataOutStream& out) {
  joinShared();
  storeHead(out);
  compressEncrypt(out, m_params.get(), m_content, m_scratch1, m_scratch2);
}

void CWriterBase::storeHead(basq::CDataOutStream&) const {}

void CWriterBase::storeState(basq::CDataOutStream& out) const {
  out.writeUInt8(kStateVersion);
  out.writeInt32(static_cast<int32_t>(m_content.getUsed() + m_sharedBytes));
  size_t from = 0;
  for (const Shared& s : m_shared) {
    out.write(m_content.getData() + from, static_cast<int64_t>(s.at - from));
    out.write(s.bytes->getData(), static_cast<int64_t>(s.bytes->getUsed()));
    from = s.at;
  }
  if (m_content.getUsed() > from) out.write(m_content.getData() + from, static_cast<int64_t>(m_content.getUsed() - from));
}

int CWriterBase::getTotalDataSize() const {
  return static_cast<int>(m_contentBuffer->getPosition() + static_cast<int64_t>(m_sharedBytes));
}

void CWriterBase::appendShared(basq::PC<basq::TBuffer<unsigned char>> bytes) {
  if (!bytes || bytes->isEmpty()) return;
  m_sharedBytes += bytes->getUsed();
  m_shared.push_back(Shared{m_content.getUsed(), std::move(bytes)});
}

void CWriterBase::join(basq::TBuffer<unsigned char>& content, std::vector<Shared>& shared) {
  if (shared.empty()) return;
  size_t total = content.getUsed();
  for (const Shared& s : shared) total += s.bytes->getUsed();
  basq::TBuffer<unsigned char> joined;
  joined.setUsedForOverwrite(total);
  unsigned char* to = joined.getData();
  size_t from = 0;
  // Each buffer goes as soon as it is copied, so the copy and what it was
  // made of are held at once for a moment only.
  for (Shared& s : shared) {
    std::copy(content.getData() + from, content.getData() + s.at, to);
    to += s.at - from;
    to = std::copy(s.bytes->getData(), s.bytes->getData() + s.bytes->getUsed(), to);
    s.bytes = nullptr;
    from = s.at;
  }
  std::copy(content.getData() + from, content.getData() + content.getUsed(), to);
  content.swap(joined);
  shared.clear();
}

void CWriterBase::takeContent(basq::TBuffer<unsigned char>& out, bool last) {
  takeContent(out, basq::TBuffer<unsigned char>(), last);
}

void CWriterBase::takeContent(basq::TBuffer<unsigned char>& out, basq::TBuffer<unsigned char>&& room, bool last) {
  joinShared();
  const size_t size = m_content.getAllocated();
  out.clear();
  out.swap(m_content);
  if (!last && room.getAllocated() >= size) m_content.swap(room);
  clearContent();
  // The next content mostly grows as large: room made at once spares the
  // copies and page faults of growing to it again. After the last, a
  // finished writer that lives on with its pieces in flight would hold
  // that room uncounted, one part's worth for each.
  if (!last) m_content.reserve(size);
}

void CWriterBase::clearContent() {
  m_contentStream.seek(0);
  m_content.setUsed(0);
  m_shared.clear();
  m_sharedBytes = 0;
}

void CWriterBase::takeContent(basq::TBuffer<unsigned char>& out, std::vector<Shared>& shared, bool last) {
  shared = std::move(m_shared);
  m_shared.clear();
  m_sharedBytes = 0;
  takeContent(out, last);
}

void submitSealedPart(CPieceWorkers& workers, CWriterBase& writer,
                      std::function<void(const void* bytes, int length)> upload, bool last) {
  struct Part {
    basq::TBuffer<unsigned char> head;
    basq::TBuffer<unsigned char> plain;
    std::vector<CWriterBase::Shared> shared;  // joined into plain before sealing
    basq::TBuffer<unsigned char> envelope;
  };
  auto part = std::make_shared<Part>();
  {
    basq::CBufferStream stream(&part->head);
    basq::CDataOutStream out(stream);
    writer.storeHead(out);
    out.flush();
  }
  const int64_t plainBytes = writer.getTotalDataSize();
  writer.takeContent(part->plain, part->shared, last);
  basq::PC<CBackupParams> params = writer.getParams();
  params->refreshCryptStuff();
  // The plain bytes and their envelope are held at once.
  const int64_t bytes = 2 * plainBytes;
  // The envelope is made behind the head, in the bytes that are stored.
  auto seal = [part, params] {
    CWriterBase::join(part->plain, part->shared);
    sealEnvelope(params.get(), part->plain, part->envelope, false, &part->head);
  };
  auto commit = [part, params, workers = &workers, upload = std::move(upload)](std::exception_ptr error) {
    try {
      // A worker's failure gets one more try here.
      if (error) {
        CWriterBase::join(part->plain, part->shared);
        sealEnvelope(params.get(), part->plain, part->envelope, false, &part->head);
      }
      part->plain = basq::TBuffer<unsigned char>();
      basq::TBuffer<unsigned char> out = std::move(part->envelope);
      upload(out.getData(), static_cast<int>(out.getUsed()));
    } catch (const basq::CError& e) {
      workers->breakWith(e);
      throw;
    }
  };
  workers.submit(bytes, seal, commit);
}

}  // namespace strx
