#pragma once
// The MAPI implementation of a mail client, found and loaded at run time:
// the engine is not linked against MAPI. The bootstrapper finds the DLL a
// client would load (through FGetComponentPath of the system's MAPI stub,
// then the registry's "DLLPathEx"); CWinMAPI loads it, binds the few
// functions the engine calls, initialises MAPI and turns MAPI failures into
// errors (domain "hresult", the HRESULT as code, with "func", "action" and
// "libPath" where they apply). Used by one thread at a time.

#include "basq/Array.h"
#include "basq/DynamicLibrary.h"
#include "basq/Error.h"
#include "strx/VolumeInterfaces.h"
#include "win/Mapi.h"

namespace strx {

class CWinMAPI : public basq::TRequireNewAlloc<basq::CBase> {
 public:
  class CBootStrapper : public basq::CBase {
   public:
    // Never fails: a missing stub is logged, and the search then relies on
    // "DLLPathEx".
    CBootStrapper();
    // Empty when none is found.
    basq::String tryGetMAPIDLLPath(const basq::String& clientName);
    basq::String tryGetComponentPath(const basq::String& componentID, const basq::TArray<basq::String>* qualifiers);
    void readMSIIDs(const basq::String& clientName, basq::String& componentID,
                    basq::TArray<basq::String>& applicationLCIDs, basq::TArray<basq::String>& officeLCIDs);
    void loadFGetComponentPath(const basq::String& dllName);
    // "Software\Clients\Mail\" + the client (the default client when empty).
    static basq::String getMailClientKeyPath(const basq::String& clientName);

   private:
    basq::P<basq::CDynamicLibrary> m_stub;
    win::FGetComponentPathFn m_fGetComponentPath = nullptr;
  };

  class CRowSet : public basq::CBase {
   public:
    CRowSet(CWinMAPI* mapi, win::SRowSet* rows) : m_mapi(mapi), m_rows(rows) {}
    ~CRowSet() override;
    win::SRowSet* get() const { return m_rows; }

   private:
    basq::P<CWinMAPI> m_mapi;
    win::SRowSet* m_rows;
  };

  class CAutoFreeBuffer : public basq::CBase {
   public:
    CAutoFreeBuffer(CWinMAPI* mapi, void* buffer) : m_mapi(mapi), m_buffer(buffer) {}
    ~CAutoFreeBuffer() override;

   private:
    basq::P<CWinMAPI> m_mapi;
    void* m_buffer;
  };

  // Loads and initialises; throws when no DLL is found or it cannot load.
  CWinMAPI(const basq::String& clientName, bool ntService);

  void mapiAdminProfiles(unsigned long flags, win::IProfAdmin** out);
  basq::P<CRowSet> queryAllRows(win::IMAPITable* table, win::SPropTagArray* columns, win::SRestriction* restriction,
                                win::SSortOrderSet* sortOrder, long maxRows);
  void mapiFreeBuffer(void* buffer);
  void freePRows(win::SRowSet* rows);

  static win::SPropValue* findPropInRow(win::SRow* row, unsigned long tag);
  static bool tryGetGUIDPropFromRow(win::SRow* row, unsigned long tag, win::MAPIUID& out);
  static bool tryGetStringPropFromRow(win::SRow* row, unsigned long tag, basq::String& out);
  static bool tryGetStringFromProp(win::SPropValue* value, basq::String& out);
  static bool isNonNullStringOfType(win::SPropValue* value, unsigned long type);
  static void verifyCreateObjectSuccess(long hresult, void* object, const basq::String& function,
                                        const basq::String& action);
  // The error of a failed MAPI call.
  [[noreturn]] static void throwHRESULTError(long hresult, const basq::CProps& props);

 protected:
  ~CWinMAPI() override;

 private:
  void loadImplementation(const basq::String& clientName);
  void initFuncs();
  void* tryGetFunc(const basq::String& name, const basq::String& alternativeName);

  CBootStrapper m_bootStrapper;
  CWindowsPath m_dllPath;
  basq::P<basq::CDynamicLibrary> m_library;
  win::MAPIInitializeFn m_initialize = nullptr;
  win::MAPIUninitializeFn m_uninitialize = nullptr;
  win::MAPIAdminProfilesFn m_adminProfiles = nullptr;
  win::HrQueryAllRowsFn m_queryAllRows = nullptr;
  win::MAPIFreeBufferFn m_freeBuffer = nullptr;
  win::FreeProwsFn m_freeRows = nullptr;
};

}  // namespace strx
