#pragma once
// The published MAPI records, constants and interfaces that the engine uses,
// for a MAPI implementation loaded at run time. This machine ships none: a
// library that offers these exports is the only way to them.

#include <cstdint>

namespace win {

using ULONG = uint32_t;
using LONG = int32_t;
using BYTE = uint8_t;
using MAPI_HRESULT = int32_t;

struct MAPIUID {
  BYTE ab[16];
};

struct SBinary {
  ULONG cb;
  BYTE* lpb;
};

union _PV {
  int16_t i;
  LONG l;
  ULONG ul;
  char* lpszA;
  char16_t* lpszW;  // UTF-16, as on Windows
  SBinary bin;
  LONG err;
  int64_t li;
};

struct SPropValue {
  ULONG ulPropTag;
  ULONG dwAlignPad;
  _PV Value;
};

struct SRow {
  ULONG ulAdrEntryPad;
  ULONG cValues;
  SPropValue* lpProps;
};

struct SRowSet {
  ULONG cRows;
  SRow aRow[1];
};

struct SPropTagArray;
struct SRestriction;
struct SSortOrderSet;

constexpr ULONG PT_ERROR = 0x000A, PT_STRING8 = 0x001E, PT_UNICODE = 0x001F, PT_BINARY = 0x0102;
constexpr ULONG PROP_TYPE(ULONG tag) { return tag & 0xFFFF; }
constexpr ULONG PROP_ID(ULONG tag) { return tag >> 16; }
constexpr ULONG CHANGE_PROP_TYPE(ULONG tag, ULONG type) { return (tag & 0xFFFF0000u) | type; }
constexpr ULONG PR_DISPLAY_NAME = 0x3001001F, PR_SERVICE_UID = 0x3D0C0102, PR_PROVIDER_UID = 0x300C0102;
constexpr ULONG MAPI_UNICODE = 0x80000000, MAPI_FORCE_ACCESS = 0x00080000;
constexpr ULONG MAPI_INIT_VERSION = 0, MAPI_MULTITHREAD_NOTIFICATIONS = 0x1, MAPI_NT_SERVICE = 0x10000;

struct MAPIINIT_0 {
  ULONG ulVersion;
  ULONG ulFlags;
};

class IMAPIUnknown {
 public:
  virtual ULONG Release() = 0;

 protected:
  ~IMAPIUnknown() = default;
};

class IMAPITable : public IMAPIUnknown {};

class IProfSect : public IMAPIUnknown {
 public:
  virtual MAPI_HRESULT GetProps(SPropTagArray* tags, ULONG flags, ULONG* count, SPropValue** values) = 0;
};

class IProviderAdmin : public IMAPIUnknown {
 public:
  virtual MAPI_HRESULT GetProviderTable(ULONG flags, IMAPITable** table) = 0;
  virtual MAPI_HRESULT OpenProfileSection(const MAPIUID* uid, const void* iid, ULONG flags, IProfSect** section) = 0;
};

class IMsgServiceAdmin : public IMAPIUnknown {
 public:
  virtual MAPI_HRESULT GetMsgServiceTable(ULONG flags, IMAPITable** table) = 0;
  virtual MAPI_HRESULT AdminProviders(const MAPIUID* service, ULONG flags, IProviderAdmin** admin) = 0;
};

class IProfAdmin : public IMAPIUnknown {
 public:
  virtual MAPI_HRESULT GetProfileTable(ULONG flags, IMAPITable** table) = 0;
  virtual MAPI_HRESULT AdminServices(const char16_t* profile, const char16_t* password, uintptr_t uiParam,
                                     ULONG flags, IMsgServiceAdmin** admin) = 0;
};

using FGetComponentPathFn = int (*)(char* component, char* qualifier, char* dllPath, uint32_t bufferSize, int install);
using MAPIInitializeFn = MAPI_HRESULT (*)(void* init);
using MAPIUninitializeFn = void (*)();
using MAPIAdminProfilesFn = MAPI_HRESULT (*)(ULONG flags, IProfAdmin** admin);
using HrQueryAllRowsFn = MAPI_HRESULT (*)(IMAPITable* table, SPropTagArray* columns, SRestriction* restriction,
                                          SSortOrderSet* sortOrder, LONG maxRows, SRowSet** rows);
using MAPIFreeBufferFn = ULONG (*)(void* buffer);
using FreeProwsFn = void (*)(SRowSet* rows);

}  // namespace win
