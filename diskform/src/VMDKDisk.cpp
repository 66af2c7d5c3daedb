#include "diskform/VMDKDisk.h"

#include <sys/random.h>

#include <cstdio>
#include <cstring>

#include "basq/Error.h"
#include "basq/Log.h"
#include "basq/MTRand.h"
#include "basq/Mutex.h"
#include "diskform/VMDKExtentPlan.h"
#include "diskform/VMDKLowLevelFileStream.h"
#include "diskform/VMDKNewExtentFile.h"
#include "diskform/VMDKParentDiskDataProvider.h"
#include "diskform/VMDKSparseExtentFile.h"
#include "reliq/Ciphers.h"
#include "reliq/Digests.h"
#include "reliq/PasswordKeyCache.h"

namespace diskform {

using basq::String;
using basq::toString;

namespace {

const char* kDerivPrefix = "pkcs5-pbkdf2-hmac-sha1:";
constexpr int64_t kMaxDiskSectors = INT64_MAX / 512;

template <class Buffer>
void secureRandom(Buffer& out, size_t n) {
  out.setUsed(n);
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::getrandom(out.getData() + got, n - got, 0);
    if (r <= 0) basq::throwSysError("getrandom");
    got += size_t(r);
  }
}

basq::TBuffer<unsigned char> sha256(const unsigned char* data, size_t n) {
  basq::P<reliq::IDigest> d = reliq::CDigestType_SHA256().createDigest();
  d->update(data, n);
  d->finish();
  return basq::TBuffer<unsigned char>(d->getResult(), size_t(d->getSize()));
}

uint32_t newContentID() {
  uint32_t id;
  // 0 and 0xFFFFFFFF mean "no parent" to children; a disk never takes them.
  do {
    basq::CMutexLock lock(basq::CMTRand::getGlobalInstanceMutex());
    id = basq::CMTRand::getGlobal().rand32();
  } while (id == 0 || id == 0xFFFFFFFFu);
  return id;
}

}  // namespace

int64_t CVMDKDisk::getVirtualDiskSizeBytesFromMinSizeBytes(int64_t minSizeBytes) {
  const int64_t v = minSizeBytes > kMinSizeBytes ? minSizeBytes : kMinSizeBytes;
  return (v + 65535) / 65536 * 65536;
}

void CVMDKDisk::deriveEncryptKey(basq::TCryptBuffer<unsigned char>& key, int32_t keySize, const String& password,
                                 const String& algorithm, const basq::TBuffer<unsigned char>& salt) {
  static const char* kOp = "CVMDKDisk::deriveEncryptKey";
  const std::string utf8 = password.toUTF8();
  basq::TCryptBuffer<unsigned char> pw(reinterpret_cast<const unsigned char*>(utf8.data()), utf8.size());
  key.setUsed(size_t(keySize));
  if (!algorithm.startsWith(kDerivPrefix))
    throw basq::CInvalidArgError(kOp, "Unknown encryption key derivation algorithm: " + algorithm);
  const int64_t iterations = basq::parseInt64(algorithm.substr(String(kDerivPrefix).size()), false);
  if (salt.getUsed() < 8)
    throw basq::CInvalidArgError(kOp, "Key derivation salt is too small: " + toString(uint64_t(salt.getUsed())) +
                                          " bytes");
  // The key derivation takes at least 1000 PBKDF2 rounds; new disks are written with 10000.
  if (iterations < 1000)
    throw basq::CInvalidArgError(kOp, "Key derivation iterations are too small: " + toString(iterations));
  // A stored count, so never more than a reader should spend on it.
  if (iterations > reliq::kMaxStoredKeyIterations)
    throw basq::CInvalidArgError(kOp, "Key derivation iterations are too large: " + toString(iterations));
  reliq::deriveKey_PKCS5_PBKDF2_HMAC_SHA1(pw.getData(), int(pw.getUsed()), salt.getData(), int(salt.getUsed()),
                                          int(iterations), keySize, key.getData());
}

basq::CProps CVMDKDisk::mainProps() const { return basq::CProps{{"uri", m_givenURI.toString(true)}}; }

void CVMDKDisk::takeLockFile() {
  const basq::CURI lockURI = m_givenURI.getParent() << (m_givenURI.getName() + ".lock");
  const auto type = m_access == basq::IIOStream::accessReadWrite ? basq::CLockFile::lockTypeWrite
                                                                  : basq::CLockFile::lockTypeRead;
  try {
    m_lockFile = static_cast<basq::CBase*>(new basq::CLockFile(m_fileSystem, lockURI, type));
  } catch (const basq::CError& e) {
    if (m_access == basq::IIOStream::accessRead && !m_fileSystem->fileExists(lockURI)) return;
    const auto* lockError = dynamic_cast<const basq::CLockFileError*>(&e);
    if (lockError && lockError->getCause()) lockError->getCause()->throwClone();
    throw;
  }
}

CVMDKDisk::CVMDKDisk(basq::IFileSystem* fileSystem, const basq::CURI& mainFileURI, basq::IIOStream::Access access,
                     const String& password, int compressionLevel, CVMDKGrainTableCache* cache, CVMDKDisk* parentDisk,
                     const basq::CURI& containingFolder)
    : m_fileSystem(fileSystem),
      m_mainFileURI(mainFileURI.toNormalized()),
      m_givenURI(mainFileURI),
      m_containingFolder(containingFolder),
      m_access(access),
      m_compressionLevel(compressionLevel) {
  if (!fileSystem) throw basq::CInvalidArgError("CVMDKDisk::CVMDKDisk", "null file system");
  takeLockFile();
  m_cache = cache ? cache : new CVMDKGrainTableCache(1024);
  {
    basq::P<CVMDKDescriptorAccessor> accessor = openDescriptorAccessor();
    m_descriptor = accessor->getDescriptor();
  }
  if (!m_descriptor) throw basq::CIOError(basq::CIOError::badData, "No descriptor found in main VMDK file.", mainProps());
  const String createType = m_descriptor->getCreateType();
  if (createType != "twoGbMaxExtentSparse" && createType != "streamOptimized" && createType != "monolithicSparse")
    throw basq::CIOError(basq::CIOError::badData, "VMDK disk has an unsupported create type: '" + createType + "'.",
                         mainProps());
  if (!m_descriptor->getBasqEncryptionAlgorithm().isEmpty()) unlockEncryption(password);
  m_createExtentFilesOnDemand = m_descriptor->getBasqCreateExtentFilesOnDemand();

  m_descriptor->getExtentEntries(m_extentInfos);
  int64_t start = 0;
  const basq::CURI folder = m_mainFileURI.getParent();
  for (const auto& info : m_extentInfos) {
    if (info->getType() != "SPARSE")
      throw basq::CIOError(basq::CIOError::badData,
                           "VMDK disk has an unsupported extent type: '" + info->getType() + "'.", mainProps());
    // Sizes are sectors; the disk's size in bytes must stay a 64-bit number.
    if (info->getSizeSectors() < 1 || info->getSizeSectors() > kMaxDiskSectors - start)
      throw basq::CIOError(basq::CIOError::badData,
                           "VMDK disk has an extent of invalid size: " + toString(info->getSizeSectors()), mainProps());
    const basq::CURI uri = vmdkFileReferenceToURI(folder, info->getFilename());
    if (m_firstExtentFileURI.isEmpty()) m_firstExtentFileURI = uri;
    m_extents[CExtentKey{start, info->getSizeSectors()}] = CExtentValue{uri, -1};
    start += info->getSizeSectors();
  }
  if (m_extents.empty()) throw basq::CIOError(basq::CIOError::badData, "VMDK disk has no extents.", mainProps());
  {
    basq::P<basq::IIOStream> s = openVMDKFileStream(m_fileSystem, m_firstExtentFileURI, basq::IIOStream::accessRead);
    // Opened for its header alone: no parent's data behind it, no content ID to update.
    constexpr int64_t kFirstGrain = 0;
    constexpr IVMDKDataProvider* kNoFallback = nullptr;
    constexpr CVMDKContentIDUpdater* kNoContentIDUpdater = nullptr;
    basq::P<CVMDKSparseExtentFile> first =
        new CVMDKSparseExtentFile(s, basq::IIOStream::accessRead, kFirstGrain, m_compressionLevel, m_cache, kNoFallback,
                                  kNoContentIDUpdater, m_cipher, m_encryptionKey, m_encryptionIV);
    m_grainSizeSectors = first->getGrainSizeSectors();
    m_grainSizeBytes = m_grainSizeSectors * 512;
    m_compressed = first->getCompressed();
  }
  for (auto& [key, value] : m_extents)
    value.startGrainIndex = (key.startSector + m_grainSizeSectors - 1) / m_grainSizeSectors;
  const uint32_t parentContentID = m_descriptor->getParentContentID();
  if (parentContentID != 0xFFFFFFFFu) {
    basq::P<CVMDKParentDiskDataProvider> provider = new CVMDKParentDiskDataProvider(
        m_fileSystem, m_mainFileURI, parentContentID, m_descriptor->getParentFileNameHint(), m_grainSizeSectors,
        password, m_compressionLevel, m_cache, parentDisk, m_containingFolder);
    m_parentDiskMainURI = provider->getParentDiskMainFileURI();
    m_parentDataProvider = provider;
  }
  m_contentIDUpdater = new CVMDKContentIDUpdater(m_fileSystem, m_mainFileURI, m_descriptor);
  m_sizeSectors = start;
  m_sizeBytes = start * 512;
}

void CVMDKDisk::unlockEncryption(const String& password) {
  const String algorithm = m_descriptor->getBasqEncryptionAlgorithm();
  if (algorithm != "aes256cbc")
    throw basq::CError("Unsupported encryption algorithm used in VMDK: " + algorithm, String(), -1, mainProps());
  m_cipher = new reliq::CCipher_AES256CBC;
  if (password.isEmpty()) throw basq::CError("VMDK is encrypted but no password provided", String(), -1, mainProps());
  basq::TCryptBuffer<unsigned char> wrappingKey;
  deriveEncryptKey(wrappingKey, m_cipher->getKeyLength(), password,
                   m_descriptor->getBasqEncryptionKeyDerivationAlgorithm(),
                   m_descriptor->getBasqEncryptionKeyDerivationSalt());
  const basq::TBuffer<unsigned char> encryptedKey = m_descriptor->getBasqEncryptedEncryptionKey();
  m_encryptionIV = m_descriptor->getBasqEncryptionIV();
  if (int(m_encryptionIV.getUsed()) != m_cipher->getIVLength())
    throw basq::CError("VMDK encryption IV has an invalid size", String(), -1, mainProps());
  try {
    m_cipher->decrypt(wrappingKey, encryptedKey.getData(), int(encryptedKey.getUsed()), m_encryptionKey, false,
                      m_encryptionIV.getData());
  } catch (const basq::CError&) {
    // A wrong password usually shows as bad padding here.
    throw basq::CError("Specified VMDK encryption password is not correct.", String(), -1, mainProps());
  }
  const String hashAlgorithm = m_descriptor->getBasqEncryptionKeyHashAlgorithm();
  if (hashAlgorithm != "sha256")
    throw basq::CError("Unsupported key hash algorithm used in VMDK: " + hashAlgorithm, String(), -1, mainProps());
  const basq::TBuffer<unsigned char> hash = sha256(m_encryptionKey.getData(), m_encryptionKey.getUsed());
  m_encryptionKeyHash = m_descriptor->getBasqEncryptionKeyHash();
  if (!(m_encryptionKeyHash == hash))
    throw basq::CError("Specified VMDK encryption password is not correct.", String(), -1, mainProps());
}

CVMDKDisk::~CVMDKDisk() {
  if (m_access != basq::IIOStream::accessRead && m_currentExtent) {
    try {
      m_currentExtent->flushChanges();
    } catch (const std::exception&) {
      basq::onExceptionInDestructorIgnored("diskform::CVMDKDisk");
    }
  }
  m_currentExtent = nullptr;
}

basq::P<CVMDKDescriptorAccessor> CVMDKDisk::openDescriptorAccessor() {
  basq::P<basq::IIOStream> stream;
  if (m_currentExtent && m_currentExtent->getURI().toNormalized() == m_mainFileURI)
    if (auto* sparse = dynamic_cast<CVMDKSparseExtentFile*>(m_currentExtent.get())) stream = sparse->getStream();
  if (!stream) stream = openVMDKFileStream(m_fileSystem, m_mainFileURI, m_access);
  return new CVMDKDescriptorAccessor(stream, m_access);
}

void CVMDKDisk::storeDescriptor() {
  if (m_access != basq::IIOStream::accessReadWrite)
    throw basq::CError("Internal error: CVMDKDisk::storeDescriptor was called, but the disk was not opened for writing.",
                       String(), -1);
  basq::P<CVMDKDescriptorAccessor> accessor = openDescriptorAccessor();
  *accessor->getDescriptor() = *m_descriptor;
  accessor->storeDescriptor(true);
}

void CVMDKDisk::changeParentRelPath(const String& path) {
  if (m_access != basq::IIOStream::accessReadWrite)
    throw basq::CError(
        "Internal error: CVMDKDisk::changeParentRelPath was called, but the disk was not opened for writing.",
        String(), -1);
  vmdkFileReferenceToURI(m_mainFileURI.getParent(), path, m_containingFolder);
  m_descriptor->setParentFileNameHint(path);
  storeDescriptor();
}

// A new data key, kept in the descriptor wrapped by the password's key;
// returns the hash of the data key that the extent files hold.
static basq::TBuffer<unsigned char> addEncryptionKeys(CVMDKDescriptor& descriptor, const String& password) {
  basq::P<reliq::ICipher> cipher = new reliq::CCipher_AES256CBC;
  const int keySize = cipher->getKeyLength();
  descriptor.setBasqEncryptionAlgorithm("aes256cbc");
  basq::TBuffer<unsigned char> iv, salt;
  secureRandom(iv, size_t(cipher->getBlockSize()));
  descriptor.setBasqEncryptionIV(iv);
  const String algorithm = String(kDerivPrefix) + "10000";
  descriptor.setBasqEncryptionKeyDerivationAlgorithm(algorithm);
  secureRandom(salt, size_t(keySize));
  descriptor.setBasqEncryptionKeyDerivationSalt(salt);
  basq::TCryptBuffer<unsigned char> wrappingKey, dataKey;
  CVMDKDisk::deriveEncryptKey(wrappingKey, keySize, password, algorithm, salt);
  secureRandom(dataKey, size_t(keySize));
  basq::TBuffer<unsigned char> encryptedKey;
  cipher->encrypt(wrappingKey, dataKey.getData(), int(dataKey.getUsed()), encryptedKey, false, iv.getData());
  descriptor.setBasqEncryptedEncryptionKey(encryptedKey);
  descriptor.setBasqEncryptionKeyHashAlgorithm("sha256");
  basq::TBuffer<unsigned char> keyHash = sha256(dataKey.getData(), dataKey.getUsed());
  descriptor.setBasqEncryptionKeyHash(keyHash);
  return keyHash;
}

CVMDKExtentPlan planVMDKExtents(const basq::CURI& mainFileURI, int64_t minSizeBytes, int64_t fileSizeLimit,
                                bool compressed) {
  using Disk = CVMDKDisk;
  const int64_t L = fileSizeLimit > Disk::kMaxFileSizeBytes ? Disk::kMaxFileSizeBytes : fileSizeLimit;
  const int64_t V = Disk::getVirtualDiskSizeBytesFromMinSizeBytes(minSizeBytes);
  if (V > Disk::kMaxFileSizeBytes && L == -1)
    throw basq::CInvalidArgError("CVMDKDisk::create",
                                 "Invalid VMDK disk size for single unsplittable disk file: " + toString(V) + " bytes.",
                                 basq::CProps{{"sizeBytes", toString(V)}});
  const int64_t S = V / 512;
  const int64_t G = V / 65536;
  // The extent plan keeps every file, with its metadata in the worst case,
  // within the limit.
  const bool embedded = L == -1 || compressed;
  int64_t M = L == -1 ? (V + 1048576) * 10 : (compressed ? (L - 1) / 2 : L - 1);
  const int64_t g = M / 65536;
  const int64_t t = (g + 511) / 512;
  const int64_t d = (4 * t + 511) / 512;
  int64_t metadata = (d + 4 * t) * 1024 + 512;
  if (compressed) metadata += (4 * t + 3 + d + t) * 512;
  const String mainName = mainFileURI.getName();
  const int64_t n = int64_t(mainName.toUTF8().size()) + 48;
  const int64_t W = (n + 1) * 32768;
  int64_t overhead = metadata + (embedded ? W : 0);
  overhead = (overhead + 65535) / 65536 * 65536;
  if (compressed) overhead += (g + 3) * 512;
  const int64_t P = (M - overhead) / 65536 * 65536;
  if (P < 65536)
    throw basq::CError("Internal error: calculated VMDK maxExtentPayloadBytes is less than grain size: " + toString(P),
                       String(), -1);
  const int64_t D = (n * (V / P + 1) + 32768 + 511) / 512;
  if (D * 512 > W)
    throw basq::CError("Internal error: calculated VMDK descriptor size exceeds estimated worst case descriptor size "
                       "(calculated: " +
                           toString(D * 512) + ", worstCase: " + toString(W) + ")",
                       String(), -1);
  const int64_t E = P / 65536;
  CVMDKExtentPlan plan;
  plan.sectors = S;
  plan.embedded = embedded;
  plan.createType = compressed ? "streamOptimized" : L == -1 ? "monolithicSparse" : "twoGbMaxExtentSparse";
  plan.descriptorSectors = D;
  for (int64_t placed = 0, i = 0; placed < G; ++i) {
    const int64_t e = std::min(E, G - placed);
    String name;
    if (i == 0 && embedded) {
      name = mainName;
    } else {
      char number[32];
      std::snprintf(number, sizeof number, "%05lld", static_cast<long long>(i));
      const String ext = mainFileURI.getExtension();
      name = mainFileURI.getTitle() + "-s" + String(number) + (ext.isEmpty() ? String() : "." + ext);
    }
    plan.extents.push_back({name, e});
    placed += e;
  }
  return plan;
}

basq::P<CVMDKDisk> CVMDKDisk::create(basq::IFileSystem* fileSystem, const basq::CURI& mainFileURI,
                                     const CCreation& creation) {
  const int64_t minSizeBytes = creation.minSizeBytes, fileSizeLimit = creation.fileSizeLimit;
  const String& password = creation.password;
  const bool compressed = creation.compressed;
  const String& parentRelPath = creation.parentRelPath;
  const uint32_t parentContentID = creation.parentContentID;
  const basq::CURI& containingFolder = creation.containingFolder;
  if (parentRelPath.isEmpty() != (parentContentID == kNoParentContentID))
    throw basq::CInvalidArgError(
        "CVMDKDisk::create",
        "sParentRelPath and parentContentID must either both be specified or both have the default values.",
        basq::CProps{{"parentRelPath", parentRelPath}, {"parentContentID", basq::toHexString(parentContentID)}});
  // The child would be written and then fail to open.
  if (!parentRelPath.isEmpty()) vmdkFileReferenceToURI(mainFileURI.getParent(), parentRelPath, containingFolder);
  const CVMDKExtentPlan plan = planVMDKExtents(mainFileURI, minSizeBytes, fileSizeLimit, compressed);
  const bool embedded = plan.embedded;
  const int64_t D = plan.descriptorSectors;

  basq::P<CVMDKDescriptor> descriptor = new CVMDKDescriptor;
  descriptor->addGenericLine("# Disk DescriptorFile", true);
  descriptor->setVersion(1);
  descriptor->setEncodingUTF8();
  descriptor->setContentID(newContentID());
  if (!parentRelPath.isEmpty()) descriptor->setParentFileNameHint(parentRelPath);
  descriptor->setParentContentID(parentContentID);
  descriptor->setCreateType(plan.createType);
  if (creation.createExtentFilesOnDemand) descriptor->setBasqCreateExtentFilesOnDemand(true);
  const basq::TBuffer<unsigned char> keyHash = password.isEmpty() ? basq::TBuffer<unsigned char>()
                                                                 : addEncryptionKeys(*descriptor, password);
  descriptor->addGenericLine("", true);
  descriptor->addGenericLine("# Extent description", false);
  for (const CVMDKExtentPlan::CExtent& extent : plan.extents)
    descriptor->addExtentEntry(new CVMDKExtentInfo(String("RW"), extent.grains * 128, String("SPARSE"), extent.name, -1));
  descriptor->addGenericLine("", false);
  descriptor->addGenericLine("# The Disk Data Base", false);
  descriptor->addGenericLine("#DDB", false);
  descriptor->setAdapterType("lsilogic");
  // The usual CHS geometry of large disks: 255 heads, 63 sectors per track.
  descriptor->setGeometrySectors(63);
  descriptor->setGeometryHeads(255);
  descriptor->setGeometryCylinders((plan.sectors + 16064) / 16065);

  basq::TBuffer<unsigned char> pad(size_t(std::max<int64_t>(D * 512, 65536)));
  if (!embedded) {
    basq::P<basq::IIOStream> s = openVMDKFileStream(fileSystem, mainFileURI, basq::IIOStream::accessReadWrite);
    s->setLength(0);
    descriptor->store(*s, int(D * 512), pad);
    s->close();
  }
  const basq::CURI folder = mainFileURI.getParent();
  for (size_t i = 0; i < plan.extents.size(); ++i) {
    const basq::CURI uri = folder << plan.extents[i].name;
    fileSystem->deleteFile(uri, true);
    if (i >= 1 && creation.createExtentFilesOnDemand) continue;
    createEmptyVMDKSparseExtentFile(fileSystem, uri, compressed, plan.extents[i].grains, 128, pad,
                                    i == 0 && embedded ? descriptor.get() : nullptr, D, keyHash);
  }
  return new CVMDKDisk(fileSystem, mainFileURI, basq::IIOStream::accessReadWrite, password, creation.compressionLevel,
                       nullptr, nullptr, containingFolder);
}

basq::P<CVMDKDataPreparer> CVMDKDisk::createDataPreparer() const {
  return new CVMDKDataPreparer(m_grainSizeSectors, m_compressed, m_compressionLevel);
}

}  // namespace diskform
