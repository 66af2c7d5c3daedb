#include "strx/WinMAPI.h"

#include <cstring>

#include "basq/Log.h"
#include "basq/Registry.h"
#include "basq/SystemPaths.h"

namespace strx {

using basq::CProps;
using basq::P;
using basq::String;

namespace {

constexpr long kNotImplemented = static_cast<int32_t>(0x80004001), kFail = static_cast<int32_t>(0x80004005);

String hexFlags(unsigned long flags) { return u"0x" + basq::toHexString(static_cast<uint64_t>(flags)); }

// A multi-string value as the hive keeps it: entries split at NUL.
basq::TArray<String> splitMultiString(const String& text) {
  basq::TArray<String> out;
  for (const String& part : text.split(u'\0', true))
    if (!part.isEmpty()) out.add(part);
  return out;
}

}  // namespace

void CWinMAPI::throwHRESULTError(long hresult, const CProps& props) {
  throw basq::CError(u"MAPI call failed (HRESULT 0x" + basq::toHexString(static_cast<uint32_t>(hresult)) + u")",
                     u"hresult", static_cast<uint32_t>(hresult), props);
}

// ---- bootstrapper

CWinMAPI::CBootStrapper::CBootStrapper() {
  loadFGetComponentPath(u"mapi32.dll");
  if (!m_fGetComponentPath) loadFGetComponentPath(u"mapistub.dll");
  if (!m_fGetComponentPath) basq::logError(u"Unable to load MAPI function FGetComponentPath.");
}

void CWinMAPI::CBootStrapper::loadFGetComponentPath(const String& dllName) {
  try {
    P<basq::CDynamicLibrary> library(new basq::CDynamicLibrary(basq::CSystemPaths::getWindowsSystemFolder() << dllName));
    m_fGetComponentPath = reinterpret_cast<win::FGetComponentPathFn>(library->getSymbol(u"FGetComponentPath"));
    m_stub = library;
  } catch (const basq::CError& e) {
    basq::logError(e, u"Error loading MAPI function FGetComponentPath from " + dllName + u". Ignoring.");
  }
}

String CWinMAPI::CBootStrapper::getMailClientKeyPath(const String& clientName) {
  String name = clientName;
  if (name.isEmpty()) {
    try {
      name = basq::CRegistryKey(basq::CRegistryKey::hiveLocalMachine, u"Software\\Clients\\Mail").getStringValue(u"");
      basq::logInfo(u"Default MAPI client name is '" + name + u"'.");
    } catch (const basq::CError& e) {
      basq::logError(e, u"Error retrieving name of default MAPI client.");
      throw;
    }
  }
  return u"Software\\Clients\\Mail\\" + name;
}

void CWinMAPI::CBootStrapper::readMSIIDs(const String& clientName, String& componentID,
                                         basq::TArray<String>& applicationLCIDs, basq::TArray<String>& officeLCIDs) {
  basq::logInfo(u"Retrieving MAPI MSI IDs for client '" + clientName + u"'");
  basq::CRegistryKey key(basq::CRegistryKey::hiveLocalMachine, getMailClientKeyPath(clientName));
  componentID = String();
  applicationLCIDs.clear();
  officeLCIDs.clear();
  key.tryGetStringValue(u"MSIComponentID", componentID);
  basq::logInfo(u"MSIComponentID: '" + componentID + u"'");
  String text;
  if (key.tryGetStringValue(u"MSIApplicationLCID", text)) applicationLCIDs = splitMultiString(text);
  if (!applicationLCIDs.isEmpty()) basq::logInfo(u"MSIApplicationLCID[0]: '" + applicationLCIDs[0] + u"'");
  text = String();
  if (key.tryGetStringValue(u"MSIOfficeLCID", text)) officeLCIDs = splitMultiString(text);
  if (!officeLCIDs.isEmpty()) basq::logInfo(u"MSIOfficeLCID[0]: '" + officeLCIDs[0] + u"'");
}

String CWinMAPI::CBootStrapper::tryGetComponentPath(const String& componentID,
                                                    const basq::TArray<String>* qualifiers) {
  if (!m_fGetComponentPath) return String();
  try {
    // 521 bytes, 520 of them offered to FGetComponentPath, as the MAPI stub is called.
    std::vector<char> buffer(521, 0);
    std::string component = componentID.toUTF8();
    std::string qualifier;
    if (qualifiers)
      for (const String& q : *qualifiers) qualifier += q.toUTF8() + '\0';
    qualifier += '\0';
    if (m_fGetComponentPath(component.data(), qualifiers ? qualifier.data() : nullptr, buffer.data(), 520, 1))
      return String::fromUTF8(std::string(buffer.data()));
  } catch (const basq::CError& e) {
    basq::logError(e, u"Unexpected error in CWinMAPI::tryGetComponentPath. Ignoring.");
  }
  return String();
}

String CWinMAPI::CBootStrapper::tryGetMAPIDLLPath(const String& clientName) {
  String componentID;
  basq::TArray<String> applicationLCIDs, officeLCIDs;
  try {
    readMSIIDs(clientName, componentID, applicationLCIDs, officeLCIDs);
  } catch (const basq::CError& e) {
    basq::logError(e, u"Error retrieving MAPI MSI IDs for client '" + clientName + u"'. Ignoring.");
  }
  String path;
  if (!componentID.isEmpty()) {
    if (!applicationLCIDs.isEmpty()) path = tryGetComponentPath(componentID, &applicationLCIDs);
    if (path.isEmpty() && !officeLCIDs.isEmpty()) path = tryGetComponentPath(componentID, &officeLCIDs);
    if (path.isEmpty()) path = tryGetComponentPath(componentID, nullptr);
  }
  if (path.isEmpty()) {
    const String key = getMailClientKeyPath(clientName);
    if (basq::CRegistryKey::keyExists(basq::CRegistryKey::hiveLocalMachine, key))
      basq::CRegistryKey(basq::CRegistryKey::hiveLocalMachine, key).tryGetStringValue(u"DLLPathEx", path);
  }
  return path;
}

// ---- the implementation

CWinMAPI::CWinMAPI(const String& clientName, bool ntService) {
  loadImplementation(clientName);
  initFuncs();
  win::MAPIINIT_0 init{win::MAPI_INIT_VERSION,
                       win::MAPI_MULTITHREAD_NOTIFICATIONS | (ntService ? win::MAPI_NT_SERVICE : 0u)};
  if (long r = m_initialize(&init); r < 0) throwHRESULTError(r, CProps{{u"func", u"MAPIInitialize"}});
}

CWinMAPI::~CWinMAPI() {
  try {
    if (m_uninitialize) m_uninitialize();
    m_library = nullptr;
  } catch (const std::exception&) {
    basq::onExceptionInDestructorIgnored("strx::CWinMAPI");
  }
}

void CWinMAPI::loadImplementation(const String& clientName) {
  const String path = m_bootStrapper.tryGetMAPIDLLPath(clientName);
  m_dllPath = CWindowsPath(path);
  if (path.isEmpty())
    throw basq::CError(u"Unable to find MAPI implementation DLL for client name '" + clientName + u"'.");
  m_library = new basq::CDynamicLibrary(m_dllPath);
}

void* CWinMAPI::tryGetFunc(const String& name, const String& alternativeName) {
  void* f = m_library->tryGetSymbol(name);
  if (!f && !alternativeName.isEmpty()) f = m_library->tryGetSymbol(alternativeName);
  if (!f) basq::logError(u"Unable to load MAPI function '" + name + u"' from '" + m_dllPath.toString() + u"'.");
  return f;
}

void CWinMAPI::initFuncs() {
  m_initialize = reinterpret_cast<win::MAPIInitializeFn>(m_library->getSymbol(u"MAPIInitialize"));
  m_uninitialize = reinterpret_cast<win::MAPIUninitializeFn>(tryGetFunc(u"MAPIUninitialize", String()));
  m_adminProfiles = reinterpret_cast<win::MAPIAdminProfilesFn>(tryGetFunc(u"MAPIAdminProfiles", String()));
  m_queryAllRows = reinterpret_cast<win::HrQueryAllRowsFn>(tryGetFunc(u"HrQueryAllRows@24", u"HrQueryAllRows"));
  m_freeBuffer = reinterpret_cast<win::MAPIFreeBufferFn>(tryGetFunc(u"MAPIFreeBuffer", String()));
  m_freeRows = reinterpret_cast<win::FreeProwsFn>(tryGetFunc(u"FreeProws@4", u"FreePRows"));
}

void CWinMAPI::mapiAdminProfiles(unsigned long flags, win::IProfAdmin** out) {
  long r = kNotImplemented;
  if (m_adminProfiles) {
    r = m_adminProfiles(static_cast<win::ULONG>(flags), out);
    if (r >= 0 && *out) return;
    if (r >= 0) {
      basq::logError(u"MAPIAdminProfiles succeeded but has returned NULL pointer. Treating as error.");
      r = kFail;
    }
  }
  throwHRESULTError(r, CProps{{u"func", u"MAPIAdminProfiles"},
                              {u"action", u"CWinMAPI::mapiAdminProfiles"},
                              {u"flags", hexFlags(flags)},
                              {u"libPath", m_dllPath.toString()}});
}

P<CWinMAPI::CRowSet> CWinMAPI::queryAllRows(win::IMAPITable* table, win::SPropTagArray* columns,
                                            win::SRestriction* restriction, win::SSortOrderSet* sortOrder,
                                            long maxRows) {
  win::SRowSet* rows = nullptr;
  long r = m_queryAllRows ? m_queryAllRows(table, columns, restriction, sortOrder, static_cast<win::LONG>(maxRows), &rows)
                          : kNotImplemented;
  verifyCreateObjectSuccess(r, rows, u"HrQueryAllRows", u"CWinMAPI::queryAllRows");
  return P<CRowSet>(new CRowSet(this, rows));
}

void CWinMAPI::mapiFreeBuffer(void* buffer) {
  if (!m_freeBuffer) {
    basq::logError(u"Missing MAPI function 'MAPIFreeBuffer' in '" + m_dllPath.toString() + u"'.");
    return;
  }
  if (long r = static_cast<int32_t>(m_freeBuffer(buffer)); r < 0)
    throwHRESULTError(r, CProps{{u"func", u"MAPIFreeBuffer"},
                                {u"action", u"CWinMAPI::mapiFreeBuffer"},
                                {u"libPath", m_dllPath.toString()}});
}

void CWinMAPI::freePRows(win::SRowSet* rows) {
  if (!m_freeRows) {
    basq::logError(u"Missing MAPI function 'FreePRows' in '" + m_dllPath.toString() + u"'.");
    return;
  }
  m_freeRows(rows);
}

void CWinMAPI::verifyCreateObjectSuccess(long hresult, void* object, const String& function, const String& action) {
  if (hresult >= 0 && object) return;
  if (hresult >= 0) {
    basq::logError(function + u" succeeded but returned NULL pointer. Treating like fail.");
    hresult = kFail;
  }
  throwHRESULTError(hresult, CProps{{u"func", function}, {u"action", action}});
}

CWinMAPI::CRowSet::~CRowSet() {
  try {
    if (m_rows) m_mapi->freePRows(m_rows);
  } catch (const std::exception&) {
    basq::onExceptionInDestructorIgnored("strx::CWinMAPI::CRowSet");
  }
}

CWinMAPI::CAutoFreeBuffer::~CAutoFreeBuffer() {
  try {
    if (m_buffer) m_mapi->mapiFreeBuffer(m_buffer);
  } catch (const std::exception&) {
    basq::onExceptionInDestructorIgnored("strx::CWinMAPI::CAutoFreeBuffer");
  }
}

// ---- rows and values

win::SPropValue* CWinMAPI::findPropInRow(win::SRow* row, unsigned long tag) {
  for (win::ULONG i = 0; row && i < row->cValues; ++i)
    if (row->lpProps[i].ulPropTag == tag) return &row->lpProps[i];
  return nullptr;
}

bool CWinMAPI::tryGetGUIDPropFromRow(win::SRow* row, unsigned long tag, win::MAPIUID& out) {
  win::SPropValue* v = findPropInRow(row, tag);
  if (v && v->Value.bin.cb == 16 && v->Value.bin.lpb) {
    std::memcpy(out.ab, v->Value.bin.lpb, 16);
    return true;
  }
  std::memset(out.ab, 0, 16);
  return false;
}

bool CWinMAPI::isNonNullStringOfType(win::SPropValue* value, unsigned long type) {
  if ((type != win::PT_STRING8 && type != win::PT_UNICODE) || !value || win::PROP_TYPE(value->ulPropTag) != type)
    return false;
  return type == win::PT_STRING8 ? value->Value.lpszA && *value->Value.lpszA
                                 : value->Value.lpszW && *value->Value.lpszW;
}

bool CWinMAPI::tryGetStringFromProp(win::SPropValue* value, String& out) {
  if (isNonNullStringOfType(value, win::PT_STRING8)) {
    out = String::fromUTF8(value->Value.lpszA);
    return true;
  }
  if (isNonNullStringOfType(value, win::PT_UNICODE)) {
    out = String(std::u16string(value->Value.lpszW));
    return true;
  }
  out = String();
  return false;
}

bool CWinMAPI::tryGetStringPropFromRow(win::SRow* row, unsigned long tag, String& out) {
  win::SPropValue* v = findPropInRow(row, win::CHANGE_PROP_TYPE(static_cast<win::ULONG>(tag), win::PT_UNICODE));
  if (!v) v = findPropInRow(row, win::CHANGE_PROP_TYPE(static_cast<win::ULONG>(tag), win::PT_STRING8));
  if (!v) {
    out = String();
    return false;
  }
  return tryGetStringFromProp(v, out);
}

}  // namespace strx
