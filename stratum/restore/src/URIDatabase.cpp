#include "strx/URIDatabase.h"

#include "basq/Path.h"

namespace strx {

namespace {

// The restore's databases are opened with 10 s; in memory no other connection ever holds a lock.
constexpr int32_t kBusyTimeoutMillis = 10000;
// Chosen: the map of URIs asked for lately is emptied at this size, bounding its memory.
constexpr size_t kMaxRememberedURIs = 4096;

// The root row's name of a root URI's text.
basq::String rootComponent(const basq::String& rootText) {
  basq::CURI uri(rootText);
  if (uri.isFileURI()) return uri.toFilePath().toNormalized().toString();
  return u"|" + uri.toNormalized().toString(true);
}

}  // namespace

CURIDatabase::CURIDatabase() : m_db(new CPathDatabaseBase(u":memory:", kBusyTimeoutMillis)), m_remember(true) {}

CURIDatabase::CURIDatabase(basq::IFileSystem* fileSystem, const basq::CURI& dbURI, const basq::CURI& tempFolderURI)
    : m_db(new CPathDatabaseBase(fileSystem, dbURI, tempFolderURI, kBusyTimeoutMillis)) {}

int64_t CURIDatabase::getURIID(const basq::CURI& uri) {
  basq::CURI n = uri.toNormalized();
  if (!m_remember) return findURIID(n);
  const basq::String key = n.toString(false);
  if (const int64_t* known = m_remembered.find(key)) return *known;
  const int64_t id = findURIID(n);
  if (m_remembered.size() >= kMaxRememberedURIs) m_remembered.clear();
  m_remembered.set(key, id);
  return id;
}

int64_t CURIDatabase::findURIID(basq::CURI n) {
  basq::CURI parent = n.getParent();
  if (parent.isEmpty()) {
    if (!n.getQuery().isEmpty() || !n.getFragment().isEmpty()) {
      basq::CURI plain;
      plain.setScheme(n.getScheme()).setPath(n.getPath()).setUserName(n.getUserName()).setHost(n.getHost()).setPort(
          n.getPort());
      if (n.hasUserAuthInfo()) plain.setUserAuthInfo(n.getUserAuthInfo());
      n = plain;
    }
    return getURIID(-1, n.toString(true));
  }
  return getURIID(getURIID(parent), n.getName());
}

int64_t CURIDatabase::getURIID(int64_t parentID, const basq::String& name) {
  if (parentID != -1) return m_db->getPathID(parentID, name);
  return m_db->getPathID(-1, rootComponent(name));
}

basq::CURI CURIDatabase::getURIFromID(int64_t id) {
  int64_t parentID = -1;
  basq::String name;
  m_db->loadPathIDComponents(id, parentID, name);
  if (parentID != -1) return getURIFromID(parentID) << name;
  if (name.startsWith(u"|")) {
    basq::CURI uri(name.substr(1));
    const basq::String& path = uri.getPath();
    // A bare drive names its root folder.
    if (uri.isFileURI() && uri.getHost().isEmpty() && path.length() == 3 && path[0] == u'/' && path[2] == u':' &&
        ((path[1] >= u'A' && path[1] <= u'Z') || (path[1] >= u'a' && path[1] <= u'z')))
      uri.setPath(path + u"/");
    return uri;
  }
  return basq::CURI(basq::TPathImpl<basq::CWindowsPathTraits>(name), false);
}

}  // namespace strx
