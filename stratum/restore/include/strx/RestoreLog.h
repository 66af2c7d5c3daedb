#pragma once
// The restore log ("restoreLog.txt" in a restore's control folder): a
// structured log whose entries name the backup path or destination URI an
// error happened at, and the begin and end of each volume of an image
// restore. IRestoreHandler is where restorers report; CRestoreLogWriter
// writes each report as one line, CRestoreLogReader reads the lines back.
//
//   N n R  path error:   quoted backup path "," error   (next folder, next
//                        item, restoring an item)
//   c m    URI error:    quoted URI "," error   (creating a destination
//                        folder, putting back its modified time)
//   L l    volume item:  quoted backup URI "," quoted device path
//                        (begin, end)
// Volume errors are plain error entries ("E").

#include <cstdint>

#include "basq/Base.h"
#include "basq/Error.h"
#include "basq/Path.h"
#include "basq/String.h"
#include "basq/URI.h"
#include "strx/BackupPath.h"
#include "strx/StructuredLogEntry.h"
#include "strx/StructuredLogReader.h"
#include "strx/StructuredLogWriter.h"

namespace strx {

class IRestoreHandler : public virtual basq::IBase {
 public:
  virtual void onNextFolderError(const CBackupPath& path, const basq::CError& error) = 0;
  virtual void onNextItemError(const CBackupPath& path, const basq::CError& error) = 0;
  virtual void onRestoreItemError(const CBackupPath& path, const basq::CError& error) = 0;
  virtual void onPreserveDestFolderModifiedTimeError(const basq::CURI& uri, const basq::CError& error) = 0;
  virtual void onCreateDestFolderError(const basq::CURI& uri, const basq::CError& error) = 0;
  virtual void onVolumeRestoreBegin(const basq::CURI& backupURI, const basq::String& destDevicePath) = 0;
  // The position is not logged.
  virtual void onVolumeRestoreError(int64_t position, const basq::CError& error) = 0;
  virtual void onVolumeRestoreFatalError(const basq::CError& error) = 0;
  virtual void onVolumeRestoreEnd(const basq::CURI& backupURI, const basq::String& destDevicePath) = 0;
};

class CRestorePathErrorLogEntry : public CStructuredLogEntry {
 public:
  CRestorePathErrorLogEntry(char16_t typeChar, const basq::String& path, const basq::CError& error);
  // A malformed subclass part throws the tokenizer's or the error parser's error.
  explicit CRestorePathErrorLogEntry(const basq::String& line);

  static char16_t getTypeChar_NextFolder() { return u'N'; }
  static char16_t getTypeChar_NextItem() { return u'n'; }
  static char16_t getTypeChar_RestoreItem() { return u'R'; }

  const basq::String& getPath() const { return m_path; }
  basq::PC<basq::CError> getError() const { return m_error; }
  basq::String toStringSubclass() const override;

 private:
  basq::String m_path;
  basq::PC<basq::CError> m_error;
};

class CRestoreURIErrorLogEntry : public CStructuredLogEntry {
 public:
  CRestoreURIErrorLogEntry(char16_t typeChar, const basq::CURI& uri, const basq::CError& error);
  explicit CRestoreURIErrorLogEntry(const basq::String& line);

  static char16_t getTypeChar_CreateDestFolder() { return u'c'; }
  static char16_t getTypeChar_PreserveDestFolderModifiedTime() { return u'm'; }

  const basq::CURI& getURI() const { return m_uri; }
  basq::PC<basq::CError> getError() const { return m_error; }
  basq::String toStringSubclass() const override;

 private:
  basq::CURI m_uri;
  basq::PC<basq::CError> m_error;
};

class CVolumeRestoreItemLogEntry : public CStructuredLogEntry {
 public:
  CVolumeRestoreItemLogEntry(char16_t typeChar, const basq::CURI& backupURI, const basq::String& destDevicePath);
  explicit CVolumeRestoreItemLogEntry(const basq::String& line);

  static char16_t getTypeChar_VolumeRestoreItemBegin() { return u'L'; }
  static char16_t getTypeChar_VolumeRestoreItemEnd() { return u'l'; }

  const basq::CURI& getBackupURI() const { return m_backupURI; }
  const basq::String& getDestDevicePath() const { return m_destDevicePath; }
  basq::String toStringSubclass() const override;

 private:
  basq::CURI m_backupURI;
  basq::String m_destDevicePath;
};

class CRestoreLogWriter : public CStructuredLogWriter, public virtual IRestoreHandler {
 public:
  CRestoreLogWriter(const basq::TPathImpl<basq::CWindowsPathTraits>& path, bool truncate, bool waitAfterTruncate)
      : CStructuredLogWriter(path, truncate, waitAfterTruncate) {}

  void onNextFolderError(const CBackupPath& path, const basq::CError& error) override;
  void onNextItemError(const CBackupPath& path, const basq::CError& error) override;
  void onRestoreItemError(const CBackupPath& path, const basq::CError& error) override;
  void onPreserveDestFolderModifiedTimeError(const basq::CURI& uri, const basq::CError& error) override;
  void onCreateDestFolderError(const basq::CURI& uri, const basq::CError& error) override;
  void onVolumeRestoreBegin(const basq::CURI& backupURI, const basq::String& destDevicePath) override;
  void onVolumeRestoreError(int64_t position, const basq::CError& error) override;
  void onVolumeRestoreFatalError(const basq::CError& error) override;
  void onVolumeRestoreEnd(const basq::CURI& backupURI, const basq::String& destDevicePath) override;
};

class CRestoreLogReader : public CStructuredLogReaderBase {
 public:
  class CParser : public basq::CBase, public virtual IStructuredLogEntryParser {
   public:
    // Null for a type the restore log does not hold.
    basq::P<CStructuredLogEntry> parseEntry(const basq::String& line) const override;
  };

  explicit CRestoreLogReader(const basq::TPathImpl<basq::CWindowsPathTraits>& path);
  CRestoreLogReader(basq::IInStream* stream /* kept */, basq::IInStream* checkStream /* kept */);
};

}  // namespace strx
