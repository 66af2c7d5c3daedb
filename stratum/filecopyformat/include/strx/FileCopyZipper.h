#pragma once
// The worker thread that writes the zip archives of a zip-wrapped file-copy
// storage, one at a time and in the order asked for. Every job ends with
// exactly one call of its done listener.
//
// Its owner releases it from outside the worker thread: the destructor
// joins the worker.

#include "basq/BackgroundOp.h"
#include "basq/Buffer.h"
#include "basq/FileSystem.h"
#include "basq/List.h"
#include "basq/Mutex.h"
#include "basq/Semaphore.h"
#include "basq/Signal.h"
#include "basq/Thread.h"

namespace strx {

class CFileCopyZipper : public basq::CThread {
 public:
  struct Job {
    basq::P<basq::IFileSystem> fileSystem;
    basq::CURI zipURI;
    basq::P<basq::IInStream> sourceStream;
    basq::String nameInArchive;
    bool compress = false;
    basq::String encryptPassword;
    basq::P<basq::IDoneListener> doneListener;
  };

  // One 1 MiB buffer for all jobs bounds the zipper's memory; an abort waits for one such chunk.
  static constexpr int64_t kTransferBufferSize = 1 << 20;

  // Starts the worker.
  CFileCopyZipper();
  ~CFileCopyZipper() override;

  // Never waits for the worker; a refused job's listener is told at once.
  void addZipJob(basq::IFileSystem* fileSystem, const basq::CURI& zipURI, basq::IInStream* sourceStream,
                 const basq::String& nameInArchive, bool compress, const basq::String& encryptPassword,
                 basq::IDoneListener* doneListener);
  // Stops the worker (a running job ends after its current chunk), fails
  // the queued jobs and refuses new ones. Not from the worker itself.
  void abortAndDisable();
  void signalStop() override { abortAndDisable(); }

 protected:
  void runImpl() override;
  void doJob(const Job& job);

 private:
  basq::CMutex m_mutex;
  basq::CSemaphore m_jobSemaphore{0};
  basq::TList<Job> m_jobQueue;
  basq::TBuffer<unsigned char> m_transferBuffer;  // the worker's own
  basq::P<basq::CSignal> m_abortSignal;
  bool m_disabled = false;
};

}  // namespace strx
