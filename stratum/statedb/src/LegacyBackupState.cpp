/*
 * Loads and stores a state file made of a version byte, a list of folders and a remainder that is
 * kept as raw bytes. The in and out streams give other code access to that remainder without this
 * class interpreting it.
 */
#include "strx/LegacyBackupState.h"

#include "basq/Error.h"
#include "basq/FileStream.h"
#include "strx/EngineErrors.h"

namespace strx {

namespace {
constexpr uint8_t kVersion = 4;
}

CLegacyBackupState::CLegacyBackupState() : m_volumeRoots(new CBackupRunBaseFoldersOrVolumeRoots()) {}

void CLegacyBackupState::load(const WindowsPath& path) {
  basq::P<basq::CWindowsFileInStream> file(new basq::CWindowsFileInStream(path));
  basq::CDataInStream in(file.get());
  const uint8_t version = in.readUInt8();
  if (version != kVersion)
    throw CStreamFormatError("Invalid backup controller state data version (legacy data): " +
                                 basq::toString(static_cast<int>(version)) + ".",
                             CStreamFormatError::unsupportedVersion);
  basq::P<CBackupRunBaseFoldersOrVolumeRoots> roots(new CBackupRunBaseFoldersOrVolumeRoots());
  roots->loadLegacyData(in);
  basq::P<basq::TBuffer<unsigned char>> data(new basq::TBuffer<unsigned char>());
  // Whatever follows the folders is the state data: in a file of 100 bytes with the position at
  // 30, that is 70 bytes. If nothing follows, the buffer is empty but not null, so store() still
  // accepts it.
  const int64_t rest = file->getLength() - file->getPosition();
  if (rest > 0) {
    data->setUsed(static_cast<size_t>(rest));
    in.read(data->getData(), rest);
  }
  // Members are replaced only after all reads succeeded, so a failed load leaves the old state.
  m_volumeRoots = roots;
  m_backuperStateData = data;
}

void CLegacyBackupState::store(const WindowsPath& path) const {
  // Checked before the file is opened, so a refused store does not touch it.
  if (!m_backuperStateData)
    throw basq::CError("CLegacyBackupState cannot store because no backuper state data was specified.", basq::String(),
                       -1);
  basq::P<basq::CWindowsFileOutStream> file(new basq::CWindowsFileOutStream(path, true));
  basq::CDataOutStream out(file.get());
  out.writeUInt8(kVersion);
  const basq::TArray<basq::String>& folders = m_volumeRoots->getFolders();
  out.writeInt32(static_cast<int32_t>(folders.size()));
  for (const basq::String& folder : folders) out.writeString(folder);
  if (!m_backuperStateData->isEmpty())
    out.write(m_backuperStateData->getData(), static_cast<int64_t>(m_backuperStateData->getUsed()));
  file->flush();
  file->close();
}

basq::P<CLegacyBackupState::CStateStream> CLegacyBackupState::newBackuperStateInStream() const {
  return new CStateStream(m_backuperStateData ? m_backuperStateData.get() : new basq::TBuffer<unsigned char>());
}

basq::P<CLegacyBackupState::CStateStream> CLegacyBackupState::newBackuperStateOutStream() {
  // The previous data is dropped at once, even if nothing is written to the new stream.
  m_backuperStateData = new basq::TBuffer<unsigned char>();
  return new CStateStream(m_backuperStateData.get());
}

}  // namespace strx
