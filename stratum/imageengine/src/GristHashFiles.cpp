#include "strx/GristHashFiles.h"

#include <cstring>

#include "basq/Stream.h"
#include "reliq/DigestManager.h"

namespace strx {

using basq::CError;
using basq::CProps;
using basq::String;
using Bytes = basq::TBuffer<unsigned char>;

namespace {

const char kMagic[8] = {'G', 'R', 'S', 'T', 'H', 'A', 'S', 'H'};

int hexWidth(int32_t v) { return static_cast<int>(basq::toHexString(v).size()); }

int64_t saturatingPower(int64_t base, int32_t exponent) {
  int64_t r = 1;
  for (int32_t i = 0; i < exponent; ++i) {
    if (base > 1 && r > INT64_MAX / base) return INT64_MAX;
    r *= base;
  }
  return r;
}

}  // namespace

Bytes CGristDiskHashHeader::toBytes() const {
  Bytes out;
  basq::CBufferStream s(&out);
  basq::CDataOutStream d(s);
  d.write(kMagic, 8).writeInt64(m_version).writeInt64(m_secondFormatNumber).writeString(m_digestName);
  d.writeInt32(m_hashesPerFile).writeInt32(m_fanOut).writeInt32(m_levels);
  return out;
}

void CGristDiskHashHeader::parse(const Bytes& payload) {
  Bytes copy(payload);
  basq::CBufferStream s(&copy);
  basq::CDataInStream in(s);
  char magic[8] = {};
  in.read(magic, 8);
  if (std::memcmp(magic, kMagic, 8) != 0) throw CError("gristdisk hash header file does not start with correct file ID.");
  const int32_t version = static_cast<int32_t>(static_cast<uint64_t>(in.readInt64()) & 0xffffffffu);
  if (version > 1) throw CError("gristdisk hash data requires newer version of software to read.");
  CGristDiskHashHeader h;
  h.m_version = version;
  h.m_secondFormatNumber = static_cast<int32_t>(static_cast<uint64_t>(in.readInt64()) & 0xffffffffu);
  h.m_digestName = in.readString();
  h.m_hashesPerFile = in.readInt32();
  h.m_fanOut = in.readInt32();
  h.m_levels = in.readInt32();
  // The header comes from the storage: a layout we cannot work with is
  // refused here, before any buffer or path is made from it.
  auto refuse = [&](const char* what, int64_t value) {
    throw CError("gristdisk hash header holds an unusable " + String(what) + ".", String(), -1,
                 CProps{{String(what), basq::toString(value)}});
  };
  if (h.m_fanOut < 1) refuse("fanOut", h.m_fanOut);
  if (h.m_levels < 1 || h.m_levels > kMaxLevels) refuse("levels", h.m_levels);
  basq::P<reliq::IDigestType> type = reliq::CDigestManager::get().findType(h.m_digestName);
  if (!type)
    throw CError("gristdisk hash header names a digest that is not known.", String(), -1,
                 CProps{{"digestName", h.m_digestName}});
  if (h.m_hashesPerFile < 1 || int64_t(h.m_hashesPerFile) * type->getDigestLength() > kMaxHashFileBytes)
    refuse("hashesPerFile", h.m_hashesPerFile);
  *this = h;
}

void CGristDiskHashHeader::load(basq::IFileSystem* fs, const basq::CURI& diskFolder) {
  parse(loadAuxFile(fs, diskFolder, getHashHeaderFileName()));
}

void CGristDiskHashHeader::store(basq::IFileSystem* fs, const basq::CURI& diskFolder) const {
  storeAuxFile(fs, diskFolder, getHashHeaderFileName(), toBytes());
}

int32_t CGristDiskHashHeader::getHashSize() const {
  return reliq::CDigestManager::get().getType(m_digestName)->getDigestLength();
}

int64_t CGristDiskHashHeader::getMaxGrainCount() const {
  const int64_t files = saturatingPower(m_fanOut, m_levels);
  return files > INT64_MAX / m_hashesPerFile ? INT64_MAX : files * m_hashesPerFile;
}

void CGristDiskHashHeader::checkGrainCount(int64_t grainCount, const basq::CURI& diskFolder) const {
  if (grainCount > getMaxGrainCount())
    throw CError("The volume has more grains than the grist hash files can name.", String(), -1,
                 CProps{{"grainCount", basq::toString(grainCount)},
                        {"maxGrainCount", basq::toString(getMaxGrainCount())},
                        {"diskFolder", diskFolder.toString(true)}});
}

String CGristDiskHashHeader::getHashFileRelativePath(int64_t fileNumber) const {
  const int w = hexWidth(m_fanOut);
  String path = u"hashes";
  for (int32_t i = m_levels - 1; i >= 0; --i) {
    int64_t digit = fileNumber;
    for (int32_t k = 0; k < i && digit > 0; ++k) digit /= m_fanOut;
    digit %= m_fanOut;
    String text = basq::toHexString(digit);
    while (int(text.size()) < w) text = u"0" + text;
    path += u"/";
    if (i > 0) path += char16_t(96 + i);
    path += text;
    if (i == 0) path += u".gristhash";
  }
  return path;
}

CGristHashFileData::CGristHashFileData(int32_t hashSize, int32_t hashesPerFile)
    : m_buffer(new Bytes()), m_hashSize(hashSize), m_hashesPerFile(hashesPerFile) {
  m_buffer->reserve(size_t(hashSize) * size_t(hashesPerFile));
}

void CGristHashFileData::setHash(int64_t index, const unsigned char* hash) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  const size_t need = size_t(index + 1) * size_t(m_hashSize);
  if (m_buffer->getUsed() < need) m_buffer->setUsed(need);
  std::memcpy(m_buffer->getData() + size_t(index) * size_t(m_hashSize), hash, size_t(m_hashSize));
  m_present.insert(index);
  m_changed = true;
}

bool CGristHashFileData::tryGetHash(int64_t index, Bytes& destination) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  if (!m_present.count(index)) return false;
  destination.assign(m_buffer->getData() + size_t(index) * size_t(m_hashSize), size_t(m_hashSize));
  return true;
}

void CGristHashFileData::notifyInitialized(int64_t recordCount) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  if (m_initialized)
    throw CError("INTERNAL ERROR: CGristHashFileData::notifyInitialized called but object is already initialized.");
  m_buffer->setUsed(size_t(recordCount) * size_t(m_hashSize));
  for (int64_t i = 0; i < recordCount; ++i) m_present.insert(m_present.end(), i);
  m_initialized = true;
  m_changed = true;
}

bool CGristHashFileData::isInitialized() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  return m_initialized;
}

bool CGristHashFileData::wasChanged() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  return m_changed;
}

void CGristHashFileData::resetChanged() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  m_changed = false;
}

void CGristHashFileData::zeroOutGaps() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  int64_t cursor = 0;
  for (int64_t present : m_present) {
    if (present > cursor)
      std::memset(m_buffer->getData() + size_t(cursor) * size_t(m_hashSize), 0,
                  size_t(present - cursor) * size_t(m_hashSize));
    cursor = present + 1;
  }
  m_changed = true;
}

}  // namespace strx
