/*
 * Supplies data from the parent of a child disk. The parent is either handed in as an open disk or
 * opened on first use from a URI worked out from the child's folder, and only a parent opened here
 * has its content ID compared with the one the child expects. The data methods call
 * ensureParentDiskOpen before touching the parent or its size. Past the parent's end the provider
 * answers with zeros and reports grains as not written. Requests seek the parent disk itself, so
 * its position moves as a side effect.
 */
#include "diskform/VMDKParentDiskDataProvider.h"

#include <cstring>

#include "basq/Error.h"
#include "basq/Log.h"
#include "diskform/VMDKDataPreparer.h"
#include "diskform/VMDKDisk.h"
#include "diskform/VMDKNewExtentFile.h"

namespace diskform {

using basq::String;
using basq::toString;

CVMDKParentDiskDataProvider::CVMDKParentDiskDataProvider(basq::IFileSystem* fileSystem, const basq::CURI& childURI,
                                                         uint32_t parentContentID, const String& parentFileNameHint,
                                                         int64_t grainSizeSectors, const String& password,
                                                         int compressionLevel, CVMDKGrainTableCache* cache,
                                                         CVMDKDisk* parentDisk, const basq::CURI& containingFolder)
    : m_fileSystem(fileSystem),
      m_childURI(childURI.toNormalized()),
      m_parentContentID(parentContentID),
      m_parentFileNameHint(parentFileNameHint),
      m_grainSizeSectors(grainSizeSectors),
      m_compressionLevel(compressionLevel),
      m_cache(cache),
      m_grainSizeBytes(grainSizeSectors * 512),
      m_containingFolder(containingFolder),
      m_parentURI(vmdkFileReferenceToURI(m_childURI.getParent(), parentFileNameHint, containingFolder)),
      m_parentDisk(parentDisk) {
  // The password is needed only if the parent still has to be opened. It is kept as UTF-8 and
  // cleared once that has succeeded.
  if (!parentDisk) {
    const std::string utf8 = password.toUTF8();
    m_password.assign(utf8.data(), utf8.size());
  }
  fetchParentDiskSize();
}

CVMDKParentDiskDataProvider::~CVMDKParentDiskDataProvider() = default;

// A size of -1 means the parent is not open yet. ensureParentDiskOpen calls this again after
// opening, so the data methods compare against the real size.
void CVMDKParentDiskDataProvider::fetchParentDiskSize() {
  m_parentDiskSize = m_parentDisk ? m_parentDisk->getSizeBytes() : -1;
}

// A failed attempt leaves m_parentDisk null and the password in place, so the next request tries
// the whole opening again.
void CVMDKParentDiskDataProvider::ensureParentDiskOpen() {
  if (m_parentDisk) return;
  try {
    const String password = String::fromUTF8(std::string_view(m_password.getData(), m_password.getUsed()));
    basq::P<CVMDKDisk> parent = new CVMDKDisk(m_fileSystem, m_parentURI, basq::IIOStream::accessRead, password,
                                              m_compressionLevel, m_cache, nullptr, m_containingFolder);
    const uint32_t actual = parent->getDescriptor()->getContentID();
    // Compared before the disk is stored in m_parentDisk, so a parent with another content ID is
    // never read for data.
    if (actual != m_parentContentID) {
      basq::CProps p;
      p.set("parentURI", m_parentURI.toString(true));
      p.set("childURI", m_childURI.toString(true));
      p.set("expectedContentID", basq::toHexString(m_parentContentID));
      p.set("actualContentID", basq::toHexString(actual));
      throw basq::CIOError(basq::CIOError::badData, "VMDK parent disk has changed, but a child disk depended on it.",
                           p);
    }
    m_parentDisk = parent;
    m_password.clear();
    fetchParentDiskSize();
  } catch (const basq::CError& e) {
    basq::logError(e,
                   "Error while opening VMDK parent disk (parent URI: '" + m_parentURI.toString(true) +
                       "', child URI: '" + m_childURI.toString(true) + "')",
                   basq::getEmptyString());
    throw;
  }
}

void CVMDKParentDiskDataProvider::getData(int64_t position, void* data, int count) {
  ensureParentDiskOpen();
  if (count <= 0) return;
  auto* dst = static_cast<unsigned char*>(data);
  int64_t n = 0;
  // A request may straddle the parent's end. With a parent of 1024 bytes, position 768 and count
  // 512, 256 bytes are read and the other 256 are zeroed below.
  if (position < m_parentDiskSize) {
    n = std::min<int64_t>(count, m_parentDiskSize - position);
    m_parentDisk->seek(position);
    m_parentDisk->read(dst, int32_t(n));
  }
  std::memset(dst + n, 0, size_t(count - n));
}

bool CVMDKParentDiskDataProvider::isGrainWritten(int64_t position) {
  ensureParentDiskOpen();
  if (position >= m_parentDiskSize) return false;
  m_parentDisk->seek(position);
  return m_parentDisk->isGrainWritten();
}

void CVMDKParentDiskDataProvider::getPreparedGrainData(int64_t grainPosition, basq::TBuffer<unsigned char>& out,
                                                       int grainSize, bool compressed) {
  ensureParentDiskOpen();
  // Prepared grains are passed on without being decoded, so both disks must agree on grain size
  // and compression; otherwise the bytes would mean nothing to the child.
  if (m_parentDisk->getGrainSizeBytes() != grainSize || m_parentDisk->getCompressed() != compressed) {
    basq::CProps p;
    p.set("parentURI", m_parentURI.toString(true));
    p.set("childURI", m_childURI.toString(true));
    p.set("expectedGrainSize", toString(grainSize));
    p.set("expectedCompressed", compressed ? "true" : "false");
    p.set("actualGrainSize", toString(m_parentDisk->getGrainSizeBytes()));
    p.set("actualCompressed", m_parentDisk->getCompressed() ? "true" : "false");
    throw basq::CError("Parent disk is incompatible with diff disk.", String(), -1, p);
  }
  if (grainPosition < m_parentDiskSize) {
    m_parentDisk->seek(grainPosition);
    m_parentDisk->readPreparedGrainData(out);
    return;
  }
  // Grains past the parent's end share one prepared grain, built on first need. It stays valid for
  // later calls because grainSize has just been checked against the parent's own grain size.
  if (!m_preparedZeroGrain) {
    m_dataPreparer = m_parentDisk->createDataPreparer();
    m_zeroGrain = new basq::TBuffer<unsigned char>(static_cast<size_t>(grainSize));
    m_workBuffer = new basq::TBuffer<unsigned char>;
    m_preparedZeroGrain =
        new basq::TBuffer<unsigned char>(*m_dataPreparer->prepareGrainData(m_zeroGrain, 0, m_workBuffer));
  }
  out = *m_preparedZeroGrain;
  // The cached grain was prepared for index 0, so the copy needs its real index: position 196608
  // with grains of 65536 bytes gives 3. The cached original is left unpatched.
  m_dataPreparer->patchGrainIndexInPreparedGrainData(out, grainPosition / grainSize);
}

}  // namespace diskform
