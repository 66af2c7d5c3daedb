#include "skyvault/SkyvaultFileSystemBase.h"

#include <algorithm>

#include "basq/MTRand.h"
#include "basq/Stream.h"
#include "netloom/NetRequestError.h"
#include "skyvault/OAuthClient.h"
#include "skyvault/RequestBackgroundOp.h"

namespace skyvault {

using basq::CError;
using basq::CFileSystemError;
using basq::CProps;
using basq::CURI;
using basq::P;
using basq::String;

CSkyvaultFileSystemBase::CSkyvaultFileSystemBase(CRequestRecycler* recycler, const CServiceNames& names,
                                                 ErrorTranslator translator)
    : requestRecycler(recycler), m_names(names), m_translator(translator) {}

CSkyvaultFileSystemBase::~CSkyvaultFileSystemBase() {
  asyncThread = nullptr;
  requestRecycler = nullptr;
  loginManager = nullptr;
}

void CSkyvaultFileSystemBase::setLoginManager(basq::IFileSystemLoginManager* manager) {
  basq::CMutexLock lock(loginMutex);
  loginManager = manager;
}

P<basq::IFileSystemLoginManager> CSkyvaultFileSystemBase::getLoginManager() {
  basq::CMutexLock lock(loginMutex);
  return loginManager;
}

void CSkyvaultFileSystemBase::ensureAsyncThreadRunning() {
  basq::CMutexLock lock(threadMutex);
  if (asyncThread) return;
  asyncThread = new netloom::CAsyncNetRequestThread(nullptr);
  asyncThread->start();
}

P<netloom::CAsyncNetRequestThread> CSkyvaultFileSystemBase::getAsyncThread() {
  basq::CMutexLock lock(threadMutex);
  return asyncThread;
}

void CSkyvaultFileSystemBase::throwProblem(CFileSystemError::Problem problem, const String& message,
                                           const CProps& props) const {
  throw CFileSystemError(problem, CError(message, String(), -1, withServiceProps(props)));
}

P<basq::IIOStream> CSkyvaultFileSystemBase::openObjectToRead(const CURI& uri, const String&) {
  throwProblem(CFileSystemError::notSupported, "Objects of one name are reached by their path here.",
               CProps{{"uri", uri.toString(true)}});
}

void CSkyvaultFileSystemBase::deleteObject(const CURI& uri, const String&) {
  throwProblem(CFileSystemError::notSupported, "Objects of one name are reached by their path here.",
               CProps{{"uri", uri.toString(true)}});
}

// ------------------------------------------------------------ makers checked after a lost answer

namespace {

String shown(const CURI& uri) { return CRequestMaker::uriForLog(uri); }

}  // namespace

bool CSkyvaultFileSystemBase::isFileOfSize(const CURI& uri, int64_t size) {
  return unlessNotFound([&] {
    P<basq::IFileInfoBase> info = getFileInfoInternal(uri, true);
    return info->getType() == basq::IFileInfoBase::typeFile && (size < 0 || info->getSize() == size);
  });
}

P<CRequestMaker> CSkyvaultFileSystemBase::checkedUpload(const CURI& uri, int64_t size,
                                                        netloom::CNetRequest::IDataSource* source, bool overwrite) {
  P<CRequestMaker> maker = newUploadRequestMaker(uri, size, source, overwrite);
  // A replaced file of the same size is no proof; a retry of such an upload
  // repeats it as it was anyway.
  if (!overwrite)
    maker->setLostAnswerCheck(
        [this, uri, size] {
          forgetCachedName(uri);
          return isFileOfSize(uri, size);
        },
                              "the upload of " + shown(uri));
  return maker;
}

P<CRequestMaker> CSkyvaultFileSystemBase::checkedCreateFolder(const CURI& uri) {
  P<CRequestMaker> maker = newCreateFolderRequestMaker(uri);
  maker->setLostAnswerCheck(
      [this, uri] {
        forgetCachedName(uri);
        return folderExists(uri);
      },
      "the creation of the folder " + shown(uri));
  return maker;
}

P<CRequestMaker> CSkyvaultFileSystemBase::checkedMove(const CURI& oldURI, const CURI& newURI, bool overwrite) {
  P<CRequestMaker> maker = newMoveRequestMaker(oldURI, newURI, overwrite);
  // Only a move takes the source away and leaves the destination.
  maker->setLostAnswerCheck(
      [this, oldURI, newURI] {
        forgetCachedName(oldURI);
        forgetCachedName(newURI);
        return !pathExists(oldURI) && pathExists(newURI);
      },
      "the move of " + shown(oldURI) + " to " + shown(newURI));
  return maker;
}

P<CRequestMaker> CSkyvaultFileSystemBase::checkedCopy(const CURI& existing, const CURI& newURI, bool overwrite) {
  P<CRequestMaker> maker = newCopyRequestMaker(existing, newURI, overwrite);
  if (overwrite) return maker;
  maker->setLostAnswerCheck(
      [this, existing, newURI] {
        forgetCachedName(newURI);
        P<basq::IFileInfoBase> source = getFileInfoInternal(existing, true);
        if (source->getType() != basq::IFileInfoBase::typeFile) return pathExists(newURI);
        return isFileOfSize(newURI, source->getSize());
      },
      "the copy of " + shown(existing) + " to " + shown(newURI));
  return maker;
}

P<CRequestMaker> CSkyvaultFileSystemBase::checkedDelete(P<CRequestMaker> maker, const CURI& uri) {
  maker->setLostAnswerCheck(
      [this, uri] {
        forgetCachedName(uri);
        return !pathExists(uri);
      },
      "the delete of " + shown(uri));
  return maker;
}

// ------------------------------------------------------------ running makers

P<basq::IBackgroundOp> CSkyvaultFileSystemBase::startInBackground(CRequestMaker* maker,
                                                                  basq::IDoneListener* listener) {
  maker->setDoneListener(P<CRequestDoneListener>(new CRequestDoneListener(listener, maker)).get());
  ensureAsyncThreadRunning();
  maker->beginAsync(getAsyncThread().get(), false);
  return new CRequestBackgroundOp(maker);
}

P<basq::IBackgroundOp> CSkyvaultFileSystemBase::backgroundStore(const CURI& uri, int64_t size, basq::IInStream* input,
                                                                bool overwrite, basq::IDoneListener* listener) {
  return runInBackground(listener, [&] {
    P<netloom::CNetRequest::IDataSource> source = new netloom::CNetRequest::CStreamDataSource(input);
    return checkedUpload(uri, size, source.get(), overwrite);
  });
}

P<basq::IBackgroundOp> CSkyvaultFileSystemBase::backgroundCreateFolder(const CURI& uri, int32_t,
                                                                       basq::IDoneListener* listener) {
  return runInBackground(listener, [&] { return checkedCreateFolder(uri); }, translatesBackgroundSetupErrors);
}

P<basq::IBackgroundOp> CSkyvaultFileSystemBase::backgroundMoveFileOrFolder(const CURI& oldURI, const CURI& newURI,
                                                                           bool overwrite,
                                                                           basq::IDoneListener* listener) {
  return runInBackground(listener, [&] { return checkedMove(oldURI, newURI, overwrite); },
                         translatesBackgroundSetupErrors);
}

P<basq::IBackgroundOp> CSkyvaultFileSystemBase::backgroundDeleteFile(const CURI& uri, basq::IDoneListener* listener) {
  return runInBackground(listener, [&] { return checkedDelete(newDeleteFileRequestMaker(uri, true), uri); },
                         translatesBackgroundSetupErrors);
}

P<basq::IBackgroundOp> CSkyvaultFileSystemBase::backgroundCopyFileOrFolder(const CURI& source,
                                                                           const CURI& destination, bool overwrite,
                                                                           basq::IDoneListener* listener) {
  return runInBackground(listener, [&] { return checkedCopy(source, destination, overwrite); },
                         translatesBackgroundSetupErrors);
}

void CSkyvaultFileSystemBase::createFolder(const CURI& uri, int32_t) {
  translated([&] { checkedCreateFolder(uri)->make(); });
}

bool CSkyvaultFileSystemBase::createFolderUnlessThere(const CURI& uri, int32_t mode) {
  try {
    createFolder(uri, mode);
    return true;
  } catch (const CFileSystemError& e) {
    if (e.getProblem() == CFileSystemError::alreadyExists && folderExists(uri)) return false;
    throw;
  }
}

void CSkyvaultFileSystemBase::moveFileOrFolder(const CURI& oldURI, const CURI& newURI, bool overwrite) {
  translated([&] { checkedMove(oldURI, newURI, overwrite)->make(); });
}

void CSkyvaultFileSystemBase::copyFile(const CURI& existing, const CURI& newURI, bool overwrite) {
  translated([&] { checkedCopy(existing, newURI, overwrite)->make(); });
}

P<CRequestMaker> CSkyvaultFileSystemBase::newCopyRequestMaker(const CURI& existing, const CURI& newURI, bool) {
  throwProblem(CFileSystemError::notSupported, m_names.links + " has no copy request.",
               CProps{{"existingURI", existing.toString(true)}, {"newURI", newURI.toString(true)}});
}

// ------------------------------------------------------------ information

P<basq::IFileInfoBase> CSkyvaultFileSystemBase::getFileInfo(const CURI& uri, bool) {
  return translated([&] { return getFileInfoInternal(uri, true); });
}

basq::IFileInfoBase::Type CSkyvaultFileSystemBase::getItemType(const CURI& uri, bool retriesAllowed) {
  return getFileInfoInternal(uri, retriesAllowed)->getType();
}

template <class F>
bool CSkyvaultFileSystemBase::unlessNotFound(F&& f) {
  try {
    return translated(f);
  } catch (const CFileSystemError& e) {
    if (e.getProblem() == CFileSystemError::notFound) return false;
    throw;
  }
}

bool CSkyvaultFileSystemBase::fileExists(const CURI& uri) {
  return unlessNotFound([&] { return getItemType(uri, true) == basq::IFileInfoBase::typeFile; });
}

bool CSkyvaultFileSystemBase::folderExists(const CURI& uri) {
  return unlessNotFound([&] { return getItemType(uri, true) == basq::IFileInfoBase::typeFolder; });
}

bool CSkyvaultFileSystemBase::pathExists(const CURI& uri) {
  return unlessNotFound([&] {
    getItemType(uri, true);
    return true;
  });
}

bool CSkyvaultFileSystemBase::quickCheckFolderAccessible(const CURI& uri) {
  return unlessNotFound([&] { return getItemType(uri, false) == basq::IFileInfoBase::typeFolder; });
}

bool CSkyvaultFileSystemBase::isFolderEmpty(const CURI& uri) {
  return translated([&] { return !getFolderContents(uri)->nextItem(); });
}

int32_t CSkyvaultFileSystemBase::getFileSectorSize(const CURI& uri) {
  throwProblem(CFileSystemError::notSupported, m_names.sectors + " does not have a concept of a sector.",
               CProps{{"uri", uri.toString(true)}});
}

P<basq::IFileSystem::CNativeMetaData> CSkyvaultFileSystemBase::getNativeMetaData(const CURI&, bool, const String&) {
  return new CNativeMetaData();
}

// ------------------------------------------------------------ streams and files

P<basq::IIOStream> CSkyvaultFileSystemBase::createSubDataStream(const CURI& uri, const String& name,
                                                                basq::IIOStream::Access access,
                                                                basq::TFlags<basq::IIOStream::Flags> flags) {
  if (name.isEmpty()) return createStream(uri, access, flags);
  throwProblem(CFileSystemError::notSupported,
               "Sub data streams are not supported for " + m_names.subData + " filesystem.",
               CProps{{"uri", uri.toString(true)}, {"subDataName", name}});
}

void CSkyvaultFileSystemBase::ensureFileExists(const CURI& uri) {
  translated([&] { createStream(uri, basq::IIOStream::accessReadWrite, basq::IIOStream::flagNone)->close(); });
}

void CSkyvaultFileSystemBase::createFileHardLink(const CURI& existing, const CURI& newURI) {
  throwProblem(CFileSystemError::notSupported, m_names.links + " does not support hard links.",
               CProps{{"existingURI", existing.toString(true)}, {"newURI", newURI.toString(true)}});
}

void CSkyvaultFileSystemBase::createFolderHardLink(const CURI& existing, const CURI& newURI) {
  createFileHardLink(existing, newURI);
}

void CSkyvaultFileSystemBase::createFileSymLink(const CURI& target, const CURI& newURI) {
  throwProblem(CFileSystemError::notSupported, m_names.links + " does not support symlinks.",
               CProps{{"existingURI", target.toString(true)}, {"newURI", newURI.toString(true)}});
}

void CSkyvaultFileSystemBase::createFolderSymLink(const CURI& target, const CURI& newURI) {
  createFileSymLink(target, newURI);
}

// ------------------------------------------------------------ deleting

void CSkyvaultFileSystemBase::deleteFile(const CURI& uri, bool ignoreNotFound) {
  translated([&] { checkedDelete(newDeleteFileRequestMaker(uri, ignoreNotFound), uri)->make(); });
}

void CSkyvaultFileSystemBase::deleteSymLink(const CURI& uri) { deleteFile(uri, true); }

P<CRequestMaker> CSkyvaultFileSystemBase::newDeleteFolderRequestMaker(const CURI& uri, bool ignoreNotFound) {
  return newDeleteFileRequestMaker(uri, ignoreNotFound);
}

P<CRequestMaker> CSkyvaultFileSystemBase::newUnlinkFolderRequestMaker(const CURI& uri) {
  return newDeleteFolderRequestMaker(uri, true);
}

bool CSkyvaultFileSystemBase::folderToDeleteIsThere(const CURI& uri, bool ignoreNotFound) {
  bool empty;
  try {
    empty = isFolderEmpty(uri);
  } catch (const CFileSystemError& e) {
    if (ignoreNotFound && e.getProblem() == CFileSystemError::notFound) return false;
    throw;
  }
  if (!empty) throwProblem(CFileSystemError::folderNotEmpty, "Folder not empty", CProps{{"uri", uri.toString(true)}});
  return true;
}

void CSkyvaultFileSystemBase::deleteEmptyFolder(const CURI& uri, bool ignoreNotFound) {
  translated([&] {
    if (folderToDeleteIsThere(uri, ignoreNotFound))
      checkedDelete(newDeleteFolderRequestMaker(uri, ignoreNotFound), uri)->make();
  });
}

void CSkyvaultFileSystemBase::unlinkFolder(const CURI& uri) {
  unlessNotFound([&] {
    checkedDelete(newUnlinkFolderRequestMaker(uri), uri)->make();
    return true;
  });
}

// ------------------------------------------------------------ unique names

CURI CSkyvaultFileSystemBase::createUniqueName(const CURI& folder, const String& prefix, bool folderName) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    int64_t number;
    {
      basq::CMutexLock lock(basq::CMTRand::getGlobalInstanceMutex());
      number = basq::CMTRand::getGlobal().rand63();
    }
    const CURI candidate = folder << (prefix + basq::toHexString(number));
    if (pathExists(candidate)) continue;
    if (folderName)
      createFolder(candidate, 511);
    else
      ensureFileExists(candidate);
    return candidate;
  }
  throw CError("Unable to find unique " + m_names.uniqueNames +
                   (folderName ? " folder name even after 10 tries." : " filename even after 10 tries."),
               String(), -1, withServiceProps(CProps{{"folderURI", folder.toString(true)}, {"prefix", prefix}}));
}

CURI CSkyvaultFileSystemBase::createUniqueFilename(const CURI& folder, const String& prefix) {
  return translated([&] { return createUniqueName(folder, prefix, false); });
}

CURI CSkyvaultFileSystemBase::createUniqueFolderName(const CURI& folder, const String& prefix) {
  return translated([&] { return createUniqueName(folder, prefix, true); });
}

// ------------------------------------------------------------ OAuth

COAuthSkyvaultFileSystemBase::COAuthSkyvaultFileSystemBase(CRequestRecycler* recycler, const CServiceNames& names,
                                                           ErrorTranslator translator,
                                                           const CURI& oauthProxyBaseURI, const String& oauthAppID)
    : CSkyvaultFileSystemBase(recycler, names, translator),
      m_oauthProxyBaseURI(oauthProxyBaseURI),
      m_oauthAppID(oauthAppID) {}

COAuthLogin COAuthSkyvaultFileSystemBase::checkURIAndGetLogin(const CURI& uri) {
  verifyOurURI(uri);
  COAuthLogin login;
  basq::P<basq::IFileSystemLoginManager> manager;
  {
    basq::CMutexLock lock(loginMutex);
    manager = loginManager;
    login.loadLoginForUri(uri, loginMutex, manager);
  }
  return login;
}

void COAuthSkyvaultFileSystemBase::updateOAuthLoginInfo(const COAuthLogin& login) {
  basq::CMutexLock lock(loginMutex);
  if (loginManager) loginManager->storeRenewedLoginInfo(login.selector, login.toLoginInfo());
}

void COAuthSkyvaultFileSystemBase::noteAccessTokenTaken(const String& token) {
  // Chosen: more than the tokens that requests running at once hold.
  constexpr size_t kKept = 16;
  basq::CMutexLock lock(m_takenMutex);
  if (std::find(m_takenTokens.begin(), m_takenTokens.end(), token) != m_takenTokens.end()) return;
  m_takenTokens.push_back(token);
  if (m_takenTokens.size() > kKept) m_takenTokens.pop_front();
}

bool COAuthSkyvaultFileSystemBase::wasAccessTokenTaken(const String& token) {
  basq::CMutexLock lock(m_takenMutex);
  return std::find(m_takenTokens.begin(), m_takenTokens.end(), token) != m_takenTokens.end();
}

void COAuthSkyvaultFileSystemBase::noteAccessTokenSent(const String& token) {
  // Chosen: as many as the tokens taken.
  constexpr size_t kKept = 16;
  basq::CMutexLock lock(m_takenMutex);
  for (auto& [sent, times] : m_sentTokens)
    if (sent == token) {
      ++times;
      return;
    }
  m_sentTokens.emplace_back(token, 1);
  if (m_sentTokens.size() > kKept) m_sentTokens.pop_front();
}

int COAuthSkyvaultFileSystemBase::timesAccessTokenSent(const String& token) {
  basq::CMutexLock lock(m_takenMutex);
  for (const auto& [sent, times] : m_sentTokens)
    if (sent == token) return times;
  return 0;
}

bool COAuthSkyvaultFileSystemBase::takeRenewedLogin(COAuthLogin& login) {
  basq::CMutexLock lock(loginMutex);
  if (!loginManager || login.uri.isEmpty()) return false;
  CProps props;
  basq::CURISelector matched;
  if (!loginManager->getLatestLoginInfo(login.uri, props, &matched) || !(matched == login.selector)) return false;
  const String access = props.get("accessToken");
  if (access.isEmpty() || access == login.accessToken) return false;
  accessTokenRenewed(login.accessToken, access);
  login.accessToken = access;
  login.refreshToken = props.get("refreshToken");
  return true;
}

namespace {

std::string readWhole(basq::IFileSystem& fs, const basq::CURI& uri) {
  basq::P<basq::IIOStream> in =
      fs.createStream(uri, basq::IIOStream::accessRead, basq::TFlags<basq::IIOStream::Flags>());
  std::string bytes(static_cast<size_t>(in->getLength()), '\0');
  if (!bytes.empty()) in->read(bytes.data(), static_cast<int64_t>(bytes.size()));
  in->close();
  return bytes;
}

// Whether the stored file holds exactly these bytes: one of another length
// is not read.
bool holdsExactly(basq::IFileSystem& fs, const basq::CURI& uri, const std::string& bytes) {
  basq::P<basq::IIOStream> in =
      fs.createStream(uri, basq::IIOStream::accessRead, basq::TFlags<basq::IIOStream::Flags>());
  if (in->getLength() != static_cast<int64_t>(bytes.size())) return false;
  std::string stored(bytes.size(), '\0');
  if (!stored.empty()) in->read(stored.data(), static_cast<int64_t>(stored.size()));
  in->close();
  return stored == bytes;
}

}  // namespace

bool CSkyvaultFileSystemBase::uploadOverIfVersion(const basq::CURI& source, const basq::CURI& target,
                                                  const VersionedUpload& upload) {
  const bool moved = translated([&] {
    const std::string bytes = readWhole(*this, source);
    basq::P<basq::TBuffer<unsigned char>> buffer =
        new basq::TBuffer<unsigned char>(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    basq::P<netloom::CNetRequest::IDataSource> data = new netloom::CNetRequest::CStreamDataSource(
        basq::P<basq::CBufferStream>(new basq::CBufferStream(buffer)).get());
    if (!upload(data.get(), static_cast<int64_t>(bytes.size()))) return true;
    forgetCachedName(target);
    try {
      return holdsExactly(*this, target, bytes);
    } catch (const CFileSystemError& e) {
      if (e.getProblem() == CFileSystemError::notFound) return false;  // gone: not at that version either
      throw;
    }
  });
  if (moved) deleteFile(source, true);
  return moved;
}

String hostWithoutPort(const String& hostAndPort) {
  const std::string s = hostAndPort.toUTF8();
  const size_t colon = s.rfind(':');
  if (colon != std::string::npos && s.find(']') == std::string::npos && s.find(':') == colon)
    return String::fromUTF8(s.substr(0, colon)).toLower();
  return hostAndPort.toLower();
}

// ------------------------------------------------------------ shared error mapping

namespace errormap {

namespace {

[[noreturn]] void problem(CFileSystemError::Problem p, const CError& cause) { throw CFileSystemError(p, cause); }

}  // namespace

bool isFileSystemError(const CError& error) {
  return dynamic_cast<const CFileSystemError*>(&error) || error.getDomain() == CFileSystemError::errorCodeDomain();
}

void translateIncompatibleURI(const CError& error) {
  if (dynamic_cast<const basq::CURIIncompatibleError*>(&error) ||
      error.getDomain() == basq::CURIIncompatibleError::errorCodeDomain())
    problem(CFileSystemError::notSupported, error);
}

void translateOAuthError(const CError& error) {
  if (error.getDomain() != COAuthError::getErrorCodeDomain()) return;
  if (error.getCode() == 3) problem(CFileSystemError::loginExpired, error);
  if (error.getCode() == 7) problem(CFileSystemError::deviceLost, error);
}

void translateHTTPStatus(const CError& error,
                         std::initializer_list<std::pair<int32_t, CFileSystemError::Problem>> table) {
  const int32_t status = netloom::getHTTPStatusCodeFromError(error);
  for (const auto& [code, p] : table)
    if (status == code) problem(p, error);
}

void translateCommonHTTPStatus(const CError& error) {
  translateHTTPStatus(error, {{401, CFileSystemError::accessDenied},
                              {403, CFileSystemError::accessDenied},
                              {423, CFileSystemError::accessDenied},
                              {404, CFileSystemError::notFound},
                              {414, CFileSystemError::notSupported},
                              {415, CFileSystemError::notSupported},
                              {429, CFileSystemError::networkFailure},
                              {502, CFileSystemError::deviceLost},
                              {503, CFileSystemError::deviceLost},
                              {504, CFileSystemError::deviceLost},
                              {507, CFileSystemError::insufficientSpace}});
}

void translateTransportError(const CError& error) {
  if (netloom::isNetworkOrServiceDownError(error)) problem(CFileSystemError::deviceLost, error);
  if (error.getDomain() != basq::CIOError::errorCodeDomain()) problem(CFileSystemError::unspecified, error);
  if (error.getCode() == basq::CIOError::lockNotSupported) problem(CFileSystemError::notSupported, error);
}

}  // namespace errormap

}  // namespace skyvault
