#include "snlx/WindowsServiceHandle.h"

#include <cstring>

#include "basq/Error.h"
#include "basq/Log.h"

namespace snlx {

namespace {

// The calling thread's last Windows error as the base library's system
// errors carry it (codes without an errno twin stay as they are).
[[noreturn]] void throwLastError(const basq::CProps& props) {
  basq::throwSysError(win::errnoFromWindowsError(win::GetLastError()), basq::String(), props);
}

basq::CProps callProps(const char* func, const char* action) {
  basq::CProps p;
  p.set("func", func);
  p.set("action", action);
  return p;
}

const char16_t* orNull(const basq::String& s) { return s.isEmpty() ? nullptr : s.c_str(); }

}  // namespace

CWindowsServiceManagerHandle::CWindowsServiceManagerHandle(unsigned desiredAccess) {
  m_handle = win::OpenSCManagerW(nullptr, u"ServicesActive", desiredAccess);
  if (!m_handle)
    throwLastError(callProps("OpenSCManager", "CWindowsServiceManagerHandle constructor")
                       .set("access", basq::toString(static_cast<int64_t>(desiredAccess))));
}

CWindowsServiceManagerHandle::~CWindowsServiceManagerHandle() {
  try {
    if (m_handle) win::CloseServiceHandle(m_handle);
  } catch (...) {
    basq::onExceptionInDestructorIgnored("snlx::CWindowsServiceManagerHandle::~CWindowsServiceManagerHandle");
  }
}

void CWindowsServiceManagerHandle::installService(const basq::String& name, const basq::String& displayName,
                                                  const basq::String& description, unsigned startType,
                                                  const basq::String& commandLine,
                                                  const basq::TArray<basq::String>& dependencies,
                                                  const basq::String& account, const basq::String& password,
                                                  unsigned serviceType) {
  std::u16string list;
  for (size_t i = 0; i < dependencies.size(); ++i) {
    list += std::u16string(dependencies[i].c_str());
    list += u'\0';
  }
  // c_str adds the list's own terminating NUL.
  win::SC_HANDLE created = win::CreateServiceW(m_handle, name.c_str(), displayName.c_str(), win::SERVICE_ALL_ACCESS,
                                               serviceType, startType, win::SERVICE_ERROR_NORMAL, commandLine.c_str(),
                                               nullptr, nullptr, list.c_str(), orNull(account), orNull(password));
  if (!created)
    throwLastError(callProps("CreateService", "CWindowsServiceManagerHandle::installService").set("serviceName", name));
  CWindowsServiceHandle service(created, basq::String());
  std::u16string text(description.c_str());
  win::SERVICE_DESCRIPTIONW info {text.data()};
  service.changeConfig2(win::SERVICE_CONFIG_DESCRIPTION, &info);
}

CWindowsServiceHandle::CWindowsServiceHandle(const basq::String& serviceName, unsigned desiredAccess)
    : m_serviceName(serviceName) {
  CWindowsServiceManagerHandle manager(win::SC_MANAGER_CONNECT);
  m_handle = win::OpenServiceW(manager.getHandle(), serviceName.c_str(), desiredAccess);
  if (!m_handle)
    fail("OpenService", "CWindowsServiceHandle constructor",
         basq::CProps().set("access", basq::toString(static_cast<int64_t>(desiredAccess))));
}

CWindowsServiceHandle::CWindowsServiceHandle(win::SC_HANDLE handle, const basq::String& serviceName)
    : m_handle(handle), m_serviceName(serviceName) {}

CWindowsServiceHandle::~CWindowsServiceHandle() {
  try {
    if (m_handle) win::CloseServiceHandle(m_handle);
  } catch (...) {
    basq::onExceptionInDestructorIgnored("snlx::CWindowsServiceHandle::~CWindowsServiceHandle");
  }
}

void CWindowsServiceHandle::fail(const char* func, const char* action, const basq::CProps& extra) const {
  basq::CProps p = callProps(func, action);
  p.set("serviceName", m_serviceName);
  for (const auto& [key, value] : extra) p.set(key, value);
  throwLastError(p);
}

void CWindowsServiceHandle::start() {
  if (!win::StartServiceW(m_handle, 0, nullptr)) fail("StartService", "CWindowsServiceHandle::start");
}

void CWindowsServiceHandle::stop() {
  win::SERVICE_STATUS status {};
  if (win::ControlService(m_handle, win::SERVICE_CONTROL_STOP, &status)) return;
  const win::DWORD error = win::GetLastError();
  if (error == win::ERROR_SERVICE_NOT_ACTIVE || error == win::ERROR_SHUTDOWN_IN_PROGRESS) return;
  fail("ControlService", "CWindowsServiceHandle::stop");
}

void CWindowsServiceHandle::uninstall() {
  if (win::DeleteService(m_handle)) return;
  if (win::GetLastError() == win::ERROR_SERVICE_MARKED_FOR_DELETE) return;
  fail("DeleteService", "CWindowsServiceHandle::uninstall");
}

bool CWindowsServiceHandle::control(unsigned controlCode, win::SERVICE_STATUS* status) {
  win::SERVICE_STATUS local {};
  return win::ControlService(m_handle, controlCode, status ? status : &local) != 0;
}

void CWindowsServiceHandle::queryStatus(win::SERVICE_STATUS& status) {
  if (!win::QueryServiceStatus(m_handle, &status)) fail("QueryServiceStatus", "CWindowsServiceHandle::queryStatus");
}

win::QUERY_SERVICE_CONFIGW* CWindowsServiceHandle::queryConfig(basq::TBuffer<unsigned char>& buffer) {
  // 8 KiB, the documented maximum of QueryServiceConfigW's answer.
  constexpr win::DWORD kSize = 8192;
  buffer.setUsed(kSize);
  std::memset(buffer.data(), 0, kSize);
  auto* config = reinterpret_cast<win::QUERY_SERVICE_CONFIGW*>(buffer.data());
  win::DWORD needed = 0;
  if (!win::QueryServiceConfigW(m_handle, config, kSize, &needed))
    fail("QueryServiceConfig", "CWindowsServiceHandle::queryConfig", basq::CProps().set("bufferSize", "8192"));
  return config;
}

void CWindowsServiceHandle::changeConfig(unsigned serviceType, unsigned startType, unsigned errorControl,
                                         const char16_t* commandLine, const char16_t* loadOrderGroup,
                                         win::DWORD* tagID, const char16_t* dependencies, const char16_t* account,
                                         const char16_t* password, const char16_t* displayName) {
  if (!win::ChangeServiceConfigW(m_handle, serviceType, startType, errorControl, commandLine, loadOrderGroup, tagID,
                                 dependencies, account, password, displayName))
    fail("ChangeServiceConfig", "CWindowsServiceHandle::changeConfig");
}

void CWindowsServiceHandle::changeConfig2(unsigned infoLevel, void* info) {
  if (!win::ChangeServiceConfig2W(m_handle, infoLevel, info))
    fail("ChangeServiceConfig2", "CWindowsServiceHandle::changeConfig2",
         basq::CProps().set("what", basq::toString(static_cast<int64_t>(infoLevel))));
}

}  // namespace snlx
