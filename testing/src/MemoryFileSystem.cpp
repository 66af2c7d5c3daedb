/*
 * Keeps whole file systems as trees of nodes in memory, with one State that holds the roots, the
 * settings and the mutex. A typical call locks the mutex, refuses denied places, splits the URI
 * with locate, walks the tree with find or parentOf, and then reads or changes the maps. Streams
 * and meta modifiers share ownership of the State and their node, so they go on working after a
 * delete, a rename or the end of the file system object. The mutex is not recursive: the helpers
 * expect it to be held, while methods built on other public methods must not hold it. Items can
 * also share a name, in which case one is reachable by name and the others by ID.
 */
#include "strxtest/MemoryFileSystem.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>

#include "basq/Error.h"
#include "basq/Files.h"

namespace strxtest {

using basq::CFileSystemError;
using basq::CIOError;
using basq::CURI;
using basq::P;
using basq::String;
using Bytes = std::vector<unsigned char>;

namespace {

// Names that differ only in case are one key: after "A.txt" is stored, "a.txt" finds it. A map
// keeps the spelling of the key it has, so changing the case of a name takes an erase and a new
// insert.
struct NoCaseLess {
  bool operator()(const String& a, const String& b) const { return a.compareNoCase(b) < 0; }
};

// Never returns, so callers may use a pointer right after the check that called this. The URI goes
// into the text for people and into the properties for code.
[[noreturn]] void fail(CFileSystemError::Problem problem, const String& message, const CURI& uri) {
  throw CFileSystemError(problem, message + ": " + uri.toString(true), basq::CProps{{"uri", uri.toString(true)}});
}

}  // namespace

// One file or folder. It does not know its own name: that is the key in the parent's map, which
// lets several hard links lead to one node.
struct CMemoryFileSystem::Node {
  bool folder = false;
  // Never null, also for folders, so walks over the tree can read its size without a test. It is
  // shared because open streams hold the bytes directly.
  std::shared_ptr<Bytes> data = std::make_shared<Bytes>();
  std::map<String, std::shared_ptr<Bytes>, NoCaseLess> subStreams;
  // What a lookup by name reaches.
  std::map<String, std::shared_ptr<Node>, NoCaseLess> children;
  // Items whose name children holds already (folders that hold same names).
  std::multimap<String, std::shared_ptr<Node>, NoCaseLess> twins;
  // Initializers run in the order of declaration, so created has to stay first for the others to
  // copy it. newNode sets all four again from the State's clock.
  basq::CTime created = basq::CTime::now(), modified = created, metaModified = created, accessed = created;
  uint32_t attributes = 0;
  uint64_t unixMode = 0644;
  // Zero until newNode gives a number.
  int64_t id = 0;
  // The number of names, as reported to callers: createFileHardLink raises it and deleteFile
  // lowers it. It does not decide when the bytes are freed; the shared pointers do.
  int64_t links = 1;
};

struct CMemoryFileSystem::State {
  std::mutex mutex;
  // All below guarded by mutex.
  std::map<String, std::shared_ptr<Node>, NoCaseLess> roots;
  // Stored in normalized form by setDenied; each entry stands for the place and what lies below
  // it.
  std::vector<CURI> denied;
  // Negative means no limit, while 0 allows no growth at all.
  int64_t capacity = -1;
  String account;
  P<basq::IFileSystemLoginManager> logins;
  // Shared by all roots and only ever raised, so an ID is not given out twice, even after a
  // delete.
  int64_t nextID = 1;
  bool sameNames = false;
  // Called by moveFileOrFolder without the mutex, so that a test can change the tree in the middle
  // of a rename.
  std::function<void(const CURI&, const CURI&)> betweenLookUpAndRename;
  basq::CTime lastCreated;
  std::function<basq::CTime()> clock;  // empty: the system's

  // Runs with the mutex held, so a clock set from outside must not call back into this file
  // system: it would wait for itself.
  basq::CTime now() const { return clock ? clock() : basq::CTime::now(); }

  // Makes the node but does not place it in a folder; that is up to the caller. Creation times
  // strictly rise, so the order of creation can be read from them. With a clock that stands still
  // at T, three nodes get T, T+1 and T+2 microseconds.
  std::shared_ptr<Node> newNode(bool folder) {
    auto n = std::make_shared<Node>();
    n->folder = folder;
    n->id = nextID++;
    n->created = now();
    if (lastCreated.isValid() && n->created <= lastCreated)
      n->created = lastCreated + basq::CTimeSpan::fromMicros(1);
    n->modified = n->metaModified = n->accessed = lastCreated = n->created;
    if (folder) n->attributes = basq::IFileInfoBase::attrDirectory;
    return n;
  }

  // Counts each buffer once, whatever the number of names that lead to it: a file of 10 bytes with
  // two hard links counts as 10. It walks the tree anew on each call.
  int64_t usedBytes() const {
    std::set<const Bytes*> seen;
    int64_t total = 0;
    std::function<void(const Node&)> walk = [&](const Node& n) {
      if (seen.insert(n.data.get()).second) total += int64_t(n.data->size());
      for (const auto& [name, s] : n.subStreams)
        if (seen.insert(s.get()).second) total += int64_t(s->size());
      for (const auto& [name, c] : n.children) walk(*c);
    };
    for (const auto& [key, r] : roots) walk(*r);
    return total;
  }

  // To be called before the change, so that a refusal leaves the data as it was. With capacity 100
  // and 90 bytes used, growth of 10 passes and 11 fails. Zero or negative growth passes even when
  // the space is full, so overwriting and shrinking still work.
  void checkRoom(int64_t growth, const CURI& uri) const {
    if (capacity >= 0 && growth > 0 && usedBytes() + growth > capacity)
      fail(CFileSystemError::insufficientSpace, "Not enough space", uri);
  }
};

namespace {

using Node = CMemoryFileSystem::Node;
using State = CMemoryFileSystem::State;

// Where a URI points: its root and the names below it.
struct Loc {
  // Kept as the caller gave it, for error messages.
  CURI uri;
  // The key into State::roots.
  String root;
  // From the top down; empty for the root itself.
  std::vector<String> names;
};

// Normalizes first, so different spellings of one place give the same names. Query and fragment
// are dropped from the root, since otherwise URIs that differ only there would each get a tree of
// their own.
Loc locate(const CURI& uri) {
  Loc l;
  l.uri = uri;
  const CURI n = uri.toNormalized();
  String rootPath;
  n.splitPathIntoRootAndComponents(rootPath, l.names);
  CURI root = n;
  root.setPath(rootPath).setQuery(String()).setFragment(String());
  l.root = root.toString(false);
  return l;
}

// A root comes into being the first time somebody asks about it, even by a mere existence check,
// so a root is never missing.
std::shared_ptr<Node> rootOf(State& s, const Loc& l) {
  auto& r = s.roots[l.root];
  if (!r) r = s.newNode(true);
  return r;
}

// The entry, or null when it or a folder above it is missing.
std::shared_ptr<Node> find(State& s, const Loc& l) {
  std::shared_ptr<Node> n = rootOf(s, l);
  for (const String& name : l.names) {
    // A file in the middle of the path counts as missing, not as an error: below the file "a.txt"
    // there is no "a.txt/x".
    if (!n->folder) return nullptr;
    // A name borne by several items is refused instead of choosing one of them. This applies to
    // folders on the way and to the last name alike, so even pathExists can throw here.
    if (n->twins.count(name)) fail(CFileSystemError::unspecified, "Several items bear this name", l.uri);
    auto it = n->children.find(name);
    if (it == n->children.end()) return nullptr;
    n = it->second;
  }
  return n;
}

// The folder that holds the entry; problem 1 when it is missing, problem 5
// for the root itself.
std::shared_ptr<Node> parentOf(State& s, const Loc& l) {
  if (l.names.empty()) fail(CFileSystemError::accessDenied, "The root cannot be changed", l.uri);
  // Just the folders above are looked up. The last name is not tested, so this also works when
  // that name is missing or borne by several items.
  Loc p = l;
  p.names.pop_back();
  std::shared_ptr<Node> n = find(s, p);
  if (!n || !n->folder) fail(CFileSystemError::notFound, "The folder does not exist", l.uri);
  return n;
}

// Callers run this before the lookup, so a denied place answers with accessDenied whether or not
// something is there.
void checkAllowed(const State& s, const CURI& uri) {
  for (const CURI& d : s.denied)
    if (d.contains(uri)) fail(CFileSystemError::accessDenied, "Access is denied", uri);
}

// Returned once the work is done, so there is nothing to wait for and no error to report.
class CFinishedOp : public basq::CBase, public virtual basq::IBackgroundOp {
 public:
  bool hasFinished() override { return true; }
  bool waitFinished(int64_t) override { return true; }
  void throwErrorIfFailed() override {}
};

// Does the work on the calling thread before it returns. A failure is not thrown at the caller but
// comes back as an operation that carries the error and gets the listener. CError has its own
// handler, ahead of the general one, so it is passed on in that type.
template <class F>
P<basq::IBackgroundOp> runNow(basq::IDoneListener* listener, F&& f) {
  try {
    f();
  } catch (const basq::CError& e) {
    return new basq::CErrorBackgroundOp(e, listener);
  } catch (const std::exception& e) {
    return new basq::CErrorBackgroundOp(e, listener);
  }
  // The work has released the mutex by now, so the listener may call the file system again. It
  // stands outside the try block: what the listener throws is not taken for a failure of the work.
  if (listener) listener->onDone(nullptr);
  return new CFinishedOp();
}

class CMemoryStream : public basq::CBase, public virtual basq::IIOStream {
 public:
  // The bytes are passed beside the node because they may belong to a named sub-stream; the times
  // are still kept on the node.
  CMemoryStream(std::shared_ptr<State> state, std::shared_ptr<Node> node, std::shared_ptr<Bytes> data, const CURI& uri,
                Access access, std::function<void()> onClose)
      : m_state(std::move(state)),
        m_node(std::move(node)),
        m_data(std::move(data)),
        m_uri(uri),
        m_access(access),
        m_onClose(std::move(onClose)) {}
  // Closes here too, so that a delete on close happens when the caller just drops the stream. An
  // exception must not leave a destructor, hence the empty handler.
  ~CMemoryStream() override {
    try {
      close();
    } catch (...) {
    }
  }

  int64_t getLength() override {
    std::lock_guard lock(m_state->mutex);
    checkOpen();
    return int64_t(m_data->size());
  }
  int64_t getPosition() override { return m_pos; }
  CURI getURI() override { return m_uri; }
  // A position past the end is allowed. Reads there give 0 bytes, and a write fills the gap with
  // zeros: with length 5, a seek to 8 and 2 bytes written give length 10, where bytes 5 to 7 are
  // zero.
  void seek(int64_t position) override {
    checkOpen();
    if (position < 0) basq::CStreamHelper::throwError(CIOError::badSeek, m_uri, "Negative position");
    m_pos = position;
  }
  P<basq::IStreamLock> lockRange(int64_t, int64_t, LockType) override {
    basq::CStreamHelper::throwError(CIOError::lockNotSupported, m_uri);
  }
  void close() override {
    if (m_closed) return;
    // Set before the callback, so that it runs at most once, even if it throws and the destructor
    // closes again. The mutex is not taken here because the callback locks it.
    m_closed = true;
    if (m_onClose) m_onClose();
  }

  void read(void* buffer, int64_t count) override {
    // On failure the position goes back, so the caller can retry or read less; the buffer may have
    // been partly filled all the same. The lock is taken inside readLax, so it must not be held
    // here.
    const int64_t before = m_pos;
    if (readLax(buffer, count) != count) {
      m_pos = before;
      basq::CStreamHelper::throwError(CIOError::unexpectedEndOfData, m_uri, "Read past the end");
    }
  }
  int64_t readLax(void* buffer, int64_t count) override {
    std::lock_guard lock(m_state->mutex);
    checkOpen();
    if (!(m_access & accessRead)) basq::CStreamHelper::throwError(CIOError::accessDenied, m_uri, "Not readable");
    const int64_t size = int64_t(m_data->size());
    // With size 10 and position 8, a count of 16 gives 2. At position 12 the difference is -2 and
    // the outer max makes it 0, so the position never moves backwards.
    const int64_t n = std::max<int64_t>(0, std::min(count, size - m_pos));
    if (n > 0) std::memcpy(buffer, m_data->data() + m_pos, size_t(n));
    m_pos += n;
    m_node->accessed = m_state->now();
    return n;
  }
  int64_t readAvailable(void* buffer, int64_t count) override { return readLax(buffer, count); }
  bool waitReadable(basq::CTimeSpan) override { return true; }
  // Goes through getLength, which takes the mutex and throws on a closed stream; so does this.
  bool isEndOfStream() override { return m_pos >= getLength(); }
  bool isEndOfStream_NonBlocking() override { return isEndOfStream(); }

  void write(const void* data, int64_t count, basq::IWriteBarrier* = nullptr) override {
    std::lock_guard lock(m_state->mutex);
    checkOpen();
    if (!(m_access & accessWrite)) basq::CStreamHelper::throwError(CIOError::accessDenied, m_uri, "Not writable");
    // Must come before the resize: an empty write past the end does not lengthen the file.
    if (count <= 0) return;
    const int64_t end = m_pos + count;
    // A write inside the file gives a negative growth: size 10, position 4 and count 3 make 7 - 10
    // = -3, which always passes. A refusal here leaves both content and position unchanged.
    m_state->checkRoom(end - int64_t(m_data->size()), m_uri);
    if (end > int64_t(m_data->size())) m_data->resize(size_t(end));
    std::memcpy(m_data->data() + m_pos, data, size_t(count));
    m_pos = end;
    m_node->modified = m_state->now();
  }
  void writeKeepBuffer(const basq::TConstBufferSlice<unsigned char>& slice,
                       basq::IWriteBarrier* barrier = nullptr) override {
    // The bytes are copied by write, so the slice is no longer needed once this returns.
    write(slice.getData(), int64_t(slice.getLength()), barrier);
  }
  P<basq::IWriteBarrier> createWriteBarrier(basq::IWriteBarrier* = nullptr) override {
    // Writes take effect at once and in order of the calls, so there is nothing to hold back and
    // write ignores its barrier.
    return new basq::CDummyWriteBarrier;
  }
  void flush() override { checkOpen(); }
  void setLength(int64_t length) override {
    std::lock_guard lock(m_state->mutex);
    checkOpen();
    if (!(m_access & accessWrite)) basq::CStreamHelper::throwError(CIOError::accessDenied, m_uri, "Not writable");
    if (length < 0) basq::CStreamHelper::throwError(CIOError::invalidArgument, m_uri, "Negative length");
    // Growing fills with zeros and needs room, while shrinking never fails for space. The position
    // stays where it is, so after a cut it may lie past the end.
    m_state->checkRoom(length - int64_t(m_data->size()), m_uri);
    m_data->resize(size_t(length));
    m_node->modified = m_state->now();
  }

 private:
  void checkOpen() const {
    if (m_closed) basq::CStreamHelper::throwError(CIOError::closed, m_uri, "The stream is closed");
  }

  const std::shared_ptr<State> m_state;  // constant after construction; its mutex guards the data
  const std::shared_ptr<Node> m_node;
  const std::shared_ptr<Bytes> m_data;
  const CURI m_uri;
  const Access m_access;
  // Empty unless the stream was opened with flagDeleteOnClose.
  const std::function<void()> m_onClose;
  // Belongs to this stream alone. seek and close change the position and the flag without the
  // mutex, so one stream object is for one thread at a time; several streams on one file may be
  // used in parallel.
  int64_t m_pos = 0;
  bool m_closed = false;
};

// A snapshot filled by getFolderContents. Later changes to the folder do not show in it, and it
// needs no lock.
class CListing : public basq::CBase, public virtual basq::IFolderContentsIterator {
 public:
  std::vector<std::pair<String, P<basq::IFileInfoBase>>> entries;
  bool nextItem() override {
    // The iterator starts before the first entry, so the first call only marks the start. With two
    // entries the calls give true, true, false.
    if (m_started) ++m_pos;
    m_started = true;
    return m_pos < entries.size();
  }
  String getItemName() override { return current().first; }
  P<basq::IFileInfoBase> getItemInfo() override { return current().second; }

 private:
  const std::pair<String, P<basq::IFileInfoBase>>& current() const {
    if (!m_started || m_pos >= entries.size()) throw basq::CError("The folder iterator is not on an entry");
    return entries[m_pos];
  }
  size_t m_pos = 0;
  bool m_started = false;
};

// Copies the values, so the result does not follow later changes of the node. Needs the mutex
// held. Folders report size 0.
P<basq::IFileInfoBase> infoOf(const Node& n, const CURI& uri) {
  P<basq::CFileInfoBase> info = new basq::CFileInfoBase;
  info->m_type = n.folder ? basq::IFileInfoBase::typeFolder : basq::IFileInfoBase::typeFile;
  info->m_size = n.folder ? 0 : int64_t(n.data->size());
  info->m_created = n.created;
  info->m_dataModified = n.modified;
  info->m_metaModified = n.metaModified;
  info->m_accessed = n.accessed;
  info->m_id = n.id;
  // All roots report the same volume, and IDs are unique across them.
  info->m_volumeID = 1;
  info->m_linkCount = n.links;
  info->m_attributes = n.attributes;
  info->m_hasWindowsInfo = true;
  info->m_hasUnixInfo = true;
  info->m_unixMode = n.unixMode;
  info->m_uri = uri;
  // The returned pointer takes its own reference before the local one is released, so the object
  // survives the return.
  return info.get();
}

// The setters only queue changes and need no lock. Without applyCachedChanges nothing reaches the
// node, and a modifier that is dropped loses its queue.
class CMetaModifier : public basq::CBase, public virtual basq::IFileMetaModifier {
 public:
  CMetaModifier(std::shared_ptr<State> state, std::shared_ptr<Node> node)
      : m_state(std::move(state)), m_node(std::move(node)) {}
  void applyCachedChanges() override {
    std::lock_guard lock(m_state->mutex);
    // Applied in the order of the calls and under one lock, so others see all of the changes or
    // none. Clearing the queue lets the modifier be used again without repeating them.
    for (auto& change : m_changes) change(*m_node);
    m_changes.clear();
    m_node->metaModified = m_state->now();
  }
  void setCreatedTime(basq::CTime t) override {
    m_changes.push_back([t](Node& n) { n.created = t; });
  }
  void setDataModifiedTime(basq::CTime t) override {
    m_changes.push_back([t](Node& n) { n.modified = t; });
  }
  // Inverted, because the attribute says that the content is not indexed.
  void setIndexable(bool on) override { setBit(basq::IFileInfoBase::attrNotContentIndexed, !on); }
  void setHidden(bool on) override { setBit(basq::IFileInfoBase::attrHidden, on); }
  void setReadOnly(bool on) override { setBit(basq::IFileInfoBase::attrReadOnly, on); }
  // Replaces all attributes, including bits queued earlier: setHidden(true) followed by a value of
  // 0 ends up not hidden. A folder keeps its directory bit whatever the caller passes, and only
  // the lower 32 bits are stored.
  void setWindowsAttributes(uint64_t attributes) override {
    m_changes.push_back([attributes](Node& n) {
      n.attributes = uint32_t(attributes) | (n.folder ? uint32_t(basq::IFileInfoBase::attrDirectory) : 0u);
    });
  }
  void setUnixMode(uint64_t mode) override {
    m_changes.push_back([mode](Node& n) { n.unixMode = mode; });
  }

 private:
  void setBit(uint32_t bit, bool on) {
    // Reads the attributes when applied, not when queued, so hidden and read-only set one after
    // the other both stay.
    m_changes.push_back([bit, on](Node& n) { n.attributes = on ? (n.attributes | bit) : (n.attributes & ~bit); });
  }
  const std::shared_ptr<State> m_state;  // constant after construction; its mutex guards the node
  const std::shared_ptr<Node> m_node;
  std::vector<std::function<void(Node&)>> m_changes;
};

// Expects a fresh target node with the mutex held. The bytes are duplicated, so later writes to
// one side do not show on the other. ID and link count stay those of the new node, while the
// creation and data times are taken from the source.
void copyTree(State& s, const Node& from, Node& to) {
  to.data = std::make_shared<Bytes>(*from.data);
  for (const auto& [name, bytes] : from.subStreams) to.subStreams[name] = std::make_shared<Bytes>(*bytes);
  to.attributes = from.attributes;
  to.unixMode = from.unixMode;
  to.created = from.created;
  to.modified = from.modified;
  for (const auto& [name, child] : from.children) {
    auto c = s.newNode(child->folder);
    copyTree(s, *child, *c);
    to.children[name] = c;
  }
}

}  // namespace

CMemoryFileSystem::CMemoryFileSystem() : m_state(std::make_shared<State>()) {}
CMemoryFileSystem::~CMemoryFileSystem() = default;

// Adds to the places denied before. Streams that are open already go on working, since the check
// is made when a stream is opened and not on each read or write.
void CMemoryFileSystem::setDenied(const CURI& uri) {
  std::lock_guard lock(m_state->mutex);
  m_state->denied.push_back(uri.toNormalized());
}

// The switch holds for the whole file system. When on, a move without overwrite looks up first and
// renames in a second step, with the callback in between; an empty callback is fine.
void CMemoryFileSystem::setSameNames(bool on, std::function<void(const CURI&, const CURI&)> betweenLookUpAndRename) {
  std::lock_guard lock(m_state->mutex);
  m_state->sameNames = on;
  m_state->betweenLookUpAndRename = std::move(betweenLookUpAndRename);
}

namespace {

// Where an item hangs in the tree. A null parent marks a root.
struct Placed {
  std::shared_ptr<Node> parent, node;
  String name;
};

// The item of that ID anywhere, with the folder that holds it.
bool placeOf(State& s, int64_t id, Placed& out) {
  // A std::function so that the walk can call itself. It goes depth first, children before twins,
  // and stops at the first match; a file with hard links is therefore reported at the first place
  // met.
  std::function<bool(const std::shared_ptr<Node>&)> walk = [&](const std::shared_ptr<Node>& folder) {
    for (const auto& [name, child] : folder->children) {
      if (child->id == id) {
        out = Placed{folder, child, name};
        return true;
      }
      if (child->folder && walk(child)) return true;
    }
    for (const auto& [name, child] : folder->twins) {
      if (child->id == id) {
        out = Placed{folder, child, name};
        return true;
      }
      if (child->folder && walk(child)) return true;
    }
    return false;
  };
  for (const auto& [key, r] : s.roots) {
    if (r->id == id) {
      out = Placed{nullptr, r, String()};
      return true;
    }
    if (walk(r)) return true;
  }
  return false;
}

// Gives -1 for empty text or anything but decimal digits. Real IDs start at 1, so callers treat
// negative numbers as not found.
int64_t idNumber(const String& id) {
  const std::string text = id.toUTF8();
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::stoll(text);
}

// The item that the name reaches comes first, then its twins in the order they were added. The
// list is empty when nothing bears the name.
std::vector<basq::ISameNameItems::Item> itemsIn(const Node& folder, const String& name) {
  std::vector<basq::ISameNameItems::Item> items;
  auto it = folder.children.find(name);
  if (it != folder.children.end()) items.push_back({basq::toString(it->second->id), it->second->created});
  auto range = folder.twins.equal_range(name);
  for (auto t = range.first; t != range.second; ++t) items.push_back({basq::toString(t->second->id), t->second->created});
  return items;
}

// Malformed ID, unknown ID and the ID of a file all end in the same notFound error, so the result
// is always a folder.
std::shared_ptr<Node> folderByID(State& s, const String& id, const CURI& uri) {
  Placed p;
  const int64_t n = idNumber(id);
  if (n < 0 || !placeOf(s, n, p) || !p.node->folder) fail(CFileSystemError::notFound, "No folder of that ID", uri);
  return p.node;
}

}  // namespace

// The URI plays no part, as the setting covers every root.
bool CMemoryFileSystem::mayHoldSameNames(const CURI&) {
  std::lock_guard lock(m_state->mutex);
  return m_state->sameNames;
}

std::vector<basq::ISameNameItems::Item> CMemoryFileSystem::itemsNamed(const CURI& uri) {
  std::lock_guard lock(m_state->mutex);
  checkAllowed(*m_state, uri);
  const Loc l = locate(uri);
  // Uses parentOf instead of find on the full path, because find throws as soon as the name has
  // twins, the very case this call is for.
  return itemsIn(*parentOf(*m_state, l), l.names.back());
}

std::vector<basq::ISameNameItems::Item> CMemoryFileSystem::itemsNamedIn(const CURI& uri, const String& folderID,
                                                                       const String& name) {
  std::lock_guard lock(m_state->mutex);
  checkAllowed(*m_state, uri);
  return itemsIn(*folderByID(*m_state, folderID, uri), name);
}

// Does not refuse a name that is taken. Two calls with the same name give one child and one twin
// with different IDs; from then on find throws for that name, and the two are reached through
// their IDs.
basq::ISameNameItems::Item CMemoryFileSystem::createFolderIn(const CURI& uri, const String& folderID,
                                                             const String& name) {
  std::lock_guard lock(m_state->mutex);
  checkAllowed(*m_state, uri);
  std::shared_ptr<Node> folder = folderByID(*m_state, folderID, uri);
  std::shared_ptr<Node> n = m_state->newNode(true);
  if (folder->children.count(name))
    folder->twins.emplace(name, n);
  else
    folder->children[name] = n;
  return Item{basq::toString(n->id), n->created};
}

void CMemoryFileSystem::deleteItem(const CURI& uri, const String& id) {
  std::lock_guard lock(m_state->mutex);
  checkAllowed(*m_state, uri);
  Placed p;
  const int64_t n = idNumber(id);
  // Deleting an item that is gone already, or an ID that is no number, counts as done.
  if (n < 0 || !placeOf(*m_state, n, p)) return;
  if (!p.parent) fail(CFileSystemError::accessDenied, "The root cannot be changed", uri);
  auto it = p.parent->children.find(p.name);
  // The name alone is not enough: it may lead to another item while the one to delete is among the
  // twins. Hence the comparison of nodes.
  if (it != p.parent->children.end() && it->second == p.node) {
    p.parent->children.erase(it);
    // Another of the name is what the name reaches now.
    auto twin = p.parent->twins.find(p.name);
    // Without this step the remaining twins would have no entry in children, and lookups by name
    // would not reach them once a single one is left. Moving up the last twin makes the name
    // unambiguous again.
    if (twin != p.parent->twins.end()) {
      p.parent->children[twin->first] = twin->second;
      p.parent->twins.erase(twin);
    }
    return;
  }
  auto range = p.parent->twins.equal_range(p.name);
  for (auto t = range.first; t != range.second; ++t) {
    // Several twins share the key, so the node tells which entry to erase.
    if (t->second == p.node) {
      p.parent->twins.erase(t);
      return;
    }
  }
}

// A capacity below what is in use deletes nothing; from then on growth is refused and the free
// space reads as 0.
void CMemoryFileSystem::setCapacity(int64_t bytes) {
  std::lock_guard lock(m_state->mutex);
  m_state->capacity = bytes;
}

// An empty function brings back the system's time.
void CMemoryFileSystem::setClock(std::function<basq::CTime()> clock) {
  std::lock_guard lock(m_state->mutex);
  m_state->clock = std::move(clock);
}

void CMemoryFileSystem::setAccountName(const String& name) {
  std::lock_guard lock(m_state->mutex);
  m_state->account = name;
}

// A borrowed pointer: the reference is held by the State and given up when another manager is set.
basq::IFileSystemLoginManager* CMemoryFileSystem::getLoginManager() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->logins.get();
}

void CMemoryFileSystem::setLoginManager(basq::IFileSystemLoginManager* manager) {
  std::lock_guard lock(m_state->mutex);
  m_state->logins = manager;
}

P<basq::IBackgroundOp> CMemoryFileSystem::backgroundStore(const CURI& uri, int64_t size, basq::IInStream* input,
                                                          bool overwrite, basq::IDoneListener* listener) {
  // The captures by reference are fine because runNow finishes the work before it returns.
  return runNow(listener, [&] {
    // createStream locks by itself and the mutex is free again during the copy, so the input may
    // be a stream of this same file system.
    P<basq::IIOStream> out =
        createStream(uri, basq::IIOStream::accessWrite,
                     overwrite ? basq::TFlags<basq::IIOStream::Flags>(basq::IIOStream::flagTruncate)
                               : basq::TFlags<basq::IIOStream::Flags>(basq::IIOStream::flagMustNotExist));
    unsigned char buf[65536];
    int64_t left = size;
    // A negative size means to read until the input ends. A size of 100000 is copied as 65536 and
    // then 34464 bytes if the reads are full, and bytes of the input beyond the size are left
    // unread.
    while (size < 0 || left > 0) {
      const int64_t want = size < 0 ? int64_t(sizeof buf) : std::min<int64_t>(left, sizeof buf);
      const int64_t n = input->readLax(buf, want);
      if (n <= 0) break;
      out->write(buf, n);
      left -= n;
    }
    // Only an announced size can be missed. The error is caught by runNow and ends up in the
    // returned operation; the bytes copied so far stay in the file.
    if (size >= 0 && left > 0)
      throw CIOError(CIOError::unexpectedEndOfData, "The input ended before the announced size",
                     basq::CProps{{"uri", uri.toString(true)}});
    out->close();
  });
}

P<basq::IBackgroundOp> CMemoryFileSystem::backgroundCreateFolder(const CURI& uri, int32_t mode,
                                                                 basq::IDoneListener* listener) {
  return runNow(listener, [&] { createFolder(uri, mode); });
}

P<basq::IBackgroundOp> CMemoryFileSystem::backgroundMoveFileOrFolder(const CURI& oldURI, const CURI& newURI,
                                                                     bool overwrite, basq::IDoneListener* listener) {
  return runNow(listener, [&] { moveFileOrFolder(oldURI, newURI, overwrite); });
}

P<basq::IBackgroundOp> CMemoryFileSystem::backgroundDeleteFile(const CURI& uri, basq::IDoneListener* listener) {
  // A missing file is reported as an error, since this form has no way to ask for it to be
  // ignored.
  return runNow(listener, [&] { deleteFile(uri, false); });
}

// There are no symbolic links here, so the flag for following them has no effect.
P<basq::IFileInfoBase> CMemoryFileSystem::getFileInfo(const CURI& uri, bool) {
  std::lock_guard lock(m_state->mutex);
  checkAllowed(*m_state, uri);
  std::shared_ptr<Node> n = find(*m_state, locate(uri));
  if (!n) fail(CFileSystemError::notFound, "No such file or folder", uri);
  return infoOf(*n, uri);
}

P<basq::IFileMetaModifier> CMemoryFileSystem::createMetaModifier(const CURI& uri, bool) {
  std::lock_guard lock(m_state->mutex);
  checkAllowed(*m_state, uri);
  std::shared_ptr<Node> n = find(*m_state, locate(uri));
  if (!n) fail(CFileSystemError::notFound, "No such file or folder", uri);
  // Holds the node and not the path, so the changes still reach the item after a rename.
  return new CMetaModifier(m_state, n);
}

int32_t CMemoryFileSystem::getFileSectorSize(const CURI&) { return 512; }

P<basq::IFolderContentsIterator> CMemoryFileSystem::getFolderContents(const CURI& uri) {
  std::lock_guard lock(m_state->mutex);
  checkAllowed(*m_state, uri);
  std::shared_ptr<Node> n = find(*m_state, locate(uri));
  if (!n) fail(CFileSystemError::notFound, "No such folder", uri);
  if (!n->folder) fail(CFileSystemError::unspecified, "Not a folder", uri);
  P<CListing> listing = new CListing;
  // Children come in order of their names without regard to case, followed by the twins. A shared
  // name thus appears several times with the same URI, and the IDs in the infos tell the items
  // apart.
  for (const auto& [name, child] : n->children) listing->entries.emplace_back(name, infoOf(*child, uri << name));
  for (const auto& [name, child] : n->twins) listing->entries.emplace_back(name, infoOf(*child, uri << name));
  return listing.get();
}

P<basq::IIOStream> CMemoryFileSystem::createStream(const CURI& uri, basq::IIOStream::Access access,
                                                   basq::TFlags<basq::IIOStream::Flags> flags) {
  // An empty stream name stands for the main data of the file.
  return createSubDataStream(uri, String(), access, flags);
}

P<basq::IIOStream> CMemoryFileSystem::createSubDataStream(const CURI& uri, const String& streamName,
                                                          basq::IIOStream::Access access,
                                                          basq::TFlags<basq::IIOStream::Flags> flags) {
  using F = basq::IIOStream;
  std::lock_guard lock(m_state->mutex);
  checkAllowed(*m_state, uri);
  const Loc l = locate(uri);
  // The folder must exist already; opening a stream never creates folders. The root itself is
  // refused here.
  std::shared_ptr<Node> parent = parentOf(*m_state, l);
  auto it = parent->children.find(l.names.back());
  const bool writing = (access & F::accessWrite) != 0;
  std::shared_ptr<Node> node;
  if (it != parent->children.end()) {
    node = it->second;
    // All refusals for an existing file come before the truncation below, so a failed open leaves
    // its content alone.
    if (node->folder) fail(CFileSystemError::unspecified, "A folder cannot be opened as a file", uri);
    if (flags.has(F::flagMustNotExist)) fail(CFileSystemError::alreadyExists, "The file exists already", uri);
    if (writing && (node->attributes & basq::IFileInfoBase::attrReadOnly) != 0)
      fail(CFileSystemError::accessDenied, "The file is read-only", uri);
  } else {
    // Opening for writing creates a missing file even without flagCreate; opening for reading does
    // so only with the flag.
    if (!writing && !flags.has(F::flagCreate)) fail(CFileSystemError::notFound, "No such file", uri);
    node = m_state->newNode(false);
    parent->children[l.names.back()] = node;
  }
  std::shared_ptr<Bytes> data = node->data;
  if (!streamName.isEmpty()) {
    auto& sub = node->subStreams[streamName];
    if (!sub) {
      if (!writing && !flags.has(F::flagCreate)) fail(CFileSystemError::notFound, "No such data stream", uri);
      sub = std::make_shared<Bytes>();
    }
    data = sub;
  }
  // Empties the buffer that other open streams share, so they see length 0 at once while their
  // positions stay.
  if (writing && flags.has(F::flagTruncate)) data->clear();
  std::function<void()> onClose;
  if (flags.has(F::flagDeleteOnClose)) {
    // The callback owns the State by this copy and does not use this, because the stream may
    // outlive the file system object.
    std::shared_ptr<State> state = m_state;
    onClose = [state, l, node] {
      std::lock_guard lock(state->mutex);
      Loc p = l;
      p.names.pop_back();
      std::shared_ptr<Node> folder = find(*state, p);
      if (!folder) return;
      auto it = folder->children.find(l.names.back());
      // Erased only if the name still leads to the same node. When the file was renamed, or
      // replaced by a new one of that name, the entry now found there is left alone.
      if (it != folder->children.end() && it->second == node) folder->children.erase(it);
    };
  }
  return new CMemoryStream(m_state, node, data, uri, access, onClose);
}

void CMemoryFileSystem::createFolder(const CURI& uri, int32_t) {
  std::lock_guard lock(m_state->mutex);
  checkAllowed(*m_state, uri);
  const Loc l = locate(uri);
  // Answered before parentOf, which would report accessDenied for the root; the root exists, so
  // this is the fitting problem.
  if (l.names.empty()) fail(CFileSystemError::alreadyExists, "The folder exists already", uri);
  std::shared_ptr<Node> parent = parentOf(*m_state, l);
  if (parent->children.count(l.names.back())) fail(CFileSystemError::alreadyExists, "The entry exists already", uri);
  parent->children[l.names.back()] = m_state->newNode(true);
}

bool CMemoryFileSystem::ensureFolderExists(const CURI& uri, int32_t) {
  std::lock_guard lock(m_state->mutex);
  checkAllowed(*m_state, uri);
  const Loc l = locate(uri);
  std::shared_ptr<Node> n = rootOf(*m_state, l);
  bool created = false;
  // Creates each missing folder on the way down. The walk can fail only on an existing file, and
  // below a folder it has just made there is none, so a failed call leaves no new folders behind.
  // For the root there are no names and the answer is false.
  for (const String& name : l.names) {
    auto it = n->children.find(name);
    if (it == n->children.end()) {
      auto folder = m_state->newNode(true);
      n->children[name] = folder;
      n = folder;
      created = true;
    } else {
      n = it->second;
      if (!n->folder) fail(CFileSystemError::alreadyExists, "A file is in the way", uri);
    }
  }
  return created;
}

void CMemoryFileSystem::ensureFileExists(const CURI& uri) {
  std::lock_guard lock(m_state->mutex);
  checkAllowed(*m_state, uri);
  const Loc l = locate(uri);
  std::shared_ptr<Node> parent = parentOf(*m_state, l);
  auto it = parent->children.find(l.names.back());
  // An existing file is left untouched, including its times.
  if (it == parent->children.end()) {
    parent->children[l.names.back()] = m_state->newNode(false);
  } else if (it->second->folder) {
    fail(CFileSystemError::alreadyExists, "A folder is in the way", uri);
  }
}

void CMemoryFileSystem::createFileHardLink(const CURI& existing, const CURI& newURI) {
  std::lock_guard lock(m_state->mutex);
  checkAllowed(*m_state, existing);
  checkAllowed(*m_state, newURI);
  std::shared_ptr<Node> n = find(*m_state, locate(existing));
  if (!n) fail(CFileSystemError::notFound, "No such file", existing);
  if (n->folder) fail(CFileSystemError::notSupported, "Folders cannot be hard-linked", existing);
  const Loc l = locate(newURI);
  std::shared_ptr<Node> parent = parentOf(*m_state, l);
  if (parent->children.count(l.names.back())) fail(CFileSystemError::alreadyExists, "The entry exists already", newURI);
  // Both names now lead to one node, so content, times, attributes and ID are shared, and a write
  // through one name shows under the other.
  parent->children[l.names.back()] = n;
  ++n->links;
}

void CMemoryFileSystem::createFolderHardLink(const CURI&, const CURI& newURI) {
  fail(CFileSystemError::notSupported, "Folders cannot be hard-linked", newURI);
}

void CMemoryFileSystem::createFileSymLink(const CURI&, const CURI& newURI) {
  fail(CFileSystemError::notSupported, "Symbolic links are not supported", newURI);
}

void CMemoryFileSystem::createFolderSymLink(const CURI&, const CURI& newURI) {
  fail(CFileSystemError::notSupported, "Symbolic links are not supported", newURI);
}

bool CMemoryFileSystem::fileExists(const CURI& uri) {
  std::lock_guard lock(m_state->mutex);
  // A denied place makes the existence checks throw instead of answering false.
  checkAllowed(*m_state, uri);
  std::shared_ptr<Node> n = find(*m_state, locate(uri));
  return n && !n->folder;
}

bool CMemoryFileSystem::folderExists(const CURI& uri) {
  std::lock_guard lock(m_state->mutex);
  checkAllowed(*m_state, uri);
  std::shared_ptr<Node> n = find(*m_state, locate(uri));
  return n && n->folder;
}

bool CMemoryFileSystem::pathExists(const CURI& uri) {
  std::lock_guard lock(m_state->mutex);
  checkAllowed(*m_state, uri);
  return find(*m_state, locate(uri)) != nullptr;
}

bool CMemoryFileSystem::quickCheckFolderAccessible(const CURI& uri) {
  std::lock_guard lock(m_state->mutex);
  // Unlike folderExists, this answers false for a denied place, so callers can probe without
  // handling accessDenied.
  for (const CURI& d : m_state->denied)
    if (d.contains(uri)) return false;
  std::shared_ptr<Node> n = find(*m_state, locate(uri));
  return n && n->folder;
}

bool CMemoryFileSystem::isFolderEmpty(const CURI& uri) {
  std::lock_guard lock(m_state->mutex);
  checkAllowed(*m_state, uri);
  std::shared_ptr<Node> n = find(*m_state, locate(uri));
  if (!n) fail(CFileSystemError::notFound, "No such folder", uri);
  if (!n->folder) fail(CFileSystemError::unspecified, "Not a folder", uri);
  // Twins count as content, too.
  return n->children.empty() && n->twins.empty();
}

void CMemoryFileSystem::deleteFile(const CURI& uri, bool ignoreNotFound) {
  std::lock_guard lock(m_state->mutex);
  checkAllowed(*m_state, uri);
  const Loc l = locate(uri);
  std::shared_ptr<Node> n = find(*m_state, l);
  if (!n) {
    if (ignoreNotFound) return;
    fail(CFileSystemError::notFound, "No such file", uri);
  }
  if (n->folder) fail(CFileSystemError::unspecified, "A folder is not a file", uri);
  // The entry was just found under the same lock, so its parent exists, and the root was refused
  // above as a folder. Streams that are open keep the node and its bytes alive.
  parentOf(*m_state, l)->children.erase(l.names.back());
  --n->links;
}

void CMemoryFileSystem::deleteSymLink(const CURI& uri) {
  std::lock_guard lock(m_state->mutex);
  checkAllowed(*m_state, uri);
  // A missing entry gets notFound; one that exists can only be a file or folder, never a link.
  if (!find(*m_state, locate(uri))) fail(CFileSystemError::notFound, "No such link", uri);
  fail(CFileSystemError::notSupported, "Symbolic links are not supported", uri);
}

void CMemoryFileSystem::deleteEmptyFolder(const CURI& uri, bool ignoreNotFound) {
  std::lock_guard lock(m_state->mutex);
  checkAllowed(*m_state, uri);
  const Loc l = locate(uri);
  std::shared_ptr<Node> n = find(*m_state, l);
  if (!n) {
    if (ignoreNotFound) return;
    fail(CFileSystemError::notFound, "No such folder", uri);
  }
  if (!n->folder) fail(CFileSystemError::unspecified, "Not a folder", uri);
  // The root passes this test when empty, but parentOf then refuses it with accessDenied.
  if (!n->children.empty() || !n->twins.empty())
    fail(CFileSystemError::folderNotEmpty, "The folder is not empty", uri);
  parentOf(*m_state, l)->children.erase(l.names.back());
}

void CMemoryFileSystem::unlinkFolder(const CURI& uri) {
  std::lock_guard lock(m_state->mutex);
  checkAllowed(*m_state, uri);
  const Loc l = locate(uri);
  std::shared_ptr<Node> n = find(*m_state, l);
  if (!n) fail(CFileSystemError::notFound, "No such folder", uri);
  if (!n->folder) fail(CFileSystemError::unspecified, "Not a folder", uri);
  // Erasing one entry drops the whole tree below it, as the nodes go with their last owner. Files
  // in it with an open stream live on until that stream is gone.
  parentOf(*m_state, l)->children.erase(l.names.back());
}

// Needs no lock, since locate works on the URI alone and the root need not have been used before.
CURI CMemoryFileSystem::getVolumeRootPath(const CURI& uri) { return CURI(locate(uri).root); }

CURI CMemoryFileSystem::createUniqueFilename(const CURI& folder, const String& prefix) {
  for (;;) {
    const CURI uri = folder << (prefix + basq::makeRandomNamePart(12));
    try {
      // flagMustNotExist makes check and creation one step under the mutex, so two threads cannot
      // get the same name. When the name is taken the loop tries another; any other error, such as
      // a missing folder, ends it.
      createStream(uri, basq::IIOStream::accessWrite,
                   basq::TFlags<basq::IIOStream::Flags>(basq::IIOStream::flagMustNotExist))
          ->close();
      return uri;
    } catch (const CFileSystemError& e) {
      if (e.getProblem() != CFileSystemError::alreadyExists) throw;
    }
  }
}

CURI CMemoryFileSystem::createUniqueFolderName(const CURI& folder, const String& prefix) {
  for (;;) {
    const CURI uri = folder << (prefix + basq::makeRandomNamePart(12));
    try {
      // createFolder refuses an existing name by itself, so here too a returned name belongs to
      // this caller alone.
      createFolder(uri, 0777);
      return uri;
    } catch (const CFileSystemError& e) {
      if (e.getProblem() != CFileSystemError::alreadyExists) throw;
    }
  }
}

// Works in one of two ways. Normally check and rename happen under one lock. With same names
// allowed and no overwrite, the lock is released between them, so that another item can take the
// target name in the meantime, as can happen on a storage that permits equal names.
void CMemoryFileSystem::moveFileOrFolder(const CURI& oldURI, const CURI& newURI, bool overwrite) {
  if (!overwrite) {
    std::function<void(const CURI&, const CURI&)> between;
    {
      std::lock_guard lock(m_state->mutex);
      if (m_state->sameNames) {
        checkAllowed(*m_state, oldURI);
        checkAllowed(*m_state, newURI);
        const std::shared_ptr<Node> n = find(*m_state, locate(oldURI));
        if (!n) fail(CFileSystemError::notFound, "No such file or folder", oldURI);
        const std::shared_ptr<Node> there = find(*m_state, locate(newURI));
        // Finding the item itself under the new name is no conflict: that is a rename which only
        // changes the case, such as "a.txt" to "A.txt".
        if (there && there != n) fail(CFileSystemError::alreadyExists, "The target exists already", newURI);
        between = m_state->betweenLookUpAndRename;
        // A function that does nothing keeps the two-step way when no callback is set, because an
        // empty one selects the ordinary way below.
        if (!between) between = [](const CURI&, const CURI&) {};
      }
    }
    if (between) {
      // Called without the mutex so that it can use this file system. It may have changed
      // anything, so both places are looked up again afterwards.
      between(oldURI, newURI);
      std::lock_guard lock(m_state->mutex);
      const Loc from = locate(oldURI), to = locate(newURI);
      std::shared_ptr<Node> n = find(*m_state, from);
      if (!n) fail(CFileSystemError::notFound, "No such file or folder", oldURI);
      std::shared_ptr<Node> fromParent = parentOf(*m_state, from);
      std::shared_ptr<Node> toParent = parentOf(*m_state, to);
      // Erased before the target is looked up, so that on a change of case the old entry is gone
      // and the new spelling becomes the key.
      fromParent->children.erase(from.names.back());
      // The name taken meanwhile is no refusal here: the item becomes a twin.
      auto it = toParent->children.find(to.names.back());
      if (it != toParent->children.end() && it->second != n)
        toParent->twins.emplace(to.names.back(), n);
      else
        toParent->children[to.names.back()] = n;
      // The content did not change, so modified keeps its value.
      n->metaModified = m_state->now();
      return;
    }
  }
  std::lock_guard lock(m_state->mutex);
  checkAllowed(*m_state, oldURI);
  checkAllowed(*m_state, newURI);
  const Loc from = locate(oldURI), to = locate(newURI);
  std::shared_ptr<Node> n = find(*m_state, from);
  if (!n) fail(CFileSystemError::notFound, "No such file or folder", oldURI);
  std::shared_ptr<Node> fromParent = parentOf(*m_state, from);
  std::shared_ptr<Node> toParent = parentOf(*m_state, to);
  // Otherwise the folder would hang below itself, cut off from the root and kept alive by its own
  // cycle of pointers.
  if (n->folder && oldURI.toNormalized().contains(newURI))
    fail(CFileSystemError::unspecified, "A folder cannot move into itself", newURI);
  auto it = toParent->children.find(to.names.back());
  if (it != toParent->children.end() && it->second != n) {
    // All these refusals come before the first erase, so a failed move leaves both places as they
    // were.
    if (!overwrite) fail(CFileSystemError::alreadyExists, "The target exists already", newURI);
    if (it->second->folder && !it->second->children.empty())
      fail(CFileSystemError::folderNotEmpty, "The target folder is not empty", newURI);
    if (it->second->folder != n->folder)
      fail(CFileSystemError::unspecified, "File and folder do not replace each other", newURI);
    toParent->children.erase(it);
  }
  // Erase first, then insert: for a change of case both names are the same key, and the reverse
  // order would remove the item just placed.
  fromParent->children.erase(from.names.back());
  toParent->children[to.names.back()] = n;
  n->metaModified = m_state->now();
}

void CMemoryFileSystem::copyFile(const CURI& existing, const CURI& newURI, bool overwrite) {
  std::lock_guard lock(m_state->mutex);
  checkAllowed(*m_state, existing);
  checkAllowed(*m_state, newURI);
  std::shared_ptr<Node> n = find(*m_state, locate(existing));
  if (!n) fail(CFileSystemError::notFound, "No such file", existing);
  if (n->folder) fail(CFileSystemError::unspecified, "A folder is not a file", existing);
  const Loc to = locate(newURI);
  std::shared_ptr<Node> toParent = parentOf(*m_state, to);
  auto it = toParent->children.find(to.names.back());
  if (it != toParent->children.end()) {
    if (!overwrite) fail(CFileSystemError::alreadyExists, "The target exists already", newURI);
    if (it->second->folder) fail(CFileSystemError::unspecified, "A folder is in the way", newURI);
  }
  // Checked before anything is created, so a refused copy leaves an existing target in place.
  m_state->checkRoom(int64_t(n->data->size()), newURI);
  auto copy = m_state->newNode(false);
  copyTree(*m_state, *n, *copy);
  // The target name gets a new node with its own ID instead of new bytes in the old node. Open
  // streams and other hard links of the replaced file therefore keep the old content.
  toParent->children[to.names.back()] = copy;
}

int64_t CMemoryFileSystem::getFreeSpaceInFolder(const CURI& uri) {
  std::lock_guard lock(m_state->mutex);
  checkAllowed(*m_state, uri);
  // Without a limit a fixed 2^40 bytes is reported, which is 1 TiB.
  if (m_state->capacity < 0) return int64_t(1) << 40;
  // The capacity may have been set below what is in use, and the max keeps the answer from going
  // negative.
  return std::max<int64_t>(0, m_state->capacity - m_state->usedBytes());
}

String CMemoryFileSystem::getAccountOrUserNameUsedForAccess(const CURI&) {
  std::lock_guard lock(m_state->mutex);
  return m_state->account;
}

P<basq::IFileSystem::CNativeMetaData> CMemoryFileSystem::getNativeMetaData(const CURI& uri, bool, const String&) {
  std::lock_guard lock(m_state->mutex);
  checkAllowed(*m_state, uri);
  if (!find(*m_state, locate(uri))) fail(CFileSystemError::notFound, "No such file or folder", uri);
  // The item must exist, but the object returned carries nothing from it and the requested name is
  // not looked at.
  return new CNativeMetaData;
}

}  // namespace strxtest
