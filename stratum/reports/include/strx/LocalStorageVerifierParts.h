#pragma once
// The parts of a verification of a data-based storage: the local storage's
// verifier and index rebuilder, as the verifier operation drives them. The
// operation takes them when no other parts factory is installed; image
// verifiers come from the factory given here, which the image backup
// installs.

#include "strx/BackupVerifierParts.h"

namespace strx {

class CLocalStorageVerifierParts : public basq::CBase, public virtual IBackupVerifierPartsFactory {
 public:
  explicit CLocalStorageVerifierParts(IBackupVerifierPartsFactory* imageParts = nullptr) : m_imageParts(imageParts) {}

  basq::P<ILocalStorageVerifierPart> createLocalStorageVerifier(basq::IFileSystem* fs, const basq::CURI& storageFolder,
                                                                const basq::CURI& tempFolder) override;
  // Without image parts: basq::CNotImplementedError.
  basq::P<IImageBackupVerifierPart> createImageBackupVerifier(basq::IFileSystem* fs, const basq::CURI& storageFolder,
                                                              BackupFormat format,
                                                              const basq::String& password) override;
  basq::P<IStorageDBRebuilderPart> createStorageDBRebuilder(basq::IFileSystem* fs, const basq::CURI& storageFolder,
                                                            const basq::CURI& tempFolder) override;

 private:
  basq::P<IBackupVerifierPartsFactory> m_imageParts;
};

}  // namespace strx
