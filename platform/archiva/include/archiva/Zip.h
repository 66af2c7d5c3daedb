#pragma once
// Zip archives through a basq::IFileSystem: a writer of single-entry
// archives and a reader of an archive's file entries.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "basq/Base.h"
#include "basq/FileSystem.h"
#include "basq/Stream.h"
#include "basq/String.h"
#include "basq/Time.h"
#include "basq/URI.h"

struct zip;

namespace archiva {

class CZipWriter : public basq::CBase {
 public:
  // -1 compresses with deflate's default level, 0 stores.
  enum CompLevel : int { compLevelDefault = -1, compLevelStore = 0 };

  // Starts the archive at uri (replacing a file there); an empty password
  // means no encryption.
  CZipWriter(basq::IFileSystem* fileSystem, const basq::CURI& uri, const basq::String& password, CompLevel level);
  CZipWriter(const CZipWriter&) = delete;
  CZipWriter& operator=(const CZipWriter&) = delete;
  ~CZipWriter() override;

  // The one entry's bytes go to the stream, which the caller closes before
  // closing the writer.
  basq::P<basq::IOutStream> beginAddFile(const basq::CURI& relativeURI, const basq::CTimeFields& time);
  // The name of the file beside the archive that holds an entry too large
  // for memory (before beginAddFile); without one a unique "zipspool" name.
  // A name that its owner recognises lets it clean up after a kill.
  void setSpoolName(const basq::String& name) { m_spoolName = name; }
  // Writes the archive.
  void close();

  class CSpool;

 private:
  void dropSpool();

  basq::String m_spoolName;
  basq::P<basq::IFileSystem> m_fileSystem;
  basq::CURI m_uri;
  std::string m_password;
  CompLevel m_level;
  basq::String m_entryName;
  basq::CTimeFields m_entryTime;
  basq::P<CSpool> m_spool;
  bool m_closed = false;
};

class CZipReader : public basq::CBase {
 public:
  CZipReader(basq::IFileSystem* fileSystem, const basq::CURI& uri, const basq::String& password);
  CZipReader(const CZipReader&) = delete;
  CZipReader& operator=(const CZipReader&) = delete;
  ~CZipReader() override;

  // To the next file entry (the first on the first call); false when none.
  bool nextFile();
  basq::CURI getCurrentFileRelativeURI();
  // The plain bytes of the current entry; the stream keeps the reader. With
  // a password the entry must be AES-encrypted; it never gives more than the
  // size the entry states, nor opens a size its stored bytes cannot hold
  // (both basq::CFileCorruptedError).
  basq::P<basq::IInStream> openCurrentFileStream();
  // True for the error of an entry that the password does not open.
  static bool isWrongPasswordError(const basq::CError& error);

  class CArchiveSource;

 private:
  basq::P<basq::IFileSystem> m_fileSystem;
  basq::CURI m_uri;
  std::string m_password;
  basq::P<CArchiveSource> m_source;
  ::zip* m_zip = nullptr;
  int64_t m_index = -1;
};

// An archive of local files, written at once to a host path (replaced only
// once complete): each entry deflated under its name, in the given order.
// Entries are {name, host path}.
void writeZipOfFiles(const std::string& archivePath, const std::vector<std::pair<std::string, std::string>>& entries);

}  // namespace archiva
