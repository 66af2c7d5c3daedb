/*
 * Implements the storage's file system operations as WebDAV requests. Each operation turns the
 * caller's URI into a request URI, finds the login for the original URI and gives both to a
 * request maker. Information, listings and properties go through performMultiStatusRequest and are
 * read from the parsed multistatus, while copy, move, delete and upload return makers for the
 * caller to run. Two forms of a URI exist side by side: the file system's own, which may hold a
 * user name placeholder and a login, and the request form without either. Results and errors are
 * given in the first.
 */
#include "skyvault/WebDAVFileSystem.h"

#include <atomic>

#include "basq/Log.h"
#include "basq/MTRand.h"
#include "netloom/NetRequestError.h"
#include "skyvault/RequestBackgroundOp.h"
#include "skyvault/WebDAVError.h"
#include "skyvault/WebDAVStream.h"

namespace skyvault {

using basq::CError;
using basq::CFileSystemError;
using basq::CProps;
using basq::CURI;
using basq::P;
using basq::String;

namespace {

const char* const kPlaceholder = "--USERNAME--";
const char* const kXMLContentType = "application/xml; charset=\"utf-8\"";
// Asks for just the four properties that CWebDAVFileInfo reads; a property added there must be
// added here as well.
const char* const kPropertiesBody =
    "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<D:propfind xmlns:D='DAV:'>\n  <D:prop>\n    <D:resourcetype/>\n"
    "    <D:creationdate/>\n    <D:getlastmodified/>\n    <D:getcontentlength/>\n  </D:prop>\n</D:propfind>\n";

// The namespace and the name go into the markup as they stand, so callers must pass text that is
// valid there. The prefix N is bound to the namespace, so that "DAV:" and "getetag" ask for the
// same name that getProperty looks up as "{DAV:}getetag".
std::string singlePropertyBody(const String& ns, const String& name) {
  return ("<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<D:propfind xmlns:D='DAV:' xmlns:N='" + ns +
          "'>\n  <D:prop><N:" + name + "/></D:prop>\n</D:propfind>\n")
      .toUTF8();
}

// Unlike the namespace and the name, the value is escaped, so it may hold characters such as "<"
// or "&".
std::string propertyUpdateBody(const String& ns, const String& name, const String& value) {
  return ("<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<D:propertyupdate xmlns:D='DAV:' xmlns:N='" + ns +
          "'>\n  <D:set>\n    <D:prop><N:" + name + ">" + basq::xmlEscape(value) + "</N:" + name +
          "></D:prop>\n  </D:set>\n</D:propertyupdate>\n")
      .toUTF8();
}

bool isNotFound(const CError& e) { return netloom::getHTTPStatusCodeFromError(e) == 404; }

int effectivePort(const CURI& u) {
  if (u.getPort() != -1) return u.getPort();
  String scheme = u.getScheme().toLower();
  return scheme == "https" ? 443 : scheme == "http" ? 80 : -1;
}

// One bound for the whole process, shared by all file system objects; atomic because it can be set
// while other threads read it.
std::atomic<int64_t> g_maxMultiStatusBytes{CWebDAVFileSystem::kDefaultMaxMultiStatusBytes};

}  // namespace

void CWebDAVFileSystem::setMaxMultiStatusBytes(int64_t bytes) {
  if (bytes < 1)
    throw basq::CInvalidArgError("CWebDAVFileSystem::setMaxMultiStatusBytes", "the bound must be above 0",
                                 CProps{{"bytes", basq::toString(bytes)}});
  g_maxMultiStatusBytes = bytes;
}

int64_t CWebDAVFileSystem::getMaxMultiStatusBytes() { return g_maxMultiStatusBytes; }

CWebDAVFileSystem::CWebDAVFileSystem(CRequestRecycler* recycler)
    : CSkyvaultFileSystemBase(recycler, CServiceNames{u"WebDAV", u"WebDAV", u"WebDAV", u"WebDAV"},
                              &CWebDAVFileSystem::tryThrowBetterError) {
  translatesBackgroundSetupErrors = false;
}

// The temporary reference keeps the new recycler alive until the delegated constructor has
// finished.
CWebDAVFileSystem::CWebDAVFileSystem() : CWebDAVFileSystem(P<CRequestRecycler>(new CRequestRecycler(10)).get()) {}

// ------------------------------------------------------------ URIs and logins

bool CWebDAVFileSystem::isUserNameSafeForPlaceholder(const String& userName) {
  // Refuses control characters and those that separate the parts of a URI. As "@" is among them,
  // an e-mail address as user name cannot fill the placeholder. An empty name passes, so the
  // caller tests for that first.
  for (size_t i = 0; i < userName.length(); ++i) {
    char16_t c = userName[i];
    if (c < 0x20 || c == 0x7f || c == u'/' || c == u'\\' || c == u'@' || c == u':' || c == u'?' || c == u'#')
      return false;
  }
  return true;
}

CURI CWebDAVFileSystem::makeRequestURI(const CURI& uri) {
  String host = uri.getHost();
  String path = uri.getPath();
  if (host.contains(kPlaceholder) || path.contains(kPlaceholder)) {
    String user, pass;
    getUserNameAndPassword(uri, user, pass);
    if (user.isEmpty())
      throw CError("WebDAV URI contains a " + String(kPlaceholder) +
                       " placeholder but no user name could be found for the URI.",
                   String(), -1, CProps{{"uri", uri.toString(true)}});
    // The name becomes part of the address: one that could end the host or
    // the path would send the login to another place.
    if (!isUserNameSafeForPlaceholder(user))
      throw CError("WebDAV URI contains a " + String(kPlaceholder) +
                       " placeholder but the user name holds a character that cannot stand in its place.",
                   String(), -1, CProps{{"uri", uri.toString(true)}});
    host.replace(kPlaceholder, user);
    path.replace(kPlaceholder, user);
  }
  // Built from nothing instead of copied, so that no login part can slip through. Only host and
  // path had the placeholder replaced; query and fragment are taken over as they are.
  CURI out;
  out.setScheme(uri.getScheme()).setPath(path).setPort(uri.getPort());
  if (!uri.getHost().isEmpty()) out.setHost(host);
  if (!uri.getQuery().isEmpty()) out.setQuery(uri.getQuery());
  if (!uri.getFragment().isEmpty()) out.setFragment(uri.getFragment());
  return out;
}

// Looks in three places, in this order: a URI that carries a password decides alone, then the
// login manager is asked, and last the bare user name of the URI is used with an empty password.
// Both results may be empty, which means no login is known.
void CWebDAVFileSystem::getUserNameAndPassword(const CURI& uri, String& userName, String& password) {
  if (uri.hasUserAuthInfo()) {
    userName = uri.getUserName();
    password = uri.getUserAuthInfo();
    return;
  }
  CProps login;
  {
    // Held only while the manager is asked; the answer is a local copy and needs no lock.
    basq::CMutexLock lock(loginMutex);
    if (loginManager) loginManager->getLoginInfo(uri, login, nullptr);
  }
  if (login.isEmpty()) {
    userName = uri.getUserName();
    password.clear();
    return;
  }
  userName = login.get("user");
  // The manager may know a password without a user name; the name in the URI then completes it.
  if (userName.isEmpty()) userName = uri.getUserName();
  password = login.get("password");
}

void CWebDAVFileSystem::initRequestLogin(const CURI& uri, CRequestMaker* maker) {
  String user, pass;
  getUserNameAndPassword(uri, user, pass);
  // Without a user name the maker gets no login at all, and the request goes out anonymously.
  if (!user.isEmpty()) maker->setUserNameAndPassword(user, pass);
}

// ------------------------------------------------------------ requests

P<CWebDAVRequestMaker> CWebDAVFileSystem::prepareRequest(const CURI& uri, const String& method, int32_t depth,
                                                         const std::optional<std::string>& body,
                                                         const std::optional<String>& contentType,
                                                         const CProps& headers) {
  // The request goes to the request form, but the login is looked up further down with the
  // original URI, as the request form no longer holds the user name.
  P<CWebDAVRequestMaker> maker = new CWebDAVRequestMaker(requestRecycler.get(), makeRequestURI(uri), method);
  if (depth != depthNone) maker->setHeader("Depth", depth == depthInfinity ? String("infinity") : basq::toString(depth));
  if (contentType) maker->setContentType(*contentType);
  for (const auto& [name, value] : headers.entries()) maker->setHeader(name, value);
  if (body) maker->setSendDataEncoded(*body);
  initRequestLogin(uri, maker.get());
  return maker;
}

P<CMultiStatus> CWebDAVFileSystem::performMultiStatusRequest(const CURI& uri, const String& method, int32_t depth,
                                                             const std::optional<std::string>& body,
                                                             bool retriesAllowed) {
  P<CWebDAVRequestMaker> maker = prepareRequest(uri, method, depth, body, String(kXMLContentType), CProps());
  maker->setTemporaryErrorRetriesEnabled(retriesAllowed);
  P<CRecyclableRequest> request;
  try {
    request = maker->make();
  } catch (CError& e) {
    // Caught by reference and rethrown with a bare throw, so the error keeps its type and only
    // gains the URI the caller knows.
    e.setProp("uri", uri.toString(true));
    throw;
  }
  // The maker has parsed the body already if the answer was a 207. For another successful status,
  // such as a 200, the body is parsed here and must still be a multistatus.
  if (P<CMultiStatus> parsed = maker->getMultiStatus()) return parsed;
  return CMultiStatus::parse(*request->getDefaultReceiveBuffer());
}

// ------------------------------------------------------------ copy and move

CURI CWebDAVFileSystem::prepareDestination(const CURI& source, const CURI& destination, const char* message,
                                           const char* sourceKey) {
  bool same = (!destination.hasScheme() || destination.getScheme() == source.getScheme()) &&
              (destination.getHost().isEmpty() || destination.getHost() == source.getHost()) &&
              (destination.getPort() == -1 || destination.getPort() == source.getPort());
  if (!same)
    throwProblem(CFileSystemError::notSupported, message,
                 CProps{{sourceKey, source.toString(true)}, {"newURI", destination.toString(true)}});
  CURI completed = destination;
  completed.setScheme(source.getScheme()).setHost(source.getHost()).setPort(source.getPort());
  // The source's login replaces the destination's. One request has one login, and a placeholder in
  // the destination must be filled with the same user name as in the source.
  completed.setUserName(source.getUserName());
  if (source.hasUserAuthInfo())
    completed.setUserAuthInfo(source.getUserAuthInfo());
  else
    completed.clearUserAuthInfo();
  return makeRequestURI(completed);
}

CURI CWebDAVFileSystem::prepareCopyFile(const CURI& existing, const CURI& newURI) {
  return prepareDestination(existing, newURI, "WebDAV copy destination URI does not refer to the same authority.",
                            "existingURI");
}

CURI CWebDAVFileSystem::prepareMoveFile(const CURI& oldURI, const CURI& newURI) {
  return prepareDestination(oldURI, newURI, "WebDAV move destination URI does not refer to the same authority.",
                            "oldURI");
}

P<CRequestMaker> CWebDAVFileSystem::newCopyRequestMaker(const CURI& existing, const CURI& newURI, bool overwrite) {
  // The destination is passed twice: in request form for the header, and as the caller gave it for
  // the questions the maker asks this file system when it interprets a failure.
  P<CWebDAVCopyRequestMaker> maker = new CWebDAVCopyRequestMaker(
      requestRecycler.get(), this, makeRequestURI(existing), prepareCopyFile(existing, newURI), newURI, overwrite);
  maker->setSourceURI(existing);
  initRequestLogin(existing, maker.get());
  return maker;
}

P<CRequestMaker> CWebDAVFileSystem::newMoveRequestMaker(const CURI& oldURI, const CURI& newURI, bool overwrite) {
  P<CWebDAVMoveRequestMaker> maker = new CWebDAVMoveRequestMaker(
      requestRecycler.get(), this, makeRequestURI(oldURI), prepareMoveFile(oldURI, newURI), newURI, overwrite);
  maker->setSourceURI(oldURI);
  initRequestLogin(oldURI, maker.get());
  return maker;
}

// Gives an empty string when the file is missing and also when the server reports no ETag, so an
// empty result does not tell the two apart. Other errors are passed on.
String CWebDAVFileSystem::getFileVersionTag(const CURI& uri) {
  return translated([&]() -> String {
    try {
      P<CProperty> p = getProperty(uri, "DAV:", "getetag", true);
      return p ? p->getValue().trim() : String();
    } catch (const CError& e) {
      if (isNotFound(e) || CFileSystemError::getProblem(e) == CFileSystemError::notFound) return String();
      throw;
    }
  });
}

// True means the source now stands at the target; false means the target is at another version and
// nothing was moved.
bool CWebDAVFileSystem::moveOverIfVersion(const CURI& source, const CURI& target, const String& tag) {
  return translated([&] {
    P<CWebDAVConditionalMoveRequestMaker> maker = new CWebDAVConditionalMoveRequestMaker(
        requestRecycler.get(), this, makeRequestURI(source), source, prepareMoveFile(source, target), tag);
    initRequestLogin(source, maker.get());
    // A refusal does not throw; make returns normally and wasRefused has to be asked.
    maker->make();
    if (!maker->wasRefused()) return true;
    // Reads the tag anew to tell the two kinds of refusal apart. If the caller expected "v1" and
    // the file now shows "v2", another writer was first and the caller has to decide.
    if (getFileVersionTag(target) != tag) return false;
    // Refused while the file is still at that version: the server does not
    // keep If headers, which leaves the storage's lock to guard the move.
    basq::logWarning("The WebDAV server refused a move conditional on " + target.toString(true) +
                     "'s ETag that it still shows; moving without the condition.");
    moveFileOrFolder(source, target, true);
    return true;
  });
}

P<CRequestMaker> CWebDAVFileSystem::newDeleteFileRequestMaker(const CURI& uri, bool ignoreNotFound) {
  P<CWebDAVDeleteFileRequestMaker> maker = new CWebDAVDeleteFileRequestMaker(requestRecycler.get(), makeRequestURI(uri));
  maker->setNotFoundIsSuccess(ignoreNotFound);
  initRequestLogin(uri, maker.get());
  return maker;
}

P<CRequestMaker> CWebDAVFileSystem::newDeleteFolderRequestMaker(const CURI& uri, bool) {
  // No Depth header is sent: a DELETE of a collection covers everything below it by the WebDAV
  // standard.
  P<CWebDAVRequestMaker> maker = prepareRequest(uri, "DELETE", depthNone, std::nullopt, std::nullopt, CProps());
  maker->useCollectionForm();
  return maker;
}

P<CRequestMaker> CWebDAVFileSystem::newCreateFolderRequestMaker(const CURI& uri) {
  // Only the request gets the trailing slash; the maker keeps the folder's URI unchanged for its
  // questions to the file system.
  P<CWebDAVCreateFolderRequestMaker> maker = new CWebDAVCreateFolderRequestMaker(
      this, requestRecycler.get(), CWebDAVRequestMaker::asCollection(makeRequestURI(uri)), uri);
  initRequestLogin(uri, maker.get());
  return maker;
}

P<CRequestMaker> CWebDAVFileSystem::newUploadRequestMaker(const CURI& uri, int64_t size,
                                                          netloom::CNetRequest::IDataSource* source, bool overwrite) {
  P<CWebDAVUploadRequestMaker> maker =
      new CWebDAVUploadRequestMaker(requestRecycler.get(), makeRequestURI(uri), source, size, overwrite);
  initRequestLogin(uri, maker.get());
  return maker;
}

// ------------------------------------------------------------ information and listings

P<basq::IFileInfoBase> CWebDAVFileSystem::getFileInfoInternal(const CURI& uri, bool retriesAllowed) {
  // Depth 0 asks for the item alone, without its children, which is why the first response is
  // taken as its own.
  P<CMultiStatus> ms = performMultiStatusRequest(uri, "PROPFIND", 0, std::string(kPropertiesBody), retriesAllowed);
  ms->throwErrorIfFailed();
  if (ms->getResponseList().isEmpty())
    throw CError("WebDAV: Server did not include a response element in PROPFIND response.", String(), -1,
                 CProps{{"uri", uri.toString(true)}, {"action", "CWebDAVFileSystem::getFileInfo"}});
  return new CWebDAVFileInfo(uri, ms->getResponseList().getHead().get());
}

P<basq::IFolderContentsIterator> CWebDAVFileSystem::getFolderContents(const CURI& uri) {
  return translated([&]() -> P<basq::IFolderContentsIterator> {
    P<CMultiStatus> ms = performMultiStatusRequest(uri, "PROPFIND", 1, std::string(kPropertiesBody), true);
    ms->throwErrorIfFailed();
    // The hrefs in the answer are in the server's terms, with the placeholder replaced, so they
    // must be compared with the request URI. The items themselves are named below the caller's
    // URI.
    return new CWebDAVFolderContentsIterator(uri, ms.get(), makeRequestURI(uri));
  });
}

// Uses one URI for both purposes, which fits only when the folder's URI holds no placeholder.
CWebDAVFolderContentsIterator::CWebDAVFolderContentsIterator(const CURI& folderURI, CMultiStatus* multiStatus)
    : CWebDAVFolderContentsIterator(folderURI, multiStatus, folderURI) {}

CWebDAVFolderContentsIterator::CWebDAVFolderContentsIterator(const CURI& folderURI, CMultiStatus* multiStatus,
                                                             const CURI& folderRequestURI) {
  CURI folder;
  try {
    folder = folderRequestURI.toNormalized();
  } catch (const CError&) {
    // Without a normalized folder no href can be judged, so the listing ends empty but complete.
    // The call is needed on this path too, since it is what marks the listing as finished.
    allItemsAdded();
    return;
  }
  const String folderScheme = folder.getScheme().toLower();
  const int folderPort = effectivePort(folder);
  for (const auto& response : multiStatus->getResponseList()) {
    for (const CURI& href : response->getHRefList()) {
      CURI resolved;
      try {
        // Hrefs are server text: one that climbs above the root names no child.
        resolved = (folder << href).toNormalized();
      } catch (const CError&) {
        basq::logWarning("Skyvault: Skipping listed WebDAV href that is no child of the folder (folder: " +
                         folder.toString(true) + ", href: " + href.toString(true) + ")");
        continue;
      }
      // A Depth 1 answer lists the folder itself as well. That is expected, so it is dropped
      // without a warning.
      if (resolved.getPath() == folder.getPath() && resolved.getHost() == folder.getHost()) continue;
      const bool directChild = resolved.getScheme().toLower() == folderScheme &&
                               resolved.getHost() == folder.getHost() && effectivePort(resolved) == folderPort &&
                               !resolved.getName().isEmpty() && resolved.getParent().getPath() == folder.getPath();
      if (!directChild) {
        basq::logWarning("Skyvault: Skipping listed WebDAV href that is no child of the folder (folder: " +
                         folder.toString(true) + ", href: " + href.toString(true) + ")");
        continue;
      }
      const String name = resolved.getName();
      // Appending the name to the caller's URI keeps its placeholder and login, so the child's URI
      // can be used with this file system again.
      addItem(name, P<CWebDAVFileInfo>(new CWebDAVFileInfo(folderURI << name, response.get())).get());
    }
  }
  allItemsAdded();
}

// ------------------------------------------------------------ properties

P<CProperty> CWebDAVFileSystem::getProperty(const CURI& uri, const String& ns, const String& name,
                                            bool retriesAllowed) {
  // Null means that the item answered but does not have the property. A missing item shows as a
  // thrown 404 instead, and callers such as getItemType depend on that difference.
  P<CMultiStatus> ms = performMultiStatusRequest(uri, "PROPFIND", 0, singlePropertyBody(ns, name), retriesAllowed);
  ms->throwErrorIfFailed();
  const String expanded = "{" + ns + "}" + name;
  for (const auto& response : ms->getResponseList())
    for (const auto& group : response->getPropStatList()) {
      P<CProperty> p = group->tryGetProperty(expanded);
      if (!p) continue;
      try {
        // The property's own group decides: a 404 there says the property is absent, another
        // failure such as 403 is raised so that it does not pass for absence.
        group->throwErrorIfFailed();
      } catch (const CError& e) {
        if (isNotFound(e)) return nullptr;
        throw;
      }
      return p;
    }
  return nullptr;
}

P<CProperty_ResourceType> CWebDAVFileSystem::getResourceType(const CURI& uri, bool retriesAllowed) {
  P<CProperty> p = getProperty(uri, "DAV:", "resourcetype", retriesAllowed);
  if (!p) return nullptr;
  auto* typed = dynamic_cast<CProperty_ResourceType*>(p.get());
  if (!typed) throw basq::CCastError("skyvault::CProperty", "skyvault::CProperty_ResourceType");
  return typed;
}

// A server that gives no resource type yields false, so the item is treated as a file.
bool CWebDAVFileSystem::isCollection(const CURI& uri, bool retriesAllowed) {
  P<CProperty_ResourceType> type = getResourceType(uri, retriesAllowed);
  return type && type->isCollection();
}

int64_t CWebDAVFileSystem::getContentLength(const CURI& uri) {
  P<CProperty> p = getProperty(uri, "DAV:", "getcontentlength", true);
  // Tells an unknown length from an empty file, which gives 0.
  if (!p) return -1;
  auto* typed = dynamic_cast<CProperty_Int*>(p.get());
  if (!typed) throw basq::CCastError("skyvault::CProperty", "skyvault::CProperty_Int");
  return typed->getIntValue();
}

bool CWebDAVFileSystem::trySetProperty(const CURI& uri, const String& ns, const String& name, const String& value) {
  P<CMultiStatus> ms =
      performMultiStatusRequest(uri, "PROPPATCH", 0, propertyUpdateBody(ns, name, value), false);
  ms->throwErrorIfFailed();
  const String expanded = "{" + ns + "}" + name;
  for (const auto& response : ms->getResponseList())
    for (const auto& group : response->getPropStatList()) {
      // The server answers with the property's name in a group that carries the status of the
      // change. True needs the name in a group that succeeded; a 404 group, or no mention of the
      // name, gives false.
      if (!group->tryGetProperty(expanded)) continue;
      try {
        group->throwErrorIfFailed();
      } catch (const CError& e) {
        if (isNotFound(e)) return false;
        throw;
      }
      return true;
    }
  return false;
}

// ------------------------------------------------------------ existence

basq::IFileInfoBase::Type CWebDAVFileSystem::getItemType(const CURI& uri, bool retriesAllowed) {
  try {
    P<CProperty_ResourceType> type = getResourceType(uri, retriesAllowed);
    return type && type->isCollection() ? basq::IFileInfoBase::typeFolder : basq::IFileInfoBase::typeFile;
  } catch (const CError& e) {
    if (!isNotFound(e)) throw;
    // Callers test for the file-system problem, not the HTTP status; the original error goes
    // along.
    throw CFileSystemError(CFileSystemError::notFound, e);
  }
}

// ------------------------------------------------------------ streams and folders

basq::P<basq::IFileMetaModifier> CWebDAVFileSystem::createMetaModifier(const CURI& uri, bool) {
  return new CWebDAVMetaModifier(this, uri);
}

P<basq::IIOStream> CWebDAVFileSystem::createStream(const CURI& uri, basq::IIOStream::Access access,
                                                   basq::TFlags<basq::IIOStream::Flags> flags) {
  return translated([&]() -> P<basq::IIOStream> {
    String user, pass;
    // The login is looked up once, when the stream is opened, and the stream keeps it in its own
    // fields for its later requests.
    getUserNameAndPassword(uri, user, pass);
    return new CWebDAVStream(this, makeRequestURI(uri), uri, access, flags, user, pass);
  });
}

// Returns true only if this call created the folder. For /a/b/c with only /a there, creating c
// fails with notFound, the recursive call creates b, and then c is tried again.
bool CWebDAVFileSystem::ensureFolderExists(const CURI& uri, int32_t mode) {
  return translated([&] {
    if (folderExists(uri)) return false;
    try {
      createFolder(uri, mode);
      return true;
    } catch (const CFileSystemError& e) {
      CURI parent = uri.getParent();
      // An empty parent ends the recursion at the top; the error is then passed on if the folder
      // is still not there.
      if (e.getProblem() == CFileSystemError::notFound && !parent.isEmpty()) {
        ensureFolderExists(parent, mode);
        return createFolderUnlessThere(uri, mode);
      }
      // Another client may have created the folder between the first check and the attempt, which
      // is no failure for the caller.
      if (folderExists(uri)) return false;
      throw;
    }
  });
}

void CWebDAVFileSystem::deleteSymLink(const CURI& uri) {
  // Uses the path as given, not the collection form that newDeleteFolderRequestMaker asks for.
  translated([&] { prepareRequest(uri, "DELETE", depthNone, std::nullopt, std::nullopt, CProps())->make(); });
}

// ------------------------------------------------------------ the rest

CURI CWebDAVFileSystem::getVolumeRootPath(const CURI& uri) {
  return translated([&] {
    CURI current = uri;
    while (true) {
      CURI parent = current.getParent();
      if (parent.isEmpty()) break;
      try {
        if (!folderExists(parent)) break;
      } catch (const CError&) {
        // Servers often forbid access above the user's area, so an error counts as the upper end
        // and is not reported.
        break;
      }
      current = parent;
    }
    return current;
  });
}

int64_t CWebDAVFileSystem::getFreeSpaceInFolder(const CURI& uri) {
  return translated([&]() -> int64_t {
    P<CProperty> p = getProperty(uri, "DAV:", "quota-available-bytes", true);
    // The code below uses p without a further test and so relies on throwProblem not returning.
    if (!p)
      throwProblem(CFileSystemError::notSupported, "WebDAV server does not support determining free space.",
                   CProps{{"uri", uri.toString(true)}});
    auto* typed = dynamic_cast<CProperty_Int*>(p.get());
    if (!typed) throw basq::CCastError("skyvault::CProperty", "skyvault::CProperty_Int");
    // 0 is a valid answer, a full storage; a negative number is treated as no answer.
    if (typed->getIntValue() >= 0) return typed->getIntValue();
    throwProblem(CFileSystemError::notSupported, "WebDAV server does not return free space.",
                 CProps{{"uri", uri.toString(true)}, {"quotaValue", basq::toString(typed->getIntValue())}});
  });
}

String CWebDAVFileSystem::getAccountOrUserNameUsedForAccess(const CURI& uri) {
  return translated([&] {
    String user, pass;
    getUserNameAndPassword(uri, user, pass);
    return user;
  });
}

// ------------------------------------------------------------ errors

void CWebDAVFileSystem::tryThrowBetterError(const CError& error) {
  // Already in the form callers expect, so it is left alone. The steps after it throw when they
  // recognise the error, so the first match wins and their order matters. If none matches, this
  // returns normally and the original error stands.
  if (dynamic_cast<const CFileSystemError*>(&error)) return;
  errormap::translateIncompatibleURI(error);
  errormap::translateCommonHTTPStatus(error);
  errormap::translateTransportError(error);
}

}  // namespace skyvault
