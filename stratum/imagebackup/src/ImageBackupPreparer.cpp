/*
 * Prepares the volumes of an image backup run: works out which source volumes can be read, gets a
 * shadow copy for those that need one, and has a builder turn the result into source objects.
 * Control runs from beginInit to waitInitialized and then to the getters, with m_initState going
 * from 0 (nothing yet) over 1 (copy being created) to 2 (ready). A persistent set recorded in the
 * state file can be taken over, in which case beginInit goes straight to 2. Both routes end in
 * finishInitialize, which rewrites the state file. The process-wide list of persistent sets is
 * guarded by a mutex.
 */
#include "strx/ImageBackupPreparer.h"

#include <mutex>
#include <set>

#include "basq/Error.h"
#include "basq/FileStream.h"
#include "basq/Files.h"
#include "basq/Log.h"
#include "strx/ImageBackupErrors.h"

namespace strx {

using basq::CVolumeID;
using basq::CVolumePointer;
using basq::P;
using basq::String;
using basq::toString;

// ---- persistent sets ----

namespace {
std::mutex s_setsMutex;
// Hands out the list itself without locking, so callers must hold s_setsMutex for as long as they
// use the reference.
basq::TArray<CPersistentShadowCopySets::Set>& sets() {
  static basq::TArray<CPersistentShadowCopySets::Set> s;
  return s;
}
}  // namespace

// Returns a copy made under the lock, so the caller can walk it while other threads add or delete
// sets.
basq::TArray<CPersistentShadowCopySets::Set> CPersistentShadowCopySets::list() {
  std::lock_guard<std::mutex> lock(s_setsMutex);
  return sets();
}

void CPersistentShadowCopySets::add(const Set& set) {
  std::lock_guard<std::mutex> lock(s_setsMutex);
  sets().add(set);
}

// Rebuilds the list without the entries whose ID matches, ignoring case. An unknown ID leaves the
// contents as they were, and duplicates of a matching ID all go.
void CPersistentShadowCopySets::deleteSet(const String& setID) {
  std::lock_guard<std::mutex> lock(s_setsMutex);
  basq::TArray<Set> kept;
  for (const Set& s : sets())
    if (!s.setID.equalsNoCase(setID)) kept.add(s);
  sets() = kept;
}

// ---- state ----

CImageBackupPreparerState::CImageBackupPreparerState(const WindowsPath& path) : m_path(path) {
  // An unreadable file must not stop a backup: the error is logged and the state stays empty, so
  // beginInit finds no set ID and creates a fresh shadow copy.
  try {
    load();
  } catch (const basq::CError& e) {
    basq::logError(e, "Error accessing image backup preparer state file. Ignoring file.");
  }
}

void CImageBackupPreparerState::load() {
  // A missing file is the normal first-run case and leaves the members unchanged.
  if (!basq::fileExists(m_path)) return;
  basq::CWindowsFileInStream file(m_path);
  basq::CDataInStream in(file);
  load(in);
}

// Reads the layout that store() writes: version 1, set ID, entry count, then key and value per
// entry. With a count of 2, four strings follow the count. Any change to the order here must be
// made in store() too.
void CImageBackupPreparerState::load(basq::CDataInStream& in) {
  const int32_t version = in.readInt32();
  if (version != 1)
    throw basq::CError("Unknown version in image backup preparer state: " + toString(version), String(), -1);
  const String setID = in.readString();
  const int32_t count = in.readInt32();
  if (count < 0) throw basq::CError("Bad entry count in image backup preparer state: " + toString(count), String(), -1);
  basq::TMap<String, String> map;
  for (int32_t i = 0; i < count; ++i) {
    // The key is read in its own statement because C++ does not fix the order in which call
    // arguments are evaluated; two reads inside one call could swap key and value.
    const String key = in.readString();
    map.set(key, in.readString());
  }
  // Members are assigned only after everything has been read, so a file that breaks off halfway
  // leaves no mix of old and new state.
  m_setID = setID;
  m_volumeMap = map;
}

void CImageBackupPreparerState::store() const {
  basq::CWindowsFileOutStream file(m_path, true);
  basq::CDataOutStream out(file);
  out.writeInt32(1);
  out.writeString(m_setID);
  out.writeInt32(static_cast<int32_t>(m_volumeMap.size()));
  for (const auto& [key, value] : m_volumeMap) {
    out.writeString(key);
    out.writeString(value);
  }
  file.close();
}

// ---- preparer ----

CImageBackupPreparer::CImageBackupPreparer(IStorageSystem* storageSystem, const basq::TArray<CVolumeID>& ids,
                                           bool hashFileFormat, const WindowsPath& statePath,
                                           IImageBackupSourceObjectBuilderFactory* builderFactory)
    : m_state(new CImageBackupPreparerState(statePath)),
      m_storageSystem(storageSystem),
      m_sourceVolumeIDs(ids),
      m_builderFactory(builderFactory ? builderFactory
                                      : static_cast<IImageBackupSourceObjectBuilderFactory*>(
                                            new CImageBackupSourceObjectBuilderFactory_VolumeBased())),
      m_hashFileFormat(hashFileFormat) {}

// Can block for up to the wait in releaseShadowCopy if a shadow copy is still held.
CImageBackupPreparer::~CImageBackupPreparer() { releaseShadowCopy(); }

void CImageBackupPreparer::releaseShadowCopy() {
  if (!m_shadowCopy) return;
  // Made to destroy itself in the background once released; a short wait
  // first, so that a process that ends after its run leaves no thread of a
  // set behind in the common case.
  m_shadowCopy->signalStop();
  // Five seconds: chosen, long enough for a set's usual clean-up, short enough not to hold up the run's end.
  m_shadowCopy->waitDestroyFinished(5000);
  // The reference is dropped whether or not the clean-up finished within the wait.
  m_shadowCopy = nullptr;
}

// The accessible source volumes, each with whether it gets a shadow copy
// and whether that copy is optional; the others are left out.
void CImageBackupPreparer::addAvailableSourceVolumes() {
  basq::logInfo("Determining which source volumes are available.");
  for (size_t i = 0; i < m_sourceVolumeIDs.size(); ++i) {
    // A working copy, since the ID may be replaced below by a Windows volume name.
    CVolumeID id = m_sourceVolumeIDs[i];
    const CVolumePointer volume(id);
    if (!m_storageSystem->isVolumeAccessible(volume)) {
      basq::logWarning("Leaving out volume '" + id.toString() +
                       "' for image backup run. Apparently it is not accessible at the moment.");
      m_leftOut.add(id);
      continue;
    }
    if (id.getKind() != CVolumeID::kindWindowsVolumeName) {
      const CVolumeID better = m_storageSystem->tryGetBetterVolumeID(id);
      if (better.isValid() && !(better == id)) {
        basq::logInfo("Found better volume ID for volume '" + better.toString() + "'.");
        id = better;
        // Written back so that a later beginInit starts from the better ID.
        m_sourceVolumeIDs[i] = better;
      }
      // Tested again because the lookup may have changed the kind. Volumes still without a Windows
      // volume name are read without a shadow copy.
      if (id.getKind() != CVolumeID::kindWindowsVolumeName) {
        basq::logInfo("Image Backup Preparer: not using shadow copy for source volume '" + id.toString() + "'.");
        // The values after the volume are: boot code only, use a shadow copy, shadow copy is
        // optional.
        m_infos.add({volume, false, false, true});
        continue;
      }
    }
    basq::TArray<CWindowsPath> mountPoints;
    try {
      m_storageSystem->getVolumeMountPoints(volume, mountPoints);
    } catch (const basq::CError& e) {
      basq::logError(e, "Error obtaining mount points of volume '" + volume.toString() + "'. Assuming that it has none.");
      // Drops whatever was collected before the error, so the volume counts as having no mount
      // points and its shadow copy becomes optional instead of the run failing.
      mountPoints.clear();
    }
    if (mountPoints.empty())
      basq::logInfo("Volume '" + volume.toString() + "' has no mount points. Marking shadow copy as optional.");
    m_infos.add({volume, false, true, mountPoints.empty()});
  }
  // Checked before boot code only volumes are added, so those can't make up for a run without a
  // single accessible source volume.
  if (m_infos.empty()) {
    basq::logError("None of the source volumes for the image backup could be found.");
    throw CImageBackupAllSourceVolumesInaccessibleError();
  }
}

// The boot code only volumes on the source volumes' disks, which the image
// takes along.
void CImageBackupPreparer::addBootCodeOnlyVolumes() {
  basq::logInfo("Finding boot code only volumes that are on the same disks as the source volumes.");
  // A set, because several volumes can share a disk: two source volumes on one disk give one path
  // to search.
  std::set<String> disks;
  for (const auto& info : m_infos) {
    basq::TArray<String> paths;
    m_storageSystem->getDiskPathsFromVolume(info.volume, paths);
    for (const String& p : paths) disks.insert(p);
  }
  String line = u"We have source volumes on these disks:";
  basq::TArray<String> diskPaths;
  for (const String& d : disks) {
    line += "\n" + d;
    diskPaths.add(d);
  }
  basq::logInfo(line);
  basq::TArray<CVolumePointer> bootCode;
  m_storageSystem->getBootCodeOnlyVolumePointersOnDisks(diskPaths, bootCode);
  basq::logInfo("Found " + toString(int64_t(bootCode.size())) + " boot code only volumes on the source drives.");
  for (const CVolumePointer& v : bootCode) {
    bool known = false;
    // m_infos grows during the outer loop, so this skips source volumes as well as a boot code
    // volume listed twice.
    for (const auto& info : m_infos) known = known || info.volume == v;
    if (known) continue;
    // Always optional, so a missing shadow copy of such a volume does not prevent reuse of a
    // recorded set.
    m_infos.add({v, true, v.hasID() && v.getID().getKind() == CVolumeID::kindWindowsVolumeName, true});
  }
}

void CImageBackupPreparer::beginInit() {
  // A repeated call starts over: earlier results are dropped and a held shadow copy is released,
  // which can take as long as the wait there.
  if (m_initState != 0) {
    m_infos.clear();
    m_leftOut.clear();
    m_sourceObjects.clear();
    releaseShadowCopy();
    m_initState = 0;
  }
  addAvailableSourceVolumes();
  addBootCodeOnlyVolumes();

  // Kept as a local copy because finishInitialize overwrites the ID in m_state.
  const String setID = m_state->getPersistentShadowCopySetID();
  if (!setID.isEmpty()) {
    // Scoped to this block because a failed reuse check may leave some mappings in it; those must
    // not reach the fresh copy.
    CShadowVolumeIDMapper mapper;
    // Reuse is tried only with the hash file format. Without it, a recorded set is deleted
    // unchecked and a new one is made.
    if (m_hashFileFormat && tryReuseRecordedSet(mapper)) {
      basq::logInfo("Using existing persistent shadow copy (setID: " + setID + ").");
      // Sets the state to 2, so a following waitInitialized returns true at once.
      finishInitialize(mapper, setID, true);
      return;
    }
    basq::logWarning("Cannot use existing persistent shadow copy. Deleting it and creating a fresh one.");
    try {
      CPersistentShadowCopySets::deleteSet(setID);
    } catch (const std::exception& e) {
      basq::logError(e, "Error deleting persistent shadow copy set. Ignoring.");
    }
  }

  basq::logInfo("Beginning creating shadow copy of source volumes for image backup.");
  basq::TArray<CVolumeShadowCopy::InputVolume> inputs;
  for (const auto& info : m_infos)
    if (info.useShadowCopy) inputs.add({info.volume.getID(), info.shadowCopyOptional});
  P<IVolumeSnapshotFactory> factory = m_storageSystem->createSnapshotFactory();
  // The image run's fixed limits: 7 minutes to create the snapshots, 30 s once a stop is
  // signalled, 8 minutes to get a shadow-copy slot.
  m_shadowCopy = new CVolumeShadowCopy(basq::TArray<String>(), m_hashFileFormat, inputs, false, 420000, 30000, 480000,
                                       true, factory.get(), CVolumeShadowCopySlotManager::get().get());
  // From here waitInitialized has to complete the work; the getters throw until it has.
  m_initState = 1;
}

// Accepts the recorded set only if it is still listed and each non-optional volume with a shadow
// copy is found in it under the device path noted in the state. Fills mapper on the way, so its
// contents count only when true is returned.
bool CImageBackupPreparer::tryReuseRecordedSet(CShadowVolumeIDMapper& mapper) {
  const String setID = m_state->getPersistentShadowCopySetID();
  try {
    const CPersistentShadowCopySets::Set* found = nullptr;
    // Must outlive found, which points into this copy.
    basq::TArray<CPersistentShadowCopySets::Set> all = CPersistentShadowCopySets::list();
    for (const auto& s : all)
      if (s.setID.equalsNoCase(setID)) found = &s;
    if (!found) return false;
    basq::logInfo("Found persistent volume shadow copy set from previous session. Checking if necessary volume "
                  "shadow copies are still there.");
    bool complete = true;
    for (const auto& info : m_infos) {
      if (!info.useShadowCopy) continue;
      bool verified = false;
      if (info.volume.hasID() && info.volume.getID().getKind() == CVolumeID::kindWindowsVolumeName) {
        const String key = info.volume.getID().toString();
        // The state's map is looked up by the ID's text form, whereas the set's own map is
        // searched by Windows volume name.
        const String* recorded = m_state->getPersistentShadowCopyVolumeMap().find(key);
        if (recorded) {
          for (const auto& [name, device] : found->volumes) {
            if (!name.equalsNoCase(info.volume.getID().getWindowsVolumeName())) continue;
            // The set's path must equal the recorded one. If the state holds device path A and the
            // set now lists B for the volume, the volume stays unverified, and the set is rejected
            // unless its copy is optional.
            if (device.equalsNoCase(*recorded)) {
              mapper.addMapping(info.volume.getID(), device);
              verified = true;
            } else {
              basq::logError("ERROR: Volume shadow copy found, but shadow copy device path is different from last "
                             "session. Not using it!");
            }
          }
        }
      }
      if (verified) continue;
      if (!info.shadowCopyOptional) {
        basq::logWarning("Unable to find non-optional persistent shadow copy for volume " + info.volume.toString());
        // The loop goes on, so the log names every missing volume and not just the first.
        complete = false;
      } else {
        basq::logInfo("Optional persistent shadow copy for volume " + info.volume.toString() +
                      " not found. Ignoring, since it is optional.");
      }
    }
    if (complete) {
      basq::logInfo("Using existing persistent shadow copy.");
      return true;
    }
    basq::logWarning("Existing persistent shadow copy is missing some volumes.");
    return false;
  } catch (const std::exception& e) {
    basq::logError(e, "Exception while checking existing persistent shadow copy.");
    // Errors count as not reusable, which sends beginInit on to a fresh shadow copy.
    return false;
  }
}

// Returns false on timeout, with the state still 1, so callers can poll with short timeouts.
// Calling it before beginInit throws.
bool CImageBackupPreparer::waitInitialized(int32_t timeoutMillis) {
  if (m_initState == 2) return true;
  if (m_initState != 1)
    throw basq::CBadStateError("CImageBackupPreparer::waitInitialized cannot be called when the manager is in state " +
                               toString(m_initState));
  if (!m_shadowCopy->waitCreateFinished(timeoutMillis)) return false;
  if (!m_shadowCopy->wasCreateSuccessful()) {
    try {
      m_shadowCopy->throwThreadError();
    } catch (const basq::CError& e) {
      basq::logError(e, "Error creating shadow copy for image backup.");
      throw;
    }
  }
  const String setID = m_shadowCopy->getSetID();
  const bool persistent = m_shadowCopy->isPersistent();
  // May be null, in which case no mappings are made and the builder gets an empty mapper.
  P<CShadowVolumeIDMapper> made = m_shadowCopy->getVolumeIDMapper();
  CShadowVolumeIDMapper mapper;
  CPersistentShadowCopySets::Set recorded{setID, {}};
  if (made) {
    for (const auto& info : m_infos) {
      if (!info.useShadowCopy || !info.volume.hasID()) continue;
      // Empty for an optional volume the set could not take.
      const String device = made->tryGetShadowVolumeDevicePath(info.volume.getID());
      if (device.isEmpty()) continue;
      mapper.addMapping(info.volume.getID(), device);
      recorded.volumes.set(info.volume.getID().getWindowsVolumeName(), device);
    }
  }
  basq::logInfo("Finished creating shadow copy for image backup (setID: " + setID + ").");
  // Listed before finishInitialize writes the ID to disk, since tryReuseRecordedSet accepts only
  // IDs found in the list.
  if (persistent) CPersistentShadowCopySets::add(recorded);
  m_state->setPersistentShadowCopySetID(persistent ? setID : String());
  finishInitialize(mapper, setID, persistent);
  return true;
}

// Shared last step for a reused and a newly created set: updates and stores the state, then builds
// the source objects.
void CImageBackupPreparer::finishInitialize(const CShadowVolumeIDMapper& mapper, const String& setID,
                                            bool persistent) {
  m_state->setPersistentShadowCopySetID(persistent ? setID : String());
  // Cleared first so that volumes of an earlier set don't linger. A non-persistent copy thus
  // stores an empty ID and map, and the next run has nothing to reuse.
  m_state->getPersistentShadowCopyVolumeMap().clear();
  if (persistent) {
    for (const auto& [k, v] : mapper.getVolumeIDToDevicePathMap()) m_state->getPersistentShadowCopyVolumeMap().set(k, v);
    basq::logInfo("Using PERSISTENT volume shadow copy (setID: " + setID + ", volumeCount: " +
                  toString(int64_t(m_state->getPersistentShadowCopyVolumeMap().size())) + ")");
  } else {
    basq::logInfo("Using non-persistent volume shadow copy.");
  }
  // Stored before the builder runs, so a persistent set stays on record even if building the
  // source objects throws.
  m_state->store();
  basq::logInfo("Finished updating image backup preparer state.");
  P<IImageBackupSourceObjectBuilder> builder = m_builderFactory->createSourceObjectBuilder(m_storageSystem);
  builder->buildSourceObjects(m_sourceObjects, m_infos, mapper, setID);
  basq::logInfo("Finished creating source objects for image backup.");
  // Set last, so the getters refuse access when a step above has thrown.
  m_initState = 2;
}

// The reference is to the member, which the next beginInit empties.
const basq::TArray<P<IImageBackupSourceVolume>>& CImageBackupPreparer::getSourceObjects() const {
  if (m_initState != 2)
    throw basq::CBadStateError("CImageBackupPreparer::getSourceObjects cannot be called when the manager is in state " +
                               toString(m_initState));
  return m_sourceObjects;
}

const basq::TArray<CVolumeID>& CImageBackupPreparer::getLeftOutInaccessibleSourceVolumeIDs() const {
  if (m_initState != 2)
    throw basq::CBadStateError(
        "CImageBackupPreparer::getLeftOutInaccessibleSourceVolumeIDs cannot be called when the manager is in state " +
        toString(m_initState));
  return m_leftOut;
}

void CImageBackupPreparer::deleteState(const WindowsPath& statePath) {
  String setID;
  try {
    CImageBackupPreparerState state(statePath);
    // The constructor has already tried to load but swallows errors; loading again lets a failure
    // reach the catch below. The ID then stays empty, no set is deleted, and the file is still
    // removed.
    state.load();
    setID = state.getPersistentShadowCopySetID();
  } catch (const basq::CError& e) {
    basq::logError(e, "Error loading image backup preparer state just before we wanted to delete it. Ignoring.");
  }
  if (!setID.isEmpty()) {
    basq::logInfo("Image backup preparer state deletion: deleting persistent volume shadow copy set " + setID + ".");
    try {
      CPersistentShadowCopySets::deleteSet(setID);
    } catch (const basq::CError& e) {
      basq::logError(e, "Error deleting persistent shadow copy set " + setID + ". Ignoring.");
    }
  }
  // Comes last, after the set ID has been read from the file and used.
  basq::deleteFile(statePath, basq::kIgnoreNotFound, basq::kStateFileRetries, basq::kClearReadOnly);
}

}  // namespace strx
