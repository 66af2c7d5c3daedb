#pragma once
// CURISelector: which URIs a login applies to, as sets of schemes, hosts,
// ports and path prefixes and an optional user name. An empty set matches
// anything; a path prefix matches at component boundaries (without regard
// to case for "file" URIs); schemes and hosts match without regard to case.

#include <vector>

#include "basq/Stream.h"
#include "basq/URI.h"

namespace basq {

class CURISelector {
 public:
  CURISelector() = default;
  // The selector of uri's scheme, host, port (when it names one) and path
  // (normalised); withUserName adds the URI's user name.
  static CURISelector fromURI(const CURI& uri, bool withUserName);

  CURISelector& addScheme(const String& s);
  CURISelector& addHost(const String& h);
  CURISelector& addPort(int port);
  CURISelector& addPath(const String& p);
  CURISelector& setUserName(const String& user);

  const std::vector<String>& getSchemes() const { return m_schemes; }
  const std::vector<String>& getHosts() const { return m_hosts; }
  const std::vector<int>& getPorts() const { return m_ports; }
  const std::vector<String>& getPaths() const { return m_paths; }
  const String& getUserName() const { return m_userName; }
  bool hasUserName() const { return m_hasUserName; }
  // True when the selector names something beyond schemes, hosts, ports and
  // paths (a user name).
  bool hasOtherComponents() const { return m_hasUserName; }

  bool isEmpty() const;
  bool matches(const CURI& uri) const;
  // Higher for narrower selectors; the login manager prefers the highest.
  int getSpecificity() const;

  String toString() const;
  void store(CDataOutStream& out) const;
  static CURISelector load(CDataInStream& in);

  bool operator==(const CURISelector& o) const;

 private:
  std::vector<String> m_schemes, m_hosts, m_paths;
  std::vector<int> m_ports;
  String m_userName;
  bool m_hasUserName = false;
};

}  // namespace basq
