/*
 * Computes digests by feeding the same bytes to one or more algorithms and joining their results.
 * CDigestManager holds one type object per ID; a type's createDigest builds a CDigest, whose parts
 * partsFor picks from the ID. A digest takes updates until finish, after which only the result can
 * be read until reset starts it again. Its state can be stored at either stage and loaded into
 * another digest of the same type.
 */
#include "reliq/Digests.h"

#include <functional>
#include <vector>

#include "DigestAlgorithm.h"
#include "basq/Error.h"
#include "reliq/DigestManager.h"

namespace reliq {

namespace {

using detail::CDigestAlgorithm;

// The parts each type runs, in the order their results are joined.
std::vector<std::unique_ptr<CDigestAlgorithm>> partsFor(const basq::String& id) {
  std::vector<std::unique_ptr<CDigestAlgorithm>> parts;
  if (id == "md4") {
    parts.push_back(detail::createMD4());
  } else if (id == "md5") {
    parts.push_back(detail::createOpenSSLMD5());
  } else if (id == "sha1") {
    parts.push_back(detail::createSHA1());
  } else if (id == "sha256") {
    parts.push_back(detail::createOpenSSLSHA256());
  } else if (id == "adler32") {
    parts.push_back(detail::createAdler32());
  } else if (id == "md4-sha1") {
    parts.push_back(detail::createMD4());
    parts.push_back(detail::createSHA1());
  } else if (id == "md4-sha1-adler32") {
    // The order fixes both the result and the stored state: MD4 fills bytes 0 to 15, SHA-1 bytes
    // 16 to 35 and Adler-32 bytes 36 to 39.
    parts.push_back(detail::createMD4());
    parts.push_back(detail::createSHA1());
    parts.push_back(detail::createAdler32());
  } else {
    // A new type needs a branch above as well as an entry in CDigestManager's constructor, or it
    // can be found but not created.
    throw basq::CInvalidArgError("reliq::IDigestType::createDigest", "Unknown digest type '" + id + "'");
  }
  return parts;
}

// Goes up when the layout written by storeState changes, since loadState accepts just this value.
constexpr uint8_t kStateVersion = 1;

class CDigest : public basq::CBase, public virtual IDigest {
 public:
  explicit CDigest(const basq::String& id) : m_id(id), m_parts(partsFor(id)) {
    for (const auto& p : m_parts) m_size += p->size();
  }

  basq::P<IDigestType> getType() const override { return CDigestManager::get().getType(m_id); }
  basq::String getTypeID() const override { return m_id; }

  void reset() override {
    for (auto& p : m_parts) p->reset();
    m_finished = false;
  }

  void update(const void* data, size_t n) override {
    if (m_finished) throw basq::CBadStateError("Digest '" + m_id + "' was updated after it was finished");
    // An empty update returns early, so data may be null when n is 0.
    if (!n) return;
    for (auto& p : m_parts) p->update(static_cast<const uint8_t*>(data), n);
  }

  void finish() override {
    // A second finish must not reach the parts, which need a reset after final; the first result
    // stays.
    if (m_finished) return;
    uint8_t* out = m_result;
    for (auto& p : m_parts) {
      p->final(out);
      out += p->size();
    }
    m_finished = true;
  }

  bool isFinished() const override { return m_finished; }
  int getSize() const override { return static_cast<int>(m_size); }

  const unsigned char* getResult() const override {
    if (!m_finished) throw basq::CBadStateError("Digest '" + m_id + "' was read before it was finished");
    return m_result;
  }

  // Writes version, ID and the finished flag, then either the joined result or the running state
  // of each part in order. loadState reads in exactly this sequence.
  void storeState(basq::CDataOutStream& out) const override {
    out.writeUInt8(kStateVersion);
    out.writeString(m_id);
    out.writeBool(m_finished);
    if (m_finished) {
      out.write(m_result, static_cast<int64_t>(m_size));
      return;
    }
    for (const auto& p : m_parts) p->store(out);
  }

  void loadState(basq::CDataInStream& in) override {
    uint8_t version = in.readUInt8();
    if (version != kStateVersion)
      throw basq::CIOError(basq::CIOError::unsupportedVersion,
                           "Unknown digest state version " + basq::toString(static_cast<int>(version)));
    basq::String id = in.readString();
    if (id != m_id)
      throw basq::CIOError(basq::CIOError::badData,
                           "A digest state of type '" + id + "' cannot be loaded into a digest of type '" + m_id + "'");
    bool finished = in.readBool();
    // Comes after the version and ID checks, so a state refused by them leaves this digest as it
    // was. A failure further on does not: the old progress is gone by then.
    reset();
    if (finished) {
      in.read(m_result, static_cast<int64_t>(m_size));
      m_finished = true;
      return;
    }
    for (auto& p : m_parts) p->load(in);
  }

 private:
  basq::String m_id;
  std::vector<std::unique_ptr<CDigestAlgorithm>> m_parts;
  size_t m_size = 0;
  bool m_finished = false;
  // Must hold the joined results of the largest type, now 16 + 20 + 4 = 40 bytes; finish does not
  // check the bound.
  uint8_t m_result[64] = {};
};

}  // namespace

basq::P<IDigest> CDigestTypeBase::createDigest() const { return basq::P<IDigest>(new CDigest(m_id)); }

CDigestManager::CDigestManager() {
  const basq::P<IDigestType> types[] = {
      new CDigestType_MD4(),          new CDigestType_MD5(),     new CDigestType_SHA1(),
      new CDigestType_MD4_SHA1(),     new CDigestType_SHA256(),  new CDigestType_Adler32(),
      new CDigestType_MD4_SHA1_Adler32(),
  };
  for (const auto& t : types) m_types.emplace(t->getID(), t);
}

CDigestManager& CDigestManager::get() {
  static CDigestManager* instance = new CDigestManager();  // lives until exit, outlasting static users
  return *instance;
}

// Gives a null pointer for an unknown ID, where getType throws.
basq::P<IDigestType> CDigestManager::findType(const basq::String& id) const {
  auto it = m_types.find(id);
  return it == m_types.end() ? basq::P<IDigestType>() : it->second;
}

basq::P<IDigestType> CDigestManager::getType(const basq::String& id) const {
  basq::P<IDigestType> t = findType(id);
  if (!t) throw basq::CInvalidArgError("reliq::CDigestManager::getType", "Unknown digest type '" + id + "'", {{"id", id}});
  return t;
}

std::vector<basq::String> CDigestManager::getTypeIDs() const {
  std::vector<basq::String> ids;
  for (const auto& t : m_types) ids.push_back(t.first);
  return ids;
}

}  // namespace reliq
