#pragma once
// Temporary files and folders that go away with their owner.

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

}  // namespace basq
