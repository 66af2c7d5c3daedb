/*
 * Writes and reads zip archives by lending libzip a callback source whose reads and writes go to a
 * basq::IFileSystem. A writer collects its entry in a spool, and only close hands that to libzip,
 * which compresses, encrypts and writes inside zip_close. A reader opens the archive in its
 * constructor, steps with nextFile and hands out streams that hold a reference to it. libzip keeps
 * raw pointers to the sources and the spooled memory, so these must live until zip_close or
 * zip_discard has returned. File system exceptions wait in the source while libzip runs and are
 * thrown again afterwards.
 */
#include "archiva/Zip.h"

#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "basq/Error.h"
#include "basq/StreamAdapters.h"

namespace archiva {

using basq::CURI;
using basq::P;
using basq::String;

namespace {

// The domain goes with libzip's own error codes; isWrongPasswordError needs both to recognise an
// error.
const char* const kDomain = "archiva";
// Archives are files of their own: a link in their place is not followed.
const basq::TFlags<basq::IIOStream::Flags> kNoFollow(basq::IIOStream::flagNoFollow);
const basq::TFlags<basq::IIOStream::Flags> kTruncateNoFollow =
    basq::TFlags<basq::IIOStream::Flags>::fromInt(basq::IIOStream::flagTruncate | basq::IIOStream::flagNoFollow);
// Entry bytes up to this size stay in memory; more go to a temporary file.
constexpr size_t kMemorySpool = 4 << 20;

// Copies code and text out of the zip_error_t before throwing, so the error may belong to an
// archive that a handler discards later. The thrown code is libzip's ZIP_ER_ value.
[[noreturn]] void throwZipError(const String& action, const CURI& uri, zip_error_t* error) {
  const int code = zip_error_code_zip(error);
  const String text(zip_error_strerror(error));
  throw basq::CError(action + " '" + uri.toString(true) + "': " + text, kDomain, code,
                     basq::CProps{{"uri", uri.toString(true)}});
}

// The error lives inside za, so this must run before zip_discard(za); the callers throw from a try
// block whose handler does the discarding.
[[noreturn]] void throwArchiveError(const String& action, const CURI& uri, ::zip* za) {
  throwZipError(action, uri, zip_get_error(za));
}

// A file of the file system as a libzip source: read-only for the reader
// and the spooled entry, writable for the archive being written. Errors of
// the file system are kept and rethrown once libzip gives up.
class CStreamSource {
 public:
  CStreamSource(basq::IFileSystem* fs, const CURI& uri, bool writable)
      : m_fs(fs), m_uri(uri), m_writable(writable) {
    zip_error_init(&m_error);
  }
  ~CStreamSource() { zip_error_fini(&m_error); }

  // libzip gets the bare address of this object, so it must neither move nor be destroyed while
  // the source is in use.
  zip_source_t* create(zip_error_t* error) { return zip_source_function_create(&CStreamSource::call, this, error); }
  // Does nothing when the file system raised no error; callers then go on to throw libzip's own
  // error.
  void rethrowKept() {
    if (m_kept) m_kept->throwClone();
  }

 private:
  // libzip takes a plain C function, so the object travels as the user data pointer and is cast
  // back here.
  static zip_int64_t call(void* self, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    return static_cast<CStreamSource*>(self)->handle(data, len, cmd);
  }

  // Returning -1 only tells libzip that the command failed; it asks for the reason afterwards with
  // ZIP_SOURCE_ERROR, which reads m_error.
  zip_int64_t fail(int zipError) {
    zip_error_set(&m_error, zipError, 0);
    return -1;
  }

  // Runs one file system operation for libzip. An exception must not unwind through libzip's C
  // frames, so it is kept as a clone and turned into a libzip error code and -1.
  template <class F>
  zip_int64_t guarded(int zipError, F&& fn) {
    try {
      return fn();
    } catch (const basq::CError& e) {
      // The first error is kept, since later ones may merely follow from it.
      if (!m_kept) m_kept = e.clone();
      // A missing file gets its own code so that libzip can tell it from one that exists but fails
      // to open or read.
      return fail(basq::isFileOrFolderNotFoundError(e) ? ZIP_ER_NOENT : zipError);
    } catch (const std::exception& e) {
      if (!m_kept) m_kept = basq::CStdExceptionError::exceptionToError(e);
      return fail(zipError);
    }
  }

  // Answers libzip's source commands. Read and write positions are kept separately in this object,
  // not taken from the streams, and a negative result means m_error is set.
  zip_int64_t handle(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    switch (cmd) {
      case ZIP_SOURCE_SUPPORTS:
        // libzip uses the bitmap to decide what the source can do: without the write commands it
        // could not write an archive to it. A command added here needs a case below, or it ends in
        // ZIP_ER_OPNOTSUPP.
        return m_writable ? zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                                           ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                                           ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_BEGIN_WRITE,
                                                           ZIP_SOURCE_COMMIT_WRITE, ZIP_SOURCE_ROLLBACK_WRITE,
                                                           ZIP_SOURCE_WRITE, ZIP_SOURCE_SEEK_WRITE,
                                                           ZIP_SOURCE_TELL_WRITE, ZIP_SOURCE_REMOVE, -1)
                          : zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                                           ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                                           ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, -1);
      // Must not go through fail or guarded, which would overwrite the error being asked for.
      case ZIP_SOURCE_ERROR: return zip_error_to_data(&m_error, data, len);
      // Nothing is deleted here: the C++ side owns this object, and its kept error is still read
      // after libzip has freed the source.
      case ZIP_SOURCE_FREE: return 0;
      case ZIP_SOURCE_STAT:
        return guarded(ZIP_ER_READ, [&]() -> zip_int64_t {
          auto* st = static_cast<zip_stat_t*>(data);
          zip_stat_init(st);
          // The archive being written starts empty.
          st->size = m_writable ? 0 : static_cast<zip_uint64_t>(readStream()->getLength());
          // libzip ignores a zip_stat_t field whose bit is not set in valid.
          st->valid |= ZIP_STAT_SIZE;
          return sizeof(zip_stat_t);
        });
      case ZIP_SOURCE_OPEN:
        return guarded(ZIP_ER_OPEN, [&]() -> zip_int64_t {
          if (!m_writable) readStream()->seek(0);
          m_readPos = 0;
          return 0;
        });
      case ZIP_SOURCE_READ:
        // The target counts as empty, so a read is at its end at once and the old content never
        // mixes into the new archive.
        if (m_writable) return 0;
        return guarded(ZIP_ER_READ, [&]() -> zip_int64_t {
          P<basq::IIOStream> s = readStream();
          // The position is set before each read, so the result depends on m_readPos alone. A
          // short count is passed on as it is, and 0 tells libzip that the data ended.
          s->seek(m_readPos);
          const int64_t n = s->readLax(data, static_cast<int64_t>(len));
          m_readPos += n;
          return n;
        });
      // The read stream stays open, because libzip may open the same source again; it goes away
      // with this object.
      case ZIP_SOURCE_CLOSE: return 0;
      case ZIP_SOURCE_SEEK: {
        const zip_int64_t length = m_writable ? 0 : guarded(ZIP_ER_SEEK, [&] { return readStream()->getLength(); });
        // guarded has already filled m_error when the length could not be read.
        if (length < 0) return -1;
        // data holds libzip's offset and whence. With a length of 100, an offset of -22 from the
        // end gives 78; a result outside 0 to 100 gives -1 and sets m_error.
        const zip_int64_t pos = zip_source_seek_compute_offset(static_cast<zip_uint64_t>(m_readPos),
                                                               static_cast<zip_uint64_t>(length), data, len, &m_error);
        if (pos < 0) return -1;
        m_readPos = pos;
        return 0;
      }
      case ZIP_SOURCE_TELL: return m_readPos;
      case ZIP_SOURCE_BEGIN_WRITE:
        return guarded(ZIP_ER_OPEN, [&]() -> zip_int64_t {
          m_out = m_fs->createStream(m_uri, basq::IIOStream::accessReadWrite,
                                     kTruncateNoFollow);
          m_writePos = 0;
          return 0;
        });
      case ZIP_SOURCE_WRITE:
        return guarded(ZIP_ER_WRITE, [&]() -> zip_int64_t {
          // libzip may go back to fill in a header once the sizes are known. After 100 bytes, a
          // seek to 10 and a write of 4 leave m_writePos at 14 and m_writeEnd at 100.
          m_out->seek(m_writePos);
          m_out->write(data, static_cast<int64_t>(len));
          m_writePos += static_cast<int64_t>(len);
          m_writeEnd = std::max(m_writeEnd, m_writePos);
          return static_cast<zip_int64_t>(len);
        });
      case ZIP_SOURCE_SEEK_WRITE: {
        // The limit is the furthest byte written, not the current position, so libzip can return
        // to the end after going back.
        const zip_int64_t pos = zip_source_seek_compute_offset(static_cast<zip_uint64_t>(m_writePos),
                                                               static_cast<zip_uint64_t>(m_writeEnd), data, len,
                                                               &m_error);
        if (pos < 0) return -1;
        m_writePos = pos;
        return 0;
      }
      case ZIP_SOURCE_TELL_WRITE: return m_writePos;
      case ZIP_SOURCE_COMMIT_WRITE:
        return guarded(ZIP_ER_WRITE, [&]() -> zip_int64_t {
          // The file ends at the furthest byte written, wherever the last write was. Flush and
          // close run inside guarded so that a late write error still makes zip_close fail.
          m_out->setLength(m_writeEnd);
          m_out->flush();
          m_out->close();
          m_out = nullptr;
          return 0;
        });
      case ZIP_SOURCE_ROLLBACK_WRITE:
        // Only the stream is let go. The file was truncated when writing began, so there is no
        // earlier content to bring back.
        m_out = nullptr;
        return 0;
      case ZIP_SOURCE_REMOVE:
        return guarded(ZIP_ER_REMOVE, [&]() -> zip_int64_t {
          m_fs->deleteFile(m_uri, true);
          return 0;
        });
      default: return fail(ZIP_ER_OPNOTSUPP);
    }
  }

  // Opens the file on first use and then keeps the one stream, so creating a source touches no
  // file and an open error surfaces inside a guarded command.
  P<basq::IIOStream> readStream() {
    if (!m_in)
      m_in = m_fs->createStream(m_uri, basq::IIOStream::accessRead, kNoFollow);
    return m_in;
  }

  P<basq::IFileSystem> m_fs;
  CURI m_uri;
  bool m_writable;
  zip_error_t m_error;
  // Empty until the first file system error.
  P<basq::CError> m_kept;
  P<basq::IIOStream> m_in, m_out;
  int64_t m_readPos = 0, m_writePos = 0, m_writeEnd = 0;
};

}  // namespace

// The entry's bytes until the archive is written: in memory, then in a
// temporary file beside the archive.
class CZipWriter::CSpool : public basq::CBase, public virtual basq::IOutStream {
 public:
  CSpool(basq::IFileSystem* fs, const CURI& archive, const basq::String& name)
      : m_fs(fs), m_archive(archive), m_name(name) {}
  // Covers a spool that is released without dropSpool; discard may run twice, as it clears the URI
  // after the first time.
  ~CSpool() override { discard(); }

  int64_t getLength() override { return m_length; }
  int64_t getPosition() override { return m_length; }
  CURI getURI() override { return m_archive; }
  // Accepts only the current end, so a caller that seeks to where it already is does no harm.
  void seek(int64_t position) override {
    if (position != m_length)
      basq::CStreamHelper::throwError(basq::CIOError::invalidArgument, m_archive, "A zip entry is written in order");
  }
  P<basq::IStreamLock> lockRange(int64_t, int64_t, LockType) override {
    basq::CStreamHelper::throwError(basq::CIOError::lockNotSupported, m_archive, "lockRange not supported");
  }
  // The spool file is flushed but stays open; makeSource closes it before the bytes are read back.
  void close() override {
    if (m_file) m_file->flush();
    m_closed = true;
  }
  void write(const void* data, int64_t count, basq::IWriteBarrier* = nullptr) override {
    if (m_closed) basq::CStreamHelper::throwError(basq::CIOError::closed, m_archive, "The zip entry is closed");
    // The limit counts the bytes about to arrive: 4194300 held and 4 more stay in memory, while 5
    // more move everything to the file. After that m_file is set and the check is skipped.
    if (!m_file && m_memory.size() + static_cast<size_t>(count) > kMemorySpool) {
      if (m_name.isEmpty()) {
        m_fileURI = m_fs->createUniqueFilename(m_archive.getParent(), u"zipspool");
        m_file = m_fs->createStream(m_fileURI, basq::IIOStream::accessReadWrite, kTruncateNoFollow);
      } else {
        m_fileURI = m_archive.getParent() << m_name;
        // A name given by the caller may already be taken, so the file must be new; the other
        // branch asks for a unique name instead.
        m_file = m_fs->createStream(m_fileURI, basq::IIOStream::accessReadWrite,
                                    kTruncateNoFollow | basq::IIOStream::flagMustNotExist);
      }
      // The bytes held so far go first, which keeps the entry in order when the new data follow
      // below.
      m_file->write(m_memory.data(), static_cast<int64_t>(m_memory.size()));
      m_memory.clear();
      // clear alone keeps the capacity, so up to 4 MiB would stay allocated beside the file.
      m_memory.shrink_to_fit();
    }
    if (m_file)
      m_file->write(data, count);
    else
      m_memory.insert(m_memory.end(), static_cast<const unsigned char*>(data),
                      static_cast<const unsigned char*>(data) + count);
    m_length += count;
  }
  // The slice is copied or written out at once, so no reference to the caller's buffer remains.
  void writeKeepBuffer(const basq::TConstBufferSlice<unsigned char>& slice, basq::IWriteBarrier* = nullptr) override {
    write(slice.data(), static_cast<int64_t>(slice.size()));
  }
  P<basq::IWriteBarrier> createWriteBarrier(basq::IWriteBarrier* = nullptr) override { return nullptr; }
  void flush() override {}
  void setLength(int64_t) override {
    basq::CStreamHelper::throwError(basq::CIOError::notSupported, m_archive, "A zip entry cannot be cut");
  }

  bool isClosed() const { return m_closed; }
  // A libzip source of the bytes.
  zip_source_t* makeSource(::zip* za, std::unique_ptr<CStreamSource>& keep) {
    // The final 0 tells libzip not to free the buffer, and it does not copy it either: m_memory
    // must stay unchanged until the archive is closed or discarded.
    if (!m_file) return zip_source_buffer(za, m_memory.data(), m_memory.size(), 0);
    m_file->close();
    m_file = nullptr;
    // The new source reads the file through a stream of its own. The caller holds it in keep,
    // which must outlive the archive that uses it.
    keep = std::make_unique<CStreamSource>(m_fs.get(), m_fileURI, false);
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* src = keep->create(&error);
    zip_error_fini(&error);
    return src;
  }
  // Lets go of the stream before deleting the file. A failed deletion is reported and swallowed,
  // because this also runs from destructors and while another error is on its way.
  void discard() {
    m_file = nullptr;
    if (m_fileURI.isEmpty()) return;
    try {
      m_fs->deleteFile(m_fileURI, true);
    } catch (const std::exception& e) {
      (void)e;
      basq::onExceptionInDestructorIgnored("archiva::CZipWriter::CSpool");
    }
    m_fileURI = CURI();
  }

 private:
  P<basq::IFileSystem> m_fs;
  CURI m_archive, m_fileURI;
  basq::String m_name;
  std::vector<unsigned char> m_memory;
  P<basq::IIOStream> m_file;
  int64_t m_length = 0;
  bool m_closed = false;
};

CZipWriter::CZipWriter(basq::IFileSystem* fileSystem, const CURI& uri, const String& password, CompLevel level)
    : m_fileSystem(fileSystem), m_uri(uri), m_password(password.toUTF8()), m_level(level) {
  // The archive exists from here on; it is complete only after close.
  P<basq::IIOStream> start = m_fileSystem->createStream(
      m_uri, basq::IIOStream::accessWrite, kTruncateNoFollow);
  // Closed straight away, since close opens the file again through its own source. A place that
  // cannot be written thus fails before any entry bytes are taken.
  start->close();
}

// Does not write the archive: without a call to close, the file stays as empty as the constructor
// left it.
CZipWriter::~CZipWriter() { dropSpool(); }

// Calls discard explicitly because the caller may still hold the entry stream; releasing this
// reference alone would then leave the spool file in place.
void CZipWriter::dropSpool() {
  if (m_spool) m_spool->discard();
  m_spool = nullptr;
}

P<basq::IOutStream> CZipWriter::beginAddFile(const CURI& relativeURI, const basq::CTimeFields& time) {
  // m_closed is checked too, because close drops the spool and a null m_spool alone would allow a
  // second entry.
  if (m_spool || m_closed)
    throw basq::CError("A zip archive of the file-copy storage holds one entry", kDomain, ZIP_ER_INVAL,
                       basq::CProps{{"uri", m_uri.toString(true)}});
  m_entryName = relativeURI.getPath();
  m_entryTime = time;
  // The writer and the caller share this object: the caller fills it, and close reads it. The
  // spool name is copied in here, so setting it later has no effect.
  m_spool = new CSpool(m_fileSystem.get(), m_uri, m_spoolName);
  return m_spool.get();
}

void CZipWriter::close() {
  if (m_closed) return;
  // Set before the work starts, so a close that failed is not tried again; a second call returns
  // without an error.
  m_closed = true;
  // Declared before the archive is opened, so it outlives za on each path below.
  CStreamSource target(m_fileSystem.get(), m_uri, true);
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* targetSource = target.create(&error);
  if (!targetSource) throwZipError("Cannot write the archive", m_uri, &error);
  ::zip* za = zip_open_from_source(targetSource, ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!za) {
    // A failed open leaves the source with the caller; after a successful one it belongs to za and
    // must not be freed here.
    zip_source_free(targetSource);
    // The file system's own error says more than libzip's code, so it goes first when there is
    // one.
    target.rethrowKept();
    throwZipError("Cannot write the archive", m_uri, &error);
  }
  zip_error_fini(&error);
  // Stands outside the try block so that the spool's source still exists when the handler discards
  // za.
  std::unique_ptr<CStreamSource> entrySource;
  try {
    if (m_spool) {
      zip_source_t* data = m_spool->makeSource(za, entrySource);
      if (!data) throwArchiveError("Cannot add the entry to", m_uri, za);
      const zip_int64_t index = zip_file_add(za, m_entryName.toUTF8().c_str(), data, ZIP_FL_ENC_UTF_8);
      if (index < 0) {
        // zip_file_add takes over the source only when it succeeds.
        zip_source_free(data);
        throwArchiveError("Cannot add the entry to", m_uri, za);
      }
      const auto i = static_cast<zip_uint64_t>(index);
      // The level only picks the method; the last argument, 0, leaves deflate at libzip's default
      // level.
      if (zip_set_file_compression(za, i, m_level == compLevelStore ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0) != 0)
        throwArchiveError("Cannot set the compression of", m_uri, za);
      if (!m_password.empty() && zip_file_set_encryption(za, i, ZIP_EM_AES_256, m_password.c_str()) != 0)
        throwArchiveError("Cannot set the encryption of", m_uri, za);
      if (!m_entryTime.isUnset()) {
        const basq::CTime t = m_entryTime.toTime();
        // Microseconds become whole seconds: 1500000 gives 1. An unset or invalid time is left for
        // libzip to choose.
        if (t.isValid()) zip_file_set_mtime(za, i, static_cast<time_t>(t.toMicros() / 1000000), 0);
      }
    }
    // The entry is read, compressed, encrypted and written only here, so most read and write
    // errors show up now. On success za is freed; on failure it remains and the handler must
    // discard it.
    if (zip_close(za) != 0) {
      target.rethrowKept();
      if (entrySource) entrySource->rethrowKept();
      throwArchiveError("Cannot write the archive", m_uri, za);
    }
  } catch (...) {
    // za goes first, because its sources still point into the spool that dropSpool releases.
    zip_discard(za);
    dropSpool();
    throw;
  }
  dropSpool();
}

// The archive being read, shared by the reader and the entry streams.
class CZipReader::CArchiveSource : public basq::CBase {
 public:
  CArchiveSource(basq::IFileSystem* fs, const CURI& uri) : source(fs, uri, false) {}
  CStreamSource source;
};

namespace {

class CEntryStream : public basq::CInStreamBase {
 public:
  CEntryStream(P<CZipReader> reader, zip_file_t* file, int64_t length, const CURI& uri)
      : m_reader(std::move(reader)), m_file(file), m_length(length), m_uri(uri) {}
  // close may already have run; it then finds null pointers and does nothing.
  ~CEntryStream() override { close(); }

  // Loops until count bytes are there or the data end, so a result below count means the end. On
  // reaching the stated size it also probes for surplus data.
  int64_t readLax(void* buffer, int64_t count) override {
    checkOpen(m_file != nullptr);
    // Never more than the entry states: data that inflate further are not
    // this entry's.
    if (m_length >= 0) count = std::min(count, m_length - m_pos);
    int64_t done = 0;
    while (done < count) {
      const zip_int64_t n = read(static_cast<char*>(buffer) + done, count - done);
      if (n == 0) break;
      done += n;
    }
    m_pos += done;
    if (m_length >= 0 && m_pos == m_length && !m_checkedEnd) {
      m_checkedEnd = true;
      char more;
      // Asking for one more byte also takes libzip to the end of the data, where it reports faults
      // such as a checksum mismatch. An entry stated as 0 bytes is probed on the first read.
      if (read(&more, 1) > 0)
        throw basq::CFileCorruptedError("The entry of '" + m_uri.toString(true) + "' holds more than the " +
                                            basq::toString(m_length) + " bytes it states: the archive is damaged",
                                        basq::CProps{{"uri", m_uri.toString(true)}});
    }
    return done;
  }
  bool isEndOfStream() override { return m_pos >= m_length; }
  int64_t getLength() override { return m_length; }
  int64_t getPosition() override { return m_pos; }
  CURI getURI() override { return m_uri; }
  void seek(int64_t position) override {
    checkOpen(m_file != nullptr);
    if (position == m_pos) return;
    throwError(basq::CIOError::notSupported, "A zip entry is read in order");
  }
  void close() override {
    // The file belongs to the reader's archive, so it is closed before the reference goes: that
    // may be the last one, and the reader's destructor discards the archive.
    if (m_file) zip_fclose(m_file);
    m_file = nullptr;
    m_reader = nullptr;
  }

 private:
  P<CZipReader> m_reader;
  zip_file_t* m_file;
  // -1 when the archive states no size; readLax then sets no limit and skips the probe.
  int64_t m_length;
  int64_t m_pos = 0;
  CURI m_uri;
  bool m_checkedEnd = false;

  zip_int64_t read(char* to, int64_t count) {
    const zip_int64_t n = zip_fread(m_file, to, static_cast<zip_uint64_t>(count));
    if (n < 0) {
      zip_error_t* e = zip_file_get_error(m_file);
      throw basq::CError("Cannot read the entry of '" + m_uri.toString(true) + "': " + String(zip_error_strerror(e)),
                         kDomain, zip_error_code_zip(e), basq::CProps{{"uri", m_uri.toString(true)}});
    }
    return n;
  }
};

// Unencrypted entries and the traditional zip encryption both give false.
bool isAES(zip_uint16_t method) {
  return method == ZIP_EM_AES_128 || method == ZIP_EM_AES_192 || method == ZIP_EM_AES_256;
}

// Deflate gives at most 1032 bytes for each byte it reads (258 bytes for
// each 2-bit code); a stated size beyond that is a lie.
constexpr uint64_t kMaxDeflateRatio = 1032;
// Added to the bound so that tiny entries are not refused: with 10 stored bytes, a stated size up
// to 10 * 1032 + 1024 = 11344 passes.
constexpr uint64_t kStatedSlack = 1024;

}  // namespace

CZipReader::CZipReader(basq::IFileSystem* fileSystem, const CURI& uri, const String& password)
    : m_fileSystem(fileSystem), m_uri(uri), m_password(password.toUTF8()) {
  // Kept on the heap as a member, so it is destroyed only after the destructor body has discarded
  // the archive that points into it.
  m_source = new CArchiveSource(fileSystem, uri);
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = m_source->source.create(&error);
  if (!src) throwZipError("Cannot open the archive", uri, &error);
  m_zip = zip_open_from_source(src, ZIP_RDONLY, &error);
  if (!m_zip) {
    // The destructor does not run when the constructor throws, so the source must be freed here.
    zip_source_free(src);
    m_source->source.rethrowKept();
    throwZipError("Cannot open the archive", uri, &error);
  }
  zip_error_fini(&error);
}

CZipReader::~CZipReader() {
  // Entry streams hold a reference to the reader, so none is still open when this runs.
  if (m_zip) zip_discard(m_zip);
}

// Skips entries with no name or a name ending in a slash, which are folders. With "a/" and
// "a/b.txt" the first call stops at index 1.
bool CZipReader::nextFile() {
  const zip_int64_t count = zip_get_num_entries(m_zip, 0);
  while (++m_index < count) {
    const char* name = zip_get_name(m_zip, static_cast<zip_uint64_t>(m_index), ZIP_FL_ENC_GUESS);
    if (name && *name && name[std::strlen(name) - 1] != '/') return true;
  }
  // Pins the index at the end, so further calls keep returning false.
  m_index = count;
  return false;
}

// Valid only after nextFile returned true; the same holds for openCurrentFileStream.
CURI CZipReader::getCurrentFileRelativeURI() {
  const char* name = zip_get_name(m_zip, static_cast<zip_uint64_t>(m_index), ZIP_FL_ENC_GUESS);
  return CURI(basq::CUnixPath(String(name ? name : "")), true);
}

// Checks the entry's stated properties first, before libzip opens it and any data are decoded.
P<basq::IInStream> CZipReader::openCurrentFileStream() {
  const auto i = static_cast<zip_uint64_t>(m_index);
  zip_stat_t st;
  if (zip_stat_index(m_zip, i, 0, &st) != 0) throwArchiveError("Cannot read the entry of", m_uri, m_zip);
  // Whoever can write the archive but lacks the password could put a plain
  // entry in its place.
  if (!m_password.empty() && (!(st.valid & ZIP_STAT_ENCRYPTION_METHOD) || !isAES(st.encryption_method)))
    throw basq::CFileCorruptedError("The entry of '" + m_uri.toString(true) +
                                        "' is not AES-encrypted, though its archive must be: it is not the stored file",
                                    basq::CProps{{"uri", m_uri.toString(true)}});
  if ((st.valid & ZIP_STAT_SIZE) && (st.valid & ZIP_STAT_COMP_SIZE) &&
      st.size > st.comp_size * kMaxDeflateRatio + kStatedSlack)
    throw basq::CFileCorruptedError("The entry of '" + m_uri.toString(true) + "' states " + basq::toString(int64_t(st.size)) +
                                        " bytes, more than its " + basq::toString(int64_t(st.comp_size)) +
                                        " stored bytes can hold: the archive is damaged",
                                    basq::CProps{{"uri", m_uri.toString(true)}});
  // A null password tells libzip that none is given. A wrong one makes the open fail with the code
  // that isWrongPasswordError looks for.
  zip_file_t* file = zip_fopen_index_encrypted(m_zip, i, 0, m_password.empty() ? nullptr : m_password.c_str());
  if (!file) throwArchiveError("Cannot open the entry of", m_uri, m_zip);
  const int64_t length = (st.valid & ZIP_STAT_SIZE) ? static_cast<int64_t>(st.size) : -1;
  return new CEntryStream(this, file, length, m_uri);
}

bool CZipReader::isWrongPasswordError(const basq::CError& error) {
  // The code alone is not enough, since another domain may use the same number for something else.
  return error.getDomain() == String(kDomain) && error.getCode() == ZIP_ER_WRONGPASSWD;
}

void writeZipOfFiles(const std::string& archivePath, const std::vector<std::pair<std::string, std::string>>& entries) {
  const CURI uri(basq::String::fromUTF8(archivePath));
  int code = 0;
  ::zip* za = zip_open(archivePath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!za) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    throwZipError("Cannot write the archive", uri, &error);
  }
  try {
    for (const auto& [name, path] : entries) {
      // From offset 0 to the end of the file. libzip reads the file only in zip_close, so it must
      // stay in place until then.
      zip_source_t* data = zip_source_file(za, path.c_str(), 0, -1);
      if (!data) throwArchiveError("Cannot add " + basq::String::fromUTF8(path) + " to", uri, za);
      // With the overwrite flag a repeated name replaces the earlier entry: a, b, a gives two
      // entries, with the last data under a.
      if (zip_file_add(za, name.c_str(), data, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) < 0) {
        zip_source_free(data);
        throwArchiveError("Cannot add " + basq::String::fromUTF8(path) + " to", uri, za);
      }
    }
    // libzip writes a temporary file beside the archive and renames it.
    if (zip_close(za) != 0) throwArchiveError("Cannot write the archive", uri, za);
  } catch (...) {
    // Reached after a failed zip_close as well, which leaves za allocated; discarding it drops the
    // changes without writing them.
    zip_discard(za);
    throw;
  }
}

}  // namespace archiva
