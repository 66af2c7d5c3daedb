#pragma once
// COneDriveFileSystem: backups in OneDrive ("onedrivegraph..." URIs) over
// Microsoft Graph v1.0. A location's path is either an item path below the
// drive root (its components escaped with toOneDrivePath before they reach
// a request) or a cloud ID ("/me/drive/items/ID", "/drives/D/items/ID")
// that addresses the item directly.
//
// The Graph host is one setting for the process (setGraphHost, "host:port"
// allowed); the bearer token goes to it alone.
//
// Threads: any. Everything here is fixed after construction, but for the
// Graph host, which is read under a lock.

#include "basq/Error.h"
#include "basq/String.h"
#include "basq/URI.h"
#include "skyvault/SkyvaultFileSystemBase.h"

namespace skyvault {

class COneDriveFileSystem : public COAuthSkyvaultFileSystemBase {
 public:
  static basq::String getDefaultGraphHost() { return "graph.microsoft.com"; }
  static basq::String getGraphHost();
  // Empty restores the default.
  static void setGraphHost(const basq::String& hostAndPort);

  COneDriveFileSystem(CRequestRecycler* recycler, const basq::CURI& oauthProxyBaseURI, const basq::String& oauthAppID,
                      bool graph, const basq::String& vendorName, const basq::String& applicationName,
                      const basq::String& version);

  static basq::String getOAuthServiceID(bool graph) { return graph ? "onedrivegraph" : "onedrive"; }
  basq::String getUserAgentHeaderOverride() const { return m_userAgentOverride; }
  // "NONISV|vendor|application/version" with the spaces of the two names
  // removed; empty when any of the three is.
  static basq::String makeUserAgentOverride(const basq::String& vendorName, const basq::String& applicationName,
                                            const basq::String& version);
  // Throws problem 6 unless the scheme begins with "onedrivegraph".
  static void verifyOneDriveURI(const basq::CURI& uri);

  bool isServiceHost(const basq::String& host) const override;

  // A leading ".", " ", "~" or "!!" and a trailing ".", " " or "!!" are
  // protected by "!!", which OneDrive would otherwise refuse or change.
  static basq::String toOneDriveName(const basq::String& name);
  static basq::String fromOneDriveName(const basq::String& oneDriveName);
  // Every non-empty component mapped; the separators stay as they stand.
  static basq::String toOneDrivePath(const basq::String& path);
  static basq::String fromOneDrivePath(const basq::String& oneDrivePath);
  // A path that contains "/items/" addresses an item by its cloud ID.
  static bool isCloudIDPath(const basq::String& path) { return path.contains(basq::String("/items/")); }

  // relativePath: "drive/root:" + escaped path [+ ":/children" ...],
  // "drive/root/children", "drive/items/ID", a cloud ID, "drive" or "".
  static basq::CURI makeRequestURI(const basq::String& relativePath, const basq::String& query);
  static basq::CURI makeFolderChildrenRequestURI(const basq::String& escapedFolderPath);

  // Returns when it knows no better error; else throws a CFileSystemError.
  static void tryThrowBetterError(const basq::CError& error);

 protected:
  void verifyOurURI(const basq::CURI& uri) const override;

 private:
  basq::String m_userAgentOverride;
};

}  // namespace skyvault
