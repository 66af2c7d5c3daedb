#pragma once
// A shared library loaded by its full path and kept loaded while the object
// lives. A library that cannot be loaded, and a missing export asked for
// strictly, are CError (domain "sys", code 126 and 127, the Windows codes).

#include "basq/Base.h"
#include "basq/Path.h"

namespace basq {

class CDynamicLibrary : public CBase {
 public:
  explicit CDynamicLibrary(const TPathImpl<CWindowsPathTraits>& path);
  ~CDynamicLibrary() override;
  CDynamicLibrary(const CDynamicLibrary&) = delete;
  CDynamicLibrary& operator=(const CDynamicLibrary&) = delete;

  // Null when the library has no such export.
  void* tryGetSymbol(const String& name) const;
  void* getSymbol(const String& name) const;
  const TPathImpl<CWindowsPathTraits>& getPath() const { return m_path; }

 private:
  TPathImpl<CWindowsPathTraits> m_path;
  void* m_handle = nullptr;
};

}  // namespace basq
