#include "lampwick/StorageTypeTable.h"

#include <stdexcept>

namespace LampwickLib::Api {

using Model::StorageTypeId;

namespace {

std::string FirstHost(const std::vector<basq::String>& hosts) {
  return hosts.empty() ? std::string() : hosts.front().toUTF8();
}

}  // namespace

StorageTypeTable MakeStorageTypeTable(const std::string& g, const std::string& a, const hgwy::StorageHosts& hosts) {
  StorageTypeTable table;
  const auto add = [&](StorageTypeId id, std::string name, std::string defaultUrl, std::string alternateUrl,
                       std::string oauth) {
    Model::StorageTypeInfo info;
    info.Name = std::move(name);
    info.DefaultBackupParentFolderUrl = std::move(defaultUrl);
    info.AlternateBackupParentFolderUrl = std::move(alternateUrl);
    info.OauthServiceId = std::move(oauth);
    table.emplace(id, std::move(info));
  };
  // Both URLs share a prefix: the default under G, the alternate under A.
  const auto addPrefixed = [&](StorageTypeId id, std::string name, const std::string& prefix, std::string oauth) {
    add(id, std::move(name), prefix + g, prefix + a, std::move(oauth));
  };
  const std::string graph = hosts.oneDriveGraphUrlHost.toUTF8();
  add(StorageTypeId::Local, "Local drive or network drive", g, "", "");
  add(StorageTypeId::DropBox, "Dropbox", "dropbox://" + hosts.dropBoxUrlHost.toUTF8() + "/app/" + a, "", "dropbox");
  add(StorageTypeId::GoogleDrive, "Google Drive", "googledrive://" + hosts.googleDriveUrlHost.toUTF8() + "/app/" + a,
      "", "google");
  addPrefixed(StorageTypeId::OneDriveLegacy, "OneDrive", "onedrive://" + hosts.oneDriveLegacyUrlHost.toUTF8() + "/",
              "onedrive");
  addPrefixed(StorageTypeId::OneDrivePersonal, "OneDrive", "onedrivegraph://" + graph + "/", "onedrivegraph");
  addPrefixed(StorageTypeId::OneDriveBusiness, "OneDrive for Business", "onedrivegraphbusiness://" + graph + "/",
              "onedrivegraph");
  addPrefixed(StorageTypeId::OneAndOne, "1&1", "https://" + FirstHost(hosts.oneAndOne) + "/users/--USERNAME--/", "");
  addPrefixed(StorageTypeId::Gmx, "GMX Cloud", "https://" + FirstHost(hosts.gmx) + "/", "");
  addPrefixed(StorageTypeId::StratoHiDrive, "Strato HiDrive",
              "https://" + FirstHost(hosts.stratoHiDrive) + "/users/--USERNAME--/", "");
  addPrefixed(StorageTypeId::Telekom, "MagentaCLOUD (Deutsche Telekom Mediencenter)",
              "https://" + FirstHost(hosts.telekom) + "/remote.php/webdav/", "");
  addPrefixed(StorageTypeId::WebDe, "Web.de Cloud", "https://" + FirstHost(hosts.webDe) + "/", "");
  addPrefixed(StorageTypeId::NextCloud, "NextCloud", "remote.php/dav/files/--USERNAME--/", "");
  addPrefixed(StorageTypeId::OwnCloud, "OwnCloud", "remote.php/dav/files/--USERNAME--/", "");
  add(StorageTypeId::WebDav, "WebDAV Server", g, a, "");

  const auto members = std::size(Model::EnumTraits<StorageTypeId>::Members);
  if (members != table.size())
    throw std::logic_error("Internal error: StorageTypeId has " + std::to_string(members) + " values, but only " +
                           std::to_string(table.size()) + " storage type infos have been defined.");
  return table;
}

}  // namespace LampwickLib::Api
