#pragma once
// The hosts by which the core tells storage providers apart in URLs: the
// WebDAV servers that providers publish and the API hosts of the cloud
// services, all settings of the configuration (lower case, without port),
// and the hosts that the storage URLs of the cloud services carry.

#include <vector>

#include "basq/String.h"

namespace hgwy {

struct StorageHosts {
  std::vector<basq::String> gmx, ionosHiDrive, oneAndOne, stratoHiDrive, telekom, webDe;
  basq::String telekomCloudDomain;  // ".domain": every host that ends so
  basq::String graphHost;           // Microsoft Graph
  basq::String dropBoxAPIDomain;    // every host that ends with it
  basq::String googleAPIsHost;
  // The host that storage URLs of each cloud scheme carry (the file systems
  // take the account from the URL, not the host; Dropbox's carries none).
  basq::String dropBoxUrlHost, googleDriveUrlHost, oneDriveLegacyUrlHost, oneDriveGraphUrlHost;

  // From the process's configuration; a cloud host left empty there is the
  // service's published one.
  static StorageHosts fromConfiguration();

  static bool isOneOf(const basq::String& host, const std::vector<basq::String>& hosts);
  // The host ends with the domain (given with or without its leading dot).
  static bool endsWithDomain(const basq::String& host, const basq::String& domain);
};

}  // namespace hgwy
