#pragma once
// The Volume Shadow Copy service of the simulated machine, with the calls a
// backup requester makes (named as Windows names them) and the shadow store
// that vssadmin lists.
//
// A shadow copy is a real point-in-time copy where the host can make one:
// - a drive (or directory-backed volume) whose host folder is the root of a
//   btrfs subvolume gets a read-only subvolume snapshot beside that folder;
// - an image-backed volume whose image lies on xfs or btrfs gets its file
//   system frozen (when mounted), a reflink copy of the image, a thaw, and a
//   read-only loop mount of the copy for its files (needs root);
// - any other image-backed volume mounted from its image is read frozen:
//   its file system stays frozen while the copy lives, for at most
//   [limits] frozenSeconds, and the copy is the live image and mount. A
//   watcher process thaws it at that bound, when the copy is deleted, and
//   (non-persistent contexts) when its maker releases it or ends. Writes to
//   that volume wait meanwhile; once thawed, the copy is gone;
// - an image-backed volume that nothing has mounted (no mounted loop device
//   over its image) is held: the session takes an exclusive lock on the
//   image, and the copy is the live volume, with no files. Writable opens of the volume
//   fail with a sharing violation meanwhile, and a volume open for writing
//   is not held. The hold ends with its maker's session (also in a
//   persistent context), and the copy with it.
// Any other volume is refused with VSS_E_VOLUME_NOT_SUPPORTED.
//
// "\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopyN" names copy N: its files
// are the snapshot folder or the mount of the copy, the device itself the
// copied image. Every copy is a record of the store
// ($WINSIM_ROOT/vss/copies/N.ini), so copies of a persistent context outlive
// the process; the others go when their backup components are released.
//
// No writers take part by default. $WINSIM_ROOT/vss/control.ini changes
// what the calls answer (each process counts the calls of each name; the
// counts start again when the file changes):
//   [results]       NAME = R1, R2, ...  the k-th call of NAME answers Rk
//                   ("async:R" makes an asynchronous call's result R);
//                   later calls answer as usual
//   [pending]       NAME = MILLIS  an asynchronous call stays pending so long
//   [writers]       WRITER NAME = {writer ID}
//   [writerStates]  WRITER NAME = S1, S2, ...  state at the k-th status query
//   [limits]        shadowsPerVolume = 64, frozenSeconds = 120
//   [hold]          DoSnapshotSet = HOSTPATH  once the copies exist, writes
//                   HOSTPATH.reached and waits until HOSTPATH is gone

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace win {

using HRESULT = int32_t;

struct GUID {
  uint32_t Data1 = 0;
  uint16_t Data2 = 0, Data3 = 0;
  uint8_t Data4[8] = {};
  bool operator==(const GUID& o) const;
  bool operator!=(const GUID& o) const { return !(*this == o); }
  bool isNull() const { return *this == GUID(); }
};
extern const GUID GUID_NULL;
// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}", lower case.
std::string guidToString(const GUID& id);
// Braces optional; false for other text.
bool parseGuid(const std::string& text, GUID& out);
GUID newGuid();

constexpr HRESULT hr(uint32_t v) { return static_cast<HRESULT>(v); }
constexpr HRESULT S_OK = 0, S_FALSE = 1;
constexpr HRESULT E_FAIL = hr(0x80004005), E_NOTIMPL = hr(0x80004001), E_INVALIDARG = hr(0x80070057),
                  E_UNEXPECTED = hr(0x8000FFFF), E_OUTOFMEMORY = hr(0x8007000E);
constexpr HRESULT VSS_S_ASYNC_PENDING = 0x00042309, VSS_S_ASYNC_FINISHED = 0x0004230A,
                  VSS_S_ASYNC_CANCELLED = 0x0004230B;
constexpr HRESULT VSS_E_BAD_STATE = hr(0x80042301), VSS_E_PROVIDER_VETO = hr(0x80042306),
                  VSS_E_OBJECT_NOT_FOUND = hr(0x80042308), VSS_E_VOLUME_NOT_SUPPORTED = hr(0x8004230C),
                  VSS_E_UNEXPECTED_PROVIDER_ERROR = hr(0x8004230F), VSS_E_SNAPSHOT_SET_IN_PROGRESS = hr(0x80042316),
                  VSS_E_MAXIMUM_NUMBER_OF_SNAPSHOTS_REACHED = hr(0x80042317),
                  VSS_E_INSUFFICIENT_STORAGE = hr(0x8004231F);

enum VSS_OBJECT_TYPE { VSS_OBJECT_UNKNOWN = 0, VSS_OBJECT_NONE = 1, VSS_OBJECT_SNAPSHOT_SET = 2,
                       VSS_OBJECT_SNAPSHOT = 3, VSS_OBJECT_PROVIDER = 4 };
enum VSS_PROVIDER_TYPE { VSS_PROV_UNKNOWN = 0, VSS_PROV_SYSTEM = 1, VSS_PROV_SOFTWARE = 2, VSS_PROV_HARDWARE = 3 };
enum VSS_BACKUP_TYPE { VSS_BT_UNDEFINED = 0, VSS_BT_FULL = 1, VSS_BT_COPY = 5 };
enum VSS_SNAPSHOT_CONTEXT : long { VSS_CTX_BACKUP = 0, VSS_CTX_FILE_SHARE_BACKUP = 16, VSS_CTX_NAS_ROLLBACK = 25,
                                   VSS_CTX_APP_ROLLBACK = 9, VSS_CTX_ALL = -1 };
// 1 stable ... 6 VSS_WS_FAILED_AT_IDENTIFY to 15 VSS_WS_FAILED_AT_BACKUPSHUTDOWN.
using VSS_WRITER_STATE = int;
constexpr uint32_t INFINITE = 0xFFFFFFFF;
// The system provider's ID.
extern const GUID VSS_SWPRV_ProviderID;

struct VSS_PROVIDER_PROP {
  GUID m_ProviderId;
  std::string m_pwszProviderName;
  VSS_PROVIDER_TYPE m_eProviderType = VSS_PROV_UNKNOWN;
  std::string m_pwszProviderVersion;
};

struct VSS_SNAPSHOT_PROP {
  GUID m_SnapshotId, m_SnapshotSetId;
  std::string m_pwszSnapshotDeviceObject;
  std::string m_pwszOriginalVolumeName;
  long m_lContext = 0;
};

struct VSS_OBJECT_PROP {
  VSS_OBJECT_TYPE Type = VSS_OBJECT_UNKNOWN;
  VSS_PROVIDER_PROP Prov;
  VSS_SNAPSHOT_PROP Snap;
};

class IVssAsync {
 public:
  virtual ~IVssAsync() = default;
  virtual HRESULT Cancel() = 0;
  virtual HRESULT Wait(uint32_t millis = INFINITE) = 0;
  virtual HRESULT QueryStatus(HRESULT* status, int* reserved) = 0;
};

class IVssEnumObject {
 public:
  virtual ~IVssEnumObject() = default;
  // S_FALSE once fewer than count were left.
  virtual HRESULT Next(unsigned long count, VSS_OBJECT_PROP* out, unsigned long* fetched) = 0;
};

class IVssExamineWriterMetadata {
 public:
  virtual ~IVssExamineWriterMetadata() = default;
  virtual HRESULT GetIdentity(GUID* instanceID, GUID* writerID, std::string* writerName, int* usage,
                              int* source) = 0;
};

// One requester's session. Destroying it is Release: the shadow copies of
// a non-persistent context that it made go with it.
class IVssBackupComponents {
 public:
  virtual ~IVssBackupComponents() = default;
  virtual HRESULT InitializeForBackup(const std::string* xml = nullptr) = 0;
  virtual HRESULT SetContext(long context) = 0;
  virtual HRESULT SetBackupState(bool selectComponents, bool bootableSystemState, VSS_BACKUP_TYPE type,
                                 bool partialFileSupport) = 0;
  virtual HRESULT GatherWriterMetadata(std::shared_ptr<IVssAsync>* out) = 0;
  virtual HRESULT GetWriterMetadataCount(unsigned* count) = 0;
  virtual HRESULT GetWriterMetadata(unsigned index, GUID* instanceID,
                                    std::shared_ptr<IVssExamineWriterMetadata>* out) = 0;
  virtual HRESULT PrepareForBackup(std::shared_ptr<IVssAsync>* out) = 0;
  virtual HRESULT StartSnapshotSet(GUID* setID) = 0;
  // volumeName: "\\?\Volume{...}\".
  virtual HRESULT AddToSnapshotSet(const std::string& volumeName, const GUID& providerID, GUID* snapshotID) = 0;
  virtual HRESULT DoSnapshotSet(std::shared_ptr<IVssAsync>* out) = 0;
  virtual HRESULT GetSnapshotProperties(const GUID& snapshotID, VSS_SNAPSHOT_PROP* out) = 0;
  virtual HRESULT GatherWriterStatus(std::shared_ptr<IVssAsync>* out) = 0;
  virtual HRESULT GetWriterStatusCount(unsigned* count) = 0;
  virtual HRESULT GetWriterStatus(unsigned index, GUID* instanceID, GUID* writerID, std::string* name,
                                  VSS_WRITER_STATE* state, HRESULT* failure) = 0;
  virtual HRESULT FreeWriterStatus() = 0;
  virtual HRESULT BackupComplete(std::shared_ptr<IVssAsync>* out) = 0;
  virtual HRESULT AbortBackup() = 0;
  virtual HRESULT Query(const GUID& queriedObject, VSS_OBJECT_TYPE queriedType, VSS_OBJECT_TYPE returnedType,
                        std::shared_ptr<IVssEnumObject>* out) = 0;
};

HRESULT CreateVssBackupComponents(std::shared_ptr<IVssBackupComponents>* out);

struct VSS_DIFF_AREA_PROP {
  std::string m_pwszVolumeName, m_pwszDiffAreaVolumeName;
  int64_t m_llMaximumDiffSpace = 0, m_llAllocatedDiffSpace = 0, m_llUsedDiffSpace = 0;
};

// The diff areas of the software provider; copies here need none, so every
// volume answers an empty list.
HRESULT QueryDiffAreasOnVolume(const std::string& volumeName, std::vector<VSS_DIFF_AREA_PROP>* out);

// ---- the shadow store

struct CShadowCopyRecord {
  int number = 0;
  std::string id, setID;         // "{...}"
  std::string volumeName;        // "\\?\Volume{...}\"
  std::string volumeDisplay;     // "C:" or the first mount point; may be empty
  std::string filesFolder;       // host folder of the copy's files; may be empty
  std::string image;             // host file of the copied image; may be empty
  std::string mountFolder;       // read-only mount of the copy, unmounted on delete
  std::string btrfsSnapshot;     // subvolume snapshot, removed on delete
  int64_t frozenUntilUnixSeconds = 0;  // a frozen live volume (image and files live), else 0
  bool held = false;                   // a held live volume, its copy as long as the hold
  std::string heldFile;                // the held image or disk file
  bool persistent = false;
  int64_t createdUnixSeconds = 0;
  std::string deviceObject() const;  // "\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopyN"
};

// In creation order.
std::vector<CShadowCopyRecord> listShadowCopies();
// device: "HarddiskVolumeShadowCopyN" (any case); false when no such copy.
bool findShadowCopy(const std::string& device, CShadowCopyRecord& out);
// Unmounts and removes the copy and its record; VSS_E_OBJECT_NOT_FOUND when
// no copy has the ID.
HRESULT deleteShadowCopy(const std::string& shadowID);

// The Windows volume name a drive that the device table does not list
// answers to: stable for its letter and host folder.
std::string driveVolumeName(char letter, const std::string& hostFolder);

}  // namespace win
