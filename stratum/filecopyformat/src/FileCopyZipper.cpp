/*
 * Runs ZIP jobs one after another on a worker thread. addZipJob queues a job and posts the
 * semaphore, runImpl takes jobs off the queue, and doJob writes the archive and informs the
 * listener. m_mutex guards the queue and the disabled flag but is not held while an archive is
 * written. After abortAndDisable no job is accepted, and those still queued are reported to their
 * listeners as refused.
 */
#include "strx/FileCopyZipper.h"

#include "archiva/Zip.h"
#include "basq/Error.h"
#include "basq/Log.h"
#include "strx/FileCopyNameManager.h"

namespace strx {

using basq::P;

namespace {

P<basq::CError> refusedError() {
  return new basq::CError("ZIP job cannot be started because CFileCopyZipper has already been aborted.");
}

}  // namespace

CFileCopyZipper::CFileCopyZipper() : m_abortSignal(new basq::CSignal()) {
  // Buffer and signal must be ready before start(), since the worker uses both.
  m_transferBuffer.setUsed(static_cast<size_t>(kTransferBufferSize));
  start();
}

CFileCopyZipper::~CFileCopyZipper() {
  try {
    abortAndDisable();
  } catch (const std::exception&) {
    basq::onExceptionInDestructorIgnored("strx::CFileCopyZipper");
  }
}

void CFileCopyZipper::addZipJob(basq::IFileSystem* fileSystem, const basq::CURI& zipURI, basq::IInStream* sourceStream,
                                const basq::String& nameInArchive, bool compress, const basq::String& encryptPassword,
                                basq::IDoneListener* doneListener) {
  basq::CMutexLock lock(m_mutex);
  // Checked under the same lock that adds the job, so no job can slip into the queue after the
  // zipper was disabled.
  if (!m_disabled) {
    m_jobQueue.add(Job{fileSystem, zipURI, sourceStream, nameInArchive, compress, encryptPassword, doneListener});
    m_jobSemaphore.post();
    return;
  }
  // The listener hears of the refusal on the caller's thread, before addZipJob returns.
  if (doneListener) doneListener->onDone(refusedError().get());
}

void CFileCopyZipper::abortAndDisable() {
  {
    basq::CMutexLock lock(m_mutex);
    if (!m_disabled) {
      m_disabled = true;
      m_abortSignal->set();
      // Wakes a worker that waits with an empty queue, so that it sees the abort signal.
      m_jobSemaphore.post();
    }
  }
  // Joined without the lock, because the worker needs m_mutex to get to its exit.
  join();
  basq::TList<Job> left;
  {
    basq::CMutexLock lock(m_mutex);
    left = std::move(m_jobQueue);
    m_jobQueue.clear();
  }
  // Listeners are called from a local list, outside the lock.
  for (const Job& job : left)
    if (job.doneListener) job.doneListener->onDone(refusedError().get());
}

void CFileCopyZipper::runImpl() {
  while (true) {
    m_jobSemaphore.wait();
    Job job;
    {
      basq::CMutexLock lock(m_mutex);
      // Tested before the queue, so jobs still waiting at an abort are left for abortAndDisable to
      // report.
      if (m_abortSignal->isSet()) return;
      if (m_jobQueue.empty()) continue;
      job = m_jobQueue.getHead();
      m_jobQueue.removeHead();
    }
    doJob(job);
  }
}

// An exception while writing becomes an error for the listener and does not end the worker thread.
void CFileCopyZipper::doJob(const Job& job) {
  P<basq::CError> failure;
  try {
    P<archiva::CZipWriter> writer =
        new archiva::CZipWriter(job.fileSystem.get(), job.zipURI, job.encryptPassword,
                                job.compress ? archiva::CZipWriter::compLevelDefault : archiva::CZipWriter::compLevelStore);
    // Named as the storage's temporary archives are, so that the folder's
    // next backup removes a spool a killed run left.
    writer->setSpoolName(CFileCopyNameManager::makeTempFileName() + u".zip");
    P<basq::IOutStream> out =
        writer->beginAddFile(basq::CURI(basq::CUnixPath(job.nameInArchive), true), basq::CTimeFields());
    while (!job.sourceStream->isEndOfStream()) {
      const int64_t n = job.sourceStream->readLax(m_transferBuffer.data(), kTransferBufferSize);
      if (n <= 0) break;
      out->write(m_transferBuffer.data(), n);
      // Looked at after each block, so an abort waits for one block at most, not for the whole
      // source.
      if (m_abortSignal->isSet()) throw basq::CError("ZIP job aborted because CFileCopyZipper has been aborted.");
    }
    out->close();
    writer->close();
  } catch (const std::exception& e) {
    failure = basq::CStdExceptionError::exceptionToError(e);
    // The writer makes the archive empty at once and complete at its close:
    // a failed entry leaves no archive in its place.
    try {
      job.fileSystem->deleteFile(job.zipURI, true);
    } catch (const basq::CError& removal) {
      // A missing archive is no problem here: the job may have failed before creating it.
      if (!basq::isFileOrFolderNotFoundError(removal))
        basq::logError(removal, "Cannot remove the unfinished archive '" + job.zipURI.toString(true) + "'");
    }
  }
  if (!job.doneListener) return;
  if (failure) {
    job.doneListener->onDone(failure->clone().get());
    return;
  }
  try {
    job.doneListener->onDone(nullptr);
  } catch (const std::exception&) {
    // A listener's trouble after a written archive is not the zipper's.
  }
}

}  // namespace strx
