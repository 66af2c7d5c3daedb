#include "basq/URI.h"

namespace basq {

namespace {

bool isSchemeChar(char16_t c, bool first) {
  bool alpha = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
  if (first) return alpha;
  return alpha || (c >= u'0' && c <= u'9') || c == u'+' || c == u'-' || c == u'.';
}

bool looksLikeWindowsPath(const String& t) {
  if (t.length() >= 2 && (t[0] == u'\\') && (t[1] == u'\\' || t[1] == u'/')) return true;
  if (t.length() >= 2 && ((t[0] >= u'a' && t[0] <= u'z') || (t[0] >= u'A' && t[0] <= u'Z')) && t[1] == u':')
    return t.length() == 2 || t[2] == u'\\' || t[2] == u'/';
  return false;
}

bool isDriveSegment(const String& s) {
  return s.length() == 2 && s[1] == u':' && ((s[0] >= u'a' && s[0] <= u'z') || (s[0] >= u'A' && s[0] <= u'Z'));
}

const char16_t* kPathKeep = u"!$&'()*+,;=:@";
const char16_t* kUserKeep = u"!$&'()*+,;=";

// Path segments of a "/"-path (empty ones dropped).
std::vector<String> segments(const String& path) { return path.split(u'/', true); }

String joinSegments(const std::vector<String>& segs, bool leadingSlash) {
  String out = leadingSlash ? String(u"/") : String();
  for (size_t i = 0; i < segs.size(); ++i) {
    if (i) out += u'/';
    out += segs[i];
  }
  return out;
}

// How many leading segments of a path form its root: the drive of a local
// file path, the share of a network file path, nothing elsewhere.
size_t rootSegmentCount(const CURI& u, const std::vector<String>& segs) {
  if (!u.isFileURI()) return 0;
  if (!u.getHost().isEmpty()) return segs.empty() ? 0 : 1;
  return !segs.empty() && isDriveSegment(segs[0]) ? 1 : 0;
}

}  // namespace

String CURI::escape(const String& text, bool keepSlash, const String& keep) {
  return uriEscape(text, keepSlash ? keep + u"/" : keep);
}

String CURI::unescape(const String& text) { return uriUnescape(text); }

CURI::CURI(const String& text) {
  if (text.isEmpty()) return;
  if (looksLikeWindowsPath(text)) {
    *this = CURI(TPathImpl<CWindowsPathTraits>(text), true);
    return;
  }
  size_t i = 0;
  while (i < text.length() && isSchemeChar(text[i], i == 0)) ++i;
  String rest = text;
  if (i > 0 && i < text.length() && text[i] == u':') {
    m_scheme = text.left(i);
    rest = text.substr(i + 1);
  }
  size_t hash = rest.find(u'#');
  if (hash != String::npos) {
    m_fragment = rest.substr(hash + 1);
    rest = rest.left(hash);
  }
  size_t q = rest.find(u'?');
  if (q != String::npos) {
    m_query = rest.substr(q + 1);
    rest = rest.left(q);
  }
  if (rest.startsWith(u"//")) {
    m_hasAuthority = true;
    size_t end = rest.find(u'/', 2);
    String auth = rest.substr(2, end == String::npos ? String::npos : end - 2);
    rest = end == String::npos ? String() : rest.substr(end);
    size_t at = auth.rfind(u'@');
    if (at != String::npos) {
      String user = auth.left(at);
      auth = auth.substr(at + 1);
      size_t colon = user.find(u':');
      if (colon != String::npos) {
        m_password = unescape(user.substr(colon + 1));
        m_hasPassword = true;
        user = user.left(colon);
      }
      m_userName = unescape(user);
    }
    size_t portColon = auth.rfind(u':');
    size_t bracket = auth.rfind(u']');
    if (portColon != String::npos && (bracket == String::npos || portColon > bracket)) {
      String port = auth.substr(portColon + 1);
      auth = auth.left(portColon);
      if (!port.isEmpty()) {
        int64_t p = parseInt64(port, true);
        if (port[0] == u'-' || p < 0 || p > 65535 || (p == 0 && port != u"0"))
          throw CParseError("Invalid port in URI", CProps{{"uri", text}});
        m_port = static_cast<int>(p);
      }
    }
    m_host = unescape(auth);
    if (isFileURI() && m_host.equalsNoCase(u"localhost")) m_host.clear();
    // "file:////srv/share" names a share with the host in the path.
    if (isFileURI() && m_host.isEmpty() && rest.startsWith(u"//")) {
      String p = rest.substr(2);
      size_t slash = p.find(u'/');
      m_host = unescape(p.left(slash));
      rest = slash == String::npos ? String() : p.substr(slash);
    }
  } else if (isFileURI() && !rest.isEmpty() && rest[0] != u'/') {
    rest = u"/" + rest;  // "file:C:/x"
  }
  m_path = unescape(rest);
}

CURI::CURI(const TPathImpl<CWindowsPathTraits>& path, bool raw) {
  if (path.isEmpty()) return;
  String t = raw ? path.toString() : path.toNormalized().toString();
  for (auto& c : t.u16())
    if (c == u'\\') c = u'/';
  if (t.startsWith(u"//")) {
    // "\\?\C:\x", "\\?\UNC\srv\share", "\\srv\share", "\\.\device"
    m_scheme = u"file";
    m_hasAuthority = true;
    String body = t.substr(2);
    if (body.startsWith(u"?/")) {
      body = body.substr(2);
      if (body.length() >= 2 && isDriveSegment(body.left(2))) {
        m_path = u"/" + body;
        if (m_path.length() == 3) m_path += u'/';
        return;
      }
      if (body.left(4).equalsNoCase(u"UNC/")) body = body.substr(4);
      else {
        m_host = u".";
        m_path = u"/" + body;
        return;
      }
    }
    size_t slash = body.find(u'/');
    m_host = body.left(slash);
    m_path = slash == String::npos ? String() : body.substr(slash);
    return;
  }
  if (t.length() >= 2 && isDriveSegment(t.left(2))) {
    m_scheme = u"file";
    m_hasAuthority = true;
    if (t.length() == 2) t += u'/';
    else if (t[2] != u'/') {
      // Relative to the drive's current folder: only the absolute form has a URI.
      t = TPathImpl<CWindowsPathTraits>(path.toString()).toAbsolute().toString();
      for (auto& c : t.u16())
        if (c == u'\\') c = u'/';
    }
    m_path = u"/" + t;
    return;
  }
  m_path = t;  // relative, or rooted without a drive
}

CURI::CURI(const TPathImpl<CUnixPathTraits>& path, bool raw) {
  m_path = raw ? path.toString() : path.toNormalized().toString();
}

bool CURI::isEmpty() const {
  return m_scheme.isEmpty() && m_host.isEmpty() && m_path.isEmpty() && m_query.isEmpty() && m_fragment.isEmpty() &&
         m_userName.isEmpty() && !m_hasPassword && m_port < 0;
}

String CURI::toString(bool forDisplay) const {
  String out;
  if (!m_scheme.isEmpty()) out += m_scheme + u":";
  bool authority = m_hasAuthority || !m_host.isEmpty() || !m_userName.isEmpty() || m_port >= 0 || isFileURI();
  if (authority) {
    out += u"//";
    if (!m_userName.isEmpty() || m_hasPassword) {
      out += escape(m_userName, false, kUserKeep);
      if (m_hasPassword && !forDisplay) out += u":" + escape(m_password, false, kUserKeep);
      out += u"@";
    }
    out += m_host.startsWith(u"[") ? m_host : escape(m_host, false, u"!$&'()*+,;=");
    if (m_port >= 0) out += u":" + basq::toString(m_port);
  }
  String path = escape(m_path, true, kPathKeep);
  if (authority && !path.isEmpty() && path[0] != u'/') path = u"/" + path;
  if (!authority && m_scheme.isEmpty()) {
    // A first segment with ":" would read as a scheme, one starting "//" as
    // an authority.
    size_t slash = path.find(u'/');
    if (path.left(slash).contains(u':')) path = u"./" + path;
    if (path.startsWith(u"//")) path = u"/." + path;
  }
  out += path;
  if (!m_query.isEmpty()) out += u"?" + m_query;
  if (!m_fragment.isEmpty()) out += u"#" + m_fragment;
  return out;
}

CURI CURI::toNormalized() const {
  CURI n = *this;
  n.m_scheme = m_scheme.toLower();
  n.m_host = m_host.toLower();
  std::vector<String> segs = segments(m_path);
  std::vector<String> out;
  bool rooted = m_path.startsWith(u"/") || m_hasAuthority || !m_host.isEmpty();
  size_t keep = rootSegmentCount(n, segs);
  for (size_t i = 0; i < segs.size(); ++i) {
    const String& s = segs[i];
    if (i < keep) {
      out.push_back(isDriveSegment(s) ? s.toUpper() : s);
      continue;
    }
    if (s == u".") continue;
    if (s == u"..") {
      if (out.size() > keep && out.back() != u"..") out.pop_back();
      else if (rooted || keep) throw CBadPathError("The URI climbs above its root", toString(true));
      else out.push_back(s);
      continue;
    }
    out.push_back(s);
  }
  n.m_path = joinSegments(out, rooted);
  if (n.isFileURI() && keep == 1 && out.size() == 1 && n.m_host.isEmpty()) n.m_path += u'/';  // "file:///C:/"
  if (rooted && n.m_path.isEmpty()) n.m_path = u"/";
  return n;
}

void CURI::splitPathIntoRootAndComponents(String& root, std::vector<String>& components) const {
  std::vector<String> segs = segments(m_path);
  size_t keep = rootSegmentCount(*this, segs);
  bool rooted = m_path.startsWith(u"/") || m_hasAuthority || !m_host.isEmpty();
  root = rooted ? String(u"/") : String();
  for (size_t i = 0; i < keep; ++i) root += segs[i] + u"/";
  components.assign(segs.begin() + static_cast<std::ptrdiff_t>(keep), segs.end());
}

CURI CURI::getRoot() const {
  if (isEmpty() || (m_scheme.isEmpty() && !m_path.startsWith(u"/"))) return CURI();
  String root;
  std::vector<String> comps;
  splitPathIntoRootAndComponents(root, comps);
  CURI r = *this;
  r.m_path = root;
  r.m_query.clear();
  r.m_fragment.clear();
  return r;
}

CURI CURI::getParent() const {
  String root;
  std::vector<String> comps;
  splitPathIntoRootAndComponents(root, comps);
  while (!comps.empty() && comps.back() == u".") comps.pop_back();
  if (comps.empty()) return CURI();
  comps.pop_back();
  CURI p = *this;
  p.m_query.clear();
  p.m_fragment.clear();
  String path = root;
  for (size_t i = 0; i < comps.size(); ++i) {
    if (i) path += u'/';
    path += comps[i];
  }
  p.m_path = path;
  if (p.m_path.isEmpty() && !p.hasScheme() && !p.m_hasAuthority) return CURI();
  return p;
}

String CURI::getName() const {
  String root;
  std::vector<String> comps;
  splitPathIntoRootAndComponents(root, comps);
  return comps.empty() ? String() : comps.back();
}

String CURI::getTitle() const {
  String n = getName();
  size_t dot = n.rfind(u'.');
  return dot == String::npos || dot == 0 ? n : n.left(dot);
}

String CURI::getExtension() const {
  String n = getName();
  size_t dot = n.rfind(u'.');
  return dot == String::npos || dot == 0 ? String() : n.substr(dot + 1);
}

TPathImpl<CWindowsPathTraits> CURI::toFilePath() const {
  if (isEmpty()) return TPathImpl<CWindowsPathTraits>();
  if (hasScheme() && !isFileURI())
    throw CURIIncompatibleError("Only file URIs have a file path", CProps{{"uri", toString(true)}});
  String p = m_path;
  for (auto& c : p.u16())
    if (c == u'/') c = u'\\';
  if (!m_host.isEmpty()) {
    if (m_host == u".") return TPathImpl<CWindowsPathTraits>(u"\\\\." + p);
    return TPathImpl<CWindowsPathTraits>(u"\\\\" + m_host + p);
  }
  if (p.length() >= 3 && p[0] == u'\\' && isDriveSegment(p.substr(1, 2))) {
    p = p.substr(1);
    if (p.length() == 2) p += u'\\';
  }
  return TPathImpl<CWindowsPathTraits>(p);
}

namespace {
bool sameAuthority(const CURI& a, const CURI& b) {
  return a.getScheme().equalsNoCase(b.getScheme()) && a.getHost().equalsNoCase(b.getHost()) &&
         a.getPort() == b.getPort() && a.getUserName() == b.getUserName();
}
}  // namespace

bool CURI::contains(const CURI& other) const {
  CURI a = toNormalized(), b = other.toNormalized();
  if (!sameAuthority(a, b)) return false;
  std::vector<String> sa = segments(a.m_path), sb = segments(b.m_path);
  if (sb.size() < sa.size()) return false;
  bool noCase = a.isFileURI();
  for (size_t i = 0; i < sa.size(); ++i)
    if (noCase ? !sa[i].equalsNoCase(sb[i]) : sa[i] != sb[i]) return false;
  return true;
}

CURI CURI::toRelative(const CURI& base) const {
  if (!base.contains(*this))
    throw CURIIncompatibleError("The URI does not lie below the base URI",
                                CProps{{"uri", toString(true)}, {"baseURI", base.toString(true)}});
  std::vector<String> sa = segments(base.toNormalized().m_path), sb = segments(toNormalized().m_path);
  CURI r;
  r.m_path = joinSegments(std::vector<String>(sb.begin() + static_cast<std::ptrdiff_t>(sa.size()), sb.end()), false);
  return r;
}

bool CURI::operator==(const CURI& o) const {
  return m_scheme == o.m_scheme && m_userName == o.m_userName && m_password == o.m_password &&
         m_hasPassword == o.m_hasPassword && m_host == o.m_host && m_port == o.m_port && m_path == o.m_path &&
         m_query == o.m_query && m_fragment == o.m_fragment;
}

CURI operator<<(const CURI& base, const String& child) {
  std::vector<String> parts;
  String cur;
  for (char16_t c : child) {
    if (c == u'/' || (c == u'\\' && (base.isFileURI() || !base.hasScheme()))) {
      if (!cur.isEmpty()) parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.isEmpty()) parts.push_back(cur);
  CURI r = base;
  r.setQuery(String()).setFragment(String());
  String path = base.getPath();
  for (const auto& p : parts) {
    if (!path.isEmpty() && path.last() != u'/') path += u'/';
    else if (path.isEmpty() && (base.hasScheme() || !base.getHost().isEmpty())) path += u'/';
    path += p;
  }
  r.setPath(path);
  return r;
}

CURI operator<<(const CURI& base, const CURI& ref) {
  if (ref.hasScheme()) return ref;
  CURI r = base;
  r.setQuery(ref.getQuery()).setFragment(ref.getFragment());
  if (!ref.getHost().isEmpty() || ref.getPort() >= 0) {
    r.setHost(ref.getHost()).setPort(ref.getPort()).setPath(ref.getPath());
    r.setUserName(ref.getUserName());
    if (ref.hasUserAuthInfo()) r.setUserAuthInfo(ref.getUserAuthInfo());
    else r.clearUserAuthInfo();
    return r;
  }
  if (ref.getPath().startsWith(u"/")) return r.setPath(ref.getPath());
  if (ref.getPath().isEmpty()) {
    if (ref.getQuery().isEmpty()) r.setQuery(base.getQuery());
    return r;
  }
  String p = base.getPath();
  if (p.isEmpty() || p.last() != u'/') p += u'/';
  return r.setPath(p + ref.getPath());
}

}  // namespace basq
