#include "strx/OutlookFileSystem.h"

#include "basq/Log.h"
#include "strx/WinMAPI.h"

namespace strx {

using basq::CProps;
using basq::P;
using basq::String;

namespace {

String uidText(const win::MAPIUID& uid) {
  static const char16_t digits[] = u"0123456789ABCDEF";
  String out;
  for (win::BYTE b : uid.ab) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

String component(const String& name) {
  return IBackupPathType::get(IBackupPathType::virtualFileSystemPath)->getBackupPathComponent(name);
}

// Releases a MAPI object at the end of its scope.
template <class T>
struct CReleased {
  T* p = nullptr;
  ~CReleased() {
    if (p) p->Release();
  }
};

const String kAction = u"COutlookFileSystem constructor";

}  // namespace

P<CVirtualFolder> COutlookFileSystem::createRootFolder() {
  return P<CVirtualFolder>(new CVirtualFolder(CBackupPath(u"|$outlook|/")));
}

String COutlookFileSystem::getDataFileEntryName(const String& dataFilePath, const win::MAPIUID& serviceUID,
                                                const win::MAPIUID& providerUID) {
  String name = dataFilePath;
  size_t sep = name.length();
  while (sep > 0 && !basq::CWindowsPathTraits::isSeparator(name[sep - 1])) --sep;
  name = name.substr(sep);
  const size_t dot = name.rfind(u'.');
  String stem = dot == String::npos ? name : name.left(dot);
  const String extension = dot == String::npos ? String() : name.substr(dot);
  if (stem.length() > 64) stem = stem.left(64);
  return stem + u"-" + uidText(serviceUID) + u"-" + uidText(providerUID) + extension;
}

COutlookFileSystem::COutlookFileSystem(IBackupFileSystem* realFileSystem, bool ntService)
    : CAppDataFileSystem(realFileSystem) {
  P<CVirtualFolder> root = createRootFolder();
  m_root = root;
  try {
    P<CWinMAPI> mapi(new CWinMAPI(u"Microsoft Outlook", ntService));
    CReleased<win::IProfAdmin> admin;
    mapi->mapiAdminProfiles(0, &admin.p);
    CReleased<win::IMAPITable> profiles;
    CWinMAPI::verifyCreateObjectSuccess(admin.p->GetProfileTable(0, &profiles.p), profiles.p,
                                        u"IProfAdmin::GetProfileTable", kAction);
    P<CWinMAPI::CRowSet> profileRows = mapi->queryAllRows(profiles.p, nullptr, nullptr, nullptr, 0);
    for (win::ULONG i = 0; i < profileRows->get()->cRows; ++i) {
      win::SRow* profileRow = &profileRows->get()->aRow[i];
      String profile;
      try {
        if (!CWinMAPI::tryGetStringPropFromRow(profileRow, win::PR_DISPLAY_NAME, profile)) continue;
        basq::logInfo(u"Found MAPI profile: " + profile);
        CReleased<win::IMsgServiceAdmin> services;
        const std::u16string wide = profile.u16();
        CWinMAPI::verifyCreateObjectSuccess(
            admin.p->AdminServices(wide.c_str(), nullptr, 0, win::MAPI_UNICODE, &services.p), services.p,
            u"IProfAdmin::AdminServices", kAction);
        P<CVirtualFolder> folder = root->newFolder(component(profile));
        CReleased<win::IMAPITable> serviceTable;
        CWinMAPI::verifyCreateObjectSuccess(services.p->GetMsgServiceTable(0, &serviceTable.p), serviceTable.p,
                                            u"IMsgServiceAdmin::GetMsgServiceTable", kAction);
        P<CWinMAPI::CRowSet> serviceRows = mapi->queryAllRows(serviceTable.p, nullptr, nullptr, nullptr, 0);
        for (win::ULONG s = 0; s < serviceRows->get()->cRows; ++s) {
          win::SRow* serviceRow = &serviceRows->get()->aRow[s];
          String service;
          try {
            win::MAPIUID serviceUID;
            if (!CWinMAPI::tryGetGUIDPropFromRow(serviceRow, win::PR_SERVICE_UID, serviceUID) ||
                !CWinMAPI::tryGetStringPropFromRow(serviceRow, win::PR_DISPLAY_NAME, service))
              continue;
            basq::logInfo(u"MAPI service '" + service + u"' found");
            CReleased<win::IProviderAdmin> providers;
            CWinMAPI::verifyCreateObjectSuccess(services.p->AdminProviders(&serviceUID, 0, &providers.p),
                                                providers.p, u"IMsgServiceAdmin::AdminProviders", kAction);
            CReleased<win::IMAPITable> providerTable;
            CWinMAPI::verifyCreateObjectSuccess(providers.p->GetProviderTable(0, &providerTable.p), providerTable.p,
                                                u"IProviderAdmin::GetProviderTable", kAction);
            P<CWinMAPI::CRowSet> providerRows = mapi->queryAllRows(providerTable.p, nullptr, nullptr, nullptr, 0);
            for (win::ULONG p = 0; p < providerRows->get()->cRows; ++p) {
              win::SRow* providerRow = &providerRows->get()->aRow[p];
              String provider;
              try {
                win::MAPIUID providerUID;
                if (!CWinMAPI::tryGetGUIDPropFromRow(providerRow, win::PR_PROVIDER_UID, providerUID) ||
                    !CWinMAPI::tryGetStringPropFromRow(providerRow, win::PR_DISPLAY_NAME, provider))
                  continue;
                basq::logInfo(u"MAPI provider '" + provider + u"' found");
                CReleased<win::IProfSect> section;
                CWinMAPI::verifyCreateObjectSuccess(
                    providers.p->OpenProfileSection(&providerUID, nullptr, win::MAPI_FORCE_ACCESS, &section.p),
                    section.p, u"IProviderAdmin::OpenProfileSection", kAction);
                win::ULONG count = 0;
                win::SPropValue* values = nullptr;
                if (long r = section.p->GetProps(nullptr, win::MAPI_UNICODE, &count, &values); r < 0)
                  CWinMAPI::throwHRESULTError(r, CProps{{u"func", u"IProfSect::GetProps"}, {u"action", kAction}});
                P<CWinMAPI::CAutoFreeBuffer> owned(new CWinMAPI::CAutoFreeBuffer(mapi, values));
                bool found = false;
                for (win::ULONG v = 0; v < count; ++v) {
                  String path;
                  const win::ULONG id = win::PROP_ID(values[v].ulPropTag);
                  if (id == 0x6700 || id == 0x6610) CWinMAPI::tryGetStringFromProp(&values[v], path);
                  if (path.isEmpty()) continue;
                  basq::logInfo(u"Found PST Path: " + path);
                  found = true;
                  CWindowsPath file(path);
                  if (basq::CWindowsPathTraits::pathNeedsToBeNormalizedToBeValid(path)) file = file.toNormalized();
                  if (file.isAbsolute())
                    folder->newFile(component(getDataFileEntryName(path, serviceUID, providerUID)),
                                    getRealFileSystem(), CBackupPath(file, CNativePath()));
                  else
                    basq::logInfo(u"PST path is not absolute. ignoring.");
                }
                if (!found) basq::logInfo(u"No PST path found.");
              } catch (const basq::CError& e) {
                basq::logError(e, u"Error while processing MAPI provider '" + provider + u"' or service '" + service +
                                      u"' of profile '" + profile + u"'. Provider will be skipped.");
              }
            }
          } catch (const basq::CError& e) {
            basq::logError(e, u"Error processing MAPI service '" + service + u"' of profile '" + profile +
                                  u"'. Service will be skipped.");
          }
        }
      } catch (const basq::CError& e) {
        basq::logError(e, u"Error processing MAPI profile '" + profile + u"'. Profile will be skipped.");
      }
    }
  } catch (const basq::CError& e) {
    basq::logError(e, u"Error initializing outlook filesystem.");
  }
}

}  // namespace strx
