#include "basq/DynamicLibrary.h"

#include <dlfcn.h>

#include "basq/Error.h"

namespace basq {

CDynamicLibrary::CDynamicLibrary(const TPathImpl<CWindowsPathTraits>& path) : m_path(path) {
  std::string host;
  try {
    host = toHostPath(path);
  } catch (const CError& e) {
    throw CError("Cannot load library '" + path.toString() + "'", sysErrorDomain(), 126,
                 CProps{{"path", path.toString()}}, &e);
  }
  m_handle = ::dlopen(host.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!m_handle) {
    const char* why = ::dlerror();
    throw CError("Cannot load library '" + path.toString() + "'", sysErrorDomain(), 126,
                 CProps{{"path", path.toString()}, {"reason", String(why ? why : "")}});
  }
}

CDynamicLibrary::~CDynamicLibrary() {
  if (m_handle) ::dlclose(m_handle);
}

void* CDynamicLibrary::tryGetSymbol(const String& name) const { return ::dlsym(m_handle, name.toUTF8().c_str()); }

void* CDynamicLibrary::getSymbol(const String& name) const {
  void* symbol = tryGetSymbol(name);
  if (!symbol)
    throw CError("The library '" + m_path.toString() + "' has no function '" + name + "'", sysErrorDomain(), 127,
                 CProps{{"path", m_path.toString()}, {"function", name}});
  return symbol;
}

}  // namespace basq
