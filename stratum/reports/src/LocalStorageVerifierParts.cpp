/*
 * Adapts the local storage verifier and the database rebuilder to the abstract part interfaces,
 * and builds these adapters in factory methods. An adapter keeps its worker in a basq::P member
 * and passes calls straight on, so progress and saved state live in the worker alone. Only the
 * error list and the file name lookup do work of their own. Image backups take another route: they
 * go to a separate parts object, if one is set.
 */
#include "strx/LocalStorageVerifierParts.h"

#include "basq/Error.h"
#include "strx/LocalStorageDBRebuilder.h"
#include "strx/LocalStorageVerifier.h"

namespace strx {

namespace {

class CVerifierPart : public basq::CBase, public virtual ILocalStorageVerifierPart {
 public:
  explicit CVerifierPart(CLocalStorageVerifier* verifier) : m_verifier(verifier) {}
  void work() override { m_verifier->work(); }
  bool isFinished() override { return m_verifier->isFinished(); }
  CBackupStatus getStatus() override { return m_verifier->getStatus(); }
  void storeState(basq::CDataOutStream& out) const override { m_verifier->storeState(out); }
  void loadState(basq::CDataInStream& in) override { m_verifier->loadState(in); }
  // Copies the verifier's own error type into the interface's CVerifyError, narrowing the type to
  // int32_t. The vector is built anew on each call, so changing it does not touch the verifier.
  std::vector<CVerifyError> getErrorList() const override {
    std::vector<CVerifyError> errors;
    for (const CLocalStorageVerifier::CVerifyError& e : m_verifier->getErrorList())
      errors.push_back({static_cast<int32_t>(e.getType()), e.getFileID(), e.getFileName()});
    return errors;
  }
  basq::CURI getStorageURI() const override { return m_verifier->getStorageURI(); }
  basq::String findFileEntryByID(int64_t fileID) override {
    // The database pointer is fetched once and held for the lookup. When the verifier has no
    // database at the moment, the name comes from what it kept for its errors instead.
    basq::P<CLocalStorageDB> db = m_verifier->getDB();
    return db ? db->findFileEntryByID(fileID) : m_verifier->getErrorFileName(fileID);
  }

 private:
  basq::P<CLocalStorageVerifier> m_verifier;
};

class CRebuilderPart : public basq::CBase, public virtual IStorageDBRebuilderPart {
 public:
  explicit CRebuilderPart(CLocalStorageDBRebuilder* rebuilder) : m_rebuilder(rebuilder) {}
  void work() override { m_rebuilder->work(); }
  bool isFinished() const override { return m_rebuilder->isFinished(); }
  // Storing commits the rebuilt rows: a change of the database, not of the
  // rebuilder's own state.
  void storeState(basq::CDataOutStream& out) const override { m_rebuilder->storeState(out); }
  void loadState(basq::CDataInStream& in) override { m_rebuilder->loadState(in); }

 private:
  basq::P<CLocalStorageDBRebuilder> m_rebuilder;
};

}  // namespace

basq::P<ILocalStorageVerifierPart> CLocalStorageVerifierParts::createLocalStorageVerifier(
    basq::IFileSystem* fs, const basq::CURI& storageFolder, const basq::CURI& tempFolder) {
  return new CVerifierPart(new CLocalStorageVerifier(fs, storageFolder, tempFolder));
}

basq::P<IImageBackupVerifierPart> CLocalStorageVerifierParts::createImageBackupVerifier(
    basq::IFileSystem* fs, const basq::CURI& storageFolder, BackupFormat format, const basq::String& password) {
  // Without a parts object for images the call throws instead of returning null, so a caller that
  // offers this verification has to handle the exception.
  if (!m_imageParts) throw basq::CNotImplementedError("verification of image backups");
  return m_imageParts->createImageBackupVerifier(fs, storageFolder, format, password);
}

basq::P<IStorageDBRebuilderPart> CLocalStorageVerifierParts::createStorageDBRebuilder(basq::IFileSystem* fs,
                                                                                    const basq::CURI& storageFolder,
                                                                                    const basq::CURI& tempFolder) {
  return new CRebuilderPart(new CLocalStorageDBRebuilder(fs, storageFolder, tempFolder));
}

}  // namespace strx
