#pragma once
// Paths as text with the rules of one system, held with a flag that tells
// whether the text is already in normal form.
//
// Normal form: separators unified to the system's own, repeated separators
// collapsed, "." components removed, ".." resolved against the component
// before it, trailing separators dropped except after a root. ".." that
// would climb above the root of an absolute path is refused with
// CBadPathError; a relative path keeps its leading "..". A relative path
// that resolves to nothing is ".". The empty path stays empty.
//
// Joining with operator<< works as the system does: an absolute right side
// replaces the left, and the result is normalised. Joining with an empty
// path therefore just normalises.

#include <compare>
#include <string>
#include <type_traits>
#include <vector>

#include "basq/Error.h"
#include "basq/String.h"

namespace basq {

template <class Traits>
class TPathImpl;

class CPathTraitsBase {
 public:
  // Characters that may not stand in a path component made from outside
  // text on any system we write to: both separators, the characters Windows
  // refuses and the control characters.
  static const String& getUnsafeComponentChars();
  // Every unsafe character replaced by replacement.
  static String makeSafeComponent(const String& name, char16_t replacement = u'_');

 protected:
  // The generic normaliser over a separator set; root is the leading part
  // kept as it stands (drive, share, "/").
  static String normalizeComponents(const String& root, bool rooted, const String& rest, char16_t sep,
                                    bool (*isSep)(char16_t), const String& original);
};

// Windows paths: drive letters ("C:\", and "C:" relative to the drive's
// current folder), root-relative "\x", UNC shares "\\server\share", the
// long-path prefixes "\\?\" and "\\?\UNC\", and device paths "\\.\name".
// Names compare without regard to case.
class CWindowsPathTraits : public CPathTraitsBase {
 public:
  static constexpr char16_t kSeparator = u'\\';
  static bool isSeparator(char16_t c) { return c == u'\\' || c == u'/'; }
  static constexpr bool isCaseSensitive() { return false; }

  // The drive part as Windows splits it: "C:", "\\server\share",
  // "\\?\C:", "\\?\UNC\server\share", "\\.\device"; empty when none.
  static size_t getDriveLength(const String& path);
  // Drive plus the separator after it, if any: 3 for "C:\x", 1 for "\x",
  // 9 for "\\srv\sh\x"; 0 for a relative path.
  static size_t getRootLength(const String& path);
  // A drive with a root, a UNC share or a device path.
  static bool isAbsolute(const String& path);
  static bool isUNCPath(const String& path);   // "\\server\share..." or "\\?\UNC\..."
  static bool isDevicePath(const String& path);  // "\\.\..." or "\\?\" not followed by a drive or UNC
  // The drive letter (upper case) of "C:..." or "\\?\C:..."; 0 when none.
  static char16_t getDriveLetter(const String& path);

  static String normalize(const String& path);
  static String join(const String& left, const String& right);
  static int compare(const String& a, const String& b) { return a.compareNoCase(b); }

  // True when the text must be normalised before the system's calls can
  // take it: forward slashes, repeated separators, "." or ".." components,
  // or a trailing separator after a component.
  static bool pathNeedsToBeNormalizedToBeValid(const String& path);
  // Characters a Windows file system refuses in a component: < > : " / \ | ? *
  // and U+0000..U+001F.
  static const String& getDefaultFSInvalidComponentChars();
  static bool isValidComponent(const String& name);
  // Every component valid (a ":" is allowed once in the last component, for
  // a named stream); the root is not checked.
  static bool isValidPath(const String& path);

  // The form the system's own file calls take: on this machine the host
  // path through the drive map of the machine root ("C:\home\ann" ->
  // "/home/ann"), device paths through its device table. A path that maps
  // to no host path (a network share, an unknown drive or device) is given
  // back as its normal Windows text.
  static String toAPIPath(const TPathImpl<CWindowsPathTraits>& path);
  static String toAPIPath(const String& path);
};

// POSIX paths: "/" separates and roots; names compare exactly.
class CUnixPathTraits : public CPathTraitsBase {
 public:
  static constexpr char16_t kSeparator = u'/';
  static bool isSeparator(char16_t c) { return c == u'/'; }
  static constexpr bool isCaseSensitive() { return true; }
  static size_t getDriveLength(const String&) { return 0; }
  static size_t getRootLength(const String& path) { return !path.isEmpty() && path[0] == u'/' ? 1 : 0; }
  static bool isAbsolute(const String& path) { return getRootLength(path) == 1; }
  static String normalize(const String& path);
  static String join(const String& left, const String& right);
  static int compare(const String& a, const String& b) { return a.compare(b); }
};

// Mac paths: POSIX form, names compare without regard to case.
class CMacPathTraits : public CUnixPathTraits {
 public:
  static constexpr bool isCaseSensitive() { return false; }
  static int compare(const String& a, const String& b) { return a.compareNoCase(b); }
};

template <class Traits>
class TPathImpl {
 public:
  using traits_type = Traits;

  TPathImpl() = default;
  // The text as given, or in normal form when normalize is true.
  TPathImpl(const String& text, bool normalize = false)
      : m_text(normalize ? Traits::normalize(text) : text), m_normalized(normalize || text.isEmpty()) {}
  TPathImpl(const char* utf8) : TPathImpl(String(utf8)) {}
  TPathImpl(const char16_t* text) : TPathImpl(String(text)) {}
  static TPathImpl fromNormalizedText(const String& text) {
    TPathImpl p;
    p.m_text = text;
    p.m_normalized = true;
    return p;
  }

  const String& toString() const { return m_text; }
  const String& getString() const { return m_text; }
  std::string toUTF8() const { return m_text.toUTF8(); }
  bool isEmpty() const { return m_text.isEmpty(); }
  bool isNormalized() const { return m_normalized; }

  TPathImpl toNormalized() const { return m_normalized ? *this : TPathImpl(m_text, true); }
  TPathImpl normalized() const { return toNormalized(); }
  TPathImpl& normalize() { return *this = toNormalized(); }

  bool isAbsolute() const { return Traits::isAbsolute(m_text); }
  size_t getRootLength() const { return Traits::getRootLength(m_text); }
  // The root part ("C:\", "\\srv\sh\", "/"); empty for a relative path.
  TPathImpl getRoot() const { return TPathImpl(m_text.left(getRootLength()), true); }

  // The path made absolute against base (the current folder when base is
  // empty), in normal form. An absolute path is only normalised.
  TPathImpl toAbsolute(const TPathImpl& base = TPathImpl()) const;
  TPathImpl toAbsoluteNormalized(const TPathImpl& base = TPathImpl()) const { return toAbsolute(base); }

  // The normalised path without its last component; empty at a root and
  // for a single relative component.
  TPathImpl getParent() const {
    TPathImpl n = toNormalized();
    const String& t = n.m_text;
    size_t root = Traits::getRootLength(t);
    if (t.length() <= root || t == u".") return TPathImpl();
    size_t cut = t.length();
    while (cut > root && !Traits::isSeparator(t[cut - 1])) --cut;
    if (cut == root) return root ? fromNormalizedText(t.left(root)) : TPathImpl();
    return fromNormalizedText(t.left(cut - 1));
  }
  TPathImpl getParentPath() const { return getParent(); }
  // The last component; empty for a root or an empty path.
  String getName() const {
    TPathImpl n = toNormalized();
    size_t root = Traits::getRootLength(n.m_text);
    if (n.m_text.length() <= root) return String();
    size_t cut = n.m_text.length();
    while (cut > root && !Traits::isSeparator(n.m_text[cut - 1])) --cut;
    return n.m_text.substr(cut);
  }
  String getFileName() const { return getName(); }
  // The name before its last "."; a name starting with its only "." is all
  // title (".profile").
  String getTitle() const {
    String n = getName();
    size_t dot = n.rfind(u'.');
    return dot == String::npos || dot == 0 ? n : n.left(dot);
  }
  // What follows the last "." of the name, without the dot.
  String getExtension() const {
    String n = getName();
    size_t dot = n.rfind(u'.');
    return dot == String::npos || dot == 0 ? String() : n.substr(dot + 1);
  }
  // Components below the root, in order, of the normal form.
  std::vector<String> getComponents() const {
    TPathImpl n = toNormalized();
    String rest = n.m_text.substr(Traits::getRootLength(n.m_text));
    std::vector<String> out;
    if (rest.isEmpty() || rest == u".") return out;
    return rest.split(Traits::kSeparator, true);
  }

  // Joins and normalises.
  TPathImpl operator<<(const String& right) const { return TPathImpl(Traits::join(m_text, right), true); }
  TPathImpl operator<<(const TPathImpl& right) const { return *this << right.m_text; }
  TPathImpl operator<<(const char* right) const { return *this << String(right); }
  TPathImpl& operator<<=(const String& right) { return *this = *this << right; }
  TPathImpl& operator<<=(const TPathImpl& right) { return *this = *this << right.m_text; }

  // True when other is this path or lies below it (normal forms compared
  // with the system's case rule).
  bool contains(const TPathImpl& other) const {
    String a = toNormalized().m_text, b = other.toNormalized().m_text;
    if (a.isEmpty() || b.length() < a.length()) return false;
    if (Traits::compare(b.left(a.length()), a) != 0) return false;
    return b.length() == a.length() || Traits::isSeparator(a.last()) || Traits::isSeparator(b[a.length()]);
  }
  // This path relative to base when it lies below it, else empty.
  TPathImpl toRelative(const TPathImpl& base) const {
    if (!base.contains(*this)) return TPathImpl();
    String a = base.toNormalized().m_text, b = toNormalized().m_text;
    size_t cut = a.length();
    if (cut < b.length() && Traits::isSeparator(b[cut])) ++cut;
    String rest = b.substr(cut);
    return rest.isEmpty() ? fromNormalizedText(u".") : fromNormalizedText(rest);
  }
  // Normal forms equal under the system's case rule.
  bool isSamePath(const TPathImpl& other) const {
    return Traits::compare(toNormalized().m_text, other.toNormalized().m_text) == 0;
  }

  // Exact text, for keys and containers.
  bool operator==(const TPathImpl& o) const { return m_text == o.m_text; }
  std::strong_ordering operator<=>(const TPathImpl& o) const { return m_text <=> o.m_text; }

 private:
  String m_text;
  bool m_normalized = true;
};

using CWindowsPath = TPathImpl<CWindowsPathTraits>;
using CUnixPath = TPathImpl<CUnixPathTraits>;

// The process's current folder as a Windows path (through the drive map).
TPathImpl<CWindowsPathTraits> getCurrentWindowsFolder();

template <class Traits>
TPathImpl<Traits> TPathImpl<Traits>::toAbsolute(const TPathImpl& base) const {
  if (isAbsolute()) return toNormalized();
  TPathImpl b = base;
  if (b.isEmpty()) {
    if constexpr (std::is_same_v<Traits, CWindowsPathTraits>) b = getCurrentWindowsFolder();
    else b = TPathImpl(u"/");
  }
  return b.toAbsolute() << m_text;
}

// Host (POSIX) paths and Windows paths through the machine root's drive
// map and device table. toHostPath refuses what has no host form (a
// network share, an unmapped drive) with CFileSystemError problem 6.
std::string toHostPath(const TPathImpl<CWindowsPathTraits>& path);
// The Windows path of a host path: the drive whose folder holds it most
// closely; "" when no drive does.
TPathImpl<CWindowsPathTraits> fromHostPath(const std::string& hostPath);

}  // namespace basq
