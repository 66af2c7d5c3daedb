#include "strx/ImageBackupRestoreParamsBase.h"

#include <wx/fileconf.h>
#include <wx/mstream.h>

#include "basq/Error.h"
#include "basq/FileStream.h"
#include "basq/StagedFileUpdate.h"
#include "paneli/WXString.h"

namespace strx {

using basq::String;

namespace {
// The file names a folder, a storage and a few disks or volumes: a few
// KiB. No larger one is written or read.
constexpr int64_t kMaxParamsFileBytes = 1 << 20;
}  // namespace

String CImageBackupRestoreParamsBase::readVal(wxFileConfig& config, const String& key) {
  wxString value;
  if (!config.Read(paneli::toWX(key), &value))
    throw basq::CError("Error reading value from imageBackupRestoreParams (name: '" + key + "')");
  return paneli::fromWX(value);
}

void CImageBackupRestoreParamsBase::writeVal(wxFileConfig& config, const String& key, const String& value) const {
  if (!config.Write(paneli::toWX(key), paneli::toWX(value)))
    throw basq::CError("Error writing value to imageBackupRestoreParams (name: '" + key + "', val: '" + value + "')");
}

void CImageBackupRestoreParamsBase::storeINIFile(const WindowsPath& path) const {
  // Made from an empty stream: a config made from names has a file of the
  // user's own behind it, which it would write when it goes.
  wxMemoryInputStream empty(nullptr, 0);
  wxFileConfig config(empty, wxConvAuto());
  config.SetPath("/");
  writeVal(config, u"controlFolder", m_controlFolder.toString());
  writeVal(config, u"controlServerNameSuffix", m_controlServerNameSuffix);
  writeVal(config, u"backupFolderURI", m_backupFolderURI.toString(false));
  writeVal(config, u"backupFormat", backupFormatToString(m_backupFormat));
  writeAdditionalConfig(config);

  wxMemoryOutputStream memory;
  if (!config.Save(memory, wxConvAuto()))
    throw basq::CError("Error writing imageBackupRestoreParams", String(), -1, {{u"path", path.toString()}});
  if (static_cast<int64_t>(memory.GetSize()) > kMaxParamsFileBytes)
    throw basq::CError("The image restore's parameters hold " + basq::toString(int64_t(memory.GetSize())) +
                           " bytes, more than the " + basq::toString(kMaxParamsFileBytes) + " its reader takes",
                       String(), -1, {{u"path", path.toString()}});
  std::string bytes(memory.GetSize(), '\0');
  if (!bytes.empty()) memory.CopyTo(bytes.data(), bytes.size());
  // The reader is another process: it sees the old file or the new one.
  basq::CStagedFileUpdate update(path, false);
  if (!bytes.empty()) update.getOutStream()->write(bytes.data(), static_cast<int64_t>(bytes.size()));
  update.finish(true);
}

void CImageBackupRestoreParamsBase::loadINIFile(const WindowsPath& path) {
  basq::TBuffer<unsigned char> buffer;
  basq::CWindowsFileInStream in(path);
  basq::readFileIntoBuffer(&in, buffer, kMaxParamsFileBytes, "The image restore's parameters file '" + path.toString() + "'");
  wxMemoryInputStream memory(buffer.data(), buffer.getUsed());
  wxFileConfig config(memory, wxConvAuto());
  m_controlFolder = WindowsPath(readVal(config, u"controlFolder"));
  m_controlServerNameSuffix = readVal(config, u"controlServerNameSuffix");
  m_backupFolderURI = basq::CURI(readVal(config, u"backupFolderURI"));
  m_backupFormat = backupFormatToInt(readVal(config, u"backupFormat"));
  readAdditionalConfig(config);
}

}  // namespace strx
