/*
 * Stores and loads the end run and legacy run records, along with the root folder list code they
 * share. Each store writes a version number first, and each load checks it before changing a
 * member, then reads the parts in the order they were written. The buffer variants run the same
 * store and load over a memory stream, so the version check applies to them too.
 */
#include <string>

#include "RootFolderPaths.h"
#include "strx/EngineErrors.h"
#include "strx/LegacyRunInfo.h"
#include "strx/RunInfoBase.h"
#include "strx/StreamCounts.h"

namespace strx {

using basq::String;

namespace rootpaths {

void store(basq::CDataOutStream& out, const basq::TArray<CBackupPath>& paths) {
  out.writeInt32(static_cast<int32_t>(paths.size()));
  for (const CBackupPath& p : paths) out.writeString(p.getPath());
}

// The old list is dropped before the count is read, so a failure part way leaves only the paths
// read so far. The legacy flag changes just how each string is converted; the layout is the same.
void load(basq::CDataInStream& in, basq::TArray<CBackupPath>& paths, bool legacy) {
  paths.clear();
  // A string takes at least its four-byte count.
  int32_t n = readCheckedCount(in, 4, "root folder path");
  for (int32_t i = 0; i < n; ++i) {
    String text = in.readString();
    paths.add(legacy ? CBackupPath::fromLegacyBackupPath(text) : CBackupPath::fromBackupPathString(text));
  }
}

// Compares the string forms exactly, one path after another.
bool contains(const basq::TArray<CBackupPath>& paths, const CBackupPath& path) {
  for (const CBackupPath& p : paths)
    if (p.getPath() == path.getPath()) return true;
  return false;
}

// Appends whatever the enumerator still has to give, without looking for duplicates.
void addAll(basq::TArray<CBackupPath>& paths, basq::ITEnum<CBackupPath>& more) {
  CBackupPath p;
  while (more.next(p)) paths.add(p);
}

basq::P<basq::ITEnum<CBackupPath>> enumerate(const basq::TArray<CBackupPath>& paths) {
  return basq::P<basq::ITEnum<CBackupPath>>(new basq::TEnum<CBackupPath>(paths.begin(), paths.end()));
}

}  // namespace rootpaths

namespace {

template <class Record>
basq::TBuffer<unsigned char> recordToBuffer(const Record& r) {
  basq::TBuffer<unsigned char> buffer;
  basq::CBufferStream stream(&buffer);
  basq::CDataOutStream out(stream);
  r.store(out);
  return buffer;
}

template <class Record>
void recordFromBuffer(Record& r, const basq::TBuffer<unsigned char>& buffer) {
  // The input is const, while the stream is built on a modifiable buffer, so the record is read
  // from a local copy.
  basq::TBuffer<unsigned char> copy(buffer);
  basq::CBufferStream stream(&copy);
  basq::CDataInStream in(stream);
  r.load(in);
}

}  // namespace

// CRunInfoBase

void CRunInfoBase::addRootFolderPaths(basq::ITEnum<CBackupPath>& paths) { rootpaths::addAll(m_rootFolderPaths, paths); }

bool CRunInfoBase::isRootFolderPath(const CBackupPath& path) const {
  return rootpaths::contains(m_rootFolderPaths, path);
}

basq::P<basq::ITEnum<CBackupPath>> CRunInfoBase::getRootFolderPathIEnum() const {
  return rootpaths::enumerate(m_rootFolderPaths);
}

basq::TBuffer<unsigned char> CRunInfoBase::storeToBuffer() const { return recordToBuffer(*this); }
void CRunInfoBase::loadFromBuffer(const basq::TBuffer<unsigned char>& buffer) { recordFromBuffer(*this, buffer); }

// The records derived from this base call it after writing their own fields, and loadBase() has to
// be called at the same place.
void CRunInfoBase::storeBase(basq::CDataOutStream& out) const { rootpaths::store(out, m_rootFolderPaths); }
void CRunInfoBase::loadBase(basq::CDataInStream& in) { rootpaths::load(in, m_rootFolderPaths, false); }

// CEndRunInfo

void CEndRunInfo::store(basq::CDataOutStream& out) const {
  // No marker is written between the parts, so load() must read the statistics before the paths,
  // just as they are stored here.
  out.writeInt32(1);
  m_stats.store(out);
  storeBase(out);
}

void CEndRunInfo::load(basq::CDataInStream& in) {
  int32_t version = in.readInt32();
  if (version != 1)
    throw CStreamFormatError(String("Unsupported version in end run info data: ") + String(std::to_string(version)),
                             CStreamFormatError::unsupportedVersion);
  m_stats.load(in);
  loadBase(in);
}


// CLegacyRunInfo

void CLegacyRunInfo::addRootFolderPaths(basq::ITEnum<CBackupPath>& paths) {
  rootpaths::addAll(m_rootFolderPaths, paths);
}

bool CLegacyRunInfo::isRootFolderPath(const CBackupPath& path) const {
  return rootpaths::contains(m_rootFolderPaths, path);
}

basq::P<basq::ITEnum<CBackupPath>> CLegacyRunInfo::getRootFolderPathIEnum() const {
  return rootpaths::enumerate(m_rootFolderPaths);
}

void CLegacyRunInfo::store(basq::CDataOutStream& out) const {
  // New records are written as version 2 whatever version was loaded: a version 1 record that is
  // loaded and stored again comes out as version 2, with its paths in the current string form.
  out.writeInt32(2);
  rootpaths::store(out, m_rootFolderPaths);
}

void CLegacyRunInfo::load(basq::CDataInStream& in) {
  int32_t version = in.readInt32();
  if (version != 1 && version != 2)
    throw CStreamFormatError(String("Unsupported version in run info data: ") + String(std::to_string(version)),
                             CStreamFormatError::unsupportedVersion);
  // Version 1 differs from version 2 only in the path form, so the version itself picks the
  // conversion.
  rootpaths::load(in, m_rootFolderPaths, version == 1);
}

basq::TBuffer<unsigned char> CLegacyRunInfo::storeToBuffer() const { return recordToBuffer(*this); }
void CLegacyRunInfo::loadFromBuffer(const basq::TBuffer<unsigned char>& buffer) { recordFromBuffer(*this, buffer); }


}  // namespace strx
