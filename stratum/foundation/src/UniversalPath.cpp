#include "strx/UniversalPath.h"

#include "basq/Error.h"
#include "strx/BackupPath.h"
#include "strx/PathConversions.h"

namespace strx {

using basq::String;

namespace {
const String kLongPathPrefix = u"\\\\?\\";

// A file system ends a name at a NUL, so a path holding one would name
// another file than the one it shows; none is made.
void refuseNUL(const String& component, const String& path) {
  if (component.contains(u'\0'))
    throw basq::CBadPathError("A path component holds a NUL character", path);
}
}  // namespace

CUniversalPathBase::CUniversalPathBase() : m_type(IBackupPathType::get(IBackupPathType::emptyPath)) {}

CUniversalPathBase::CUniversalPathBase(const String& backupPath)
    : m_type(IBackupPathType::getTypeFromBackupPath(backupPath)), m_path(backupPath) {}

CUniversalPathBase::CUniversalPathBase(const String& originalPath, const IBackupPathType& type)
    : m_type(&type), m_path(type.getBackupPath(originalPath)) {
  if (m_path.isEmpty()) m_type = IBackupPathType::get(IBackupPathType::emptyPath);
}

void CUniversalPathBase::setFromBackupPath(const String& backupPath) {
  m_type = IBackupPathType::getTypeFromBackupPath(backupPath);
  m_path = backupPath;
}

CUniversalPathBase CUniversalPathBase::cloneAddBackupPathComponent(String component) const {
  refuseNUL(component, m_path);
  return CUniversalPathBase(m_type->addBackupPathComponentToNormalizedBackupPath(m_path, component));
}

CUniversalPathBase CUniversalPathBase::cloneAddOriginalPathComponent(String component) const {
  return cloneAddBackupPathComponent(m_type->getBackupPathComponent(component));
}

String CUniversalPathBase::getCommonAncestorPath(const String& other) const {
  const String& t = m_path;
  const char16_t s = getSepChar();
  size_t i = 0;
  long lastSep = -1;
  while (i < t.length() && i < other.length() && t[i] == other[i]) {
    if (t[i] == s) lastSep = static_cast<long>(i);
    ++i;
  }
  auto endsOrSep = [&](const String& x) { return i == x.length() || x[i] == s; };
  long cut = endsOrSep(t) && endsOrSep(other) ? static_cast<long>(i) : lastSep;
  if (cut < 0) cut = 0;
  const size_t c = static_cast<size_t>(cut);
  String candidate = t.left(c);
  if (m_type->isValidPath(candidate)) return candidate;
  if (c < t.length() && c < other.length() && t[c] == s && other[c] == s) {
    String withSep = t.left(c + 1);
    if (m_type->isValidPath(withSep)) return withSep;
  }
  return String();
}

bool CUniversalPathBase::isAncestorOfPath(const String& other) const {
  const String& t = m_path;
  const bool tLong = t.startsWith(kLongPathPrefix), oLong = other.startsWith(kLongPathPrefix);
  if (tLong && !oLong) return CUniversalPath(t.substr(4)).isAncestorOfPath(other);
  if (oLong && !tLong) return isAncestorOfPath(other.substr(4));
  if (t == other) return true;
  if (t.length() >= other.length() || !other.startsWith(t)) return false;
  const char16_t s = getSepChar();
  return other[t.length()] == s || (!t.isEmpty() && t.last() == s);
}

CNativePath CUniversalPathBase::toRelativeNativePath() const {
  const bool absolute = m_type->isAbsolute(m_path);
  CNativePath result;
  CUniversalPath current(*this);
  while (!current.isEmpty()) {
    String name = current.getOriginalName();
    CUniversalPath parent = current.getParent();
    String component = absolute && parent.isEmpty() ? m_type->rootToRelativeNativePathComponent(name)
                                                    : anyStringToNativePathComponent(name);
    if (!component.isEmpty()) {
      CNativePath lead(component);
      if (basq::CWindowsPathTraits::pathNeedsToBeNormalizedToBeValid(component)) lead = lead.toNormalized();
      result = result.isEmpty() ? lead : CNativePath::fromNormalizedText(lead.toString() + u"\\" + result.toString());
    }
    current = parent;
  }
  return result;
}

CUniversalPathBase CUniversalPathBase::cloneAddRelativeVirtualUniversalPath(const CUniversalPathBase& relative) const {
  auto fail = [&](const char* message) {
    basq::CProps props;
    props.set(u"path", m_path);
    props.set(u"relativePath", relative.m_path);
    throw basq::CInvalidArgError(u"CUniversalPath::cloneAddRelativeVirtualUniversalPath", String(message), props);
  };
  if (relative.m_type->isAbsolute(relative.m_path)) fail("relativePath is not relative.");
  if (relative.m_type->getTypeID() != IBackupPathType::virtualFileSystemPath) fail("relativePath is not virtual.");
  CUniversalPathBase result(*this);
  String rest = relative.m_path.substr(IBackupPathType::getPipedPrefixLength(relative.m_path));
  for (const String& piece : rest.split(relative.getSep(), false)) {
    String component = result.m_type->backupPathComponentFromVirtualBackupPathComponent(piece);
    refuseNUL(component, m_path);
    result.setFromBackupPath(result.m_type->addBackupPathComponentToNormalizedBackupPath(result.m_path, component));
  }
  return result;
}

CUniversalPath::CUniversalPath(const CNativePath& windowsPath)
    : CUniversalPathBase(windowsPath.toNormalized().toString(), *IBackupPathType::get(IBackupPathType::windowsPath)) {}

CUniversalPath::CUniversalPath(const basq::TPathImpl<basq::CUnixPathTraits>& posixPath)
    : CUniversalPathBase(posixPath.toNormalized().toString(), *IBackupPathType::get(IBackupPathType::posixPath)) {}

CUniversalPath::CUniversalPath(const basq::TPathImpl<basq::CMacPathTraits>& macPath)
    : CUniversalPathBase(macPath.toNormalized().toString(), *IBackupPathType::get(IBackupPathType::posixPath)) {}

CUniversalPath CUniversalPath::cloneCutOffAncestor(const CUniversalPathBase& ancestor) const {
  if (ancestor.isEmpty()) return *this;
  const String& ap = ancestor.getPath();
  if (m_path.length() < ap.length()) {
    basq::CProps props;
    props.set(u"path", m_path);
    props.set(u"ancestor", ap);
    throw basq::CInvalidArgError(u"CUniversalPath::cloneCutOffAncestor", u"ancestor is not actually an ancestor", props);
  }
  size_t n = ap.length();
  if (m_path.length() > n && m_path[n] == getSepChar()) ++n;
  String rest = m_path.substr(n);
  if (!rest.isEmpty()) rest = getPipedPrefix() + rest;
  return CUniversalPath(rest);
}

CBackupPath CUniversalPath::toBackupPath(const CBackupPath&) const {
  if (!isAbsolute() && !isEmpty()) {
    basq::CNotImplementedError e;
    e.setMessage(u"toBackupPath not implemnted for relative paths");
    throw e;
  }
  return CBackupPath::fromBackupPathString(m_path);
}

}  // namespace strx
