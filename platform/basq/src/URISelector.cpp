#include "basq/URISelector.h"

namespace basq {

namespace {

String pathKey(const String& p) {
  String t = p;
  while (t.length() > 1 && t.last() == u'/') t.resize(t.length() - 1);
  return t;
}

bool pathMatches(const String& prefix, const String& path, bool noCase) {
  String a = pathKey(prefix), b = pathKey(path);
  if (a.isEmpty() || a == u"/") return true;
  if (b.length() < a.length()) return false;
  String head = b.left(a.length());
  if (noCase ? !head.equalsNoCase(a) : head != a) return false;
  return b.length() == a.length() || b[a.length()] == u'/';
}

}  // namespace

CURISelector CURISelector::fromURI(const CURI& uri, bool withUserName) {
  CURISelector s;
  CURI n = uri;
  try {
    n = uri.toNormalized();
  } catch (const CError&) {
  }
  if (!n.getScheme().isEmpty()) s.addScheme(n.getScheme());
  if (!n.getHost().isEmpty() || n.isFileURI()) s.addHost(n.getHost());
  if (n.getPort() >= 0) s.addPort(n.getPort());
  if (!n.getPath().isEmpty()) s.addPath(n.getPath());
  if (withUserName && !n.getUserName().isEmpty()) s.setUserName(n.getUserName());
  return s;
}

CURISelector& CURISelector::addScheme(const String& v) {
  m_schemes.push_back(v.toLower());
  return *this;
}
CURISelector& CURISelector::addHost(const String& v) {
  m_hosts.push_back(v.toLower());
  return *this;
}
CURISelector& CURISelector::addPort(int v) {
  m_ports.push_back(v);
  return *this;
}
CURISelector& CURISelector::addPath(const String& v) {
  m_paths.push_back(pathKey(v));
  return *this;
}
CURISelector& CURISelector::setUserName(const String& v) {
  m_userName = v;
  m_hasUserName = true;
  return *this;
}

bool CURISelector::isEmpty() const {
  return m_schemes.empty() && m_hosts.empty() && m_ports.empty() && m_paths.empty() && !m_hasUserName;
}

bool CURISelector::matches(const CURI& uri) const {
  if (isEmpty()) return false;
  CURI n = uri;
  try {
    n = uri.toNormalized();
  } catch (const CError&) {
    return false;
  }
  auto inSet = [](const std::vector<String>& set, const String& v) {
    if (set.empty()) return true;
    for (const auto& s : set)
      if (s.equalsNoCase(v)) return true;
    return false;
  };
  if (!inSet(m_schemes, n.getScheme()) || !inSet(m_hosts, n.getHost())) return false;
  if (!m_ports.empty()) {
    bool any = false;
    for (int p : m_ports) any = any || p == n.getPort();
    if (!any) return false;
  }
  if (!m_paths.empty()) {
    bool any = false;
    for (const auto& p : m_paths) any = any || pathMatches(p, n.getPath(), n.isFileURI());
    if (!any) return false;
  }
  if (m_hasUserName && m_userName != n.getUserName()) return false;
  return true;
}

int CURISelector::getSpecificity() const {
  int score = 0;
  if (!m_schemes.empty()) score += 1;
  if (!m_hosts.empty()) score += 2;
  if (!m_ports.empty()) score += 1;
  if (m_hasUserName) score += 4;
  size_t longest = 0;
  for (const auto& p : m_paths) longest = std::max(longest, p.length());
  return score + static_cast<int>(longest) * 8;
}

String CURISelector::toString() const {
  auto list = [](const std::vector<String>& v) { return String::join(v, u","); };
  std::vector<String> ports;
  for (int p : m_ports) ports.push_back(basq::toString(p));
  String s = u"schemes=" + list(m_schemes) + u"; hosts=" + list(m_hosts) + u"; ports=" + list(ports) + u"; paths=" +
             list(m_paths);
  if (m_hasUserName) s += u"; user=" + m_userName;
  return s;
}

void CURISelector::store(CDataOutStream& out) const {
  out.writeUInt8(1);
  auto strings = [&](const std::vector<String>& v) {
    out.writeUInt32(static_cast<uint32_t>(v.size()));
    for (const auto& s : v) out.writeString(s);
  };
  strings(m_schemes);
  strings(m_hosts);
  out.writeUInt32(static_cast<uint32_t>(m_ports.size()));
  for (int p : m_ports) out.writeInt32(p);
  strings(m_paths);
  out.writeBool(m_hasUserName);
  out.writeString(m_userName);
}

CURISelector CURISelector::load(CDataInStream& in) {
  uint8_t version = in.readUInt8();
  if (version != 1) throw CFileCorruptedError("Unknown version of a URI selector", CProps{{"version", basq::toString(version)}});
  CURISelector s;
  auto strings = [&](std::vector<String>& v) {
    uint32_t n = in.readUInt32();
    in.requireRemaining(static_cast<int64_t>(n) * 4);
    for (uint32_t i = 0; i < n; ++i) v.push_back(in.readString());
  };
  strings(s.m_schemes);
  strings(s.m_hosts);
  uint32_t ports = in.readUInt32();
  in.requireRemaining(static_cast<int64_t>(ports) * 4);
  for (uint32_t i = 0; i < ports; ++i) s.m_ports.push_back(in.readInt32());
  strings(s.m_paths);
  s.m_hasUserName = in.readBool();
  s.m_userName = in.readString();
  return s;
}

bool CURISelector::operator==(const CURISelector& o) const {
  return m_schemes == o.m_schemes && m_hosts == o.m_hosts && m_ports == o.m_ports && m_paths == o.m_paths &&
         m_hasUserName == o.m_hasUserName && m_userName == o.m_userName;
}

}  // namespace basq
