#pragma once
// Opening things for the user outside the program: a web page, a folder,
// the list of drives, the partition manager, a command prompt. Each
// operation goes, in this order, to the delegates the program registered,
// to an external command helper in the helper folder, and to a built-in
// fallback over the simulated machine.
//
// A helper for operation N is N.basqcall (a text file: the program on the
// first line, then one argument per line; "$1" stands for the operation's
// argument, which is appended when no line used it) or the program N.exe.
// Programs named by a helper are Windows paths; a bare name is looked up
// on PATH. Nothing goes through a shell: every argument stays whole. A
// helper (or the helper folder) that someone other than root or this
// process's user could change is skipped with a warning.
//
// Any thread; delegates, helpers and fallbacks run on the calling thread
// without a lock held.

#include "basq/Array.h"
#include "basq/Base.h"
#include "basq/Mutex.h"
#include "basq/Path.h"
#include "basq/Process.h"
#include "basq/String.h"

namespace paneli {

class CExternalCommandManager : public basq::CBase {
 public:
  using CPath = basq::TPathImpl<basq::CWindowsPathTraits>;

  // Each returns true when it handled the request.
  class IDelegate : public virtual basq::IBase {
   public:
    virtual bool openFileBrowser(const basq::String& path, bool asRoot) = 0;
    virtual bool openFileBrowserAtDiskList() = 0;
    virtual bool openWebBrowser(const basq::String& url) = 0;
    virtual bool openPartitionManager() = 0;
    virtual bool openCommandPrompt() = 0;
  };

  // An empty folder: "externalCommands" in the installation's shared files
  // folder.
  explicit CExternalCommandManager(const CPath& helperFolder = CPath());

  static basq::P<CExternalCommandManager> get();

  void addDelegate(IDelegate* delegate);

  void openFileBrowser(const basq::String& path, bool asRoot);
  void openFileBrowserAtDiskList();
  // Only http and https addresses without blanks or control characters
  // (basq::CInvalidArgError before anything is tried).
  void openWebBrowser(const basq::String& url);
  void openPartitionManager();
  void openCommandPrompt();

  // explorer.exe in the Windows folder; basq::CError when it is missing.
  static CPath getWindowsExplorerPath();

  const CPath& getHelperFolder() const { return m_helperFolder; }

 protected:
  basq::TArray<basq::P<IDelegate>> getDelegates();
  // Empty when there is none (or it is skipped as unsafe).
  CPath findExternalCommandHelper(const basq::String& name);
  bool callExternalCommandHelper0(const basq::String& name);
  bool callExternalCommandHelper1(const basq::String& name, const basq::String& argument);
  // Rebuilds a command whose program is a ".basqcall" file from its lines.
  void finalizeExecCommandForHelper(basq::CExecCommand& command);
  static void disposeGlobalInstance() {}

 private:
  bool callHelper(const basq::String& name, const std::vector<basq::String>& arguments);

  CPath m_helperFolder;
  basq::CMutex m_mutex;  // the delegate list
  basq::TArray<basq::P<IDelegate>> m_delegates;
};

}  // namespace paneli
