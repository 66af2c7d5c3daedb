/*
 * Walks the base folders of a list of file sets and, breadth first, the folders below them,
 * judging each listed item against its file set. nextFolder picks a folder and hands it to the
 * file system iterator; nextFolderItem is then called until it returns false, queueing the
 * subfolders worth walking on the way. The queue is emptied before the next base folder starts,
 * and the base folders of one set are used up before the next set is read. Between folders the
 * walk can be captured, written out and resumed, so the writing and the reading code must agree on
 * fields and order.
 */
#include "strx/FileSystemIteratorFilterWorker.h"

#include <limits>

#include "basq/Stream.h"
#include "strx/EngineErrors.h"
#include "strx/FileSet.h"
#include "strx/FileSetIteration.h"
#include "strx/StreamCounts.h"

namespace strx {

using basq::P;
using basq::String;

basq::String CDummyBackupFileInfo::getBackupName() const { return m_path.getName(); }

void CDummyBackupFileInfo::notImplemented(const char* operation) {
  throw basq::CNotImplementedError(String(u"CFileSystemIteratorFilterWorker::CDummyFolderInfo::") + operation);
}

CFileSystemIteratorFilterWorker::CFileSystemIteratorFilterWorker(IBackupFileSystem* fileSystem,
                                                                 IBackupFileSystemIterator* iterator,
                                                                 basq::ITEnum<P<IFileSet>>* fileSets)
    : m_fileSystem(fileSystem), m_iterator(iterator) {
  // The enumerator reads the description, which holds the optimized sets, so m_fileSetIndex counts
  // in the optimized list and not in the caller's.
  P<basq::ITEnum<P<IFileSet>>> optimized = optimizeFileSetsForIterationAndFixBaseFolders(fileSets);
  m_description = new CFileSystemFilterDescription(optimized.get());
  m_fileSetEnum = m_description->getIndexedIEnum(0);
}

// Resumes a walk: the fields are read in the order CState::store writes them. Version 4 lacks the
// two flags of the current folder and the second flag of a queue entry; a missing may-hold flag is
// taken as true, so a folder is listed needlessly rather than missed.
CFileSystemIteratorFilterWorker::CFileSystemIteratorFilterWorker(IBackupFileSystem* fileSystem,
                                                                 IBackupFileSystemIterator* iterator,
                                                                 basq::CDataInStream& in)
    : m_fileSystem(fileSystem), m_iterator(iterator) {
  const uint8_t version = in.readUInt8();
  if (version != 4 && version != 5)
    throw CStreamFormatError(
        u"wrong version of CFileSystemIteratorFilterWorker state stream: " + basq::toString(version),
        CStreamFormatError::unsupportedVersion);
  m_description = new CFileSystemFilterDescription(in);
  const int32_t state = in.readInt32();
  m_fileSetIndex = in.readInt32();
  const int32_t baseFolderCount = readCheckedCount(in, 4, "base folders");
  for (int32_t i = 0; i < baseFolderCount; ++i) m_baseFolders.add(CBackupPath::fromBackupPathString(in.readString()));
  m_baseFolderIndex = in.readInt32();
  // -1 before the first base folder, the count after the last.
  if (m_baseFolderIndex < -1 || m_baseFolderIndex > baseFolderCount)
    throw CStreamFormatError(u"CFileSystemIteratorFilterWorker state stream: base folder index out of range.",
                             CStreamFormatError::invalidContent);
  m_currentFolder = CBackupPath::fromBackupPathString(in.readString());
  if (version >= 5) {
    m_folderIncluded = in.readBool();
    m_folderMayHoldIncludedItems = in.readBool();
  } else {
    // Unknown; a folder waiting to be handed to the iterator is listed.
    m_folderMayHoldIncludedItems = true;
  }
  const uint64_t queued = in.readUInt64();
  // Bounded before the cast to int64_t below, which could not hold a count of 2^63 or more.
  if (queued > uint64_t(std::numeric_limits<int32_t>::max()))
    throw CStreamFormatError(u"CFileSystemIteratorFilterWorker state stream: folder queue too long.",
                             CStreamFormatError::invalidContent);
  // A version 5 entry carries one bool more than a version 4 entry, hence 6 against 5.
  checkCount(in, int64_t(queued), version >= 5 ? 6 : 5, "folder queue");
  for (uint64_t i = 0; i < queued; ++i) {
    FolderQueueEntry e;
    e.path = CBackupPath::fromBackupPathString(in.readString());
    e.included = in.readBool();
    e.mayHoldIncludedItems = version >= 5 ? in.readBool() : true;
    m_queue.push(std::move(e));
  }
  // StateNextFolderItem is refused too: the stream holds nothing of the iterator's position, so a
  // walk cannot resume in the middle of a folder's listing.
  if (state != StateNextFolder && state != StateTryToEnqueueFolder && state != StateTestIfFolderIsIncluded)
    throw CStreamFormatError(u"CFileSystemIteratorFilterWorker state stream holds an invalid state.",
                             CStreamFormatError::invalidContent);
  m_state = State(state);
  // Whatever walks a folder needs the file set it belongs to.
  if (m_fileSetIndex < 0 && (m_state != StateNextFolder || !m_queue.empty() || !m_baseFolders.isEmpty()))
    throw CStreamFormatError(u"CFileSystemIteratorFilterWorker state stream walks a folder without a file set.",
                             CStreamFormatError::invalidContent);
  // The enumerator's position is not stored, so it is wound forward to the set at hand. With
  // consecutive indexes and m_fileSetIndex 2 it hands out entries 0, 1 and 2 and stops, and
  // nextFolder's next read gives entry 3. With a negative index no set was begun, and it stays at
  // the start.
  m_fileSetEnum = m_description->getIndexedIEnum(0);
  if (m_fileSetIndex >= 0) {
    CFileSystemFilterDescription::IndexedFileSet entry;
    do {
      if (!m_fileSetEnum->next(entry))
        throw CStreamFormatError(
            u"CFileSystemIteratorFilterWorker FilterSystemFilterDescription size inconsistent with index.",
            CStreamFormatError::invalidContent);
    } while (entry.index < m_fileSetIndex);
    m_fileSet = entry.fileSet;
  }
}

// Moves to the next folder and returns true with m_state at StateNextFolderItem, or returns false
// when the file sets are used up. The three blocks follow on from each other within one call; a
// resumed walk enters at the block its stored state names. A queued folder skips the middle block,
// because its flags were settled when its parent was listed.
bool CFileSystemIteratorFilterWorker::nextFolder() {
  if (m_state == StateNextFolder) {
    if (!m_queue.empty()) {
      FolderQueueEntry e = m_queue.pop();
      m_currentFolder = e.path;
      m_folderIncluded = e.included;
      m_folderMayHoldIncludedItems = e.mayHoldIncludedItems;
      // Its parent listed it as a folder; a link put in its place since
      // would be listed as the folder it points to.
      if (m_folderMayHoldIncludedItems &&
          m_fileSystem->getFileInfo(m_currentFolder, false)->getType() != basq::IFileInfoBase::typeFolder)
        throw basq::CFileSystemError(basq::CFileSystemError::notFound,
                                     u"The folder '" + m_currentFolder.getPath() +
                                         u"' was replaced by another kind of item after its parent was listed.",
                                     basq::CProps{{"path", m_currentFolder.getPath()}});
      m_state = StateTryToEnqueueFolder;
    } else {
      // Steps through the base folders of the current set, then loads the next set. With two base
      // folders the index goes from -1 to 0 and 1; at 2 it is past the end and a new set is read,
      // which puts it back to -1.
      for (;;) {
        ++m_baseFolderIndex;
        if (m_baseFolderIndex >= 0 && size_t(m_baseFolderIndex) < m_baseFolders.size()) {
          m_currentFolder = m_baseFolders[size_t(m_baseFolderIndex)];
          m_state = StateTestIfFolderIsIncluded;
          break;
        }
        CFileSystemFilterDescription::IndexedFileSet entry;
        if (!m_fileSetEnum->next(entry)) return false;
        m_fileSetIndex = entry.index;
        m_fileSet = entry.fileSet;
        m_baseFolders.clear();
        m_baseFolderIndex = -1;
        if (m_fileSet->areAnyInclusionPartsMatchAnywhere())
          throw basq::CError(
              u"CFileSystemIteratorFilterWorker: 'Match anywhere' filesets are not supported for inclusion rules.");
        // A null enumeration counts as a set without base folders; the loop then goes on to the
        // following set.
        P<basq::ITEnum<CBackupPath>> folders = m_fileSet->getBaseFolderEnum();
        CBackupPath folder;
        while (folders && folders->next(folder)) m_baseFolders.add(folder);
      }
    }
  }
  // If this block throws, m_state still names it, so another call tests the same base folder
  // again, while skipErrorFolder gives it up.
  if (m_state == StateTestIfFolderIsIncluded) {
    if (m_currentFolder.isEmpty()) throw basq::CError(u"Empty folder path is not supported.");
    try {
      P<IBackupFileInfo> info = m_fileSystem->getFileInfo(m_currentFolder, false);
      m_folderIncluded = m_fileSet->isInSet(*info);
      m_folderMayHoldIncludedItems = m_fileSet->isAtLeastOnePossibleChildInSet(*info);
    } catch (const basq::CError& e) {
      P<basq::CError> kept = e.clone();
      CDummyBackupFileInfo dummy(m_currentFolder, basq::IFileInfoBase::typeFolder);
      m_folderIncluded = m_fileSet->isInSet(dummy);
      m_folderMayHoldIncludedItems = m_fileSet->isAtLeastOnePossibleChildInSet(dummy);
      if (m_folderMayHoldIncludedItems) kept->throwClone();
    }
    m_state = StateTryToEnqueueFolder;
  }
  if (m_state == StateTryToEnqueueFolder) {
    if (m_currentFolder.isEmpty()) throw basq::CError(u"Empty folder path is not supported.");
    // A folder that can hold nothing included is not handed to the iterator, yet the call still
    // returns true, so the caller gets to see the folder itself. nextFolderItem then relies on the
    // iterator having nothing left to list. The state moves on after the hand-over, so a failing
    // enqueueFolder can be repeated or skipped.
    if (m_folderMayHoldIncludedItems) m_iterator->enqueueFolder(m_currentFolder);
    m_state = StateNextFolderItem;
    return true;
  }
  throw basq::CError(
      u"CFileSystemIteratorFilterWorker::nextFolder only works in StateNextFolder,StateTestIfFolderIsIncluded or "
      u"StateTryToEnqueueFolder state.");
}

// Advances by one item and judges it twice: whether it is included itself, and whether something
// below it may be. The two are independent, so an excluded folder is still walked when a rule
// could take one of its children. False means the folder is finished and nextFolder is due.
bool CFileSystemIteratorFilterWorker::nextFolderItem() {
  if (m_state != StateNextFolderItem)
    throw basq::CError(u"CFileSystemIteratorFilterWorker::nextFolderItem only works in StateNextFolderItem.");
  if (!m_iterator->next()) {
    m_state = StateNextFolder;
    return false;
  }
  P<IBackupFileInfo> info = m_iterator->getItemInfo(false);
  IFileSet::OptimizedItemInfo item(*info);
  m_itemIncluded = m_fileSet->isInSet(item);
  m_itemWalked = m_fileSet->isAtLeastOnePossibleChildInSet(item);
  // Appending at the back makes the walk breadth first: A/x and A/y are both visited before A/x/z.
  // The last flag is true because an item without possible children is never queued.
  if (m_itemWalked) m_queue.push(FolderQueueEntry{m_iterator->getItemBackupPath(), m_itemIncluded, true});
  return true;
}

// m_baseFolderIndex keeps naming the base folder while its subfolders are walked, so the paths are
// compared: with base folder /a, the answer is true at /a and false at /a/b.
bool CFileSystemIteratorFilterWorker::isListedBaseFolder() const {
  // The queue holds only folders below the base folder it walks.
  return m_folderMayHoldIncludedItems && m_baseFolderIndex >= 0 && size_t(m_baseFolderIndex) < m_baseFolders.size() &&
         m_baseFolders[size_t(m_baseFolderIndex)] == m_currentFolder;
}

bool CFileSystemIteratorFilterWorker::isFolderOriginallyIncludingBaseFolder() const {
  return m_description->isOriginallyIncludingBaseFolder(m_currentFolder);
}

bool CFileSystemIteratorFilterWorker::isOriginallyIncludingBaseFolder(const CBackupPath& path) const {
  return m_description->isOriginallyIncludingBaseFolder(path);
}

// Gives up the folder at hand after an error. Just a folder being listed is known to the iterator
// and must be dropped there as well. Subfolders queued before the listing failed stay queued and
// are still walked.
void CFileSystemIteratorFilterWorker::skipErrorFolder() {
  switch (m_state) {
    case StateNextFolderItem:
      m_iterator->skipErrorFolder();
      m_state = StateNextFolder;
      return;
    case StateTryToEnqueueFolder:
    case StateTestIfFolderIsIncluded:
      m_state = StateNextFolder;
      return;
    default:
      throw basq::CError(
          u"CFileSystemIteratorFilterWorker::skipError only works in StateNextFolderItem or StateTryToEnqueueFolder "
          u"state.");
  }
}

// ---- the folder queue

// Chosen: a captured walk state holds whole chunks; 256 folders keep the chunk a state holds
// small while a queue of thousands of folders needs few of them.
namespace {
constexpr size_t kQueueChunkEntries = 256;
}

struct CFileSystemIteratorFilterWorker::CFolderQueue::Chunk {
  // Written only past the end of every view of the chunk, so a view is
  // read on another thread while the walk pushes.
  FolderQueueEntry entries[kQueueChunkEntries];
  // Set once, when the chunk is full: before any view reaches past it.
  std::shared_ptr<Chunk> next;
};

// Chunks form a chain owned from m_head through next; m_tail is a plain pointer into it. Without
// any pop, the 257th push links a second chunk, puts the entry in its slot 0 and leaves m_tailAt
// at 1.
void CFileSystemIteratorFilterWorker::CFolderQueue::push(FolderQueueEntry e) {
  if (!m_tail || m_tailAt == kQueueChunkEntries) {
    auto chunk = std::make_shared<Chunk>();
    if (m_tail)
      m_tail->next = chunk;
    else
      m_head = chunk;
    m_tail = chunk.get();
    m_tailAt = 0;
  }
  m_tail->entries[m_tailAt++] = std::move(e);
  ++m_size;
}

// The queue must not be empty: m_head is dereferenced unchecked and m_size would wrap. nextFolder
// checks this first.
CFileSystemIteratorFilterWorker::FolderQueueEntry CFileSystemIteratorFilterWorker::CFolderQueue::pop() {
  // Copied, not moved: views may still read it.
  FolderQueueEntry e = m_head->entries[m_headAt];
  // Tested before the chunk's end, since a last entry in slot 255 has no next chunk to move to. In
  // the other branch entries remain, so next is set.
  if (--m_size == 0) {
    // Views keep what they hold; the queue starts a chunk of its own.
    m_head = nullptr;
    m_tail = nullptr;
    m_headAt = 0;
    m_tailAt = 0;
  } else if (++m_headAt == kQueueChunkEntries) {
    m_head = m_head->next;
    m_headAt = 0;
  }
  return e;
}

// Moves to the next chunk when another entry is needed, not as soon as one is used up. A view
// ending at slot 255 therefore never reads next, which push may be setting at that moment. With at
// 250 and size 10 it reads slots 250 to 255, then 0 to 3 of the following chunk.
template <class F>
void CFileSystemIteratorFilterWorker::CFolderQueue::View::forEach(F&& f) const {
  const Chunk* chunk = head.get();
  size_t i = at;
  for (size_t left = size; left > 0; --left) {
    if (i == kQueueChunkEntries) {
      chunk = chunk->next.get();
      i = 0;
    }
    f(chunk->entries[i++]);
  }
}

void CFileSystemIteratorFilterWorker::storeState(basq::CDataOutStream& out) const { captureState()->store(out); }

// Takes a snapshot that can be stored later while the walk goes on: the scalar fields and base
// folders are copied, and the queue is shared through a view instead of being copied entry by
// entry.
std::shared_ptr<const CFileSystemIteratorFilterWorker::CState> CFileSystemIteratorFilterWorker::captureState() const {
  if (!canStore())
    throw basq::CError(
        u"CFileSystemIteratorFilterWorker can only store in state StateNextFolder, StateTestIfFolderIsIncluded and "
        u"StateTryToEnqueFolder.");
  // The description is serialized once, and later snapshots share the bytes. This holds as long as
  // m_description does not change after construction.
  if (!m_storedDescription) {
    auto bytes = std::make_shared<basq::TBuffer<unsigned char>>();
    basq::CBufferStream stream(bytes.get());
    basq::CDataOutStream out(stream);
    m_description->store(out);
    m_storedDescription = std::move(bytes);
  }
  auto state = std::make_shared<CState>();
  state->m_description = m_storedDescription;
  state->m_state = m_state;
  state->m_fileSetIndex = m_fileSetIndex;
  state->m_baseFolders = m_baseFolders;
  state->m_baseFolderIndex = m_baseFolderIndex;
  state->m_currentFolder = m_currentFolder;
  state->m_folderIncluded = m_folderIncluded;
  state->m_folderMayHoldIncludedItems = m_folderMayHoldIncludedItems;
  state->m_queue = m_queue.view();
  return state;
}

// The counterpart of the constructor that takes a stream: a field added or moved here needs a new
// version number and a matching read there. The description's bytes go out without a length, so
// its own reader must consume exactly what was written.
void CFileSystemIteratorFilterWorker::CState::store(basq::CDataOutStream& out) const {
  out.writeUInt8(5);
  out.write(m_description->getData(), static_cast<int64_t>(m_description->getUsed()));
  out.writeInt32(m_state);
  out.writeInt32(m_fileSetIndex);
  out.writeInt32(int32_t(m_baseFolders.size()));
  for (const CBackupPath& folder : m_baseFolders) out.writeString(folder.getPath());
  out.writeInt32(m_baseFolderIndex);
  out.writeString(m_currentFolder.getPath());
  out.writeBool(m_folderIncluded);
  out.writeBool(m_folderMayHoldIncludedItems);
  out.writeUInt64(m_queue.size);
  m_queue.forEach([&](const FolderQueueEntry& e) {
    out.writeString(e.path.getPath());
    out.writeBool(e.included);
    out.writeBool(e.mayHoldIncludedItems);
  });
}

}  // namespace strx
