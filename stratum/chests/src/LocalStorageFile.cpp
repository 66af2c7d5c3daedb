/*
 * Turns numeric file IDs into four-level relative paths and back, and builds, reads and checks the
 * container that holds a stored file: version byte, data length, data, store time, name, MD5
 * digest. The writer assembles a file in memory and digests all that stands before the digest. The
 * reader takes the fields around the data without checking the digest, while the verifier loads
 * the whole file and parses it only after the digest matched. Writes can leave syncing to a later
 * pass over collected files and folders.
 */
#include "strx/LocalStorageFile.h"

#include <cstring>
#include <future>
#include <system_error>

#include "basq/Error.h"
#include "basq/FileStream.h"
#include "basq/Files.h"
#include "basq/SpareThreads.h"
#include "reliq/DigestManager.h"
#include "strx/EngineErrors.h"

namespace strx {

using basq::CURI;
using basq::String;

namespace {

// Four levels of at most 10,000 entries a folder: stored files are found by it, so it never changes.
constexpr int64_t kComponentBase = 10000;
// 10,000 to the fourth power is 10^16, which fits int64_t, so joining four components cannot
// overflow.
constexpr int64_t kFileIDLimit = kComponentBase * kComponentBase * kComponentBase * kComponentBase;
constexpr int64_t kDigestLength = 16;
// Version, length, store time, the name's count and the digest.
constexpr int64_t kFixedBytes = 1 + 4 + 8 + 4 + kDigestLength;

basq::P<reliq::IDigest> newMD5() { return reliq::CDigestManager::get().getType(u"md5")->createDigest(); }

// "0", or 1 to 4 digits without a leading zero.
int64_t parseComponent(const String& text) {
  // A leading zero is refused so that an ID has one spelling: 0012 would otherwise name the same
  // component as 12.
  if (text.isEmpty() || text.size() > 4 || (text.size() > 1 && text[0] == u'0')) return -1;
  int64_t v = 0;
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') return -1;
    v = v * 10 + (c - u'0');
  }
  return v;
}

}  // namespace

// Writes the ID as four base-10,000 digits, highest first, so 123456789 becomes 0/1/2345/6789. An
// ID below 1, or of 10^16 and more, has no place and throws.
CURI localStorageFileIDToRelURI(int64_t fileID) {
  if (fileID < 1 || fileID >= kFileIDLimit)
    throw basq::CInvalidArgError("CLocalStorage::fileIDToRelURI", "Invalid file ID " + basq::toString(fileID) + ".");
  String path;
  int64_t divisor = kComponentBase * kComponentBase * kComponentBase;
  for (int i = 3; i >= 0; --i) {
    path += basq::toString((fileID / divisor) % kComponentBase);
    if (i > 0) path += u'/';
    divisor /= kComponentBase;
  }
  return CURI(path);
}

// Reverses localStorageFileIDToRelURI: 0/1/2345/6789 grows through 0, 1 and 12345 to 123456789.
// Callers that walk a folder must expect CInvalidArgError for a path of another depth or spelling.
int64_t localStorageRelURIToFileID(const CURI& relURI) {
  String path = relURI.getPath();
  std::vector<String> components;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find(u'/', start);
    components.push_back(path.substr(start, slash == String::npos ? String::npos : slash - start));
    if (slash == String::npos) break;
    start = slash + 1;
  }
  const String text = relURI.toString();
  if (components.size() != 4)
    throw basq::CInvalidArgError("CLocalStorage::relURIToFileID",
                                 "relURI '" + text + "' does not have the correct number of components.");
  int64_t id = 0;
  for (const String& c : components) {
    int64_t v = parseComponent(c);
    // A URI with a scheme is absolute, and its path could look like four valid components by
    // chance.
    if (v < 0 || relURI.hasScheme())
      throw basq::CInvalidArgError("CLocalStorage::relURIToFileID",
                                   "relURI '" + text + "' contains an invalid component.");
    id = id * kComponentBase + v;
  }
  return id;
}

void syncStorageFolder(const CURI& folder) {
  if (isLocalStorageFolder(folder)) basq::syncFolder(folder.toFilePath());
}

bool isLocalStorageFolder(const CURI& folder) { return folder.isFileURI() && !folder.isNetworkFileURI(); }

void syncStorageFiles(const std::vector<CURI>& files) {
  std::vector<basq::TPathImpl<basq::CWindowsPathTraits>> paths;
  paths.reserve(files.size());
  for (const CURI& f : files) paths.push_back(f.toFilePath());
  basq::syncFiles(paths);
}

// Records the folders from the file's parent up to baseFolder. The loop compares lengths only, so
// file must lie below baseFolder. It stops at the first folder already recorded, because that
// folder's parents went in with it; this holds while one set is used with one base.
void CFolderSyncSet::addPlaceOf(const CURI& file, const CURI& baseFolder) {
  const basq::String base = baseFolder.toString();
  for (CURI folder = file.getParent(); folder.toString().size() > base.size(); folder = folder.getParent())
    if (!m_folders.emplace(folder.toString(), folder).second) return;
  m_folders.emplace(base, baseFolder);
}

// A parent's string is a prefix of its subfolders' and sorts before them, so going backward syncs
// a folder before its parent. The set is cleared last: if a sync throws, the folders are still
// there for another attempt.
void CFolderSyncSet::syncAll() {
  for (auto it = m_folders.rbegin(); it != m_folders.rend(); ++it) syncStorageFolder(it->second);
  m_folders.clear();
}

namespace {

basq::P<basq::IIOStream> createWholeFile(basq::IFileSystem* fileSystem, const CURI& uri) {
  return fileSystem->createStream(uri, basq::IIOStream::accessReadWrite,
                                  basq::TFlags<basq::IIOStream::Flags>::fromInt(basq::IIOStream::flagTruncate));
}

// Without sync the data may still be on its way to the disk when this returns, and the caller has
// to sync the file later.
void closeWholeFile(basq::IIOStream& stream, bool sync) {
  if (sync) {
    stream.flush();
  } else if (auto* file = dynamic_cast<basq::CFileStream*>(&stream)) {
    // Synced with others later: its pages are on their way by then.
    file->startWriteBack();
  }
  stream.close();
}

}  // namespace

void writeWholeFile(basq::IFileSystem* fileSystem, const CURI& uri, const void* bytes, int64_t size, bool sync) {
  basq::P<basq::IIOStream> stream = createWholeFile(fileSystem, uri);
  stream->write(bytes, size);
  closeWholeFile(*stream, sync);
}

basq::CError placeTakenError(const CURI& target, const String& name) {
  return basq::CError("Internal error: the local storage's index has no entry for the stored file '" +
                          target.toString() + "' that a new entry for '" + name +
                          "' would replace. The index must be rebuilt.",
                      String(), -1, basq::CProps{{"uri", target.toString()}, {"rebuildIndex", "1"}});
}

// Called before a buffer is sized from a file's length, so an absurd length ends in an error and
// not in a huge allocation.
void checkLocalStorageFileLength(int64_t length, const String& fileForMessages) {
  if (length > kMaxLocalStorageFileBytes)
    throw CStreamFormatError("The local storage file '" + fileForMessages + "' holds " + basq::toString(length) +
                                 " bytes, more than a stored file can hold.",
                             CStreamFormatError::invalidContent);
}

int64_t readLocalStorageFileHeader(basq::CDataInStream& in, const String& fileForMessages) {
  if (in.readUInt8() != 1)
    throw CStreamFormatError("Invalid version in local storage file '" + fileForMessages + "'.",
                             CStreamFormatError::unsupportedVersion);
  int64_t length = in.readInt32();
  int64_t left = in.getRemaining();
  // Behind the data there must be room for 28 bytes: store time 8, name count 4, digest 16. In a
  // 100-byte file 95 bytes are left here, so the data can be 67 long at most. A negative count of
  // remaining bytes means it is unknown, and then only the sign is checked.
  if (length < 0 || (left >= 0 && length > left - (kFixedBytes - 5)))
    throw CStreamFormatError("Invalid data length " + basq::toString(length) + " in local storage file '" +
                                 fileForMessages + "'.",
                             CStreamFormatError::invalidContent);
  return length;
}

CLocalStorageFileWriter::CLocalStorageFileWriter() : m_buffer(new basq::TBuffer<unsigned char>()), m_digest(newMD5()) {}

// Returns the writer's own buffer, so the next call that fills m_buffer overwrites the result;
// startFile serves files that must exist side by side.
basq::P<basq::TBuffer<unsigned char>> CLocalStorageFileWriter::writeFileToTempStream(const String& name,
                                                                                     basq::CTime storeTime,
                                                                                     const void* data, int32_t length) {
  m_buffer->setUsed(0);
  writeWithoutDigest(*m_buffer, name, storeTime, data, length);
  appendDigest(*m_buffer, *m_digest);
  return m_buffer;
}

// The file gets a buffer of its own but no digest yet; finishFile has to be called once before it
// is stored.
basq::P<basq::TBuffer<unsigned char>> CLocalStorageFileWriter::startFile(const String& name, basq::CTime storeTime,
                                                                         const void* data, int32_t length) {
  basq::P<basq::TBuffer<unsigned char>> file(new basq::TBuffer<unsigned char>());
  writeWithoutDigest(*file, name, storeTime, data, length);
  return file;
}

void CLocalStorageFileWriter::finishFile(basq::TBuffer<unsigned char>& file) { appendDigest(file, *newMD5()); }

void CLocalStorageFileWriter::writeWithoutDigest(basq::TBuffer<unsigned char>& file, const String& name,
                                                 basq::CTime storeTime, const void* data, int32_t length) {
  if (length < 0) throw basq::CInvalidArgError("CLocalStorageFileWriter::writeFileToTempStream", "negative length");
  // Room for the whole file at once: a part's megabytes would grow by doubling.
  file.reserve(static_cast<size_t>(kFixedBytes + length) + 4 * name.size() + 8);
  basq::CBufferStream stream(&file);
  stream.seek(static_cast<int64_t>(file.getUsed()));
  basq::CDataOutStream out(stream);
  out.writeUInt8(1);
  out.writeInt32(length);
  out.write(data, length);
  out.writeInt64(storeTime.toMicros());
  out.writeString(name);
}

// Covers everything in the buffer so far, so it must come last and once: a second call would
// digest the first digest too.
void CLocalStorageFileWriter::appendDigest(basq::TBuffer<unsigned char>& file, reliq::IDigest& digest) {
  digest.reset();
  digest.update(file.getData(), file.getUsed());
  digest.finish();
  file.append(digest.getResult(), static_cast<size_t>(digest.getSize()));
}

// Expects a file without digest in m_buffer. From kDigestBesideFrom bytes on, the digest is
// computed on another thread while this one writes the same bytes; both only read the buffer, so
// nothing may change it meanwhile. The digest then follows in a second write.
void CLocalStorageFileWriter::writeDigested(basq::IOutStream* out) {
  const size_t used = m_buffer->getUsed();
  std::future<void> digested;
  if (used >= kDigestBesideFrom) {
    try {
      digested = basq::runOnSpareThread([this, used] {
        m_digest->reset();
        m_digest->update(m_buffer->getData(), used);
        m_digest->finish();
      });
    } catch (const std::system_error&) {
      // No thread to be had: digested here, before the write.
    }
  }
  if (!digested.valid()) {
    appendDigest(*m_buffer, *m_digest);
    out->write(m_buffer->getData(), static_cast<int64_t>(m_buffer->getUsed()));
    return;
  }
  try {
    out->write(m_buffer->getData(), static_cast<int64_t>(used));
  } catch (...) {
    // The task still uses m_buffer and m_digest, so the exception may not leave before it ends:
    // the caller could destroy or refill them.
    digested.wait();
    throw;
  }
  // Waits for the task and rethrows its error; m_digest may not be read earlier.
  digested.get();
  out->write(m_digest->getResult(), static_cast<int64_t>(m_digest->getSize()));
}

void CLocalStorageFileWriter::writeFile(basq::IOutStream* out, const String& name, basq::CTime storeTime,
                                        const void* data, int32_t length) {
  m_buffer->setUsed(0);
  writeWithoutDigest(*m_buffer, name, storeTime, data, length);
  writeDigested(out);
}

void CLocalStorageFileWriter::writeFile(basq::IFileSystem* fileSystem, const CURI& uri, const String& name,
                                        basq::CTime storeTime, const void* data, int32_t length, bool sync) {
  m_buffer->setUsed(0);
  writeWithoutDigest(*m_buffer, name, storeTime, data, length);
  // Opened only once the bytes are assembled: a negative length throws before an existing file is
  // truncated.
  basq::P<basq::IIOStream> stream = createWholeFile(fileSystem, uri);
  writeDigested(stream.get());
  closeWholeFile(*stream, sync);
}

// Reads the fields around the data and not the data itself: with 1,000 data bytes it seeks from 5
// to 1,005 for the store time.
CLocalStorageFileReader::CLocalStorageFileReader(basq::IFileSystem* fileSystem, const CURI& uri)
    : m_stream(fileSystem->createStream(uri, basq::IIOStream::accessRead, basq::TFlags<basq::IIOStream::Flags>())),
      m_in(m_stream.get()) {
  m_dataSize = readLocalStorageFileHeader(m_in, uri.toString());
  m_dataStart = m_in.getPosition();
  m_in.seek(m_dataStart + m_dataSize);
  m_storeTime = basq::CTime::fromMicros(m_in.readInt64());
  m_name = m_in.readString();
}

// A size of -1 or past the end is cut to what is left: with 100 data bytes, offset 90 and size 20
// give 10. An offset equal to the data size gives an empty buffer; other negative sizes throw.
void CLocalStorageFileReader::readData(basq::TBuffer<unsigned char>& buffer, int64_t offset, int32_t size) {
  if (offset < 0 || offset > m_dataSize) throw basq::CError("Invalid start offset.", String(), -1);
  int64_t count = (size == -1 || offset + size > m_dataSize) ? m_dataSize - offset : size;
  if (count < 0) throw basq::CError("Invalid size.", String(), -1);
  m_in.seek(m_dataStart + offset);
  buffer.setUsed(static_cast<size_t>(count));
  m_in.read(buffer.getData(), count);
}

CLocalStorageFileVerifier::CLocalStorageFileVerifier(basq::IFileSystem* fileSystem)
    : m_fileSystem(fileSystem), m_digest(newMD5()) {}

void CLocalStorageFileVerifier::verifyFile(const CURI& uri) {
  basq::P<basq::IIOStream> stream =
      m_fileSystem->createStream(uri, basq::IIOStream::accessRead, basq::TFlags<basq::IIOStream::Flags>());
  int64_t length = stream->getLength();
  if (length < 0)
    throw basq::CError("CLocalStorageFileVerifier::verifyFile cannot complete because file size is unknown.",
                       String(), -1, basq::CProps{{"uri", uri.toString()}});
  checkLocalStorageFileLength(length, uri.toString());
  m_buffer.setUsed(static_cast<size_t>(length));
  stream->read(m_buffer.getData(), length);
  stream->close();
  // Must come before the subtraction below, whose negative result would turn into a huge size_t.
  if (length < kDigestLength) throw CStreamFormatError("file too small", CStreamFormatError::invalidContent);
  m_digest->reset();
  m_digest->update(m_buffer.getData(), static_cast<size_t>(length - kDigestLength));
  m_digest->finish();
  if (std::memcmp(m_digest->getResult(), m_buffer.getData() + (length - kDigestLength), kDigestLength) != 0)
    throw CStreamFormatError("Local storage file hash mismatch", CStreamFormatError::invalidContent);
  // The header comes from the bytes just verified: a second read could
  // bring other bytes.
  basq::P<basq::CBufferStream> bytes(new basq::CBufferStream(&m_buffer));
  basq::CDataInStream in(bytes.get());
  try {
    m_dataSize = readLocalStorageFileHeader(in, uri.toString());
    in.seek(in.getPosition() + m_dataSize);
    m_storeTime = basq::CTime::fromMicros(in.readInt64());
    m_name = in.readString();
  } catch (const CStreamFormatError&) {
    throw;
  } catch (const basq::CError& e) {
    // Read errors of other kinds, such as a name that runs past the end, become format errors too,
    // so a caller meets one type for damaged content.
    throw CStreamFormatError("The header of local storage file '" + uri.toString() + "' does not read: " +
                                 e.getMessage(),
                             CStreamFormatError::invalidContent);
  }
}

}  // namespace strx
