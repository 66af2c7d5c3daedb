#pragma once
// Stores one source file as one file of a file-copy storage: a plain
// background store, or a zip archive from the zipper, written in place on a
// local storage and otherwise into a local temporary file that is then
// uploaded and deleted. Each step starts the next from the previous one's
// done call; no thread of its own.

#include "basq/BackgroundOp.h"
#include "basq/FileSystem.h"
#include "basq/Signal.h"
#include "strx/FileCopyZipper.h"

namespace strx {

class CFileCopyStorer : public basq::CBase, public virtual basq::IBackgroundOp, public virtual basq::IDoneListener {
 public:
  enum StorerState : int32_t { zipping = 0, uploading = 1, finished = 2 };

  // A zipper is needed for compression or a password.
  CFileCopyStorer(basq::IFileSystem* fileSystem, const basq::CURI& storageFileURI, basq::IInStream* sourceStream,
                  const basq::String& nameInArchive, int64_t sourceSize, CFileCopyZipper* zipper, bool compress,
                  const basq::String& encryptPassword, const basq::CURI& tempFolderURI);
  ~CFileCopyStorer() override = default;

  // Starts the work; called once, by a holder of a counted reference (the
  // done calls may come before it returns). The storer lets go of the
  // zipper here: released on the zipper's worker it would otherwise stop
  // the zipper from its own thread.
  void start();

  bool hasFinished() override { return m_finishedSignal->isSet(); }
  bool waitFinished(int64_t timeoutMillis) override { return m_finishedSignal->wait(timeoutMillis); }
  void throwErrorIfFailed() override;

  // From the zipper (archive written) or the file system (upload ended).
  void onDone(const basq::CError* error) override;

 protected:
  void onFinalDone(const basq::CError* error);

 private:
  void startUpload();

  basq::P<basq::IFileSystem> m_fileSystem;
  basq::CURI m_storageFileURI;
  basq::CURI m_tempFolderURI;
  basq::P<basq::IInStream> m_sourceStream;
  basq::String m_nameInArchive;
  int64_t m_sourceSize;
  bool m_compress;
  basq::String m_encryptPassword;
  basq::CURI m_tempFileURI;
  basq::P<basq::IInStream> m_tempFileStream;
  basq::CURI m_zipTargetURI;
  basq::P<basq::CError> m_error;
  basq::P<basq::CSignal> m_finishedSignal;
  basq::P<CFileCopyZipper> m_zipper;  // until start
  int32_t m_storerState = zipping;
};

}  // namespace strx
