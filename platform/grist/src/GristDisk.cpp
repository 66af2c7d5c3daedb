/*
 * Keeps a virtual disk as one write-once object per stored grain and finds the current data
 * through an in-memory map from grain index to version. A write passes through prepareData, is
 * queued by writePreparedGristData, and is stored by a worker thread, which changes the map only
 * after the object has its final name. Reads take the version from the map and check the decoded
 * object against its digest. m_mutex guards the map, queue and counts shared by callers and
 * workers, while grain files are read and written outside it. A child's own writes can be found
 * again only after finalize has stored its map.
 */
#include "grist/GristDisk.h"

#include <lz4.h>

#include <algorithm>
#include <cstring>

#include "basq/Log.h"
#include "basq/Stream.h"
#include "basq/Thread.h"
#include "reliq/CipherManager.h"
#include "reliq/DigestManager.h"
#include "reliq/OpenSSLInit.h"
#include "reliq/PasswordKeyCache.h"

namespace grist {

using basq::CError;
using basq::CFileCorruptedError;
using basq::CFileSystemError;
using basq::CInvalidArgError;
using basq::CProps;
using basq::CURI;
using basq::IFileSystem;
using basq::P;
using basq::PC;
using basq::String;
using Key = basq::TCryptBuffer<unsigned char>;

namespace {

// Each kind of file has its own ID, so a file of another kind is refused before its fields are
// read. The disk header and the child map lie inside an auxiliary frame and so carry two IDs:
// kAuxMagic at offset 0 and their own at offset 12.
const char kAuxMagic[8] = {'G', 'R', 'S', 'T', 'A', 'U', 'X', '1'};
const char kDiskMagic[8] = {'G', 'R', 'S', 'T', 'D', 'I', 'S', 'K'};
const char kChildMagic[8] = {'G', 'R', 'S', 'T', 'C', 'H', 'L', 'D'};
const char kGrainMagic[4] = {'G', 'R', 'G', 'N'};
// The flag byte follows the grain ID unencrypted, so an object itself says whether it needs a key.
// The kind byte is the first byte of the body and is encrypted with it.
constexpr unsigned char kFlagEncrypted = 1, kFlagZero = 0x80;
constexpr unsigned char kKindRaw = 1, kKindLZ4 = 2;
// The largest raw grain object, 64 MiB plus 26 bytes, stays well below this limit for files read
// whole. A higher grain limit would have to keep that so, and also fit the int sizes the cipher
// and LZ4 calls take.
constexpr int64_t kMaxFileBytes = int64_t(1) << 30;
constexpr int32_t kMaxGrainSize = 64 << 20;
constexpr int kMD5 = 16;
const char* const kCipher = "aes256cbc";

Bytes md5Of(const void* data, size_t n) { return reliq::CDigestManager::get().getType("md5")->digestOf(data, n); }

// Hashes the key followed by the text without its closing zero byte. A change to the text or the
// order would make existing encrypted disks refuse their right password.
Bytes keyCheckOf(const Key& key) {
  Bytes in(key.getData(), key.getUsed());
  static const char kText[] = "grist key check";
  in.append(reinterpret_cast<const unsigned char*>(kText), sizeof kText - 1);
  return reliq::CDigestManager::get().getType("sha256")->digestOf(in.getData(), in.getUsed());
}

// Returns null for an unencrypted disk, and the rest of the code takes a null key to mean no
// encryption. For an encrypted disk a wrong password fails here, not at the first grain read.
PC<Key> keyFor(const CGristDiskHeader& h, const String& password, const CURI& folder) {
  if (!h.m_encrypted) {
    if (!password.isEmpty()) basq::logWarning("A password was given for the unencrypted grist disk in '" +
                                        folder.toString(true) + "'; it is not used.");
    return PC<Key>();
  }
  if (password.isEmpty())
    throw CError("The grist disk is encrypted and no password was given", "grist", 2,
                 CProps{{"diskFolder", folder.toString(true)}});
  reliq::CPasswordKeyCache cache(basq::TCryptBuffer<char>::fromString(password.toUTF8()));
  // create must ask for the same key length, salt and iteration count, or the check value below
  // never matches.
  PC<Key> key = cache.getKey(32, h.m_salt, h.m_iterations);
  if (!(keyCheckOf(*key) == h.m_keyCheck))
    throw CError("The password does not open the grist disk", "grist", 3,
                 CProps{{"diskFolder", folder.toString(true)}});
  return key;
}

// Writes the fields shared by the disk header and the child map, in the order readHeaderFields
// takes them. m_epoch is left out: CGristDiskHeader::store adds it, and a child map has none, so
// the constructor derives a child's epoch from its grain versions.
void writeHeaderFields(basq::CDataOutStream& out, const CGristDiskHeader& h) {
  out.writeInt64(h.m_size).writeInt32(h.m_sectorSize).writeInt32(h.m_grainSize).writeString(h.m_compression);
  out.writeBool(h.m_encrypted).writeUInt64(h.m_salt).writeInt32(h.m_iterations);
  out.writeUInt32(static_cast<uint32_t>(h.m_keyCheck.getUsed())).write(h.m_keyCheck.getData(),
                                                                       int64_t(h.m_keyCheck.getUsed()));
}

void readHeaderFields(basq::CDataInStream& in, CGristDiskHeader& h, const String& what) {
  h.m_size = in.readInt64();
  h.m_sectorSize = in.readInt32();
  h.m_grainSize = in.readInt32();
  h.m_compression = in.readString();
  h.m_encrypted = in.readBool();
  h.m_salt = in.readUInt64();
  h.m_iterations = in.readInt32();
  const uint32_t n = in.readUInt32();
  auto bad = [&](const char* why) {
    throw CFileCorruptedError("The grist disk header is damaged: " + String(why), CProps{{"file", what}});
  };
  // The length is checked before the buffer is sized by it. 32 is the length of a SHA-256 value; 0
  // stands for no key and is refused further down when the encrypted flag is set.
  if (n != 32 && n != 0) bad("key check length");
  h.m_keyCheck.setUsed(n);
  in.read(h.m_keyCheck.getData(), n);
  const int32_t s = h.m_sectorSize;
  // s & (s - 1) is zero only for powers of two: 512 & 511 is 0, while 768 & 767 is 512 and is
  // refused. The next check then makes the grain size at least 512, so later divisions by it
  // cannot be by zero.
  if (s < 512 || s > 65536 || (s & (s - 1)) != 0) bad("sector size");
  if (h.m_grainSize < s || h.m_grainSize > kMaxGrainSize || h.m_grainSize % s != 0) bad("grain size");
  if (h.m_size < 0) bad("disk size");
  if (!h.m_compression.isEmpty() && h.m_compression != u"lz4") bad("compression");
  // The iteration count comes from the file and sets how long deriving the key takes, so it is
  // bounded before use.
  if (h.m_encrypted && (h.m_iterations < 1 || h.m_iterations > reliq::kMaxStoredKeyIterations || n != 32))
    bad("key parameters");
}

// The path from `from` to `to` as "../" steps and names.
String relativePath(const CURI& from, const CURI& to) {
  // Climbs until the target lies below the folder reached. From b/base/d to b/rev1/d it climbs
  // twice, to b, and gives "../../rev1/d", which resolvePath turns back into the target.
  CURI ancestor = from.toNormalized();
  const CURI target = to.toNormalized();
  String up;
  while (!ancestor.contains(target)) {
    CURI parent = ancestor.getParent();
    // A parent that is empty or equal to the folder itself means the top was reached; without this
    // test the loop would not end.
    if (parent == ancestor || parent.isEmpty())
      throw CInvalidArgError("grist relativePath", "The folders share no ancestor",
                             CProps{{"from", from.toString(true)}, {"to", to.toString(true)}});
    ancestor = parent;
    up += u"../";
  }
  return up + target.toRelative(ancestor).getPath();
}

// The folder a child and its base must both lie in: two levels above
// either, where the image backup keeps its revisions and its base.
CURI commonFolderOf(const CURI& folder) { return folder.toNormalized().getParent().getParent(); }

// A stored location: "../" steps, then names. Stored text must not lead a
// reader or the sweeper out of the folder that holds the disks.
CURI resolvePath(const CURI& from, const String& rel, const CURI& within) {
  auto damaged = [&]() {
    return CFileCorruptedError("A grist location is damaged or leads out of its folder",
                               CProps{{"location", rel}, {"folder", within.toString(true)}});
  };
  if (within.isEmpty()) throw damaged();
  CURI at = from.toNormalized();
  String rest = rel;
  // Upward steps are accepted only at the start. The names after them are checked one by one, so a
  // text such as "../a/../../x" cannot climb again after its first name.
  while (rest.startsWith(u"../")) {
    at = at.getParent();
    if (at.isEmpty()) throw damaged();
    rest = rest.substr(3);
  }
  if (!rest.isEmpty())
    for (const String& name : rest.split(u'/'))
      if (name.isEmpty() || name == u"." || name == u".." || name.contains(u'\\') || name.contains(u'\0'))
        throw damaged();
  const CURI out = rest.isEmpty() ? at : at << rest;
  // The steps may pass above the allowed folder on the way; what counts is that the end point lies
  // inside it.
  if (!within.contains(out)) throw damaged();
  return out;
}

CURI grainsFolder(const CURI& folder) { return folder << "grains"; }
// Shifting by 10 puts 1024 neighbouring grains into one folder: index 5000 goes to folder 4,
// together with 4096 to 5119. Writing and reading both use this, so another shift would make
// readGrain miss objects already stored.
CURI grainSubFolder(const CURI& folder, int64_t index) {
  return grainsFolder(folder) << basq::toHexString(static_cast<uint64_t>(index) >> 10);
}

bool isNotFound(const CError& e) { return CFileSystemError::getProblem(e) == CFileSystemError::notFound; }

// Lists the base's grain objects: the newest version per index, and every
// object name with its folder (tmp- names included) for the sweeper.
void listGrains(IFileSystem* fs, const CURI& folder, CGrainMap* newest,
                std::vector<std::pair<CURI, std::pair<int64_t, uint64_t>>>* all, std::vector<CURI>* temps) {
  P<basq::IFolderContentsIterator> subs;
  try {
    subs = fs->getFolderContents(grainsFolder(folder));
  } catch (const CError& e) {
    // Without a grains folder nothing has been stored yet, and the outputs stay as they are. Other
    // failures go to the caller, since a listing wrongly taken as empty would drop grains from the
    // map.
    if (isNotFound(e)) return;
    throw;
  }
  std::vector<String> subNames;
  while (subs->nextItem()) subNames.push_back(subs->getItemName());
  for (const String& sub : subNames) {
    const CURI subURI = grainsFolder(folder) << sub;
    P<basq::IFolderContentsIterator> it;
    try {
      it = fs->getFolderContents(subURI);
    } catch (const CError& e) {
      if (isNotFound(e)) continue;
      throw;
    }
    while (it->nextItem()) {
      const String name = it->getItemName();
      int64_t index;
      uint64_t version;
      bool zero;
      if (detail::parseGrainObjectName(name, index, version, &zero)) {
        if (newest) {
          CGrainRef& ref = (*newest)[index];
          // The higher version wins, so the listing order does not matter. A new entry starts at
          // version 0, so equality must count for an object of version 0 to set its zero mark.
          if (version >= ref.version) ref = CGrainRef{version, zero, false};
        }
        if (all) all->push_back({subURI << name, {index, version}});
      } else if (temps && name.startsWith(u"tmp-")) {
        // Files whose names have neither form are not reported, so the sweep leaves them alone.
        temps->push_back(subURI << name);
      }
    }
  }
}

Bytes childEntryFor(const String& childRelative) {
  Bytes payload;
  basq::CBufferStream s(&payload);
  basq::CDataOutStream(s).writeString(childRelative);
  return CGristDiskAuxFileBase::frame(payload);
}

// The name is the MD5 of the UTF-8 path as 32 hexadecimal digits, so a path with slashes fits into
// one file name. The same path gives the same name, so making a child again replaces its entry.
// The path itself is kept in the entry's content.
String childEntryName(const String& childRelative) {
  const std::string utf8 = childRelative.toUTF8();
  const Bytes d = md5Of(utf8.data(), utf8.size());
  String name;
  for (size_t i = 0; i < d.getUsed(); ++i) {
    static const char kHex[] = "0123456789abcdef";
    name += char16_t(kHex[d[i] >> 4]);
    name += char16_t(kHex[d[i] & 15]);
  }
  return name + u".child";
}

// Deletes the base's objects that neither its newest map nor a child's map
// references. A child that cannot be read (but exists) stops the sweep.
void sweepBase(IFileSystem* fs, const CURI& baseFolder) {
  CGrainMap newest;
  std::vector<std::pair<CURI, std::pair<int64_t, uint64_t>>> all;
  std::vector<CURI> temps;
  // The objects are listed before the children are read. A grain stored after this point is not in
  // the list, so this sweep cannot delete it.
  listGrains(fs, baseFolder, &newest, &all, &temps);
  std::set<std::pair<int64_t, uint64_t>> keep;
  // Example: grain 7 has versions 1, 2 and 5, and a child froze version 2. Version 5 stays as the
  // newest, 2 stays for the child, and 1 is deleted.
  for (const auto& [index, ref] : newest) keep.insert({index, ref.version});

  const CURI children = baseFolder << "children";
  std::vector<String> entries;
  try {
    P<basq::IFolderContentsIterator> it = fs->getFolderContents(children);
    while (it->nextItem())
      if (it->getItemName().endsWith(u".child")) entries.push_back(it->getItemName());
  } catch (const CError& e) {
    if (!isNotFound(e)) throw;
  }
  for (const String& entry : entries) {
    const CURI entryURI = children << entry;
    try {
      Bytes payload = CGristDiskAuxFileBase::unframe(detail::readWholeFile(fs, entryURI), entryURI.toString(true));
      basq::CBufferStream s(&payload);
      const CURI childFolder =
          resolvePath(baseFolder, basq::CDataInStream(s).readString(), commonFolderOf(baseFolder));
      Bytes mapFile;
      try {
        mapFile = detail::readWholeFile(fs, childFolder << CGristDisk::getChildMapFileName());
      } catch (const CError& e) {
        // Only a map reported as not found counts as a deleted child. Other failures go to the
        // outer handler, which ends the sweep before any grain object is deleted.
        if (!isNotFound(e)) throw;
        // The child was deleted: it references nothing any more.
        fs->deleteFile(entryURI, true);
        continue;
      }
      String baseRelative;
      CGristDiskHeader h;
      CGrainMap map;
      detail::parseChildMap(mapFile, baseRelative, h, map, childFolder.toString(true));
      // A child's own objects lie in its own folder and are not among those listed here, so they
      // claim nothing in the base.
      for (const auto& [index, ref] : map)
        if (!ref.own) keep.insert({index, ref.version});
    } catch (const CError& e) {
      basq::logError(e, "Not sweeping the grist disk in '" + baseFolder.toString(true) +
                            "': a child's map cannot be read");
      // Going on with the next child would not do: this child's references are unknown, and an
      // object that looks unreferenced may be one of them.
      return;
    }
  }
  for (const auto& [uri, key] : all)
    if (!keep.count(key)) fs->deleteFile(uri, true);
  // Temporary files are deleted whether or not a store is still writing them, so the caller has to
  // let its stores end first.
  for (const CURI& uri : temps) fs->deleteFile(uri, true);
}

}  // namespace

// ---- header and auxiliary files ----

Bytes CGristDiskAuxFileBase::frame(const Bytes& payload) {
  // Layout: 8 bytes ID, 4 bytes payload length, the payload, then 16 bytes MD5 of the payload. A
  // payload of 100 bytes makes a file of 128.
  Bytes out;
  basq::CBufferStream s(&out);
  basq::CDataOutStream d(s);
  d.write(kAuxMagic, 8).writeUInt32(static_cast<uint32_t>(payload.getUsed()));
  d.write(payload.getData(), int64_t(payload.getUsed()));
  const Bytes sum = md5Of(payload.getData(), payload.getUsed());
  d.write(sum.getData(), kMD5);
  return out;
}

Bytes CGristDiskAuxFileBase::unframe(const Bytes& file, const String& what) {
  // The smallest frame, with an empty payload, has 28 bytes. The size test comes first and keeps
  // the reads of the ID and the length inside the buffer.
  if (file.getUsed() < 8 + 4 + kMD5 || std::memcmp(file.getData(), kAuxMagic, 8) != 0)
    throw CFileCorruptedError("A grist file does not start with its file ID", CProps{{"file", what}});
  uint32_t n;
  std::memcpy(&n, file.getData() + 8, 4);  // little-endian hosts only, as the data streams
  // The length must match exactly, so a cut file and one with bytes added are both refused before
  // the digest is computed over n bytes.
  if (file.getUsed() != 12 + size_t(n) + kMD5)
    throw CFileCorruptedError("A grist file has the wrong length", CProps{{"file", what}});
  const Bytes sum = md5Of(file.getData() + 12, n);
  if (std::memcmp(sum.getData(), file.getData() + 12 + n, kMD5) != 0)
    throw CFileCorruptedError("A grist file is damaged (its checksum differs)", CProps{{"file", what}});
  return Bytes(file.getData() + 12, n);
}

Bytes CGristDiskAuxFileBase::loadAuxFile(IFileSystem* fs, const CURI& folder, const String& name) {
  const CURI uri = folder << name;
  return unframe(detail::readWholeFile(fs, uri), uri.toString(true));
}

void CGristDiskAuxFileBase::storeAuxFile(IFileSystem* fs, const CURI& folder, const String& name,
                                         const Bytes& bytes) {
  detail::storeFileAtomically(fs, folder << name, frame(bytes));
}

void CGristDiskHeader::setSize(int64_t size) {
  if (size < 0) throw CInvalidArgError("CGristDiskHeader::setSize", "negative size", CProps{{"size", basq::toString(size)}});
  m_size = size;
}

void CGristDiskHeader::load(IFileSystem* fs, const CURI& folder) {
  const String what = (folder << getFileName()).toString(true);
  Bytes payload = CGristDiskAuxFileBase::loadAuxFile(fs, folder, getFileName());
  basq::CBufferStream s(&payload);
  basq::CDataInStream in(s);
  char magic[8];
  in.read(magic, 8);
  if (std::memcmp(magic, kDiskMagic, 8) != 0)
    throw CFileCorruptedError("The file is not a grist disk header", CProps{{"file", what}});
  const int32_t version = in.readInt32();
  if (version != 1)
    throw CFileCorruptedError("The grist disk header has an unknown version",
                              CProps{{"file", what}, {"version", basq::toString(version)}});
  // The order must match store: ID, version, shared fields, epoch. An added field would shift
  // whatever follows it, so it needs a new version number.
  readHeaderFields(in, *this, what);
  m_epoch = in.readUInt64();
}

void CGristDiskHeader::store(IFileSystem* fs, const CURI& folder) const {
  Bytes payload;
  basq::CBufferStream s(&payload);
  basq::CDataOutStream out(s);
  out.write(kDiskMagic, 8).writeInt32(1);
  writeHeaderFields(out, *this);
  out.writeUInt64(m_epoch);
  CGristDiskAuxFileBase::storeAuxFile(fs, folder, getFileName(), payload);
}

// ---- detail ----

namespace detail {

Bytes readWholeFile(IFileSystem* fs, const CURI& uri) {
  P<basq::IIOStream> in = fs->createStream(uri, basq::IIOStream::accessRead, basq::TFlags<basq::IIOStream::Flags>());
  const int64_t n = in->getLength();
  // The size is bounded before the buffer is made, so a damaged or wrong file cannot ask for
  // memory without limit.
  if (n < 0 || n > kMaxFileBytes)
    throw CFileCorruptedError("A grist file is too large", CProps{{"file", uri.toString(true)}, {"size", basq::toString(n)}});
  Bytes out(static_cast<size_t>(n));
  in->read(out.getData(), n);
  in->close();
  return out;
}

void storeFileAtomically(IFileSystem* fs, const CURI& uri, const Bytes& bytes) {
  const CURI temp = uri.getParent() << ("tmp-" + uri.getName());
  Bytes copy(bytes);
  basq::CBufferStream in(&copy);
  P<basq::IBackgroundOp> op = fs->backgroundStore(temp, int64_t(copy.getUsed()), &in, true, nullptr);
  // The move comes only after the store has ended without error, so a failed store leaves the old
  // file in place. The stream and its buffer are locals, which is one more reason to wait here.
  op->waitFinished(-1);
  op->throwErrorIfFailed();
  fs->moveFileOrFolder(temp, uri, true);
}

// Example: "1388-400000001.grain" gives index 5000 and version 0x400000001. The outputs may have
// changed even when the result is false, so they count only on true.
bool parseGrainObjectName(const String& name, int64_t& index, uint64_t& version, bool* zero) {
  const bool isZero = name.endsWith(u".zero");
  if (!isZero && !name.endsWith(u".grain")) return false;
  if (zero) *zero = isZero;
  const String stem = name.substr(0, name.size() - (isZero ? 5 : 6));
  const size_t dash = stem.find(u'-');
  // Each number must have 1 to 16 digits. 16 hexadecimal digits fill 64 bits exactly, so the
  // conversion below cannot overflow.
  if (dash == String::npos || dash == 0 || dash + 1 >= stem.size() || dash > 16 || stem.size() - dash - 1 > 16)
    return false;
  auto hex = [](const String& t, uint64_t& v) {
    v = 0;
    for (char16_t c : t) {
      int d = c >= u'0' && c <= u'9' ? c - u'0' : c >= u'a' && c <= u'f' ? c - u'a' + 10 : -1;
      if (d < 0) return false;
      v = v * 16 + uint64_t(d);
    }
    return true;
  };
  uint64_t i;
  // The map is keyed by int64_t, and a larger index would turn negative in the cast.
  if (!hex(stem.substr(0, dash), i) || !hex(stem.substr(dash + 1), version) || i > uint64_t(INT64_MAX)) return false;
  index = static_cast<int64_t>(i);
  return true;
}

void checkPreparedGrain(const Bytes& prepared, int32_t grainSize, bool encrypted) {
  auto bad = [](const char* why) {
    throw CInvalidArgError("CGristDisk::writePreparedGristData", "The data is not a prepared grain: " + String(why));
  };
  if (prepared.getUsed() < 5 || std::memcmp(prepared.getData(), kGrainMagic, 4) != 0) bad("no grain ID");
  // The flag must match exactly, so grains prepared for an encrypted disk are refused by a plain
  // one and the other way round. Zero grain objects are refused too; those are asked for with null
  // data.
  if (prepared[4] != (encrypted ? kFlagEncrypted : 0)) bad("flags of another disk");
  // Everything after the flag is ciphertext here, so kind and length cannot be checked without
  // decrypting.
  if (encrypted) return;
  if (prepared.getUsed() < 5 + 5 + kMD5) bad("too short");
  uint32_t n;
  // Offsets in a plain object: 5 kind, 6 length, 10 MD5, 26 data. A raw grain of 1 MiB is
  // therefore 1048602 bytes long.
  std::memcpy(&n, prepared.getData() + 6, 4);
  const unsigned char kind = prepared[5];
  if ((kind != kKindRaw && kind != kKindLZ4) || prepared.getUsed() != 5 + 5 + kMD5 + size_t(n) ||
      (kind == kKindRaw && n != uint32_t(grainSize)))
    bad("wrong kind or length");
}

void decodeGrainObject(const Bytes& object, int32_t grainSize, const Key* key, Bytes& out, const String& what) {
  auto bad = [&](const char* why) {
    throw CFileCorruptedError("A grist grain object is damaged: " + String(why), CProps{{"file", what}});
  };
  if (object.getUsed() < 5 || std::memcmp(object.getData(), kGrainMagic, 4) != 0) bad("no grain ID");
  const unsigned char flags = object[4];
  // Shrinking to 0 first makes the whole grain count as growth, which the code relies on setUsed
  // to fill with zeros. A zero grain is then complete, whatever the buffer held before.
  out.setUsed(0);
  out.setUsed(static_cast<size_t>(grainSize));
  // A zero grain is just ID and flag, five bytes, on encrypted disks as well, so this test comes
  // before the key is considered.
  if (flags == kFlagZero) {
    if (object.getUsed() != 5) bad("zero grain with data");
    return;
  }
  if (flags & ~kFlagEncrypted) bad("unknown flags");
  Bytes plain;
  const unsigned char* body = object.getData() + 5;
  size_t bodySize = object.getUsed() - 5;
  if (flags & kFlagEncrypted) {
    if (!key) bad("encrypted, but the disk has no key");
    try {
      reliq::CCipherManager::get().getCipher(kCipher)->decrypt(*key, body, static_cast<int>(bodySize), plain, false,
                                                               nullptr);
    } catch (const CError&) {
      bad("it does not decrypt");
    }
    body = plain.getData();
    bodySize = plain.getUsed();
  } else if (key) {
    bad("not encrypted on an encrypted disk");
  }
  if (bodySize < 1 + 4 + kMD5) bad("too short");
  const unsigned char kind = body[0];
  uint32_t n;
  std::memcpy(&n, body + 1, 4);
  const unsigned char* sum = body + 5;
  const unsigned char* data = body + 5 + kMD5;
  // bodySize is at least 21 here, so the subtraction cannot wrap. After this test n is known to
  // lie within the body, which the copy and the decompression rely on.
  if (bodySize - (5 + kMD5) != n) bad("wrong length");
  if (kind == kKindRaw) {
    if (n != uint32_t(grainSize)) bad("wrong raw length");
    std::memcpy(out.getData(), data, n);
  } else if (kind == kKindLZ4) {
    // LZ4_decompress_safe writes no more than grainSize bytes and returns a negative value for
    // malformed input. A shorter result is refused too, since an object holds a whole grain.
    const int got = LZ4_decompress_safe(reinterpret_cast<const char*>(data), reinterpret_cast<char*>(out.getData()),
                                        static_cast<int>(n), grainSize);
    if (got != grainSize) bad("it does not decompress");
  } else {
    bad("unknown kind");
  }
  // The digest is that of the whole raw grain, so it also checks the result of decryption and
  // decompression.
  const Bytes check = md5Of(out.getData(), out.getUsed());
  if (std::memcmp(check.getData(), sum, kMD5) != 0) bad("its digest differs");
}

Bytes makeChildMap(const String& baseRelative, const CGristDiskHeader& header, const CGrainMap& map) {
  Bytes out;
  basq::CBufferStream s(&out);
  basq::CDataOutStream d(s);
  d.write(kChildMagic, 8).writeInt32(1).writeString(baseRelative);
  writeHeaderFields(d, header);
  d.writeInt64(int64_t(map.size()));
  // The map iterates by rising index, the order parseChildMap insists on. Flag bit 1 means zero
  // and bit 2 own, so 3 is an all-zero grain the child wrote itself.
  for (const auto& [index, ref] : map)
    d.writeInt64(index).writeUInt64(ref.version).writeUInt8((ref.zero ? 1 : 0) | (ref.own ? 2 : 0));
  return CGristDiskAuxFileBase::frame(out);
}

void parseChildMap(const Bytes& file, String& baseRelative, CGristDiskHeader& header, CGrainMap& map,
                   const String& what) {
  Bytes payload = CGristDiskAuxFileBase::unframe(file, what);
  basq::CBufferStream s(&payload);
  basq::CDataInStream in(s);
  char magic[8];
  in.read(magic, 8);
  if (std::memcmp(magic, kChildMagic, 8) != 0)
    throw CFileCorruptedError("The file is not a grist child map", CProps{{"file", what}});
  const int32_t version = in.readInt32();
  if (version != 1)
    throw CFileCorruptedError("The grist child map has an unknown version", CProps{{"file", what}, {"version", basq::toString(version)}});
  baseRelative = in.readString();
  readHeaderFields(in, header, what);
  const int64_t count = in.readInt64();
  // An entry takes 17 bytes: 8 for the index, 8 for the version, 1 for the flags. A payload of
  // 1700 bytes can thus hold at most 100 entries, and a larger count is refused before the loop.
  if (count < 0 || count > int64_t(payload.getUsed()) / 17)
    throw CFileCorruptedError("The grist child map is damaged: count", CProps{{"file", what}});
  const int64_t grains = header.m_size / header.m_grainSize + (header.m_size % header.m_grainSize != 0);
  int64_t last = -1;
  map.clear();
  for (int64_t i = 0; i < count; ++i) {
    const int64_t index = in.readInt64();
    const uint64_t v = in.readUInt64();
    const uint8_t flags = in.readUInt8();
    // Strictly rising indexes rule out duplicates and make the insertion hint at the end right.
    // Starting from -1 also refuses negative indexes.
    if (index <= last || index >= grains || (flags & ~3))
      throw CFileCorruptedError("The grist child map is damaged: entry", CProps{{"file", what}, {"entry", basq::toString(i)}});
    last = index;
    map.emplace_hint(map.end(), index, CGrainRef{v, (flags & 1) != 0, (flags & 2) != 0});
  }
  if (!in.isEndOfStream()) throw CFileCorruptedError("The grist child map has trailing bytes", CProps{{"file", what}});
}

}  // namespace detail

// ---- preparer ----

void CGristDataPreparer::prepareData(const unsigned char* raw, size_t size, Bytes& out) const {
  if (size > size_t(m_grainSize))
    throw CInvalidArgError("CGristDataPreparer::prepareData", "more than one grain",
                           CProps{{"size", basq::toString(int64_t(size))}, {"grainSize", basq::toString(m_grainSize)}});
  Bytes grain;
  grain.assign(raw, size);
  // Fills a short grain up with zeros, so that every object decodes to exactly one grain. All-zero
  // data is not detected here; a caller that wants a zero grain passes null to
  // writePreparedGristData.
  grain.setUsed(size_t(m_grainSize));
  const Bytes* src = &grain;
  Bytes body;
  // Body layout: kind at 0, length at 1, MD5 at 5, data from 21. Kind and length are filled in
  // last, once the choice between raw and LZ4 is made.
  body.setUsed(1 + 4 + kMD5);
  const Bytes sum = md5Of(src->getData(), src->getUsed());
  std::memcpy(body.getData() + 5, sum.getData(), kMD5);
  uint32_t n = 0;
  unsigned char kind = kKindRaw;
  if (m_compress) {
    // LZ4_compressBound gives the worst-case output size, so the compression cannot run out of
    // room. The buffer is cut to the size really used further down.
    const int bound = LZ4_compressBound(m_grainSize);
    body.setUsed(5 + kMD5 + size_t(bound));
    const int got = LZ4_compress_default(reinterpret_cast<const char*>(src->getData()),
                                         reinterpret_cast<char*>(body.getData() + 5 + kMD5), m_grainSize, bound);
    // With grains of 1048576 bytes, a result of 1048575 is kept as LZ4, while one of 1048576 is
    // dropped and the grain stored raw.
    if (got > 0 && got < m_grainSize) {
      kind = kKindLZ4;
      n = uint32_t(got);
    }
  }
  if (kind == kKindRaw) {
    // Drops what a compression attempt left after the digest before the raw bytes are added.
    body.setUsed(5 + kMD5);
    body.append(src->getData(), src->getUsed());
    n = uint32_t(m_grainSize);
  }
  body.setUsed(5 + kMD5 + n);
  body[0] = kind;
  std::memcpy(body.getData() + 1, &n, 4);
  out.assign(reinterpret_cast<const unsigned char*>(kGrainMagic), 4);
  if (m_key) {
    out.append(kFlagEncrypted);
    // The ciphertext has to follow the ID and flag already in out. Kind, length and digest are
    // encrypted together with the data.
    reliq::CCipherManager::get().getCipher(kCipher)->encrypt(*m_key, body.getData(), static_cast<int>(body.getUsed()),
                                                             out, true, nullptr);
  } else {
    out.append(static_cast<unsigned char>(0));
    out.append(body.getData(), body.getUsed());
  }
}

// ---- storer ----

bool CGristStorer::waitFinished(int64_t timeoutMillis) {
  std::unique_lock<std::mutex> lock(m_mutex);
  // The predicate guards both waits against spurious wake-ups and lets a call made after the end
  // return at once.
  if (timeoutMillis < 0) {
    m_cond.wait(lock, [&] { return m_done; });
    return true;
  }
  return m_cond.wait_for(lock, std::chrono::milliseconds(timeoutMillis), [&] { return m_done; });
}

PC<CError> CGristStorer::getError() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Null can mean success or not finished yet, so callers need to wait before they read it as
  // success.
  return m_done ? m_error : PC<CError>();
}

double CGristStorer::getProgress() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_progress;
}

void CGristStorer::finish(const CError* error) {
  // The listener is taken out under the lock but called without it, so it can use the storer's
  // getters without a deadlock.
  P<basq::IDoneListener> listener;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (error) m_error = error->clone();
    m_progress = 1;
    m_done = true;
    listener = std::move(m_listener);
  }
  m_cond.notify_all();
  if (listener) {
    try {
      listener->onDone(error);
    } catch (const std::exception& e) {
      // This runs on a worker thread, where an exception leaving the thread function would end the
      // process.
      basq::logError(e, "A grist store's done listener failed");
    }
  }
}

// ---- disk ----

void CGristDisk::create(IFileSystem* fs, const CURI& folder, int64_t size, int sectorSize, const String& password,
                        const String& compression, int grainSize) {
  CGristDiskHeader h;
  h.setSize(size);
  h.m_sectorSize = sectorSize;
  h.m_grainSize = grainSize == -1 ? CGristDiskHeader::kDefaultGrainSize : grainSize;
  // Checked before anything is written, so refused arguments leave no folder behind.
  if (sectorSize < 512 || (sectorSize & (sectorSize - 1)) != 0 || h.m_grainSize < sectorSize ||
      h.m_grainSize % sectorSize != 0 || h.m_grainSize > kMaxGrainSize)
    throw CInvalidArgError("CGristDisk::create", "bad sector or grain size",
                           CProps{{"sectorSize", basq::toString(sectorSize)}, {"grainSize", basq::toString(grainSize)}});
  if (!compression.isEmpty() && compression != u"lz4")
    throw CInvalidArgError("CGristDisk::create", "unknown compression", CProps{{"compression", compression}});
  h.m_compression = compression;
  if (!password.isEmpty()) {
    h.m_encrypted = true;
    // A random salt gives disks with the same password different keys. The header gets the salt,
    // the count and the check value, not the key.
    reliq::generateRandomBytes(&h.m_salt, sizeof h.m_salt);
    h.m_iterations = CGristDiskHeader::kKeyIterations;
    reliq::CPasswordKeyCache cache(basq::TCryptBuffer<char>::fromString(password.toUTF8()));
    h.m_keyCheck = keyCheckOf(*cache.getKey(32, h.m_salt, h.m_iterations));
  }
  fs->ensureFolderExists(folder, 511);
  h.store(fs, folder);
}

void CGristDisk::createChild(IFileSystem* fs, const CURI& childFolder, const CURI& baseFolder, ChildType type) {
  if (type != childTypeFrozenMap)
    throw CInvalidArgError("CGristDisk::createChild", "unknown child type", CProps{{"type", basq::toString(int(type))}});
  const CURI common = commonFolderOf(childFolder);
  // Tested both ways because both locations are resolved later: a sweep finds the child from the
  // base, and an opened child finds the base from its own folder. For b/base/d and b/rev1/d the
  // common folder is b in both cases.
  if (common.isEmpty() || !common.contains(baseFolder) || !commonFolderOf(baseFolder).contains(childFolder))
    throw CInvalidArgError("CGristDisk::createChild", "the child and its base lie in different folders",
                           CProps{{"childFolder", childFolder.toString(true)}, {"baseFolder", baseFolder.toString(true)}});
  CGristDiskHeader h;
  h.load(fs, baseFolder);
  CGrainMap map;
  // This listing is the state the child is frozen at; grains stored in the base afterwards get
  // other versions and do not enter its map.
  listGrains(fs, baseFolder, &map, nullptr, nullptr);
  // The base learns of the child before the child's map exists, so no sweep
  // can ever miss a map that references objects.
  const String childRelative = relativePath(baseFolder, childFolder);
  fs->ensureFolderExists(baseFolder << "children", 511);
  detail::storeFileAtomically(fs, baseFolder << "children" << childEntryName(childRelative),
                              childEntryFor(childRelative));
  fs->ensureFolderExists(childFolder, 511);
  detail::storeFileAtomically(fs, childFolder << getChildMapFileName(),
                              detail::makeChildMap(relativePath(childFolder, baseFolder), h, map));
  sweepBase(fs, baseFolder);
}

CGristDisk::CGristDisk(IFileSystem* fs, const CURI& folder, const String& password, basq::IIOStream::Access access,
                       int parallelOps)
    : m_fs(fs), m_folder(folder), m_baseFolder(folder), m_parallelOps(std::max(1, parallelOps)) {
  if (!fs) throw CInvalidArgError("CGristDisk constructor", "no file system");
  m_writable = (access & basq::IIOStream::accessWrite) != 0;
  const CURI childMap = folder << getChildMapFileName();
  // The map file alone decides that this is a child. Its header fields are the copy of the base's
  // kept in the map, so the base's password opens the child and no gristdisk.info is read.
  if (fs->fileExists(childMap)) {
    m_isChild = true;
    String baseRelative;
    detail::parseChildMap(detail::readWholeFile(fs, childMap), baseRelative, m_header, m_map,
                          childMap.toString(true));
    m_baseFolder = resolvePath(folder, baseRelative, commonFolderOf(folder));
  } else {
    m_header.load(fs, folder);
    loadBaseMap();
  }
  // The password is checked before the epoch is raised, so a wrong one fails without changing the
  // disk.
  m_key = keyFor(m_header, password, folder);
  if (m_writable && !m_isChild) {
    // Versions written from now on rise above every version stored so far.
    uint64_t highest = 0;
    for (const auto& [index, ref] : m_map) highest = std::max(highest, ref.version);
    // The epoch is the high half of a version. With a highest stored version of 0x300000005 and a
    // header epoch of 3, the new epoch is 4. It is stored before the first grain, so the next open
    // for writing rises above it even if this one stores nothing.
    m_header.m_epoch = std::max(m_header.m_epoch, highest >> 32) + 1;
    m_header.store(fs, folder);
  }
  if (m_isChild) {
    uint64_t highest = 0;
    for (const auto& [index, ref] : m_map) highest = std::max(highest, ref.version);
    // A child's epoch is worked out from its map at each open and not stored. Its writes thus get
    // versions above those it inherited, which the comparison in storeGrain needs.
    m_header.m_epoch = (highest >> 32) + 1;
  }
  // Versions are incremented before use, so epoch 4 starts with 0x400000001. The low half leaves
  // room for 2^32 - 1 stores before the epoch part would change.
  m_nextVersion = m_header.m_epoch << 32;
}

CGristDisk::~CGristDisk() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopping = true;
  }
  m_cond.notify_all();
  // Workers leave only when the queue is empty, so joining also completes the stores still queued.
  // m_mutex must be free here, as they need it to finish.
  for (std::thread& t : m_workers) t.join();
}

void CGristDisk::loadBaseMap() {
  listGrains(m_fs.get(), m_folder, &m_map, nullptr, nullptr);
}

int64_t CGristDisk::getGrainCount() const {
  // Rounds up, so a partial last grain counts: 2.5 MiB in grains of 1 MiB gives 2 + 1 = 3. Testing
  // the remainder avoids the overflow that adding to a size near the top of int64_t could cause.
  return m_header.m_size / m_header.m_grainSize + (m_header.m_size % m_header.m_grainSize != 0);
}

void CGristDisk::seek(int64_t position) {
  if (position < 0)
    throw CInvalidArgError("CGristDisk::seek", "negative position", CProps{{"position", basq::toString(position)}});
  // The position is not guarded by m_mutex, so seeks and writes must come from one thread at a
  // time. Alignment and the end of the disk are checked only when a grain is written.
  m_position = position;
}

P<CGristDataPreparer> CGristDisk::createDataPreparer() const {
  return new CGristDataPreparer(m_header.m_grainSize, m_header.m_compression == u"lz4", m_key);
}

CURI CGristDisk::grainObjectURI(int64_t index, uint64_t version, bool zero, bool temp) const {
  // New objects go into the folder that was opened, so a child's writes do not land in its base.
  const CURI& folder = m_isChild ? m_folder : m_baseFolder;
  String name = basq::toHexString(static_cast<uint64_t>(index)) + u"-" + basq::toHexString(version) +
                (zero ? u".zero" : u".grain");
  if (temp) name = "tmp-" + name;
  return grainSubFolder(folder, index) << name;
}

P<CGristStorer> CGristDisk::writePreparedGristData(const Bytes* prepared, basq::IDoneListener* listener) {
  if (!m_writable) throw CError("The grist disk was not opened for writing", "grist", 4,
                                CProps{{"diskFolder", m_folder.toString(true)}});
  if (m_isChild && !m_allowWriteWithParent)
    throw CError("The grist disk has a parent and writing it is not allowed", "grist", 5,
                 CProps{{"diskFolder", m_folder.toString(true)}});
  const int64_t g = m_header.m_grainSize;
  if (m_position % g != 0 || m_position >= m_header.m_size)
    throw CInvalidArgError("CGristDisk::writePreparedGristData", "The position is not the start of a grain of the disk",
                           CProps{{"position", basq::toString(m_position)}, {"diskSize", basq::toString(m_header.m_size)}});
  Job job;
  if (prepared) {
    detail::checkPreparedGrain(*prepared, m_header.m_grainSize, bool(m_key));
    // The bytes are copied, so the caller can reuse its buffer as soon as the call returns.
    job.data.assign(prepared->getData(), prepared->getUsed());
  }
  job.index = m_position / g;
  job.storer = new CGristStorer(job.index, listener);
  P<CGristStorer> storer = job.storer;
  {
    std::unique_lock<std::mutex> lock(m_mutex);
    // m_inFlight counts queued and running jobs alike, so the bound also limits how many queued
    // grains are held in memory.
    m_cond.wait(lock, [&] { return m_inFlight < m_parallelOps; });
    // Taken under the lock that also queues the job, so versions follow the queue order even when
    // the stores end in another order.
    job.version = ++m_nextVersion;
    ++m_inFlight;
    m_jobs.push_back(std::move(job));
    // Threads start on demand, up to the bound and only while there are more jobs than workers. A
    // disk that is only read starts none.
    if (int(m_workers.size()) < m_parallelOps && int(m_workers.size()) < m_inFlight)
      m_workers.emplace_back([this] { runWorker(); });
  }
  // Workers, blocked writers and waitStoresFinished share this condition, so waking just one could
  // wake a thread that has nothing to do.
  m_cond.notify_all();
  // The position advances once the grain is queued. A failed store does not move it back; the
  // failure is reported through the storer and its listener.
  m_position += g;
  return storer;
}

void CGristDisk::runWorker() {
  basq::CThread::setCurrentThreadName("grist.store");
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      m_cond.wait(lock, [&] { return m_stopping || !m_jobs.empty(); });
      // An empty queue at this point means the disk is stopping. Jobs still queued are run first.
      if (m_jobs.empty()) return;
      job = std::move(m_jobs.front());
      m_jobs.pop_front();
    }
    P<CError> error;
    // Worked out before storeGrain swaps the data out of the job, because the temporary name to
    // delete after a failure depends on it.
    const bool zero = job.data.isEmpty();
    try {
      storeGrain(job);
    } catch (const CError& e) {
      error = e.clone();
    } catch (const std::exception& e) {
      error = basq::CStdExceptionError::exceptionToError(e);
    }
    if (error) {
      error->setProp("grainIndex", basq::toString(job.index));
      try {
        m_fs->deleteFile(grainObjectURI(job.index, job.version, zero, true), true);
      } catch (const CError&) {
        // The sweep removes what is left.
      }
    }
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      // The slot is given back before the storer is finished, so whoever the storer wakes no
      // longer finds this store in the count. It also means waitStoresFinished can return before
      // the last listener has been told.
      --m_inFlight;
    }
    m_cond.notify_all();
    job.storer->finish(error.get());
  }
}

void CGristDisk::storeGrain(Job& job) {
  const bool zero = job.data.isEmpty();
  const CURI temp = grainObjectURI(job.index, job.version, zero, true);
  const CURI final = grainObjectURI(job.index, job.version, zero, false);
  const CURI sub = temp.getParent();
  bool known;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Two workers may both find a folder unknown and both ensure it exists, which costs only an
    // extra call. The lock is not held during that call, and the folder is noted only after it
    // succeeded.
    known = m_madeFolders.count(sub.toString(false)) != 0;
  }
  if (!known) {
    m_fs->ensureFolderExists(sub, 511);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_madeFolders.insert(sub.toString(false));
  }
  Bytes bytes;
  if (zero) {
    bytes.assign(reinterpret_cast<const unsigned char*>(kGrainMagic), 4);
    bytes.append(kFlagZero);
  } else {
    bytes.swap(job.data);
  }
  basq::CBufferStream in(&bytes);
  P<basq::IBackgroundOp> op = m_fs->backgroundStore(temp, int64_t(bytes.getUsed()), &in, true, nullptr);
  op->waitFinished(-1);
  op->throwErrorIfFailed();
  {
    std::lock_guard<std::mutex> lock(job.storer->m_mutex);
    job.storer->m_progress = 0.5;
  }
  // The final name appears only through this move, after the store has succeeded, so listings
  // ignore the object until then.
  op = m_fs->backgroundMoveFileOrFolder(temp, final, true, nullptr);
  op->waitFinished(-1);
  op->throwErrorIfFailed();
  std::lock_guard<std::mutex> lock(m_mutex);
  CGrainRef& ref = m_map[job.index];
  // Stores of the same grain can end in either order: if 0x400000002 is already in the map, a late
  // 0x400000001 leaves it alone. The map changes only after the move, so readGrain does not get a
  // version whose object is not yet in place.
  if (job.version >= ref.version) ref = CGrainRef{job.version, zero, m_isChild};
  if (m_isChild) m_childDirty = true;
}

void CGristDisk::waitStoresFinished() {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_cond.wait(lock, [&] { return m_inFlight == 0; });
}

void CGristDisk::storeChildMap() {
  CGrainMap map;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_childDirty) return;
    map = m_map;
    m_childDirty = false;
  }
  detail::storeFileAtomically(m_fs.get(), m_folder << getChildMapFileName(),
                              detail::makeChildMap(relativePath(m_folder, m_baseFolder), m_header, map));
}

void CGristDisk::finalize() {
  waitStoresFinished();
  if (m_isChild) {
    // A child is opened from its map, not by listing its objects, so its new grains would not be
    // found again without this step.
    storeChildMap();
    return;
  }
  if (m_writable) sweep();
}

void CGristDisk::sweep() {
  if (m_isChild) return;
  // sweepBase deletes temporary files, which running stores still need, so these have to end
  // first.
  waitStoresFinished();
  sweepBase(m_fs.get(), m_baseFolder);
}

bool CGristDisk::holdsGrainData(int64_t index) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_map.find(index);
  // Answered from the map without reading a file; an index outside the disk gives false.
  return it != m_map.end() && !it->second.zero;
}

bool CGristDisk::isGrainWritten(int64_t index) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_map.count(index) != 0;
}

void CGristDisk::readGrain(int64_t index, Bytes& out) const {
  if (index < 0 || index >= getGrainCount())
    throw CInvalidArgError("CGristDisk::readGrain", "grain index outside the disk",
                           CProps{{"grainIndex", basq::toString(index)}, {"diskFolder", m_folder.toString(true)}});
  CGrainRef ref;
  bool found;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_map.find(index);
    found = it != m_map.end();
    // The entry is copied under the lock, and the file is read and decoded without it, so reads do
    // not hold up each other or the stores.
    if (found) ref = it->second;
  }
  if (!found || ref.zero) {
    out.setUsed(0);
    out.setUsed(size_t(m_header.m_grainSize));
    return;
  }
  // A grain the child wrote comes from its own folder, an inherited one from the base, in the
  // version the map names.
  const CURI uri = grainSubFolder(ref.own ? m_folder : m_baseFolder, index)
                   << (basq::toHexString(static_cast<uint64_t>(index)) + u"-" + basq::toHexString(ref.version) +
                       u".grain");
  detail::decodeGrainObject(detail::readWholeFile(m_fs.get(), uri), m_header.m_grainSize, m_key.get(), out,
                            uri.toString(true));
}

}  // namespace grist
