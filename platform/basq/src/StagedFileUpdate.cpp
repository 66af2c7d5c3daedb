#include "basq/StagedFileUpdate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "FileErrors.h"
#include "basq/FileStream.h"
#include "basq/Files.h"
#include "basq/LocalFileSystem.h"
#include "basq/SMBFileSystem.h"
#include "basq/StagingFile.h"

namespace basq {

using detail::hostOf;
using detail::throwFileError;
using WPath = TPathImpl<CWindowsPathTraits>;

namespace {

// The target's content as the start of the staged one.
void copyContent(const std::string& hostTarget, int to, const WPath& target) {
  const int from = ::open(hostTarget.c_str(), O_RDONLY | O_CLOEXEC);
  if (from < 0) {
    if (errno == ENOENT) return;
    throwFileError(errno, "Cannot read", target.toString());
  }
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(from);
      throwFileError(err, "Cannot read", target.toString());
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(to, buffer + done, size_t(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        const int err = w < 0 ? errno : EIO;
        ::close(from);
        throwFileError(err, "Cannot write the copy of", target.toString(), true);
      }
      done += w;
    }
  }
  ::close(from);
  if (::lseek(to, 0, SEEK_SET) != 0) throwFileError(errno, "Cannot rewind the copy of", target.toString(), true);
}

}  // namespace

void CStagedFileUpdate::openLocal(bool keepContent, const WPath& stagingPath) {
  m_stagingFile = std::make_unique<CStagingFile>(hostOf(m_target), 0666,
                                                 stagingPath.isEmpty() ? std::string() : hostOf(stagingPath.toAbsolute()));
  m_staging = fromHostPath(m_stagingFile->getHostStagingPath());
  if (keepContent) copyContent(hostOf(m_target), m_stagingFile->getFD(), m_target);
  // The stream has a descriptor of its own: closing it keeps the staging
  // file's lock, which lasts until the file has taken the target's place.
  const int fd = ::fcntl(m_stagingFile->getFD(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) throwFileError(errno, "Cannot open", m_staging.toString(), true);
  m_stream = new CWindowsFileStream(P<CWindowsFileHandle>(new CWindowsFileHandle(fd, m_staging)));
}

CStagedFileUpdate::CStagedFileUpdate(const WPath& target, bool keepContent, const WPath& stagingPath)
    : m_target(target.toAbsolute()) {
  openLocal(keepContent, stagingPath);
}

CStagedFileUpdate::CStagedFileUpdate(IFileSystem* fileSystem, const CURI& target, bool keepContent,
                                     const CURI& stagingURI)
    : m_fs(fileSystem), m_targetURI(target) {
  // A local folder reached through a hub is staged as any local one; a share is not local.
  P<IFileSystem> served;
  if (auto* hub = dynamic_cast<CFileSystemHub*>(fileSystem)) served = hub->getFileSystemForURI(target);
  if (dynamic_cast<CFileSystem*>(served ? served.get() : fileSystem) && !target.isNetworkFileURI()) {
    // The local file system: the same path with its durability steps.
    m_target = CFileSystem::pathOf(target).toAbsolute();
    m_fs = nullptr;
    openLocal(keepContent, stagingURI.isEmpty() ? WPath() : CFileSystem::pathOf(stagingURI));
    return;
  }
  m_stagingURI = stagingURI.isEmpty()
                     ? target.getParent() << (u"." + target.getName() + u".~" + makeRandomNamePart(12) + u".tmp")
                     : stagingURI;
  // A given staging name may hold what a killed writer left; it goes (a link
  // itself, not what it names), and the staged file is made new: nothing
  // planted at its name is written through.
  if (!stagingURI.isEmpty() && fileSystem->fileExists(m_stagingURI)) fileSystem->deleteFile(m_stagingURI, true);
  // A copy of the target refuses an existing file at the staging name too.
  const bool copied = keepContent && fileSystem->fileExists(target);
  if (copied) fileSystem->copyFile(target, m_stagingURI, false);
  m_stream = fileSystem->createStream(
      m_stagingURI, IIOStream::accessReadWrite,
      TFlags<IIOStream::Flags>::fromInt(IIOStream::flagNoFollow |
                                        (copied ? 0 : IIOStream::flagCreate | IIOStream::flagMustNotExist)));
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
  if (m_stagingFile) {
    m_stagingFile->discard();
    return;
  }
  try {
    if (m_fs) m_fs->deleteFile(m_stagingURI, true);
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
      m_stagingFile->commit(hostOf(m_target));
    }
    m_finished = true;
  } catch (...) {
    abandon();
    throw;
  }
}

}  // namespace basq
