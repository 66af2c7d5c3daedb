#pragma once
// Owners of the handles of the services control manager: the manager's own
// (to create services) and one service's (to start, stop, query, change and
// delete it). Every failed call is thrown as the base library's system error
// (domain "sys", the Windows code) with the properties "func", "action",
// "serviceName" and, where they apply, "access", "bufferSize" or "what".

#include "basq/Array.h"
#include "basq/Base.h"
#include "basq/Buffer.h"
#include "basq/String.h"
#include "win/ServiceControl.h"

namespace snlx {

class CWindowsServiceManagerHandle : public basq::CBase {
 public:
  // The manager of the local machine's active database.
  explicit CWindowsServiceManagerHandle(unsigned desiredAccess);
  ~CWindowsServiceManagerHandle() override;
  CWindowsServiceManagerHandle(const CWindowsServiceManagerHandle&) = delete;
  CWindowsServiceManagerHandle& operator=(const CWindowsServiceManagerHandle&) = delete;

  win::SC_HANDLE getHandle() const { return m_handle; }
  // Creates the service, then sets its description. An empty account or
  // password is passed as none (an empty account means LocalSystem).
  void installService(const basq::String& name, const basq::String& displayName, const basq::String& description,
                      unsigned startType, const basq::String& commandLine,
                      const basq::TArray<basq::String>& dependencies, const basq::String& account,
                      const basq::String& password, unsigned serviceType);

 private:
  win::SC_HANDLE m_handle = nullptr;
};

class CWindowsServiceHandle : public basq::CBase {
 public:
  // Opens the service (the manager is opened with connect rights for the
  // length of the call).
  CWindowsServiceHandle(const basq::String& serviceName, unsigned desiredAccess);
  // Adopts an open handle.
  CWindowsServiceHandle(win::SC_HANDLE handle, const basq::String& serviceName);
  ~CWindowsServiceHandle() override;
  CWindowsServiceHandle(const CWindowsServiceHandle&) = delete;
  CWindowsServiceHandle& operator=(const CWindowsServiceHandle&) = delete;

  win::SC_HANDLE getHandle() const { return m_handle; }
  void start();
  // A service that is not active (1062) or a shutdown in progress (1115)
  // is no error.
  void stop();
  // A service already marked for deletion (1072) is no error.
  void uninstall();
  // Never throws: whether ControlService succeeded.
  bool control(unsigned controlCode, win::SERVICE_STATUS* status = nullptr);
  void queryStatus(win::SERVICE_STATUS& status);
  // The record lies inside the buffer (8192 bytes) and lives as long as it.
  win::QUERY_SERVICE_CONFIGW* queryConfig(basq::TBuffer<unsigned char>& buffer);
  void changeConfig(unsigned serviceType, unsigned startType, unsigned errorControl, const char16_t* commandLine,
                    const char16_t* loadOrderGroup, win::DWORD* tagID, const char16_t* dependencies,
                    const char16_t* account, const char16_t* password, const char16_t* displayName);
  void changeConfig2(unsigned infoLevel, void* info);

 private:
  [[noreturn]] void fail(const char* func, const char* action, const basq::CProps& extra = basq::CProps()) const;
  win::SC_HANDLE m_handle = nullptr;
  basq::String m_serviceName;
};

}  // namespace snlx
