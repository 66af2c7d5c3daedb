#include "basq/StagedFileUpdate.h"
#include "strx/BackupRunBaseFoldersOrVolumeRoots.h"
#include "strx/BackupStorageProperties.h"
#include "strx/EngineErrors.h"
#include "strx/StreamCounts.h"

namespace strx {

using basq::String;

// Each string takes at least its length.
static const int64_t kMinStringBytes = 4;

String CBackupStorageProperties::getValue(const String& name, const String& fallback) const {
  const String* v = m_properties.find(name);
  return v ? *v : fallback;
}

void CBackupStorageProperties::setValue(const String& name, const String& value) { m_properties.set(name, value); }

BackupFormat CBackupStorageProperties::getBackupFormat() const {
  return backupFormatToInt(getValue("backupFormat", "standard"));
}

void CBackupStorageProperties::setBackupFormat(BackupFormat format) {
  setValue("backupFormat", backupFormatToString(format));
}

int CBackupStorageProperties::getDataVersion() const {
  return static_cast<int>(basq::parseInt64(getValue("dataVersion", "0"), false));
}

void CBackupStorageProperties::setDataVersion(int version) { setValue("dataVersion", basq::toString(version)); }

int CBackupStorageProperties::getMinReadDataVersion_Deprecated() const {
  return static_cast<int>(basq::parseInt64(getValue("minReadDataVersion", "0"), false));
}

void CBackupStorageProperties::setMinReadDataVersion_Deprecated(int version) {
  setValue("minReadDataVersion", basq::toString(version));
}

void CBackupStorageProperties::load(basq::CDataInStream& in) {
  m_properties.clear();
  uint8_t version = in.readUInt8();
  if (version != 1)
    throw CStreamFormatError(String("Invalid backup storage properties version ") + basq::toString(int(version)),
                             CStreamFormatError::unsupportedVersion);
  int32_t count = in.readInt32();
  if (count <= 0) return;
  checkCount(in, count, 2 * kMinStringBytes, "backup storage properties");
  for (int32_t i = 0; i < count; ++i) {
    String name = in.readString();
    m_properties.set(name, in.readString());
  }
}

void CBackupStorageProperties::store(basq::CDataOutStream& out) const {
  out.writeUInt8(1);
  out.writeInt32(static_cast<int32_t>(m_properties.getCount()));
  for (const auto& entry : m_properties) {
    out.writeString(entry.first);
    out.writeString(entry.second);
  }
}

basq::P<CBackupStorageProperties> CBackupStorageProperties::loadFromFile(basq::IFileSystem* fileSystem,
                                                                       const basq::CURI& uri) {
  basq::P<basq::IIOStream> stream = fileSystem->createStream(uri, basq::IIOStream::accessRead, basq::IIOStream::flagNone);
  basq::CDataInStream in(stream.get());
  basq::P<CBackupStorageProperties> props(new CBackupStorageProperties());
  try {
    props->load(in);
    // Read once here, so that a damaged value fails as a damaged file and
    // not later as a bare "unknown ID" far from the file.
    props->getBackupFormat();
    props->getDataVersion();
  } catch (const basq::CFileSystemError&) {
    throw;
  } catch (const basq::CError& e) {
    throw CStreamFormatError("The storage's properties file '" + uri.toString(true) + "' is damaged: " +
                                 e.getMessage(),
                             CStreamFormatError::invalidContent, basq::CProps{{"uri", uri.toString(true)}}, &e);
  }
  return props;
}

void CBackupStorageProperties::storeInFile(basq::IFileSystem* fileSystem, const basq::CURI& uri) const {
  basq::CStagedFileUpdate update(fileSystem, uri, false, basq::CURI());
  basq::CDataOutStream out(update.getOutStream());
  store(out);
  update.finish(true);
}

void CBackupRunBaseFoldersOrVolumeRoots::load(basq::CDataInStream& in) {
  uint8_t version = in.readUInt8();
  if (version != 1)
    throw CStreamFormatError(String("Invalid backup run base folder or volume roots data version: ") +
                                 basq::toString(int(version)) + ".",
                             CStreamFormatError::unsupportedVersion);
  bool legacy = in.readBool();
  int32_t count = readCheckedCount(in, kMinStringBytes, "backup run base folders");
  basq::TArray<String> folders;
  folders.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) folders.add(in.readString());
  // Only a whole record replaces the old one.
  m_legacyVolumeRoots = legacy;
  m_folders = std::move(folders);
}

void CBackupRunBaseFoldersOrVolumeRoots::store(basq::CDataOutStream& out) const {
  out.writeUInt8(1);
  out.writeBool(m_legacyVolumeRoots);
  out.writeInt32(static_cast<int32_t>(m_folders.getCount()));
  for (const String& folder : m_folders) out.writeString(folder);
}

void CBackupRunBaseFoldersOrVolumeRoots::loadLegacyData(basq::CDataInStream& in) {
  int32_t count = readCheckedCount(in, kMinStringBytes, "legacy volume roots");
  basq::TArray<String> roots;
  roots.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) roots.add(in.readString());
  m_legacyVolumeRoots = true;
  m_folders = std::move(roots);
}

}  // namespace strx
