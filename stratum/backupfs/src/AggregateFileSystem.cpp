/*
 * Sends each path to the first member file system whose root name begins it and passes the call on
 * with the path unchanged. The description keeps the members in order, those with an empty root
 * name last, because an empty name matches every path. Stream managers are wrapped so that their
 * stored state starts with the member's index; reading it back therefore needs the same members in
 * the same order. The iterator looks up the member anew for each folder.
 */
#include "strx/AggregateFileSystem.h"

#include "basq/Error.h"
#include "strx/FolderQueueIterator.h"

namespace strx {

using basq::P;
using basq::String;

namespace {

// Tells whether path is root or lies below it. A root that ends in a separator needs no look at
// the next character: "C:\" takes "C:\data" although a "d" follows. Equal lengths are tested
// first, so the index never runs past the text.
bool rootNameBegins(const String& root, const CBackupPath& path) {
  const String& text = path.getPath();
  if (root.isEmpty()) return true;
  if (!text.startsWith(root)) return false;
  // "C:\data" must not take "C:\database".
  return text.length() == root.length() || path.isPathSep(root.last()) || path.isPathSep(text[root.length()]);
}

class CAggregateFileSystemStreamManager : public basq::CBase, public virtual IFileStreamManager {
 public:
  CAggregateFileSystemStreamManager(uint32_t member, P<IFileStreamManager> inner)
      : m_member(member), m_inner(std::move(inner)) {}
  const basq::TArray<String>& getStreamIDs() const override { return m_inner->getStreamIDs(); }
  P<basq::IInStream> openStream(const String& streamID) override { return m_inner->openStream(streamID); }
  // The index goes first because createStreamManagerWithState must know the member before it can
  // let that member read the rest.
  void storeState(basq::CDataOutStream& out) const override {
    out.writeUInt32(m_member);
    m_inner->storeState(out);
  }

 private:
  uint32_t m_member;
  P<IFileStreamManager> m_inner;
};

class CAggregateFileSystemIterator : public CFolderQueueIterator {
 public:
  explicit CAggregateFileSystemIterator(CAggregateFileSystemDescription* description) : m_description(description) {}

 protected:
  // The member's refusals are collected and reported again through this iterator; otherwise names
  // left out by the member would vanish without a reason.
  Listing listFolder(const CBackupPath& folder) override {
    std::vector<CRefusedBackupItem> refused;
    Listing out = listFolderOf(*m_description->find(folder), folder, &refused);
    for (const CRefusedBackupItem& r : refused) refuse(r.name, r.reason);
    return out;
  }
  // The member is chosen by the path of the link, not by that of its target.
  P<IBackupFileInfo> followLink(const P<IBackupFileInfo>& item) override {
    return m_description->find(item->getBackupPath())->getFileInfo(item->getBackupPath(), true);
  }

 private:
  // A counted reference, so the entries outlive the aggregate if it is released during a walk.
  P<CAggregateFileSystemDescription> m_description;
};

}  // namespace

// Adding "", "A", "B" gives the order "A", "B", "". Named roots keep the order of their adding and
// the first match wins, so "C:\data" must be added before "C:\" to get any path. A named root
// added later shifts the index of the unnamed ones.
void CAggregateFileSystemDescription::add(const String& rootName, IBackupFileSystem* fileSystem) {
  Entry e{rootName, P<IBackupFileSystem>(fileSystem)};
  if (rootName.isEmpty()) {
    m_entries.push_back(std::move(e));
    return;
  }
  auto it = m_entries.begin();
  while (it != m_entries.end() && !it->rootName.isEmpty()) ++it;
  m_entries.insert(it, std::move(e));
}

// The position matters as well as the match, since it goes into stored stream state. The error can
// arise only when no entry has an empty root name.
size_t CAggregateFileSystemDescription::findIndex(const CBackupPath& path) const {
  for (size_t i = 0; i < m_entries.size(); ++i)
    if (rootNameBegins(m_entries[i].rootName, path)) return i;
  throw basq::CError(u"No matching filesystem found", u"agfs", 0, basq::CProps{{u"path", path.getPath()}});
}

P<IBackupFileSystem> CAggregateFileSystemDescription::find(const CBackupPath& path) const {
  return m_entries[findIndex(path)].fileSystem;
}

bool CAggregateFileSystem::waitInitialized(int timeoutMillis) {
  bool ready = true;
  // The call stands before "&& ready" so that every member is waited for, even after one was not
  // ready. Each gets the full timeout: three members at 1000 ms may take 3000 ms.
  for (const auto& e : m_description->getEntries()) ready = e.fileSystem->waitInitialized(timeoutMillis) && ready;
  return ready;
}

P<IFileStreamManager> CAggregateFileSystem::createStreamManager(const CBackupPath& path, bool followSymLinks,
                                                                basq::IFileInfoBase::Type seen) {
  size_t i = m_description->findIndex(path);
  P<IFileStreamManager> inner =
      m_description->getEntries()[i].fileSystem->createStreamManager(path, followSymLinks, seen);
  // A null from the member is passed on as null; the wrapper calls through its inner manager
  // without a test.
  if (!inner) return nullptr;
  return P<IFileStreamManager>(new CAggregateFileSystemStreamManager(static_cast<uint32_t>(i), inner));
}

P<IFileStreamManager> CAggregateFileSystem::createStreamManagerWithState(basq::CDataInStream& state) {
  uint32_t member = state.readUInt32();
  const auto& entries = m_description->getEntries();
  // The index comes from stored data, so it is checked before it is used on the entries.
  if (member >= entries.size())
    throw basq::CError(u"Stream manager state names file system " + basq::toString(int64_t(member)) +
                       u" of an aggregate of " + basq::toString(int64_t(entries.size())));
  P<IFileStreamManager> inner = entries[member].fileSystem->createStreamManagerWithState(state);
  return P<IFileStreamManager>(new CAggregateFileSystemStreamManager(member, inner));
}

int64_t CAggregateFileSystem::tryGetTemporaryVolumeID(const CBackupPath& path, bool followSymLinks) {
  return m_description->find(path)->tryGetTemporaryVolumeID(path, followSymLinks);
}

void CAggregateFileSystem::tryGetFileIDs(const CBackupPath& path, bool followSymLinks, int64_t& volumeID,
                                         int64_t& fileID) {
  m_description->find(path)->tryGetFileIDs(path, followSymLinks, volumeID, fileID);
}

P<IBackupFileInfo> CAggregateFileSystem::getFileInfo(const CBackupPath& path, bool followSymLinks) {
  return m_description->find(path)->getFileInfo(path, followSymLinks);
}

P<IBackupFileSystemIterator> CAggregateFileSystem::createIterator() {
  return P<IBackupFileSystemIterator>(new CAggregateFileSystemIterator(m_description));
}

}  // namespace strx
