#include "strx/ShadowFileSystem.h"

#include "basq/Error.h"
#include "basq/LocalFileSystem.h"
#include "basq/Log.h"
#include "strx/EngineErrors.h"
#include "strx/ItemNames.h"

namespace strx {

using basq::P;
using basq::String;

namespace {

basq::CURI uriOf(const CWindowsPath& path) { return basq::CURI(path, true); }

bool isFileNow(const CWindowsPath& path) {
  basq::COnDemandFileInfo info(path, true);
  return !info.exists() || info.getType() == basq::IFileInfoBase::typeFile;
}

}  // namespace

// ---- file information

CShadowOnDemandFileInfo::CShadowOnDemandFileInfo(const CWindowsPath& originalPath, const CWindowsPath& shadowPath,
                                                 bool followSymLinks)
    : basq::COnDemandFileInfo(shadowPath, followSymLinks), m_originalPath(originalPath.toString()) {}

String CShadowOnDemandFileInfo::getName() {
  if (m_name.isEmpty()) {
    String path = m_originalPath;
    size_t end = path.length();
    while (end > 0 && basq::CWindowsPathTraits::isSeparator(path[end - 1])) --end;
    size_t start = end;
    while (start > 0 && !basq::CWindowsPathTraits::isSeparator(path[start - 1])) --start;
    // A volume root has no name of its own: the whole root stands for it.
    m_name = start == 0 || path.substr(start, end - start).endsWith(u":") ? path : path.substr(start, end - start);
  }
  return m_name;
}

// ---- stream manager

CShadowFileStreamManager::CShadowFileStreamManager(const CWindowsPath& originalPath, bool streamFlag,
                                                   const CShadowPathMapper* pathMapper, basq::IFileSystem* fileSystem,
                                                   const CPathToURIMapper* uriMapper, basq::IFileInfoBase::Type seen)
    : CFileStreamManager(CBackupPath(pathMapper->getShadowPath(originalPath), CNativePath()), streamFlag, fileSystem,
                         nullptr,
                         seen != basq::IFileInfoBase::typeUnknown ? seen == basq::IFileInfoBase::typeFile
                                                                  : isFileNow(pathMapper->getShadowPath(originalPath))),
      m_originalPath(originalPath),
      m_streamFlag(streamFlag) {
  (void)uriMapper;
}

void CShadowFileStreamManager::storeState(basq::CDataOutStream& out) const {
  out.writeUInt8(2);
  out.writeString(m_originalPath.toString());
  out.writeBool(m_streamFlag);
  CFileStreamManager::storeState(out);
}

P<CShadowFileStreamManager> CShadowFileStreamManager::createWithState(basq::CDataInStream& in,
                                                                      const CShadowPathMapper* pathMapper,
                                                                      basq::IFileSystem* fileSystem,
                                                                      const CPathToURIMapper* uriMapper) {
  const uint8_t version = in.readUInt8();
  if (version != 1 && version != 2)
    throw CStreamFormatError(u"Unsupported  CFileStreamManager full state file version: " + basq::toString(version),
                             CStreamFormatError::unsupportedVersion);
  CWindowsPath original(in.readString());
  const bool flag = version == 2 ? in.readBool() : false;
  // The base's own record names the shadow path of the set that stored
  // it; the original path is mapped anew instead.
  in.readUInt8();
  in.readString();
  in.readBool();
  return P<CShadowFileStreamManager>(new CShadowFileStreamManager(original, flag, pathMapper, fileSystem, uriMapper));
}

// ---- the file system

CShadowFileSystem::CShadowFileSystem(CVolumeShadowCopy* shadowCopy, basq::IFileSystem* fileSystem,
                                     const CPathToURIMapper* mapper)
    : m_shadowCopy(shadowCopy), m_fileSystem(fileSystem) {
  if (!m_fileSystem) m_fileSystem = basq::CFileSystem::getDefault();
  if (mapper) m_pathToURIMapper = *mapper;
}

CShadowFileSystem::~CShadowFileSystem() {
  try {
    m_pathMapper = nullptr;
    m_shadowCopy = nullptr;
  } catch (const std::exception& e) {
    (void)e;
    basq::onExceptionInDestructorIgnored("strx::CShadowFileSystem");
  }
}

bool CShadowFileSystem::waitInitialized(int timeoutMillis) {
  if (!m_shadowCopy->waitCreateFinished(timeoutMillis)) return false;
  if (!m_shadowCopy->wasCreateSuccessful()) m_shadowCopy->throwThreadError();
  return true;
}

void CShadowFileSystem::ensureReady() { getPathMapper(); }

P<CShadowPathMapper> CShadowFileSystem::getPathMapper() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_pathMapper) {
    m_shadowCopy->waitCreateFinished(-1);
    P<CShadowPathMapper> mapper = m_shadowCopy->getPathMapper();
    if (!mapper) m_shadowCopy->throwThreadError();
    m_pathMapper = mapper;
  }
  return m_pathMapper;
}

P<IFileStreamManager> CShadowFileSystem::createStreamManager(const CBackupPath& path, bool followSymLinks,
                                                             basq::IFileInfoBase::Type seen) {
  P<CShadowPathMapper> mapper = getPathMapper();
  return P<IFileStreamManager>(new CShadowFileStreamManager(path.getNativeFilePath(), followSymLinks, mapper,
                                                            m_fileSystem, &m_pathToURIMapper, seen));
}

P<IFileStreamManager> CShadowFileSystem::createStreamManagerWithState(basq::CDataInStream& state) {
  P<CShadowPathMapper> mapper = getPathMapper();
  return P<IFileStreamManager>(
      CShadowFileStreamManager::createWithState(state, mapper, m_fileSystem, &m_pathToURIMapper));
}

int64_t CShadowFileSystem::tryGetTemporaryVolumeID(const CBackupPath& path, bool followSymLinks) {
  P<CShadowPathMapper> mapper = getPathMapper();
  basq::COnDemandFileInfo info(mapper->getShadowPath(path.getNativeFilePath()), followSymLinks);
  return info.exists() ? info.tryGetVolumeID() : -1;
}

void CShadowFileSystem::tryGetFileIDs(const CBackupPath& path, bool followSymLinks, int64_t& volumeID,
                                      int64_t& fileID) {
  P<CShadowPathMapper> mapper = getPathMapper();
  basq::COnDemandFileInfo info(mapper->getShadowPath(path.getNativeFilePath()), followSymLinks);
  const bool exists = info.exists();
  volumeID = exists ? info.tryGetVolumeID() : -1;
  fileID = exists ? info.tryGetID() : -1;
}

P<IBackupFileInfo> CShadowFileSystem::getFileInfo(const CBackupPath& path, bool followSymLinks) {
  P<CShadowPathMapper> mapper = getPathMapper();
  const CNativePath native = path.getNativeFilePath();
  P<CShadowOnDemandFileInfo> info(new CShadowOnDemandFileInfo(native, mapper->getShadowPath(native), followSymLinks));
  if (!info->exists()) {
    P<CBackupFileInfo> missing(new CBackupFileInfo());
    missing->setBackupPath(path);
    return missing;
  }
  return P<IBackupFileInfo>(new CBASQFileInfoAsBackupFileInfo(info, path));
}

P<IBackupFileSystemIterator> CShadowFileSystem::createIterator() {
  return P<IBackupFileSystemIterator>(new CShadowFileSystemIterator(this));
}

// ---- the iterator

CFolderQueueIterator::Listing CShadowFileSystemIterator::listFolder(const CBackupPath& folder) {
  Listing out;
  P<CShadowPathMapper> mapper = m_owner->getPathMapper();
  P<basq::IFolderContentsIterator> it =
      m_owner->getBaseFileSystem()->getFolderContents(uriOf(mapper->getShadowPath(folder.getNativeFilePath())));
  while (it->nextItem()) {
    const String name = it->getItemName();
    String why = it->getItemNameProblem();
    if (why.isEmpty()) why = whyItemNameCannotBeRestored(name);
    CBackupPath child;
    if (why.isEmpty()) {
      try {
        child = folder.cloneAddOriginalPathComponent(name);
      } catch (const basq::CBadPathError& e) {
        why = e.getMessage();
      }
    }
    if (!why.isEmpty()) {
      refuse(name, why);
      continue;
    }
    P<basq::IFileInfoBase> info = it->getItemInfo();
    if (info) out.push_back(P<IBackupFileInfo>(new CBackupFileInfo(child, info.get())));
  }
  return out;
}

P<IBackupFileInfo> CShadowFileSystemIterator::followLink(const P<IBackupFileInfo>& item) {
  return m_owner->getFileInfo(item->getBackupPath(), true);
}

}  // namespace strx
