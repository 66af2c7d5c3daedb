#pragma once
// The storage-kind verifiers and the index rebuilder as the verifier
// operation drives them. The local storage's verifier and rebuilder live
// below this folder, the image backup verifier above it; adapters (and the
// tests' fakes) present them through these interfaces, and a parts factory
// makes them.

#include <cstdint>
#include <vector>

#include "basq/FileSystem.h"
#include "basq/URI.h"
#include "strx/BackupVerifier.h"
#include "strx/EngineEnums.h"

namespace strx {

// The verifier of a data-based storage (format 1).
class ILocalStorageVerifierPart : public virtual IBackupVerifier {
 public:
  // Kinds: 0 index database corrupted, 1 missing file, 2 missing database
  // entry, 3 bad data in the database, 4 bad data in a file, 5 resume file
  // not found, 6 next item of the backup folder not obtainable.
  struct CVerifyError {
    int32_t type = 0;
    int64_t fileID = -1;
    // A missing file that the index holds no row for (fileID -1): a data
    // batch or data item that a link names.
    basq::String fileName;
  };
  virtual std::vector<CVerifyError> getErrorList() const = 0;
  virtual basq::CURI getStorageURI() const = 0;
  // The name the storage's index database holds for the file; empty when
  // it holds none.
  virtual basq::String findFileEntryByID(int64_t fileID) = 0;
};

// The verifier of an image storage (formats 3 and 6).
class IImageBackupVerifierPart : public virtual IBackupVerifier {
 public:
  // Kinds: 0 invalid backup folder, 1 invalid disk folder, 2 and 3 corrupted
  // disk data, 4 latest backup missing, 5 base backup not found, 6 base
  // backup invalid.
  struct CVerifyError {
    int32_t type = 0;
    basq::CURI uri;
  };
  virtual std::vector<CVerifyError> getErrorList() const = 0;
};

// Rebuilds a data-based storage's index database from its data files.
class IStorageDBRebuilderPart : public virtual basq::IBase {
 public:
  virtual void work() = 0;
  virtual bool isFinished() const = 0;
  virtual void storeState(basq::CDataOutStream& out) const = 0;
  virtual void loadState(basq::CDataInStream& in) = 0;
};

class IBackupVerifierPartsFactory : public virtual basq::IBase {
 public:
  virtual basq::P<ILocalStorageVerifierPart> createLocalStorageVerifier(basq::IFileSystem* fs,
                                                                        const basq::CURI& storageFolder,
                                                                        const basq::CURI& tempFolder) = 0;
  // password: the storage's encryption password for format 6, else empty.
  virtual basq::P<IImageBackupVerifierPart> createImageBackupVerifier(basq::IFileSystem* fs,
                                                                      const basq::CURI& storageFolder,
                                                                      BackupFormat format,
                                                                      const basq::String& password) = 0;
  virtual basq::P<IStorageDBRebuilderPart> createStorageDBRebuilder(basq::IFileSystem* fs,
                                                                    const basq::CURI& storageFolder,
                                                                    const basq::CURI& tempFolder) = 0;
};

}  // namespace strx
