#pragma once
// CURI: the locator of a file or folder on any file system: local and
// network paths ("file"), WebDAV ("http", "https"), cloud schemes.
//
// Parts are kept unescaped: scheme, user name and password (user
// information), host, port (-1 when none), path ("/"-separated), query and
// fragment (both kept as written, escaped). A Windows path is a "file" URI:
// "C:\a b" is file:///C:/a%20b, "\\srv\share\x" is file://srv/share/x, a
// device path "\\.\PhysicalDrive0" is file://./PhysicalDrive0. A URI without
// a scheme is a relative reference (a path only).
//
// Text forms: toString(false) is the complete URI, escaped, with every part
// (what requests are made with); toString(true) is the form for messages,
// logs and error properties: the same text without the password. Both
// parse back to the same URI (the display form without its password).

#include <compare>
#include <vector>

#include "basq/Path.h"
#include "basq/String.h"

namespace basq {

class CURI {
 public:
  CURI() = default;
  // Parses URI text. A Windows path ("C:\x", "C:/x", "\\srv\share") is
  // taken as such. Throws CParseError on a malformed authority or port.
  explicit CURI(const String& text);
  explicit CURI(const char* text) : CURI(String(text)) {}
  // A Windows path as a "file" URI. With raw false the path is normalised
  // first (".." above the root throws CBadPathError); with raw true it is
  // taken as it stands, separators aside.
  CURI(const TPathImpl<CWindowsPathTraits>& path, bool raw);
  // A POSIX path as a path-only URI (no scheme).
  CURI(const TPathImpl<CUnixPathTraits>& path, bool raw);

  bool isEmpty() const;
  bool hasScheme() const { return !m_scheme.isEmpty(); }
  bool isFileURI() const { return m_scheme.equalsNoCase(u"file"); }
  // A "file" URI with a host: a network share.
  bool isNetworkFileURI() const { return isFileURI() && !m_host.isEmpty() && m_host != u"."; }

  const String& getScheme() const { return m_scheme; }
  const String& getUserName() const { return m_userName; }
  // The password of the user information; empty when none.
  const String& getUserAuthInfo() const { return m_password; }
  bool hasUserAuthInfo() const { return m_hasPassword; }
  const String& getHost() const { return m_host; }
  int getPort() const { return m_port; }
  const String& getPath() const { return m_path; }
  const String& getQuery() const { return m_query; }
  const String& getFragment() const { return m_fragment; }

  CURI& setScheme(const String& s) { m_scheme = s; return *this; }
  CURI& setUserName(const String& s) { m_userName = s; return *this; }
  CURI& setUserAuthInfo(const String& s) { m_password = s; m_hasPassword = true; return *this; }
  CURI& clearUserAuthInfo() { m_password.clear(); m_hasPassword = false; return *this; }
  CURI& setHost(const String& s) { m_host = s; return *this; }
  CURI& setPort(int p) { m_port = p; return *this; }
  CURI& setPath(const String& s) { m_path = s; return *this; }
  CURI& setQuery(const String& s) { m_query = s; return *this; }
  CURI& setFragment(const String& s) { m_fragment = s; return *this; }

  // See the header comment. The flag leaves the password out.
  String toString(bool forDisplay = true) const;

  // Scheme and host in lower case, the drive letter of a file path in upper
  // case, "." and ".." resolved (".." above the root throws CBadPathError),
  // repeated and trailing "/" removed; an empty path under an authority is
  // "/". Two URIs of one place normalise to the same text.
  CURI toNormalized() const;
  // The URI without its last path component (and without query and
  // fragment); empty at the root.
  CURI getParent() const;
  // The last path component, unescaped; empty at the root.
  String getName() const;
  // The name before its last "." (a leading dot belongs to the title).
  String getTitle() const;
  // What follows the last "." of the name, without the dot.
  String getExtension() const;
  // The URI of the root that holds this one: the drive ("file:///C:/"), the
  // share ("file://srv/share/"), or the server ("https://host/"); empty for
  // a relative reference or an empty URI.
  CURI getRoot() const;
  // The root's path and the components below it.
  void splitPathIntoRootAndComponents(String& root, std::vector<String>& components) const;
  // The Windows path of a "file" URI (or of a relative reference, with "\"
  // separators). Throws CURIIncompatibleError for other schemes.
  TPathImpl<CWindowsPathTraits> toFilePath() const;
  // This URI relative to base (a path-only reference); empty when both are
  // the same place. Throws CURIIncompatibleError when it is not below base.
  CURI toRelative(const CURI& base) const;
  // True when other is this URI or lies below it (normal forms compared;
  // paths of "file" URIs without regard to case).
  bool contains(const CURI& other) const;

  // Percent-encoding over UTF-8 of everything but the unreserved
  // characters, those in keep, and "/" when keepSlash.
  static String escape(const String& text, bool keepSlash = false, const String& keep = String());
  static String unescape(const String& text);

  bool operator==(const CURI& o) const;
  std::strong_ordering operator<=>(const CURI& o) const { return toString(false) <=> o.toString(false); }

 private:
  String m_scheme, m_userName, m_password, m_host, m_path, m_query, m_fragment;
  int m_port = -1;
  bool m_hasPassword = false;
  bool m_hasAuthority = false;
};

// The child of base named by a relative path ("a", "a/b"; "\" separates
// too in "file" URIs). The name is not escaped text: "a b" is one name.
CURI operator<<(const CURI& base, const String& child);
inline CURI operator<<(const CURI& base, const char* child) { return base << String(child); }
// A reference resolved against base: a scheme makes it absolute, "//"
// replaces the authority, "/" the path; a relative path goes below base,
// which names a folder (our URIs carry no trailing "/"). Not normalised.
CURI operator<<(const CURI& base, const CURI& reference);

}  // namespace basq

template <>
struct std::hash<basq::CURI> {
  size_t operator()(const basq::CURI& u) const noexcept { return std::hash<basq::String>()(u.toString(false)); }
};
