#pragma once
// The naming scheme of one file-copy storage: newest revisions under their
// (escaped) source names, older ones beside them under names that carry the
// modified minute and the superseded minute, temporary files and the folder
// meta files. Settings are fixed at construction, so one manager serves
// every thread of its storage.

#include <cstdint>
#include <functional>

#include "basq/Base.h"
#include "basq/Buffer.h"
#include "basq/Mutex.h"
#include "basq/String.h"
#include "basq/Time.h"
#include "reliq/Digest.h"
#include "strx/BackupPath.h"
#include "strx/StorageInterfaces.h"

namespace strx {

class CFileCopyNameManager : public basq::CBase {
 public:
  // maxNameLength -1 (no limit) or at least 50, in UTF-16 code units.
  CFileCopyNameManager(int32_t maxNameLength, const basq::String& charsToEscape);
  // The digest and its scratch buffer are guarded by this object's lock
  // alone; a copy would share the digest under another lock.
  CFileCopyNameManager(const CFileCopyNameManager&) = delete;
  CFileCopyNameManager& operator=(const CFileCopyNameManager&) = delete;
  ~CFileCopyNameManager() override = default;

  // Besides the length limit, no stored name may take more bytes than this
  // in UTF-8: the file systems we write to count names in bytes.
  // 255 is the name limit in bytes of ext4, XFS and Btrfs.
  static constexpr size_t kMaxNameUTF8Bytes = 255;
  // The longest extension (dot included) and the name hash's digits (the folded 8-byte
  // digest): stored names are parsed by them, so they never change.
  static constexpr int32_t kMaxExtensionLength = 32;
  static constexpr int32_t kHashHexLength = 16;

  int32_t getMaxNameLength() const { return m_maxNameLength; }
  const basq::String& getCharsToEscape() const { return m_charsToEscape; }

  basq::String getNewestRevisionDestName(const basq::String& sourceName) const;
  basq::String unescapeNewestRevisionDestName(const basq::String& destName) const;
  // "/" for the root; one escaped component per level below it.
  CStoragePath getNewestRevisionDestPath(const CBackupPath& path) const;

  // modifiedTime must be valid; it is written in local time to the minute.
  // An old-revision name holds two minutes only: a revision whose name
  // another of the same minutes holds (two runs within a minute) takes the
  // next free superseded minute. take tries one name: false where another
  // revision holds it. Returns the superseded time whose name it took;
  // folderText names the folder in the log and the error.
  basq::CTime takeOldRevisionName(const basq::String& name, const basq::CTime& modifiedTime, basq::CTime superseded,
                                  const basq::String& folderText,
                                  const std::function<bool(const basq::String& oldName)>& take) const;
  basq::String getOldRevisionDestName(const basq::String& name, const basq::CTime& modifiedTime,
                                      const basq::CTime& supersededTime) const;
  void getOldRevisionDestNameInParts(const basq::String& name, const basq::CTime& modifiedTime,
                                     const basq::CTime& supersededTime, basq::String& title, basq::String& suffix,
                                     basq::String& extension) const;
  bool tryParseOldRevisionName(const basq::String& name, basq::String& title, basq::String& extension,
                               basq::CTime& modifiedTime, basq::CTime& supersededTime) const;
  // Both times invalid for a name that is no old-revision name.
  void parseDestName(const basq::String& name, basq::String& oldRevAssocID, basq::CTime& modifiedTime,
                     basq::CTime& supersededTime) const;

  // The fraction of the second dropped.
  static basq::CTime roundModifiedTimeForName(const basq::CTime& t);
  // The seconds dropped in local time: the modified time exactly as an
  // old-revision name made from t reads back.
  static basq::CTime roundModifiedTimeToNameMinute(const basq::CTime& t);

  basq::String calcStringHash(const basq::String& text) const;
  basq::String truncateName(const basq::String& name, int32_t length) const;
  basq::String truncateTitle(const basq::String& title, int32_t length) const;
  static void splitName(const basq::String& name, basq::String& title, basq::String& extension);

  static basq::String makeTempFileName();
  static basq::String getStagingFileDestName(const basq::String&) { return makeTempFileName(); }
  static bool isTempFileName(const basq::String& name);
  static basq::String getFolderMetaFileName() { return u"[[meta]]"; }
  static basq::String getInProgressFolderMetaFileName() { return u"[[meta-new]]"; }

 protected:
  // Start of a suffix at the end of title, or -1; only the fixed
  // characters are looked at.
  static int findOldFormatSuffix(const basq::String& title);
  static int findNewFormatSuffix(const basq::String& title);
  // Shortens title (cutting from fullTitle) until title + rest fits the
  // byte limit.
  basq::String fitTitleToBytes(const basq::String& fullTitle, basq::String title, const basq::String& rest) const;

  int32_t m_maxNameLength;
  basq::String m_charsToEscape;
  // The same followed by the escape character "!", or empty.
  basq::String m_charsToEscapeWithEscapeChar;
  mutable basq::CMutex m_hashLock;
  basq::P<reliq::IDigest> m_digest;  // MD5, for name hashes
  mutable basq::TBuffer<unsigned char> m_scratch;
};

}  // namespace strx
