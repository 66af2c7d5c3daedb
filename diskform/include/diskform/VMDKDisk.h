#pragma once
// One VMDK virtual disk: a main file (a sparse extent with its descriptor,
// or a separate descriptor file) and the sparse extent files that hold the
// bytes. Opened with the constructor, made with create; a byte-addressed
// disk with a current position and grain-level operations in prepared form.
//
// At most one extent file is open at a time; all extents of the disk share
// one grain table cache. A lock file beside the main file guards the disk
// between objects and processes while the object lives. One thread at a
// time; the last holder closes the disk.

#include <cstdint>
#include <map>

#include "basq/Array.h"
#include "basq/Base.h"
#include "basq/FileSystem.h"
#include "basq/LockFile.h"
#include "basq/URI.h"
#include "diskform/VMDKContentIDUpdater.h"
#include "diskform/VMDKDataPreparer.h"
#include "diskform/VMDKDescriptor.h"
#include "diskform/VMDKDescriptorAccessor.h"
#include "diskform/VMDKExtentFile.h"
#include "diskform/VMDKGrainTableCache.h"
#include "diskform/VMDKSpaceInfo.h"
#include "reliq/Cipher.h"

namespace diskform {

class CVMDKDisk : public basq::CBase {
 public:
  // Two keys are equal when their sector ranges overlap, so a lookup with
  // (sector, 1) finds the extent that holds the sector.
  struct CExtentKey {
    int64_t startSector;
    int64_t sizeSectors;
    bool operator<(const CExtentKey& o) const { return startSector + sizeSectors <= o.startSector; }
  };
  struct CExtentValue {
    basq::CURI uri;
    int64_t startGrainIndex = -1;
  };

  // A disk's fixed bounds: at least 8 MiB virtual, at most 2 TiB in one extent file, and
  // 2 GiB per extent file by default, the size of split VMDK extents.
  static constexpr int64_t kMinSizeBytes = 8388608;
  static constexpr int64_t kMaxFileSizeBytes = 2199023255552;

  // What an opener passes for grains it writes at the compressor's default
  // level, for a grain table cache of the disk's own, and for a parent the
  // disk opens itself.
  static constexpr int kDefaultCompressionLevel = -1;
  static constexpr CVMDKGrainTableCache* kOwnCache = nullptr;
  static constexpr CVMDKDisk* kOpenParentItself = nullptr;

  // Opens an existing disk. The password may be empty for a disk without
  // encryption; a given cache is shared. The parent a descriptor names must
  // lie inside containingFolder (empty: the disk's own folder), and so must
  // every parent up the chain.
  CVMDKDisk(basq::IFileSystem* fileSystem /* kept */, const basq::CURI& mainFileURI, basq::IIOStream::Access access,
            const basq::String& password, int compressionLevel, CVMDKGrainTableCache* cache /* kept */ = nullptr,
            CVMDKDisk* parentDisk /* kept */ = nullptr, const basq::CURI& containingFolder = basq::CURI());
  ~CVMDKDisk() override;
  CVMDKDisk(const CVMDKDisk&) = delete;
  CVMDKDisk& operator=(const CVMDKDisk&) = delete;

  static constexpr int64_t kDefaultFileSizeLimit = 2147483648LL;
  // The parent content ID of a disk without parent.
  static constexpr uint32_t kNoParentContentID = 0xFFFFFFFFu;

  // What a new disk is made of; every field has its default, so a
  // designated initializer names only what differs.
  struct CCreation {
    // At least kMinSizeBytes, rounded up to whole grains of 64 KiB.
    int64_t minSizeBytes = kMinSizeBytes;
    // Empty: not encrypted.
    basq::String password{};
    // A stream-optimized disk of compressed grains.
    bool compressed = false;
    // Of the compressed grains; -1: the compressor's default.
    int compressionLevel = -1;
    // Bytes per extent file; -1: one unsplit file.
    int64_t fileSizeLimit = kDefaultFileSizeLimit;
    // A child disk names its parent's main file relative to its own folder
    // and the parent's content ID: both, or neither.
    basq::String parentRelPath{};
    uint32_t parentContentID = kNoParentContentID;
    // Extent files are made when their first grain is written.
    bool createExtentFilesOnDemand = false;
    // As for the constructor: the parent must lie inside it.
    basq::CURI containingFolder{};
  };

  // Writes every file of a new disk and returns it open for writing. A
  // parent path that leaves the containing folder is refused before any
  // file is written.
  static basq::P<CVMDKDisk> create(basq::IFileSystem* fileSystem /* kept */, const basq::CURI& mainFileURI,
                                   const CCreation& creation);

  static int64_t getDefaultFileSizeLimit() { return kDefaultFileSizeLimit; }
  static int64_t getGrainSizeSectors() { return 128; }
  static int64_t getVirtualDiskSizeBytesFromMinSizeBytes(int64_t minSizeBytes);
  static void deriveEncryptKey(basq::TCryptBuffer<unsigned char>& key, int32_t keySize, const basq::String& password,
                               const basq::String& algorithm, const basq::TBuffer<unsigned char>& salt);

  void storeDescriptor();
  // Refuses a path outside the containing folder, as create does.
  void changeParentRelPath(const basq::String& path);
  void setContentIDUpdatesEnabled(bool enabled) { m_contentIDUpdater->setContentIDUpdatesEnabled(enabled); }
  basq::P<CVMDKDescriptor> getDescriptor() const { return m_descriptor; }
  basq::P<CVMDKGrainTableCache> getGrainTableCache() const { return m_cache; }
  basq::CURI getMainFileURI() const { return m_mainFileURI; }
  basq::CURI getFirstExtentFileURI() const { return m_firstExtentFileURI; }
  basq::CURI getParentDiskMainURI() const { return m_parentDiskMainURI; }
  int64_t getSizeBytes() const { return m_sizeBytes; }
  int64_t getGrainSizeBytes() const { return m_grainSizeBytes; }
  bool getCompressed() const { return m_compressed; }
  int64_t getPosition() const { return m_position; }
  int getExtentCount() const { return int(m_extents.size()); }

  // 0 <= position <= size.
  void seek(int64_t position);
  void read(void* data, int32_t count);
  void write(const void* data, int32_t count);
  void readPreparedGrainData(basq::TBuffer<unsigned char>& out);
  void writePreparedGrainData(const basq::TBuffer<unsigned char>& data);
  bool isGrainWritten();
  bool isGrainWrittenAndIndependentOfParent();
  int64_t makeGrainIndependentOfParent(int64_t diskGrainIndex);
  void flushChanges();
  void setAutomaticGrainTableFlushingEnabled(bool enabled) { m_cache->setAutoEnforceLimit(enabled); }
  basq::P<CVMDKSpaceInfo> gatherSpaceInfo();
  basq::P<CVMDKDataPreparer> createDataPreparer() const;

 protected:
  basq::P<CVMDKDescriptorAccessor> openDescriptorAccessor();
  // The extent holding the position, at the matching offset, and how many of
  // `wanted` bytes it serves. The disk's position does not move.
  void beginIOOp(int64_t wanted, basq::P<IVMDKExtentFile>& extent, int64_t& bytes);

 private:
  void takeLockFile();
  void unlockEncryption(const basq::String& password);
  basq::CProps mainProps() const;
  basq::CProps grainProps(bool withDiskSize) const;
  void beginWholeGrainIOOp(const char* operation, basq::P<IVMDKExtentFile>& extent);
  void checkPreparedGrainPosition(bool writing);

  basq::P<basq::IFileSystem> m_fileSystem;
  basq::CURI m_mainFileURI;
  basq::CURI m_givenURI;
  basq::CURI m_containingFolder;  // empty: the disk's own folder
  basq::IIOStream::Access m_access;
  basq::CURI m_firstExtentFileURI;
  int m_compressionLevel;
  basq::P<CVMDKGrainTableCache> m_cache;
  basq::CURI m_parentDiskMainURI;
  basq::P<IVMDKDataProvider> m_parentDataProvider;
  basq::P<CVMDKDescriptor> m_descriptor;
  VMDKExtentInfos m_extentInfos;
  std::map<CExtentKey, CExtentValue> m_extents;
  int64_t m_sizeSectors = 0;
  int64_t m_sizeBytes = 0;
  int64_t m_grainSizeSectors = 0;
  int64_t m_grainSizeBytes = 0;
  bool m_compressed = false;
  int64_t m_position = 0;
  basq::P<IVMDKExtentFile> m_currentExtent;
  basq::CURI m_currentExtentURI;
  int64_t m_currentExtentStart = -1;
  int64_t m_currentExtentSize = 0;
  basq::P<CVMDKContentIDUpdater> m_contentIDUpdater;
  bool m_createExtentFilesOnDemand = false;
  // Held as a CBase: the lock file's own release() (letting go of the lock)
  // hides the reference count's.
  basq::P<basq::CBase> m_lockFile;
  basq::P<reliq::ICipher> m_cipher;
  basq::TCryptBuffer<unsigned char> m_encryptionKey;
  basq::TBuffer<unsigned char> m_encryptionIV;
  basq::TBuffer<unsigned char> m_encryptionKeyHash;
};

}  // namespace diskform
