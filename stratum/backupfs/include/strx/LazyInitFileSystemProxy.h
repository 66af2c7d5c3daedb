#pragma once
// A backup file system that hands out iterators and stream managers at
// once, before the file system behind it is ready (a snapshot may still be
// in the making): each proxy makes the real object on its first use, then
// waiting without limit. A stream-manager proxy can be stored before that,
// and keeps the state it was loaded with until the real manager exists.

#include "basq/Buffer.h"
#include "strx/FileSystemProxyBase.h"

namespace strx {

class CLazyInitFileSystemProxy : public CFileSystemProxyBase {
 public:
  class CFileStreamManagerProxy : public basq::CBase, public virtual IFileStreamManager {
   public:
    CFileStreamManagerProxy(CLazyInitFileSystemProxy* owner, const CBackupPath& path, bool followSymLinks,
                            basq::IFileInfoBase::Type seen = basq::IFileInfoBase::typeUnknown);
    // CStreamFormatError code 1 for a version other than 1 or 2.
    CFileStreamManagerProxy(CLazyInitFileSystemProxy* owner, basq::CDataInStream* state);

    const basq::TArray<basq::String>& getStreamIDs() const override;
    basq::P<basq::IInStream> openStream(const basq::String& streamID) override;
    // Version 2, path, flag, int32 n and n bytes of the real manager's
    // state: its present state once the file system is ready (asked
    // without waiting), else the state this proxy was loaded with.
    void storeState(basq::CDataOutStream& out) const override;

    const basq::P<IFileStreamManager>& getStreamManager() const;
    bool hasStreamManager() const { return bool(m_streamManager); }

   private:
    basq::P<CLazyInitFileSystemProxy> m_owner;
    mutable basq::P<IFileStreamManager> m_streamManager;
    mutable basq::TBuffer<unsigned char> m_savedState;
    CBackupPath m_path;
    bool m_followSymLinks = false;
    basq::IFileInfoBase::Type m_seen = basq::IFileInfoBase::typeUnknown;
  };

  class CIteratorProxy : public basq::CBase, public virtual IBackupFileSystemIterator {
   public:
    explicit CIteratorProxy(CLazyInitFileSystemProxy* owner) : m_owner(owner) {}

    bool next() override { return getIterator()->next(); }
    void skipErrorFolder() override { getIterator()->skipErrorFolder(); }
    CBackupPath getCurrentFolderPath() override { return getIterator()->getCurrentFolderPath(); }
    basq::IFileInfoBase::Type getItemType(bool followSymLinks) override {
      return getIterator()->getItemType(followSymLinks);
    }
    basq::String getItemBackupName() override { return getIterator()->getItemBackupName(); }
    CBackupPath getItemBackupPath() override { return getIterator()->getItemBackupPath(); }
    basq::P<IBackupFileInfo> getItemInfo(bool followSymLinks) override {
      return getIterator()->getItemInfo(followSymLinks);
    }
    void enqueueCurrentFolder() override { getIterator()->enqueueCurrentFolder(); }
    void enqueueFolder(const CBackupPath& path) override { getIterator()->enqueueFolder(path); }
    std::vector<CRefusedBackupItem> getRefusedItems() override { return getIterator()->getRefusedItems(); }

    const basq::P<IBackupFileSystemIterator>& getIterator();
    bool hasIterator() const { return bool(m_iterator); }

   private:
    basq::P<CLazyInitFileSystemProxy> m_owner;
    basq::P<IBackupFileSystemIterator> m_iterator;
  };

  explicit CLazyInitFileSystemProxy(IBackupFileSystem* base) : CFileSystemProxyBase(base) {}

  // None of these waits.
  basq::P<IBackupFileSystemIterator> createIterator() override;
  basq::P<IFileStreamManager> createStreamManager(const CBackupPath& path, bool followSymLinks,
                                                  basq::IFileInfoBase::Type seen) override;
  basq::P<IFileStreamManager> createStreamManagerWithState(basq::CDataInStream& state) override;

  // Wait without limit, then ask the base file system.
  basq::P<IBackupFileSystemIterator> waitAndCreateIterator();
  basq::P<IFileStreamManager> waitAndCreateStreamManager(const CBackupPath& path, bool followSymLinks,
                                                         basq::IFileInfoBase::Type seen);
  basq::P<IFileStreamManager> waitAndCreateStreamManagerWithState(basq::CDataInStream& state);

  const basq::P<IBackupFileSystem>& getBaseFileSystem() const { return getFileSystem(); }
};

}  // namespace strx
