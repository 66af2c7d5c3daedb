#include "hgwy/StorageHosts.h"

#include "skyvault/DropBoxFileSystem.h"
#include "skyvault/GoogleDriveFileSystem.h"
#include "skyvault/OneDriveFileSystem.h"
#include "strx/AppConfig.h"

namespace hgwy {

using basq::String;

namespace {

// "Host:443" as "host".
String hostOnly(const String& setting) {
  String host = setting.trim().toLower();
  const size_t colon = host.find(u':');
  return colon == String::npos ? host : host.substr(0, colon);
}

std::vector<String> hostList(const String& setting) {
  std::vector<String> hosts;
  String rest = setting;
  while (!rest.isEmpty()) {
    const size_t comma = rest.find(u',');
    const String one = hostOnly(comma == String::npos ? rest : rest.substr(0, comma));
    if (!one.isEmpty()) hosts.push_back(one);
    rest = comma == String::npos ? String() : rest.substr(comma + 1);
  }
  return hosts;
}

String orDefault(const String& setting, const String& published) {
  return hostOnly(setting.isEmpty() ? published : setting);
}

}  // namespace

StorageHosts StorageHosts::fromConfiguration() {
  const basq::P<strx::CAppConfig>& config = strx::CAppConfig::get();
  StorageHosts h;
  h.gmx = hostList(config->getWebDAVHostsGmx());
  h.ionosHiDrive = hostList(config->getWebDAVHostsIonosHiDrive());
  h.oneAndOne = hostList(config->getWebDAVHostsOneAndOne());
  h.stratoHiDrive = hostList(config->getWebDAVHostsStratoHiDrive());
  h.telekom = hostList(config->getWebDAVHostsTelekom());
  h.webDe = hostList(config->getWebDAVHostsWebDe());
  h.telekomCloudDomain = hostOnly(config->getTelekomCloudDomain());
  h.graphHost = orDefault(config->getOneDriveGraphHost(), skyvault::COneDriveFileSystem::getDefaultGraphHost());
  // The API's domain: the API host without its first label.
  const String dropBoxAPI = orDefault(config->getDropBoxAPIHost(), skyvault::CDropBoxFileSystem::kDefaultAPIHost);
  const size_t dot = dropBoxAPI.find(u'.');
  h.dropBoxAPIDomain = dot == String::npos ? dropBoxAPI : dropBoxAPI.substr(dot);
  h.googleAPIsHost = orDefault(config->getGoogleDriveAPIHost(), skyvault::CGoogleDriveFileSystem::getDefaultAPIHost());
  h.dropBoxUrlHost = config->getStorageURLHostDropBox();
  h.googleDriveUrlHost = config->getStorageURLHostGoogleDrive();
  h.oneDriveLegacyUrlHost = config->getStorageURLHostOneDriveLegacy();
  h.oneDriveGraphUrlHost = config->getStorageURLHostOneDriveGraph();
  return h;
}

bool StorageHosts::isOneOf(const String& host, const std::vector<String>& hosts) {
  const String lower = host.toLower();
  for (const String& h : hosts)
    if (h == lower) return true;
  return false;
}

bool StorageHosts::endsWithDomain(const String& host, const String& domain) {
  if (domain.isEmpty()) return false;
  const String lower = host.toLower();
  const String bare = domain.startsWith(u".") ? domain.substr(1) : domain;
  return lower == bare || lower.endsWith(u"." + bare);
}

}  // namespace hgwy
