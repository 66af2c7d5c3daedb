#include "strx/BackupPathType.h"

#include "basq/Array.h"
#include "basq/Error.h"
#include "basq/SafeGlobalSlot.h"
#include "strx/PathConversions.h"

namespace strx {

using basq::String;

namespace {

bool isDotComponent(const String& c) { return c == u"." || c == u".."; }

[[noreturn]] void throwBadComponent(const String& path, const String& component) {
  basq::CProps props;
  props.set(u"component", component);
  throw basq::CBadPathError("A path component must name one entry inside its folder", path, props);
}

String escapePercent(const String& s, char16_t sep) {
  String out;
  for (char16_t c : s) {
    if (c == u'%') out += u"%25";
    else if (c == sep) out += u"%2F";
    else out += c;
  }
  return out;
}

String unescapePercent(const String& s) {
  String out;
  for (size_t i = 0; i < s.length(); ++i) {
    if (s[i] == u'%' && i + 2 < s.length() && s.substr(i + 1, 2).equalsNoCase(u"25")) {
      out += u'%';
      i += 2;
    } else if (s[i] == u'%' && i + 2 < s.length() && s.substr(i + 1, 2).equalsNoCase(u"2F")) {
      out += u'/';
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Every kind but the empty one: an optional marker, then a body of
// components joined by one separator, optionally starting at a root.
class CSeparatedPathType : public basq::CBase, public virtual IBackupPathType {
 public:
  CSeparatedPathType(PathTypeID id, const char16_t* prefix, char16_t sep) : m_id(id), m_prefix(prefix), m_sep(sep) {}

  PathTypeID getTypeID() const override { return m_id; }
  bool isBackupPathOfThisType(const String& path) const override { return getTypeIDFromBackupPath(path) == m_id; }
  String getOriginalPathString(const String& path) const override { return body(path); }
  CNativePath getNativeFilePath(const String&) const override { return CNativePath(); }
  String getBackupPath(const String& original) const override {
    return original.isEmpty() ? original : m_prefix + original;
  }
  String getOriginalPathComponent(const String& c) const override { return c; }
  String getBackupPathComponent(const String& c) const override { return c; }
  String backupPathComponentToVirtualBackupPathComponent(const String& c) const override {
    return escapePercent(getOriginalPathComponent(c), u'/');
  }
  String backupPathComponentFromVirtualBackupPathComponent(const String& c) const override {
    return getBackupPathComponent(unescapePercent(c));
  }
  String addBackupPathComponentToNormalizedBackupPath(const String& path, const String& c) const override {
    if (c.isEmpty()) return path;
    if (isDotComponent(c) || hasSeparator(c)) throwBadComponent(path, c);
    if (path.isEmpty()) return m_prefix + c;
    return path.last() == m_sep && path.length() > m_prefix.length() ? path + c : path + m_sep + c;
  }
  char16_t getSepChar() const override { return m_sep; }
  String getSep() const override { return String(1, m_sep); }
  String getNonNormalizedPathWithSep(const String& path) const override {
    return path.last() == m_sep ? path : path + m_sep;
  }
  // Both measure the body in place: every item of a run asks them.
  String getParentPath(const String& path) const override {
    const size_t s = bodyStart(path);
    const size_t r = bodyRootLength(path, s);
    if (path.length() - s <= r) return String();
    const size_t p = lastBodySeparator(path, s);
    if (p == String::npos || p - s < r) return r ? withPrefix(path.substr(s, r)) : String();
    return withPrefix(path.substr(s, p - s));
  }
  String getRootPath(const String& path) const override {
    String b = body(path);
    size_t r = rootLength(b);
    return r ? m_prefix + b.left(r) : String();
  }
  String getName(const String& path) const override {
    const size_t s = bodyStart(path);
    const size_t r = bodyRootLength(path, s);
    if (path.length() - s <= r) return s ? path.substr(s) : path;
    const size_t p = lastBodySeparator(path, s);
    if (p == String::npos || p - s < r) return path.substr(s + r);
    return path.substr(p + 1);
  }
  String getOriginalParentPath(const String& path) const override {
    return getOriginalPathString(getParentPath(path));
  }
  String getOriginalName(const String& path) const override { return getOriginalPathComponent(getName(path)); }
  bool isAbsolute(const String& path) const override { return rootLength(body(path)) > 0; }
  String normalizeLegacyBackupPath(const String& path) const override { return path; }
  bool isNative() const override { return false; }
  bool isValidPath(const String& path) const override {
    if (!path.startsWith(m_prefix)) return false;
    String b = body(path);
    if (b.isEmpty()) return false;
    size_t r = rootLength(b);
    if (b.length() == r) return true;
    for (const String& c : b.substr(r).split(m_sep, false))
      if (c.isEmpty() || isDotComponent(c)) return false;
    return true;
  }
  String rootToRelativeNativePathComponent(const String& root) const override {
    return anyStringToNativePathComponent(root);
  }

 protected:
  String body(const String& path) const {
    return path.startsWith(m_prefix) ? path.substr(m_prefix.length()) : path;
  }
  String withPrefix(String b) const { return m_prefix.isEmpty() ? b : m_prefix + b; }
  size_t bodyStart(const String& path) const { return path.startsWith(m_prefix) ? m_prefix.length() : 0; }
  size_t bodyRootLength(const String& path, size_t start) const {
    return rootLength(start ? path.substr(start) : path);
  }
  // Its place in path, npos when the body has none.
  size_t lastBodySeparator(const String& path, size_t start) const {
    const size_t p = path.rfind(m_sep);
    return p == String::npos || p < start ? String::npos : p;
  }
  virtual size_t rootLength(const String& b) const { return !b.isEmpty() && b[0] == m_sep ? 1 : 0; }
  virtual bool hasSeparator(const String& c) const { return c.contains(m_sep); }
  const String& prefix() const { return m_prefix; }

 private:
  PathTypeID m_id;
  String m_prefix;
  char16_t m_sep;
};

class CBackupPathType_Empty : public basq::CBase, public virtual IBackupPathType {
 public:
  PathTypeID getTypeID() const override { return emptyPath; }
  bool isBackupPathOfThisType(const String& path) const override { return path.isEmpty(); }
  String getOriginalPathString(const String&) const override { return String(); }
  CNativePath getNativeFilePath(const String&) const override { return CNativePath(); }
  String getBackupPath(const String&) const override { return String(); }
  String getOriginalPathComponent(const String& c) const override { return c; }
  String getBackupPathComponent(const String& c) const override { return c; }
  String backupPathComponentToVirtualBackupPathComponent(const String& c) const override {
    return escapePercent(c, u'/');
  }
  String backupPathComponentFromVirtualBackupPathComponent(const String& c) const override {
    return unescapePercent(c);
  }
  // Below the empty path stand the roots: the component is a whole root in
  // backup form ("C:\", "|:p|/").
  String addBackupPathComponentToNormalizedBackupPath(const String& path, const String& c) const override {
    if (isDotComponent(c)) throwBadComponent(path, c);
    return c;
  }
  char16_t getSepChar() const override { return u'\\'; }
  String getSep() const override { return u"\\"; }
  String getNonNormalizedPathWithSep(const String&) const override { return String(); }
  String getParentPath(const String&) const override { return String(); }
  String getRootPath(const String&) const override { return String(); }
  String getName(const String&) const override { return String(); }
  String getOriginalParentPath(const String&) const override { return String(); }
  String getOriginalName(const String&) const override { return String(); }
  bool isAbsolute(const String&) const override { return false; }
  String normalizeLegacyBackupPath(const String& path) const override { return path; }
  bool isNative() const override { return false; }
  bool isValidPath(const String& path) const override { return path.isEmpty(); }
  String rootToRelativeNativePathComponent(const String& root) const override {
    return anyStringToNativePathComponent(root);
  }
};

class CBackupPathType_WindowsPath : public CSeparatedPathType {
 public:
  CBackupPathType_WindowsPath() : CSeparatedPathType(windowsPath, u"", u'\\') {}
  CNativePath getNativeFilePath(const String& path) const override { return CNativePath(path); }
  bool isAbsolute(const String& path) const override { return basq::CWindowsPathTraits::isAbsolute(path); }
  bool isNative() const override { return true; }
  bool isValidPath(const String& path) const override {
    if (path.isEmpty() || path.contains(u'/')) return false;
    size_t d = basq::CWindowsPathTraits::getDriveLength(path);
    if (d == path.length() && d == 2) return false;  // "C:" names the drive's current folder
    try {
      if (basq::CWindowsPathTraits::normalize(path) != path) return false;
    } catch (const basq::CError&) {
      return false;
    }
    return basq::CWindowsPathTraits::isValidPath(path);
  }
  String rootToRelativeNativePathComponent(const String& root) const override {
    String r = root;
    if (r.startsWith(u"\\\\?\\UNC\\")) r = u"\\\\" + r.substr(8);
    else if (r.startsWith(u"\\\\?\\")) r = r.substr(4);
    char16_t letter = basq::CWindowsPathTraits::getDriveLetter(r);
    if (letter && (r.length() == 2 || (r.length() == 3 && basq::CWindowsPathTraits::isSeparator(r[2]))))
      return String(1, letter);
    return anyStringToNativePathComponent(r);
  }

 protected:
  size_t rootLength(const String& b) const override {
    size_t r = basq::CWindowsPathTraits::getRootLength(b);
    return r;
  }
  bool hasSeparator(const String& c) const override { return c.contains(u'\\') || c.contains(u'/'); }
};

class CBackupPathType_PosixPath : public CSeparatedPathType {
 public:
  CBackupPathType_PosixPath() : CSeparatedPathType(posixPath, u"|:p|", u'/') {}
  String getOriginalPathString(const String& path) const override {
    return unescapePipe(path.substr(getPipedPrefixLength(path)));
  }
  String getBackupPath(const String& original) const override {
    return original.isEmpty() ? original : prefix() + escapePipe(original);
  }
  CNativePath getNativeFilePath(const String& path) const override {
    return path.isEmpty() ? CNativePath() : CNativePath(convertAnyPathToNativePath(getOriginalPathString(path)));
  }
  String getOriginalPathComponent(const String& c) const override { return unescapePipe(c); }
  String getBackupPathComponent(const String& c) const override { return escapePipe(c); }
  String rootToRelativeNativePathComponent(const String&) const override { return u"__posixpath__"; }
};

class CBackupPathType_VirtualFileSystemPath : public CSeparatedPathType {
 public:
  CBackupPathType_VirtualFileSystemPath() : CSeparatedPathType(virtualFileSystemPath, u"|$|", u'/') {}
  // A virtual path is its own written form.
  String getOriginalPathString(const String& path) const override { return path; }
  String getBackupPath(const String& original) const override {
    return original.isEmpty() || original.startsWith(prefix()) ? original : prefix() + original;
  }
  String getOriginalPathComponent(const String& c) const override { return unescapePercent(c); }
  String getBackupPathComponent(const String& c) const override { return escapePercent(c, u'/'); }
  String backupPathComponentToVirtualBackupPathComponent(const String& c) const override { return c; }
  String backupPathComponentFromVirtualBackupPathComponent(const String& c) const override { return c; }
  String getOriginalParentPath(const String& path) const override { return getParentPath(path); }
  String rootToRelativeNativePathComponent(const String&) const override { return u"__virtual__"; }
};

// "|:v|%NAME%\rest": a Windows path whose root is the value of a variable.
class CBackupPathType_VirtualVariablePath : public CSeparatedPathType {
 public:
  CBackupPathType_VirtualVariablePath() : CSeparatedPathType(virtualVariablePath, u"|:v|", u'\\') {}
  String rootToRelativeNativePathComponent(const String& root) const override {
    String r = root;
    if (r.startsWith(prefix())) r = r.substr(prefix().length());
    if (r.last() == u'\\') r = r.left(r.length() - 1);
    return anyStringToNativePathComponent(r);
  }

 protected:
  size_t rootLength(const String& b) const override {
    if (b.length() < 2 || b[0] != u'%') return 0;
    size_t end = b.find(u'%', 1);
    if (end == String::npos) return 0;
    return end + 1 < b.length() && b[end + 1] == u'\\' ? end + 2 : end + 1;
  }
  bool hasSeparator(const String& c) const override { return c.contains(u'\\') || c.contains(u'/'); }
};

struct CPathTypeTable {
  basq::P<IBackupPathType> types[IBackupPathType::pathTypeCount] = {
      basq::P<IBackupPathType>(new CBackupPathType_Empty()),
      basq::P<IBackupPathType>(new CBackupPathType_WindowsPath()),
      basq::P<IBackupPathType>(new CBackupPathType_PosixPath()),
      basq::P<IBackupPathType>(new CBackupPathType_VirtualFileSystemPath()),
      basq::P<IBackupPathType>(new CBackupPathType_VirtualVariablePath()),
  };
};

basq::CSafeGlobalSlot g_pathTypeSlot;

}  // namespace

basq::PC<IBackupPathType> IBackupPathType::get(int typeID) {
  if (typeID < 0 || typeID >= pathTypeCount)
    basq::throwIndexError("IBackupPathType::get", static_cast<size_t>(typeID), pathTypeCount);
  CPathTypeTable* table = g_pathTypeSlot.use<CPathTypeTable>(
      []() -> void* { return new CPathTypeTable(); }, [](void* p) { delete static_cast<CPathTypeTable*>(p); });
  return basq::PC<IBackupPathType>(table->types[typeID].get());
}

basq::PC<IBackupPathType> IBackupPathType::getTypeFromBackupPath(const String& path) {
  return get(getTypeIDFromBackupPath(path));
}

IBackupPathType::PathTypeID IBackupPathType::getTypeIDFromBackupPath(const String& path) {
  if (path.isEmpty()) return emptyPath;
  if (path.length() <= 2) return windowsPath;
  if (path[0] == u'|' && path[1] == u':') {
    if (path[2] == u'p') return posixPath;
    if (path[2] == u'v') return virtualVariablePath;
    return windowsPath;
  }
  if (path[0] == u'|' && path[1] == u'$') return virtualFileSystemPath;
  return windowsPath;
}

size_t IBackupPathType::getPipedPrefixLength(const String& path) {
  if (path.isEmpty() || path[0] != u'|') return 0;
  size_t second = path.find(u'|', 2);
  return second == String::npos ? 0 : second + 1;
}

String IBackupPathType::escapePipe(const String& text) { return text.replaced(u"|", u"||"); }

String IBackupPathType::unescapePipe(const String& text) { return text.replaced(u"||", u"|"); }

}  // namespace strx
