#pragma once
// The bases of the cloud file systems. CSkyvaultFileSystemBase owns what
// every provider shares: the pool of idle HTTP requests, one asynchronous
// request thread (made on first need, then kept), the login manager through
// which the file system finds the logins of its URIs, and every operation of
// basq::IFileSystem that follows from a few primitives. A provider supplies
// only those primitives (below, "the provider's part"): the information of
// one item, a listing, a stream, its request makers, and one mapping of its
// failures to file-system problems; the base runs the makers at once or on
// the request thread and derives existence, emptiness, unique names,
// deletions and the refusals from them. Every operation lets its failures
// out through the provider's mapping, so a caller sees a
// basq::CFileSystemError wherever the failure has a problem.
//
// COAuthSkyvaultFileSystemBase adds, for the providers that sign in through
// OAuth, the proxy's base URI and application ID that a token refresh
// needs, reads a URI's login fresh at the start of each operation and
// writes a refreshed one back under the same selector.
//
// Locks: the login mutex guards the login manager and every lookup or store
// through it; the thread mutex the lazy creation of the thread. The two
// are never held together.

#include <deque>
#include <functional>

#include "basq/BackgroundOp.h"
#include "basq/Base.h"
#include "basq/FileSystem.h"
#include "basq/FileSystemLogin.h"
#include "basq/Mutex.h"
#include "basq/URI.h"
#include "netloom/AsyncNetRequestThread.h"
#include "netloom/NetRequest.h"
#include "skyvault/OAuthRequestMaker.h"
#include "skyvault/RequestRecycler.h"

#include <initializer_list>
#include <utility>
#include <vector>

namespace skyvault {

// Throws the file-system error that fits the error; returns when there is
// none, and the caller rethrows the error as it is.
using ErrorTranslator = void (*)(const basq::CError& error);

// How a service names itself in the texts of the errors the base raises
// for it ("<links> does not support hard links.", "<sectors> does not have
// a concept of a sector.", "Sub data streams are not supported for
// <subData> filesystem.", "Unable to find unique <uniqueNames> filename
// even after 10 tries.").
struct CServiceNames {
  basq::String links;
  basq::String sectors;
  basq::String subData;
  basq::String uniqueNames;
};

class CSkyvaultFileSystemBase : public basq::CBase, public virtual basq::IFileSystem {
 public:
  // Null recycler: no pool; null translator: failures go out as they are.
  CSkyvaultFileSystemBase(CRequestRecycler* recycler, const CServiceNames& names, ErrorTranslator translator);
  // Releases thread, recycler and login manager; neither stops the thread
  // nor waits for its requests.
  ~CSkyvaultFileSystemBase() override;

  void setLoginManager(basq::IFileSystemLoginManager* manager) override;
  basq::P<basq::IFileSystemLoginManager> getLoginManager();
  CRequestRecycler* getRequestRecycler() const { return requestRecycler.get(); }
  basq::P<netloom::CAsyncNetRequestThread> getAsyncThread();

  // The provider's mapping of a failure; returns when it has none.
  void translateError(const basq::CError& error) const {
    if (m_translator) m_translator(error);
  }

  // ---- derived from the provider's part
  basq::P<basq::IBackgroundOp> backgroundStore(const basq::CURI& uri, int64_t size, basq::IInStream* input,
                                               bool overwrite, basq::IDoneListener* listener) override;
  basq::P<basq::IBackgroundOp> backgroundCreateFolder(const basq::CURI& uri, int32_t mode,
                                                      basq::IDoneListener* listener) override;
  basq::P<basq::IBackgroundOp> backgroundMoveFileOrFolder(const basq::CURI& oldURI, const basq::CURI& newURI,
                                                          bool overwrite, basq::IDoneListener* listener) override;
  basq::P<basq::IBackgroundOp> backgroundDeleteFile(const basq::CURI& uri, basq::IDoneListener* listener) override;
  virtual basq::P<basq::IBackgroundOp> backgroundCopyFileOrFolder(const basq::CURI& source,
                                                                 const basq::CURI& destination, bool overwrite,
                                                                 basq::IDoneListener* listener);
  basq::P<basq::IFileInfoBase> getFileInfo(const basq::CURI& uri, bool followSymLinks) override;
  // Refused (notSupported): no service has sectors.
  int32_t getFileSectorSize(const basq::CURI& uri) override;
  // Only the main stream (an empty name); any other is refused.
  basq::P<basq::IIOStream> createSubDataStream(const basq::CURI& uri, const basq::String& name,
                                               basq::IIOStream::Access access,
                                               basq::TFlags<basq::IIOStream::Flags> flags) override;
  void createFolder(const basq::CURI& uri, int32_t mode) override;
  // createFolder, where a folder of that name that is there by then (another
  // writer, another of the run's threads, made it meanwhile) is no failure:
  // true when this call made it.
  bool createFolderUnlessThere(const basq::CURI& uri, int32_t mode);
  // Opens the file for reading and writing (made when missing) and closes it.
  void ensureFileExists(const basq::CURI& uri) override;
  // Refused (notSupported): "<service> does not support hard links." or
  // "... symlinks.", with the two URIs as existingURI and newURI.
  void createFileHardLink(const basq::CURI& existing, const basq::CURI& newURI) override;
  void createFolderHardLink(const basq::CURI& existing, const basq::CURI& newURI) override;
  void createFileSymLink(const basq::CURI& target, const basq::CURI& newURI) override;
  void createFolderSymLink(const basq::CURI& target, const basq::CURI& newURI) override;
  // False for a missing item; every other failure goes on.
  bool fileExists(const basq::CURI& uri) override;
  bool folderExists(const basq::CURI& uri) override;
  bool pathExists(const basq::CURI& uri) override;
  // As folderExists, but a temporary failure is reported at once.
  bool quickCheckFolderAccessible(const basq::CURI& uri) override;
  bool isFolderEmpty(const basq::CURI& uri) override;
  // A missing entry fails only when ignoreNotFound is false.
  void deleteFile(const basq::CURI& uri, bool ignoreNotFound) override;
  // A missing entry is no error.
  void deleteSymLink(const basq::CURI& uri) override;
  // Problem 3 (nothing deleted) when the folder holds anything; a missing
  // folder fails unless ignoreNotFound.
  void deleteEmptyFolder(const basq::CURI& uri, bool ignoreNotFound) override;
  // The folder and whatever it holds; a missing folder is no error.
  void unlinkFolder(const basq::CURI& uri) override;
  // A free name in folder: the prefix and a random number in hex, made at
  // once (an empty file, or a folder); 10 names are tried.
  basq::CURI createUniqueFilename(const basq::CURI& folder, const basq::String& prefix) override;
  basq::CURI createUniqueFolderName(const basq::CURI& folder, const basq::String& prefix) override;
  void moveFileOrFolder(const basq::CURI& oldURI, const basq::CURI& newURI, bool overwrite) override;
  void copyFile(const basq::CURI& existing, const basq::CURI& newURI, bool overwrite) override;
  // No service keeps native meta data: always an empty record.
  basq::P<CNativeMetaData> getNativeMetaData(const basq::CURI& uri, bool followSymLinks,
                                             const basq::String& name) override;

  // The objects that bear the URI's name in its folder. A service that
  // addresses by path holds one at most and lists none here (the caller
  // asks by path); Google Drive addresses by ID and can hold several of one
  // title, of which a path reaches only the one its listing names first.
  struct CNamedObject {
    basq::String id;
    int64_t size = -1;
  };
  virtual std::vector<CNamedObject> listObjectsNamed(const basq::CURI&) { return {}; }
  // One of those objects, by its ID.
  virtual basq::P<basq::IIOStream> openObjectToRead(const basq::CURI& uri, const basq::String& id);
  // Deletes one of them; one already gone counts as deleted.
  virtual void deleteObject(const basq::CURI& uri, const basq::String& id);
  // The object the URI reaches from now on, as long as it bears the name
  // (this process only).
  virtual void preferObject(const basq::CURI&, const basq::String&) {}

 protected:
  // ---- the provider's part (besides getFolderContents, createStream,
  // createMetaModifier, ensureFolderExists, getVolumeRootPath,
  // getFreeSpaceInFolder and getAccountOrUserNameUsedForAccess, which it
  // overrides directly, inside translated())

  // The item's information; problem notFound when there is none.
  // retriesAllowed false: a temporary failure is reported at once instead
  // of being waited out.
  virtual basq::P<basq::IFileInfoBase> getFileInfoInternal(const basq::CURI& uri, bool retriesAllowed) = 0;
  // The item's type alone, for the existence checks; by default from
  // getFileInfoInternal. A service with a cheaper question overrides it.
  virtual basq::IFileInfoBase::Type getItemType(const basq::CURI& uri, bool retriesAllowed);

  // The makers of the changing operations, ready to run (their login set).
  virtual basq::P<CRequestMaker> newCreateFolderRequestMaker(const basq::CURI& uri) = 0;
  virtual basq::P<CRequestMaker> newMoveRequestMaker(const basq::CURI& oldURI, const basq::CURI& newURI,
                                                     bool overwrite) = 0;
  // By default refused (notSupported): a service without a copy request
  // overrides copyFile and backgroundCopyFileOrFolder instead.
  virtual basq::P<CRequestMaker> newCopyRequestMaker(const basq::CURI& existing, const basq::CURI& newURI,
                                                     bool overwrite);
  // ignoreNotFound false: a missing entry fails with problem notFound.
  virtual basq::P<CRequestMaker> newDeleteFileRequestMaker(const basq::CURI& uri, bool ignoreNotFound) = 0;
  // The delete of a folder known to be there and empty; by default the
  // file's delete.
  virtual basq::P<CRequestMaker> newDeleteFolderRequestMaker(const basq::CURI& uri, bool ignoreNotFound);
  // The delete of a folder with whatever it holds; by default the delete of
  // an empty folder.
  virtual basq::P<CRequestMaker> newUnlinkFolderRequestMaker(const basq::CURI& uri);
  virtual basq::P<CRequestMaker> newUploadRequestMaker(const basq::CURI& uri, int64_t size,
                                                       netloom::CNetRequest::IDataSource* source,
                                                       bool overwrite) = 0;

  // Properties that every error this file system raises itself carries
  // besides its own (none by default).
  virtual basq::CProps withServiceProps(basq::CProps props) const { return props; }

  // ---- for the provider

  // Runs f; what escapes it goes through translateError first.
  template <class F>
  auto translated(F&& f) -> decltype(f()) {
    try {
      return f();
    } catch (const basq::CError& e) {
      translateError(e);
      throw;
    }
  }
  // Starts the maker of make() on the request thread; a failure to set it
  // up becomes an operation that has already failed, so that nothing is
  // thrown (translated when translateSetupError is).
  template <class Make>
  basq::P<basq::IBackgroundOp> runInBackground(basq::IDoneListener* listener, Make&& make,
                                               bool translateSetupError = true) {
    try {
      try {
        return startInBackground(basq::P<CRequestMaker>(make()).get(), listener);
      } catch (const basq::CError& e) {
        if (translateSetupError) translateError(e);
        throw;
      }
    } catch (const std::exception& e) {
      return new basq::CErrorBackgroundOp(e, listener);
    }
  }
  // A file-system error of the problem over a plain error (its properties
  // through withServiceProps).
  [[noreturn]] void throwProblem(basq::CFileSystemError::Problem problem, const basq::String& message,
                                 const basq::CProps& props) const;

  // The provider's makers with the check that tells, after a lost answer,
  // whether the server did the request: an upload that must not overwrite
  // is done when a file of its size is there, a folder's creation when the
  // folder is, a move when the source is gone and the destination there, a
  // copy that must not overwrite when the destination is there (a file of
  // the source's size), a delete when nothing is left. An overwriting
  // upload or copy has no check: an old file of that size is no proof,
  // and its retry repeats it as it was.
  basq::P<CRequestMaker> checkedUpload(const basq::CURI& uri, int64_t size, netloom::CNetRequest::IDataSource* source,
                                       bool overwrite);
  basq::P<CRequestMaker> checkedCreateFolder(const basq::CURI& uri);
  basq::P<CRequestMaker> checkedMove(const basq::CURI& oldURI, const basq::CURI& newURI, bool overwrite);
  basq::P<CRequestMaker> checkedCopy(const basq::CURI& existing, const basq::CURI& newURI, bool overwrite);
  basq::P<CRequestMaker> checkedDelete(basq::P<CRequestMaker> maker, const basq::CURI& uri);
  // Whether a file of the size (any size when negative) is there.
  bool isFileOfSize(const basq::CURI& uri, int64_t size);
  // A replace only while the target is at a version, for a service that
  // moves nothing conditionally: the source's bytes go up over the target
  // through upload (true when the service refused it for the version), and
  // the source goes once they are there. A refusal over our very bytes is
  // the answer to a retry of this upload, whose first answer was lost; a
  // target gone meanwhile is at no version, a refusal too.
  using VersionedUpload = std::function<bool(netloom::CNetRequest::IDataSource* data, int64_t size)>;
  bool uploadOverIfVersion(const basq::CURI& source, const basq::CURI& target, const VersionedUpload& upload);
  // Before a lost-answer check looks at a name: whatever the provider
  // remembers of it goes, so that the check asks the service. A moved item
  // keeps its cloud ID, and a cached one still finds it under its old name.
  virtual void forgetCachedName(const basq::CURI&) {}

  virtual void ensureAsyncThreadRunning();
  // Before deleteEmptyFolder deletes: false when the folder is missing and
  // ignoreNotFound allows it; problem 3 when it is not empty.
  bool folderToDeleteIsThere(const basq::CURI& uri, bool ignoreNotFound);

  // False: a background operation but the store hands a failure to set
  // itself up on as it was raised.
  bool translatesBackgroundSetupErrors = true;
  basq::CMutex loginMutex;
  basq::P<basq::IFileSystemLoginManager> loginManager GUARDED_BY(loginMutex);
  basq::P<CRequestRecycler> requestRecycler;
  basq::CMutex threadMutex;
  basq::P<netloom::CAsyncNetRequestThread> asyncThread GUARDED_BY(threadMutex);

 private:
  basq::P<basq::IBackgroundOp> startInBackground(CRequestMaker* maker, basq::IDoneListener* listener);
  // False when the item is missing; anything else f throws goes on.
  template <class F>
  bool unlessNotFound(F&& f);
  basq::CURI createUniqueName(const basq::CURI& folder, const basq::String& prefix, bool folderName);

  CServiceNames m_names;
  ErrorTranslator m_translator;
};

class COAuthSkyvaultFileSystemBase : public CSkyvaultFileSystemBase {
 public:
  COAuthSkyvaultFileSystemBase(CRequestRecycler* recycler, const CServiceNames& names, ErrorTranslator translator,
                               const basq::CURI& oauthProxyBaseURI, const basq::String& oauthAppID);

  // Throws for a URI of another scheme (verifyOurURI) or when no login is
  // known for it.
  COAuthLogin checkURIAndGetLogin(const basq::CURI& uri);
  // Without a login manager nothing happens; a manager that came from a
  // store keeps the login there too (storeRenewedLoginInfo).
  void updateOAuthLoginInfo(const COAuthLogin& login);
  // True, with the tokens taken over, when the manager holds newer tokens
  // for the login's URI under its selector than the login has (its latest,
  // getLatestLoginInfo): another request or holder of the same control
  // folder refreshed them meanwhile, and a proxy that rotates refresh tokens
  // no longer takes the login's own.
  bool takeRenewedLogin(COAuthLogin& login);
  // A login of ours went from one access token to the next of the same
  // sign-in (refreshed here, or taken renewed): a provider that keeps what
  // it learnt by token carries it over. A token refreshed here is passed
  // on before it is stored for others to load.
  virtual void accessTokenRenewed(const basq::String& /*oldToken*/, const basq::String& /*newToken*/) {}
  // Access tokens the service answered a request for (the latest few).
  void noteAccessTokenTaken(const basq::String& token);
  bool wasAccessTokenTaken(const basq::String& token);
  // How often requests of this file system sent an access token (the
  // latest few tokens): one that others sent too may have been used up by
  // them while their answers are still on the way.
  void noteAccessTokenSent(const basq::String& token);
  int timesAccessTokenSent(const basq::String& token);

  basq::String getOAuthAppID() const { return m_oauthAppID; }
  basq::CURI getOAuthProxyBaseURI() const { return m_oauthProxyBaseURI; }

  // The hosts of the provider's own API: a bearer token goes only to
  // these, and only over https, never to a URL a server named elsewhere.
  virtual bool isServiceHost(const basq::String& host) const = 0;

 protected:
  virtual void verifyOurURI(const basq::CURI& uri) const = 0;

 private:
  basq::CURI m_oauthProxyBaseURI;
  basq::String m_oauthAppID;
  basq::CMutex m_takenMutex;
  std::deque<basq::String> m_takenTokens;
  std::deque<std::pair<basq::String, int>> m_sentTokens;
};

// The host of "host" or "host:port", in lower case (an IPv6 address, with
// its brackets, as it stands).
basq::String hostWithoutPort(const basq::String& hostAndPort);

// The parts of the services' error mappings that they share; each throws
// a file-system error over the given one as its cause, or returns.
namespace errormap {

// A file-system error already (by class or domain): nothing to do.
bool isFileSystemError(const basq::CError& error);
// A URI the service cannot take: notSupported.
void translateIncompatibleURI(const basq::CError& error);
// An OAuth error: "invalid_grant" is loginExpired, "temporarily_unavailable"
// deviceLost.
void translateOAuthError(const basq::CError& error);
// The error's HTTP status, by the table.
void translateHTTPStatus(const basq::CError& error,
                         std::initializer_list<std::pair<int32_t, basq::CFileSystemError::Problem>> table);
// The statuses that WebDAV, Google Drive and OneDrive map alike.
void translateCommonHTTPStatus(const basq::CError& error);
// Last: a lost network or service is deviceLost; an input/output error
// goes on as it is, but for an unsupported lock (notSupported); anything
// else is unspecified.
void translateTransportError(const basq::CError& error);

}  // namespace errormap

}  // namespace skyvault
