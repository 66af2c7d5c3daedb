/*
 * Wraps a file system and its streams so that a test can make a chosen call fail. Each wrapper
 * method first reports to the shared CFailurePlan through onCall(), which counts the call and
 * throws if a failure is due; otherwise the call goes on to the target through the forwarding base
 * class. An injected failure therefore strikes before the target is touched. Streams opened
 * through the file system share its plan, so their calls are counted together. forEachNthCall()
 * drives an operation through a failure at each of its calls in turn.
 */
#include "strxtest/FailingDoubles.h"

namespace strxtest {

namespace {

// Indexed by the value of FileSystemCall, so the order here must be the order of the enumerators.
const char* const kFileSystemCallNames[] = {
    "setLoginManager",
    "backgroundStore",
    "backgroundCreateFolder",
    "backgroundMoveFileOrFolder",
    "backgroundDeleteFile",
    "getFileInfo",
    "createMetaModifier",
    "getFileSectorSize",
    "getFolderContents",
    "createStream",
    "createSubDataStream",
    "createFolder",
    "ensureFolderExists",
    "ensureFileExists",
    "createFileHardLink",
    "createFolderHardLink",
    "createFileSymLink",
    "createFolderSymLink",
    "fileExists",
    "folderExists",
    "pathExists",
    "quickCheckFolderAccessible",
    "isFolderEmpty",
    "deleteFile",
    "deleteSymLink",
    "deleteEmptyFolder",
    "unlinkFolder",
    "getVolumeRootPath",
    "createUniqueFilename",
    "createUniqueFolderName",
    "moveFileOrFolder",
    "copyFile",
    "getFreeSpaceInFolder",
    "getAccountOrUserNameUsedForAccess",
    "getNativeMetaData",
};
// Catches a name added or dropped on one side only; two names in swapped places still compile and
// would give misleading messages.
static_assert(sizeof kFileSystemCallNames / sizeof kFileSystemCallNames[0] == kFileSystemCallCount);

// Indexed by the value of StreamCall, in the same way; no assertion here checks its length.
const char* const kStreamCallNames[] = {"read", "readLax", "readAvailable", "write", "writeKeepBuffer",
                                        "seek", "flush",   "setLength",     "close"};

// Both kinds of call share one map of plans, so stream keys are shifted past the file system's.
// The 35 names above take keys 0 to 34 and the nine stream names 100 to 108; "write", at index 3,
// has key 103.
constexpr int kStreamKeyBase = 100;

}  // namespace

const char* nameOf(FileSystemCall call) { return kFileSystemCallNames[static_cast<int>(call)]; }
const char* nameOf(StreamCall call) { return kStreamCallNames[static_cast<int>(call)]; }

// The returned factory holds its own copy of problem, so it can be kept in a plan and used for
// many failures. The call's name ends the message, as in "Injected failure of read".
ErrorFactory throwProblem(basq::CFileSystemError::Problem problem) {
  return [problem](const char* call) {
    throw basq::CFileSystemError(problem, basq::String("Injected failure of ") + call);
  };
}

// n counts from now and not from the start of the plan: after 3 calls, n = 2 sets failAt to 5, so
// the second call from here fails. The count then moves past failAt, so one setting strikes once.
// n = 0 disarms, since a count is at least 1 when it is compared. A new setting replaces the
// earlier one for that call.
void CFailurePlan::failNth(FileSystemCall call, int n, ErrorFactory error) {
  std::lock_guard lock(m_mutex);
  Plan& p = m_plans[static_cast<int>(call)];
  p.failAt = n ? p.count + n : 0;
  p.error = std::move(error);
}

void CFailurePlan::failNth(StreamCall call, int n, ErrorFactory error) {
  std::lock_guard lock(m_mutex);
  Plan& p = m_plans[kStreamKeyBase + static_cast<int>(call)];
  p.failAt = n ? p.count + n : 0;
  p.error = std::move(error);
}

// While this is set, calls of both kinds fail, and its error goes before one given to failNth().
// An empty factory switches it off again; the counts and the failNth() settings stay as they are.
void CFailurePlan::failAll(ErrorFactory error) {
  std::lock_guard lock(m_mutex);
  m_all = std::move(error);
}

// Counts attempts, including those that were made to fail or that failed in the target. A call
// that never came has no entry, and the lookup adds none.
int CFailurePlan::getCount(FileSystemCall call) const {
  std::lock_guard lock(m_mutex);
  auto it = m_plans.find(static_cast<int>(call));
  return it == m_plans.end() ? 0 : it->second.count;
}

int CFailurePlan::getCount(StreamCall call) const {
  std::lock_guard lock(m_mutex);
  auto it = m_plans.find(kStreamKeyBase + static_cast<int>(call));
  return it == m_plans.end() ? 0 : it->second.count;
}

void CFailurePlan::onCall(FileSystemCall call) { onCall(static_cast<int>(call), nameOf(call)); }
void CFailurePlan::onCall(StreamCall call) { onCall(kStreamKeyBase + static_cast<int>(call), nameOf(call)); }

// Returns only when no failure is due. Otherwise it throws, and the caller never reaches its
// forwarding line.
void CFailurePlan::onCall(int key, const char* name) {
  ErrorFactory error;
  {
    // The lock covers the counting and the choice of the error only. The factory runs on a copy
    // after the lock is released, so it may use the plan itself, for instance getCount(), without
    // blocking on this mutex.
    std::lock_guard lock(m_mutex);
    Plan& p = m_plans[key];
    // The increment stands first so that calls are counted under failAll() too. A failNth() number
    // passed in that time is used up and does not strike later.
    if (++p.count != p.failAt && !m_all) return;
    // The order of choice is the factory of failAll(), then the one given for this call, then an
    // unspecified file system error when that one is empty.
    error = m_all ? m_all : p.error ? p.error : throwProblem(basq::CFileSystemError::unspecified);
  }
  error(name);
  // Reached when a factory returns without throwing, for example one that only notes the name; the
  // call must fail even then.
  throw basq::CFileSystemError(basq::CFileSystemError::unspecified, basq::String("Injected failure of ") + name);
}

// The plan is used without a null check in every method, so it must be given here, unlike for the
// file system below.
CFailingStream::CFailingStream(basq::IIOStream* target, CFailurePlan* plan) : CForwardingStream(target), m_plan(plan) {}

// The base class is named in the forwarding call, here and in the methods below; a plain seek()
// would call this method again and count without end.
void CFailingStream::seek(int64_t position) {
  m_plan->onCall(StreamCall::seek);
  CForwardingStream::seek(position);
}

// On an injected failure the target has not been told to close, so it is still as open as it was.
void CFailingStream::close() {
  m_plan->onCall(StreamCall::close);
  CForwardingStream::close();
}

// On an injected failure the buffer is left as it was and the target's position does not move.
void CFailingStream::read(void* buffer, int64_t count) {
  m_plan->onCall(StreamCall::read);
  CForwardingStream::read(buffer, count);
}

// An injected failure is an exception and not a short count; a short count from the target passes
// through unchanged.
int64_t CFailingStream::readLax(void* buffer, int64_t count) {
  m_plan->onCall(StreamCall::readLax);
  return CForwardingStream::readLax(buffer, count);
}

int64_t CFailingStream::readAvailable(void* buffer, int64_t count) {
  m_plan->onCall(StreamCall::readAvailable);
  return CForwardingStream::readAvailable(buffer, count);
}

// Fails before any byte reaches the target, so a partly done write is not simulated. The barrier
// is not handed on either.
void CFailingStream::write(const void* data, int64_t count, basq::IWriteBarrier* barrier) {
  m_plan->onCall(StreamCall::write);
  CForwardingStream::write(data, count, barrier);
}

// Has a count of its own, apart from write(): a plan for the n-th write does not see these calls.
void CFailingStream::writeKeepBuffer(const basq::TConstBufferSlice<unsigned char>& slice,
                                     basq::IWriteBarrier* barrier) {
  m_plan->onCall(StreamCall::writeKeepBuffer);
  CForwardingStream::writeKeepBuffer(slice, barrier);
}

void CFailingStream::flush() {
  m_plan->onCall(StreamCall::flush);
  CForwardingStream::flush();
}

void CFailingStream::setLength(int64_t length) {
  m_plan->onCall(StreamCall::setLength);
  CForwardingStream::setLength(length);
}

// Without a plan it makes its own, which injects nothing until it is told to. Passing one plan to
// several file systems adds their calls up in the same counts.
CFailingFileSystem::CFailingFileSystem(basq::IFileSystem* target, CFailurePlan* plan)
    : CForwardingFileSystem(target), m_plan(plan ? plan : new CFailurePlan) {}

void CFailingFileSystem::setLoginManager(basq::IFileSystemLoginManager* manager) {
  m_plan->onCall(FileSystemCall::setLoginManager);
  CForwardingFileSystem::setLoginManager(manager);
}

// In the background calls the injected failure is thrown at the caller at once, before an
// operation exists. The listener has not been passed to the target by then, so it hears nothing of
// this failure.
basq::P<basq::IBackgroundOp> CFailingFileSystem::backgroundStore(const basq::CURI& uri, int64_t size,
                                                                 basq::IInStream* input, bool overwrite,
                                                                 basq::IDoneListener* listener) {
  m_plan->onCall(FileSystemCall::backgroundStore);
  return CForwardingFileSystem::backgroundStore(uri, size, input, overwrite, listener);
}

basq::P<basq::IBackgroundOp> CFailingFileSystem::backgroundCreateFolder(const basq::CURI& uri, int32_t mode,
                                                                        basq::IDoneListener* listener) {
  m_plan->onCall(FileSystemCall::backgroundCreateFolder);
  return CForwardingFileSystem::backgroundCreateFolder(uri, mode, listener);
}

basq::P<basq::IBackgroundOp> CFailingFileSystem::backgroundMoveFileOrFolder(const basq::CURI& oldURI,
                                                                            const basq::CURI& newURI, bool overwrite,
                                                                            basq::IDoneListener* listener) {
  m_plan->onCall(FileSystemCall::backgroundMoveFileOrFolder);
  return CForwardingFileSystem::backgroundMoveFileOrFolder(oldURI, newURI, overwrite, listener);
}

basq::P<basq::IBackgroundOp> CFailingFileSystem::backgroundDeleteFile(const basq::CURI& uri,
                                                                      basq::IDoneListener* listener) {
  m_plan->onCall(FileSystemCall::backgroundDeleteFile);
  return CForwardingFileSystem::backgroundDeleteFile(uri, listener);
}

basq::P<basq::IFileInfoBase> CFailingFileSystem::getFileInfo(const basq::CURI& uri, bool followSymLinks) {
  m_plan->onCall(FileSystemCall::getFileInfo);
  return CForwardingFileSystem::getFileInfo(uri, followSymLinks);
}

basq::P<basq::IFileMetaModifier> CFailingFileSystem::createMetaModifier(const basq::CURI& uri, bool followSymLinks) {
  m_plan->onCall(FileSystemCall::createMetaModifier);
  return CForwardingFileSystem::createMetaModifier(uri, followSymLinks);
}

int32_t CFailingFileSystem::getFileSectorSize(const basq::CURI& uri) {
  m_plan->onCall(FileSystemCall::getFileSectorSize);
  return CForwardingFileSystem::getFileSectorSize(uri);
}

// The iterator is returned without a wrapper, so a failure can be planned for getting it but not
// for the steps through it.
basq::P<basq::IFolderContentsIterator> CFailingFileSystem::getFolderContents(const basq::CURI& uri) {
  m_plan->onCall(FileSystemCall::getFolderContents);
  return CForwardingFileSystem::getFolderContents(uri);
}

// The plan can strike twice here: at the opening, and later at the calls of the stream, which is
// wrapped with the same plan. The n-th read is thus counted over all streams of this file system,
// not for each stream alone.
basq::P<basq::IIOStream> CFailingFileSystem::createStream(const basq::CURI& uri, basq::IIOStream::Access access,
                                                          basq::TFlags<basq::IIOStream::Flags> flags) {
  m_plan->onCall(FileSystemCall::createStream);
  return new CFailingStream(CForwardingFileSystem::createStream(uri, access, flags), m_plan);
}

basq::P<basq::IIOStream> CFailingFileSystem::createSubDataStream(const basq::CURI& uri, const basq::String& name,
                                                                 basq::IIOStream::Access access,
                                                                 basq::TFlags<basq::IIOStream::Flags> flags) {
  m_plan->onCall(FileSystemCall::createSubDataStream);
  return new CFailingStream(CForwardingFileSystem::createSubDataStream(uri, name, access, flags), m_plan);
}

void CFailingFileSystem::createFolder(const basq::CURI& uri, int32_t mode) {
  m_plan->onCall(FileSystemCall::createFolder);
  CForwardingFileSystem::createFolder(uri, mode);
}

bool CFailingFileSystem::ensureFolderExists(const basq::CURI& uri, int32_t mode) {
  m_plan->onCall(FileSystemCall::ensureFolderExists);
  return CForwardingFileSystem::ensureFolderExists(uri, mode);
}

void CFailingFileSystem::ensureFileExists(const basq::CURI& uri) {
  m_plan->onCall(FileSystemCall::ensureFileExists);
  CForwardingFileSystem::ensureFileExists(uri);
}

void CFailingFileSystem::createFileHardLink(const basq::CURI& existing, const basq::CURI& newURI) {
  m_plan->onCall(FileSystemCall::createFileHardLink);
  CForwardingFileSystem::createFileHardLink(existing, newURI);
}

void CFailingFileSystem::createFolderHardLink(const basq::CURI& existing, const basq::CURI& newURI) {
  m_plan->onCall(FileSystemCall::createFolderHardLink);
  CForwardingFileSystem::createFolderHardLink(existing, newURI);
}

void CFailingFileSystem::createFileSymLink(const basq::CURI& target, const basq::CURI& newURI) {
  m_plan->onCall(FileSystemCall::createFileSymLink);
  CForwardingFileSystem::createFileSymLink(target, newURI);
}

void CFailingFileSystem::createFolderSymLink(const basq::CURI& target, const basq::CURI& newURI) {
  m_plan->onCall(FileSystemCall::createFolderSymLink);
  CForwardingFileSystem::createFolderSymLink(target, newURI);
}

// The queries fail by an exception, never by a false answer, so a test can tell "not there" from
// "could not look".
bool CFailingFileSystem::fileExists(const basq::CURI& uri) {
  m_plan->onCall(FileSystemCall::fileExists);
  return CForwardingFileSystem::fileExists(uri);
}

bool CFailingFileSystem::folderExists(const basq::CURI& uri) {
  m_plan->onCall(FileSystemCall::folderExists);
  return CForwardingFileSystem::folderExists(uri);
}

bool CFailingFileSystem::pathExists(const basq::CURI& uri) {
  m_plan->onCall(FileSystemCall::pathExists);
  return CForwardingFileSystem::pathExists(uri);
}

bool CFailingFileSystem::quickCheckFolderAccessible(const basq::CURI& uri) {
  m_plan->onCall(FileSystemCall::quickCheckFolderAccessible);
  return CForwardingFileSystem::quickCheckFolderAccessible(uri);
}

bool CFailingFileSystem::isFolderEmpty(const basq::CURI& uri) {
  m_plan->onCall(FileSystemCall::isFolderEmpty);
  return CForwardingFileSystem::isFolderEmpty(uri);
}

// ignoreNotFound goes to the target only; it does not quiet an injected failure.
void CFailingFileSystem::deleteFile(const basq::CURI& uri, bool ignoreNotFound) {
  m_plan->onCall(FileSystemCall::deleteFile);
  CForwardingFileSystem::deleteFile(uri, ignoreNotFound);
}

void CFailingFileSystem::deleteSymLink(const basq::CURI& uri) {
  m_plan->onCall(FileSystemCall::deleteSymLink);
  CForwardingFileSystem::deleteSymLink(uri);
}

void CFailingFileSystem::deleteEmptyFolder(const basq::CURI& uri, bool ignoreNotFound) {
  m_plan->onCall(FileSystemCall::deleteEmptyFolder);
  CForwardingFileSystem::deleteEmptyFolder(uri, ignoreNotFound);
}

void CFailingFileSystem::unlinkFolder(const basq::CURI& uri) {
  m_plan->onCall(FileSystemCall::unlinkFolder);
  CForwardingFileSystem::unlinkFolder(uri);
}

basq::CURI CFailingFileSystem::getVolumeRootPath(const basq::CURI& uri) {
  m_plan->onCall(FileSystemCall::getVolumeRootPath);
  return CForwardingFileSystem::getVolumeRootPath(uri);
}

// When this fails by plan, the target was not asked for a name.
basq::CURI CFailingFileSystem::createUniqueFilename(const basq::CURI& folder, const basq::String& prefix) {
  m_plan->onCall(FileSystemCall::createUniqueFilename);
  return CForwardingFileSystem::createUniqueFilename(folder, prefix);
}

basq::CURI CFailingFileSystem::createUniqueFolderName(const basq::CURI& folder, const basq::String& prefix) {
  m_plan->onCall(FileSystemCall::createUniqueFolderName);
  return CForwardingFileSystem::createUniqueFolderName(folder, prefix);
}

// An injected failure leaves both places as they were; a move broken off halfway is not simulated.
void CFailingFileSystem::moveFileOrFolder(const basq::CURI& oldURI, const basq::CURI& newURI, bool overwrite) {
  m_plan->onCall(FileSystemCall::moveFileOrFolder);
  CForwardingFileSystem::moveFileOrFolder(oldURI, newURI, overwrite);
}

void CFailingFileSystem::copyFile(const basq::CURI& existing, const basq::CURI& newURI, bool overwrite) {
  m_plan->onCall(FileSystemCall::copyFile);
  CForwardingFileSystem::copyFile(existing, newURI, overwrite);
}

int64_t CFailingFileSystem::getFreeSpaceInFolder(const basq::CURI& uri) {
  m_plan->onCall(FileSystemCall::getFreeSpaceInFolder);
  return CForwardingFileSystem::getFreeSpaceInFolder(uri);
}

basq::String CFailingFileSystem::getAccountOrUserNameUsedForAccess(const basq::CURI& uri) {
  m_plan->onCall(FileSystemCall::getAccountOrUserNameUsedForAccess);
  return CForwardingFileSystem::getAccountOrUserNameUsedForAccess(uri);
}

basq::P<basq::IFileSystem::CNativeMetaData> CFailingFileSystem::getNativeMetaData(const basq::CURI& uri,
                                                                                  bool followSymLinks,
                                                                                  const basq::String& name) {
  m_plan->onCall(FileSystemCall::getNativeMetaData);
  return CForwardingFileSystem::getNativeMetaData(uri, followSymLinks, name);
}

// attempt(n) should run the operation afresh with its n-th call set to fail and return how many
// calls were made. A count below n means the failure was never reached, so each call has had its
// turn. With an operation of 3 calls, attempts 1 to 3 strike, attempt 4 returns 3, and the result
// is 3; an operation without calls gives 0.
int forEachNthCall(const std::function<int(int n)>& attempt, int limit) {
  int struck = 0;
  for (int n = 1; n <= limit; ++n) {
    if (attempt(n) < n) return struck;
    ++struck;
  }
  // The limit must leave room for the last attempt that does not strike: 3 calls need a limit of
  // at least 4. The error also stops an operation that makes more calls at each attempt, such as
  // one that retries forever.
  throw basq::CError("forEachNthCall: the operation never ran out of calls");
}

}  // namespace strxtest
