#pragma once
// Temporary files and folders that go away with their owner.

#include <cstddef>
#include <cstdint>

#include "basq/Path.h"

namespace basq {

// A new, uniquely named, empty file (0600); deleted when the object goes.
class CTempFile : public CBase {
 public:
  // folder: where (the system's temporary folder when empty).
  explicit CTempFile(const TPathImpl<CWindowsPathTraits>& folder = TPathImpl<CWindowsPathTraits>(),
                     const String& prefix = String(), const String& extension = String());
  ~CTempFile() override;
  CTempFile(const CTempFile&) = delete;
  CTempFile& operator=(const CTempFile&) = delete;

  const TPathImpl<CWindowsPathTraits>& getPath() const { return m_path; }
  // Keeps the file: the object no longer deletes it.
  TPathImpl<CWindowsPathTraits> detach();

 private:
  TPathImpl<CWindowsPathTraits> m_path;
};

// A new, uniquely named folder (0700); removed with its contents when the
// object goes.
class CTempFolder : public CBase {
 public:
  explicit CTempFolder(const TPathImpl<CWindowsPathTraits>& parent = TPathImpl<CWindowsPathTraits>(),
                       const String& prefix = String());
  ~CTempFolder() override;
  CTempFolder(const CTempFolder&) = delete;
  CTempFolder& operator=(const CTempFolder&) = delete;

  const TPathImpl<CWindowsPathTraits>& getPath() const { return m_path; }
  TPathImpl<CWindowsPathTraits> detach();

 private:
  TPathImpl<CWindowsPathTraits> m_path;
};

// A file without a name in a temporary folder, for bytes its owner writes
// and reads back itself: they go with the object, or with the process
// however it ends, so a killed process leaves nothing behind. Not for
// several threads at once.
class CNamelessTempFile : public CBase {
 public:
  // folder: where (the system's temporary folder when empty).
  explicit CNamelessTempFile(const TPathImpl<CWindowsPathTraits>& folder = TPathImpl<CWindowsPathTraits>());
  ~CNamelessTempFile() override;
  CNamelessTempFile(const CNamelessTempFile&) = delete;
  CNamelessTempFile& operator=(const CNamelessTempFile&) = delete;

  // Writes at the end; returns where the bytes start.
  int64_t append(const void* data, size_t size);
  // Bytes that append wrote; reading past the end fails.
  void readAt(int64_t offset, void* data, size_t size) const;
  int64_t getSize() const { return m_size; }
  // Sets aside room for the file to grow to size bytes, so that appends up
  // to there do not fail for want of space. False where the file system
  // cannot set room aside; throws when there is not that much room.
  bool reserve(int64_t size);

 private:
  TPathImpl<CWindowsPathTraits> m_folder;
  int m_fd = -1;
  int64_t m_size = 0;
};

}  // namespace basq
