/*
 * Guards what a restore writes to its destination: names from the storage are checked before they
 * become part of a URI, and folders on the way down are checked for links. It also names the
 * temporary part files and keeps a marker file in a folder whose restore is under way. Part names
 * and markers both carry a process ID, so a later restore can tell the leavings of an ended
 * process from the work of a running one. For its own process, a table in memory answers that
 * question.
 */
#include "strx/RestoreNames.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "basq/Error.h"
#include "basq/Log.h"
#include "strx/ItemNames.h"

namespace strx {

bool isSafeRestoreName(const basq::String& name) { return whyItemNameCannotBeRestored(name).isEmpty(); }

// An empty reason from whyItemNameCannotBeRestored() means the name may be used; any other text
// ends up in the exception. The argument "what" is put into the message as it stands, so it needs
// its article, as in "an item".
void checkRestoreName(const basq::String& name, const char* what) {
  const basq::String why = whyItemNameCannotBeRestored(name);
  if (why.isEmpty()) return;
  basq::CProps props;
  props.set("name", name);
  throw basq::CBadPathError(basq::String("Refused to restore ") + what + " '" + name +
                                "': the storage gives a name that is no plain file name (" + why + ")",
                            name, props);
}

basq::CURI appendRestoreName(const basq::CURI& folder, const basq::String& name) {
  checkRestoreName(name, "an item");
  return folder << name;
}

// Appends the path one component at a time, each checked first. With both separators made the
// same, "a/b\c" is checked as "a", "b" and "c"; without the replacement "a/b" would be taken as a
// single name.
basq::CURI appendRestoreRelativePath(const basq::CURI& folder, const CNativePath& relative) {
  basq::CURI result = folder;
  // The text as it stands: a normal form would already have taken ".." away.
  basq::String text = relative.toString();
  text.replace(u"/", u"\\");
  for (const basq::String& component : text.split(u'\\', true)) {
    checkRestoreName(component, "a folder");
    result = result << component;
  }
  return result;
}

// Checks the names from the path upwards, leaving out the ancestor itself: for a path a/b/c/d
// below a/b, "d" is checked, then "c". If the ancestor is not met on the way, the walk goes on to
// the root.
void checkRestorePathBelow(const CBackupPath& path, const CBackupPath& ancestor) {
  CBackupPath current = path;
  // Each step removes a component, so the walk ends at the root at the latest.
  for (int guard = 0; !current.isEmpty() && current != ancestor && guard < 100000; ++guard) {
    CBackupPath parent = current.getParent();
    if (parent.isEmpty()) break;  // the root is no name
    checkRestoreName(current.getOriginalName(), "a folder");
    current = parent;
  }
}

bool isAbsoluteRestoreURI(const basq::CURI& uri) {
  return uri.hasScheme() && (uri.getPath().startsWith(u"/") || !uri.getHost().isEmpty());
}

void requireAbsoluteDestFolderURI(const basq::CURI& uri, const char* where) {
  if (isAbsoluteRestoreURI(uri)) return;
  basq::CProps props;
  props.set("destFolderURI", uri.toString(true));
  throw basq::CInvalidArgError(where, "destFolderURI must be absolute", props);
}

// Gives an empty URI if every entry looked at is a folder, or else the first one whose type is
// unknown. Anything else in the way throws. The root is not looked at, and a non-empty "from"
// spares the caller the levels above it.
basq::CURI checkNoLinkBelow(basq::IFileSystem* fileSystem, const basq::CURI& root, const basq::CURI& uri,
                            const basq::CURI& from) {
  const basq::CURI top = root.toNormalized();
  const basq::CURI start = from.isEmpty() ? basq::CURI() : from.toNormalized();
  std::vector<basq::CURI> chain;
  // Collected from the bottom up. For root /d and uri /d/a/b/c the chain is c, b, a; with from
  // /d/a/b it is c, b, since "from" itself is still included. An empty "from" never matches, so
  // the walk then runs up to the root.
  for (basq::CURI at = uri.toNormalized(); !at.isEmpty() && !(at == top); at = at.getParent()) {
    chain.push_back(at);
    if (at == start) break;
  }
  // Asked from the top down, because a link higher up would be followed in reaching the entries
  // below it, and their types would then say nothing about the destination.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    // Only the type: a restore asks this of every folder above each one it enters.
    const basq::IFileInfoBase::Type type = basq::itemTypeAt(fileSystem, *it);
    if (type == basq::IFileInfoBase::typeUnknown) return *it;
    if (type != basq::IFileInfoBase::typeFolder) {
      basq::CProps props;
      props.set("uri", it->toString(true));
      throw basq::CFileSystemError(basq::CFileSystemError::unspecified,
                                   "Refused to restore into '" + it->toString(true) +
                                       "': a link or another non-folder stands where a folder goes",
                                   props);
    }
  }
  return basq::CURI();
}

namespace {
// Shared by the code that makes part names and the code that recognises them; after a change,
// parts left under the old prefix would no longer be found.
const char16_t kPartPrefix[] = u".strx-part-";
}

namespace {
// Asked for every file restored: the ID is read once, and again in a child
// forked from this process.
std::atomic<pid_t> g_processID{0};

pid_t processID() {
  // The static initialiser registers the fork handler just once. In a child the handler sets the
  // cached ID back to 0, so the next call asks getpid() again instead of using the parent's ID.
  static const bool forgetInChild = (::pthread_atfork(nullptr, nullptr, [] { g_processID.store(0); }), true);
  (void)forgetInChild;
  pid_t id = g_processID.load();
  if (id == 0) {
    id = ::getpid();
    g_processID.store(id);
  }
  return id;
}
}  // namespace

// Process 4711 gets .strx-part-4711-1, then .strx-part-4711-2. The atomic counter keeps threads
// apart and the process ID keeps running processes apart, including a forked child that inherits
// the counter's value.
basq::String newRestorePartName() {
  static std::atomic<uint64_t> next{0};
  return basq::String(kPartPrefix) + basq::toString(static_cast<int64_t>(processID())) + u"-" +
         basq::toString(static_cast<int64_t>(++next));
}

// After the prefix only digits and exactly one dash may follow: .strx-part-12-3 is a part name,
// while .strx-part-12 and .strx-part-12-3-4 are not.
bool isRestorePartName(const basq::String& name) {
  const basq::String prefix(kPartPrefix);
  if (!name.startsWith(prefix) || name.length() == prefix.length()) return false;
  int dashes = 0;
  for (size_t i = prefix.length(); i < name.length(); ++i) {
    if (name[i] == u'-') ++dashes;
    else if (name[i] < u'0' || name[i] > u'9') return false;
  }
  return dashes == 1;
}

namespace {
// A part name whose process no longer runs.
bool isDeadRestorePartName(const basq::String& name) {
  if (!isRestorePartName(name)) return false;
  const basq::String prefix(kPartPrefix);
  // The digits between the prefix and the next dash, "4711" in .strx-part-4711-2.
  const basq::String pid = name.substr(prefix.length(), name.find(u'-', prefix.length()) - prefix.length());
  int64_t id = -1;
  try {
    id = basq::parseInt64(pid);
  } catch (const basq::CError&) {
    return false;
  }
  // An ID of zero or below would make kill() address process groups, and one above INT32_MAX would
  // not survive the cast to pid_t. Such a name counts as not dead, so its file stays.
  if (id <= 0 || id > INT32_MAX || id == ::getpid()) return false;
  // Signal 0 sends nothing and only asks whether the process exists. Failure alone does not prove
  // it gone: EPERM means that it runs but may not be signalled, so only ESRCH counts.
  return ::kill(static_cast<pid_t>(id), 0) != 0 && errno == ESRCH;
}
}  // namespace

void removeDeadRestoreParts(basq::IFileSystem* fileSystem, const basq::CURI& folder) {
  try {
    // Names are gathered first and deleted afterwards, so the folder does not change while it is
    // being listed. An error in the listing or in a deletion is logged and ends the clean-up, but
    // not the restore.
    std::vector<basq::String> dead;
    for (basq::P<basq::IFolderContentsIterator> it = fileSystem->getFolderContents(folder); it->nextItem();) {
      const basq::String name = it->getItemName();
      if (isDeadRestorePartName(name)) dead.push_back(name);
    }
    for (const basq::String& name : dead) fileSystem->deleteFile(folder << name, true);
  } catch (const basq::CError& e) {
    basq::logWarning(e, "Cannot remove the part files of killed restores in '" + folder.toString(true) + "'.");
  }
}

void removeDeadRestoreParts(const basq::CHeldFolder& folder) {
  try {
    std::vector<basq::String> dead;
    for (basq::P<basq::IFolderContentsIterator> it = folder.getContents(); it->nextItem();) {
      const basq::String name = it->getItemName();
      if (isDeadRestorePartName(name)) dead.push_back(name);
    }
    for (const basq::String& name : dead) {
      if (folder.remove(name.toUTF8())) continue;
      // Saved at once, since later calls may overwrite errno. ENOENT is no problem, as the file is
      // gone already. Unlike the variant above, a part that cannot be removed does not keep the
      // others from being tried.
      const int err = errno;
      if (err != ENOENT)
        basq::logWarning("Cannot remove '" + (folder.getURI() << name).toString(true) + "': " +
                         basq::getSysErrorMessage(err));
    }
  } catch (const basq::CError& e) {
    basq::logWarning(e, "Cannot remove the part files of killed restores in '" + folder.getURI().toString(true) + "'.");
  }
}

// Logs a CError instead of passing it on, so that a catch block can call this and still rethrow
// the error that led there.
void removeRestorePart(basq::IFileSystem* fileSystem, const basq::CURI& part) {
  try {
    fileSystem->deleteFile(part, true);
  } catch (const basq::CError& e) {
    basq::logWarning(e, "Cannot remove '" + part.toString(true) + "'.");
  }
}

namespace {
const char16_t kUnfinishedMarker[] = u".strx-restoring";

// The markers that restores of this process hold while they run.
std::mutex g_heldMarksMutex;
// A multiset, because more than one restore of this process may hold the same folder; the mark
// counts as held until the last of them releases it.
std::multiset<std::string> g_heldMarks;

std::string markKey(const basq::CURI& folder) {
  return (folder << basq::String(kUnfinishedMarker)).toString(false).toUTF8();
}

bool isMarkHeld(const basq::CURI& folder) {
  std::lock_guard<std::mutex> lock(g_heldMarksMutex);
  return g_heldMarks.count(markKey(folder)) > 0;
}

// The folder's own entry, a link not followed: a link there may lead out of
// the destination, so it holds no marker of ours.
bool isOwnFolder(basq::IFileSystem* fileSystem, const basq::CURI& folder) {
  basq::P<basq::IFileInfoBase> info;
  try {
    info = fileSystem->getFileInfo(folder, false);
  } catch (const basq::CError& e) {
    if (basq::isFileOrFolderNotFoundError(e)) return false;
    throw;
  }
  return info && info->getType() == basq::IFileInfoBase::typeFolder;
}

[[noreturn]] void throwNotOwnFolder(const basq::CURI& folder) {
  basq::CProps props;
  props.set("uri", folder.toString(true));
  throw basq::CFileSystemError(basq::CFileSystemError::unspecified,
                               "Refused to mark or unmark '" + folder.toString(true) +
                                   "' as an unfinished restore: it is no folder of its own (a link?)",
                               props);
}
}  // namespace

void markRestoreUnfinished(basq::IFileSystem* fileSystem, const basq::CURI& folder) {
  if (!isOwnFolder(fileSystem, folder)) throwNotOwnFolder(folder);
  const basq::CURI marker = folder << basq::String(kUnfinishedMarker);
  // Written whole under a part name and renamed over the marker's name, never
  // opened where it stands: a kill leaves no marker without its process's ID
  // (which the next restore could not tell from a running one's), and a link
  // under the marker's name goes instead of being written through.
  const basq::CURI part = folder << newRestorePartName();
  const std::string pid = std::to_string(::getpid());
  basq::P<basq::IIOStream> out = fileSystem->createStream(
      part, basq::IIOStream::accessReadWrite,
      basq::TFlags<basq::IIOStream::Flags>::fromInt(basq::IIOStream::flagMustNotExist | basq::IIOStream::flagNoFollow));
  try {
    out->write(pid.data(), static_cast<int64_t>(pid.size()));
    // Closed before the rename, so that a failure to finish the file shows up while it still has
    // its part name.
    out->close();
    fileSystem->moveFileOrFolder(part, marker, true);
    std::lock_guard<std::mutex> lock(g_heldMarksMutex);
    // Entered only once the marker is in place, so a marking that failed before then leaves
    // nothing to release.
    g_heldMarks.insert(markKey(folder));
  } catch (...) {
    removeRestorePart(fileSystem, part);
    throw;
  }
}

// True only if the marker's process is known to have ended. No marker, unreadable digits or a
// failed read all give false, so in doubt the folder is taken as not left unfinished.
bool isRestoreOfEndedProcessUnfinished(basq::IFileSystem* fileSystem, const basq::CURI& folder) {
  try {
    if (!isOwnFolder(fileSystem, folder)) return false;
    const basq::CURI marker = folder << basq::String(kUnfinishedMarker);
    if (!fileSystem->pathExists(marker)) return false;
    basq::P<basq::IIOStream> in = fileSystem->createStream(
        marker, basq::IIOStream::accessRead, basq::TFlags<basq::IIOStream::Flags>::fromInt(basq::IIOStream::flagNoFollow));
    // Room for any 64-bit process ID in decimal.
    char text[24] = {};
    const int64_t n = in->readLax(text, sizeof text - 1);
    int64_t id = -1;
    try {
      id = basq::parseInt64(basq::String::fromUTF8(std::string(text, static_cast<size_t>(n > 0 ? n : 0))));
    } catch (const basq::CError&) {
      return false;
    }
    if (id <= 0 || id > INT32_MAX) return false;
    // kill() would always find this process itself, so the table decides. An own ID without a held
    // mark comes from an earlier process that had the same ID, or from a restore here that has
    // released its mark.
    if (id == ::getpid()) return !isMarkHeld(folder);
    return ::kill(static_cast<pid_t>(id), 0) != 0 && errno == ESRCH;
  } catch (const basq::CError& e) {
    basq::logWarning(e, "Cannot read the unfinished-restore marker of '" + folder.toString(true) + "'.");
    return false;
  }
}

// Covers a kill between creating the part file and renaming it to the marker, which leaves nothing
// but dead part names. An empty folder gives true as well; a single other entry, the marker
// included, gives false.
bool isRestoreKilledBeforeItsMarker(basq::IFileSystem* fileSystem, const basq::CURI& folder) {
  try {
    if (!isOwnFolder(fileSystem, folder)) return false;
    for (basq::P<basq::IFolderContentsIterator> it = fileSystem->getFolderContents(folder); it->nextItem();)
      if (!isDeadRestorePartName(it->getItemName())) return false;
    return true;
  } catch (const basq::CError& e) {
    basq::logWarning(e, "Cannot look into '" + folder.toString(true) + "'.");
    return false;
  }
}

// Takes the modification time of the marker as the start of the restore, since the marker is
// written when the folder is marked. A default CTime means that there is no such restore or that
// the time could not be read.
basq::CTime endedProcessRestoreBegan(basq::IFileSystem* fileSystem, const basq::CURI& folder) {
  if (!isRestoreOfEndedProcessUnfinished(fileSystem, folder)) return basq::CTime();
  try {
    return fileSystem->getFileInfo(folder << basq::String(kUnfinishedMarker), false)->getDataModifiedTime();
  } catch (const basq::CError& e) {
    basq::logWarning(e, "Cannot read the unfinished-restore marker of '" + folder.toString(true) + "'.");
    return basq::CTime();
  }
}

void releaseRestoreMark(const basq::CURI& folder) {
  std::lock_guard<std::mutex> lock(g_heldMarksMutex);
  const auto it = g_heldMarks.find(markKey(folder));
  // Erases by iterator to remove one entry; erasing by key would also drop the marks of other
  // restores on the same folder.
  if (it != g_heldMarks.end()) g_heldMarks.erase(it);
}

void clearRestoreUnfinished(basq::IFileSystem* fileSystem, const basq::CURI& folder) {
  // Whether or not the marker can go, this restore holds it no longer.
  releaseRestoreMark(folder);
  if (!isOwnFolder(fileSystem, folder)) throwNotOwnFolder(folder);
  fileSystem->deleteFile(folder << basq::String(kUnfinishedMarker), true);
}

// Gives back the same file system if it is already anchored and holds the destination, so a nested
// call does not anchor a second time. Otherwise the destination is created if need be, before it
// is anchored.
basq::P<basq::IFileSystem> holdRestoreDestination(basq::IFileSystem* fileSystem, const basq::CURI& destination,
                                                  basq::CEntryOwner owner) {
  if (auto* anchored = dynamic_cast<basq::CAnchoredFileSystem*>(fileSystem); anchored && anchored->holds(destination))
    return fileSystem;
  // The folder its user names, reached as the user's path goes.
  fileSystem->ensureFolderExists(destination, 511);
  return basq::anchorFileSystem(fileSystem, destination, owner);
}

}  // namespace strx
