#include "basq/StagedFileUpdate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "FileErrors.h"
#include "basq/FileStream.h"
#include "basq/Files.h"
#include "basq/LocalFileSystem.h"
#include "basq/LockFile.h"

namespace basq {

using detail::hostOf;
using detail::throwFileError;
using WPath = TPathImpl<CWindowsPathTraits>;

namespace {

WPath stagingBeside(const WPath& target) {
  WPath abs = target.toAbsolute();
  return abs.getParent() << (u"." + abs.getName() + u".~" + makeRandomNamePart(12) + u".tmp");
}

void syncFolder(const std::string& hostFolder) {
  int fd = ::open(hostFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::string hostFolderOf(const std::string& host) {
  size_t slash = host.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : host.substr(0, slash));
}

P<IIOStream> openStaging(const WPath& staging, const WPath& target, bool keepContent) {
  if (keepContent && fileExists(target)) copyFile(target, staging, true);
  int flags = keepContent ? IIOStream::flagCreate : (IIOStream::flagTruncate | IIOStream::flagCreate);
  return new CFileStream(staging, IIOStream::accessReadWrite, TFlags<IIOStream::Flags>::fromInt(flags));
}

}  // namespace

CStagedFileUpdate::CStagedFileUpdate(const WPath& target, bool keepContent, const WPath& stagingPath)
    : m_target(target.toAbsolute()) {
  m_staging = stagingPath.isEmpty() ? stagingBeside(target) : stagingPath.toAbsolute();
  m_stream = openStaging(m_staging, m_target, keepContent);
}

CStagedFileUpdate::CStagedFileUpdate(IFileSystem* fileSystem, const CURI& target, bool keepContent,
                                     const CURI& stagingURI)
    : m_fs(fileSystem), m_targetURI(target) {
  if (dynamic_cast<CFileSystem*>(fileSystem)) {
    // The local file system: the same path with its durability steps.
    m_target = CFileSystem::pathOf(target).toAbsolute();
    m_staging = stagingURI.isEmpty() ? stagingBeside(m_target) : CFileSystem::pathOf(stagingURI).toAbsolute();
    m_stream = openStaging(m_staging, m_target, keepContent);
    m_fs = nullptr;
    return;
  }
  m_stagingURI = stagingURI.isEmpty()
                     ? target.getParent() << (u"." + target.getName() + u".~" + makeRandomNamePart(12) + u".tmp")
                     : stagingURI;
  if (keepContent && fileSystem->fileExists(target)) fileSystem->copyFile(target, m_stagingURI, true);
  m_stream = fileSystem->createStream(
      m_stagingURI, IIOStream::accessReadWrite,
      TFlags<IIOStream::Flags>::fromInt(keepContent ? IIOStream::flagCreate
                                                    : (IIOStream::flagTruncate | IIOStream::flagCreate)));
}

CStagedFileUpdate::~CStagedFileUpdate() {
  if (!m_finished) abandon();
}

void CStagedFileUpdate::abandon() noexcept {
  m_finished = true;
  try {
    if (m_stream) m_stream->close();
  } catch (...) {
  }
  m_stream = nullptr;
  try {
    if (m_fs) m_fs->deleteFile(m_stagingURI, true);
    else if (!m_staging.isEmpty()) deleteFile(m_staging, true);
  } catch (...) {
    onExceptionInDestructorIgnored("CStagedFileUpdate: removing the staged file");
  }
}

void CStagedFileUpdate::changeFileURI(const CURI& target) {
  if (m_finished) throw CBadStateError("CStagedFileUpdate::changeFileURI after finish");
  if (m_fs) m_targetURI = target;
  else m_target = CFileSystem::pathOf(target).toAbsolute();
}

void CStagedFileUpdate::finish(bool success) {
  if (m_finished) return;
  if (!success) {
    abandon();
    return;
  }
  try {
    m_stream->flush();  // durable before it may take the target's place
    m_stream->close();
    m_stream = nullptr;
    if (m_fs) {
      m_fs->moveFileOrFolder(m_stagingURI, m_targetURI, true);
    } else {
      std::string from = hostOf(m_staging), to = hostOf(m_target);
      if (::rename(from.c_str(), to.c_str()) != 0) throwFileError(errno, "Cannot replace", m_target.toString(), true);
      syncFolder(hostFolderOf(to));
    }
    m_finished = true;
  } catch (...) {
    abandon();
    throw;
  }
}

// On a file system other than the local one there is no lock to take.
CLockFile::CLockFile(IFileSystem* fileSystem, const CURI& uri, LockType type, bool wait, bool deleteWhenReleased)
    : m_type(type), m_delete(deleteWhenReleased) {
  if (dynamic_cast<CFileSystem*>(fileSystem) || !fileSystem) {
    m_path = CFileSystem::pathOf(uri);
    m_host = toHostPath(m_path);
    acquire(wait);
    return;
  }
  fileSystem->ensureFileExists(uri);
}

}  // namespace basq
