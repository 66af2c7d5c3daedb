#pragma once
// The wizard framework's interfaces: a module shows a sequence of pages
// inside a host, which drives it one step at a time (Back, Next, Cancel)
// and offers services through a context. Modules are counted; pages are
// windows owned by their parents and hold their owning module weakly.
// The active module slot switches a host from one module to another and
// puts the old one back when entering the new one fails. User-interface
// thread only.

#include "basq/Base.h"
#include "basq/String.h"
#include "basq/Thread.h"
#include "paneli/UIEffectProvider.h"

namespace paneli {

class IUIModuleContext;

// Labels and button states for the current page; empty labels mean the
// host's defaults.
class CUIPageInfo : public basq::CBase {
 public:
  basq::String nextLabel;
  basq::String backLabel;
  bool showNext = true;
  bool showBack = true;
  bool enableNext = true;
  bool enableBack = true;
  bool extraFlag = false;  // read by nothing here
};

class IUIPageOwner : public virtual basq::IBase {
 public:
  // The page is being destroyed; the owner forgets it.
  virtual void detachPage() = 0;
};

class IUIPage {
 public:
  enum NavDirection { NavForward = 0, NavBackward = 1, NavDirect = 2 };

  virtual basq::String getPageName() const = 0;
  virtual void setAutoShowHide(bool autoShowHide) = 0;
  virtual bool getAutoShowHide() const = 0;
  virtual void setUIEffectProvider(IUIEffectProvider* provider) = 0;
  virtual void setPageOwnerWeak(IUIPageOwner* owner) = 0;
  virtual void resetState() = 0;
  virtual void enter(IUIModuleContext* context, NavDirection direction) = 0;
  virtual void leave(NavDirection direction) = 0;
  // False keeps the user on the page.
  virtual bool verifyAndStoreData() = 0;
  // Instead of entering, when the page is skipped going forward.
  virtual void skipped_updateData() = 0;
  virtual bool confirmAbort() = 0;
  virtual bool shouldBeSkipped() = 0;
  virtual basq::P<CUIPageInfo> getPageInfo() = 0;
};

class IUIModule : public virtual basq::IBase {
 public:
  enum NavigateResult { NavigateRefused = 0, NavigateEnd = 1, NavigateMoved = 2 };

  virtual void setAutoShowHidePages(bool autoShowHide) = 0;
  virtual bool getAutoShowHidePages() const = 0;
  virtual void resetState() = 0;
  virtual void enter(IUIModuleContext* context, IUIPage::NavDirection direction) = 0;
  virtual void leave(IUIPage::NavDirection direction) = 0;
  virtual bool confirmAbort() = 0;
  virtual NavigateResult nextPage() = 0;
  virtual NavigateResult prevPage() = 0;
  virtual basq::P<CUIPageInfo> getPageInfo() = 0;
  virtual basq::String getPageName() = 0;
  virtual bool hasAnyPages() = 0;
  virtual bool hasExactlyOnePage() = 0;
  virtual bool hasNextPage() = 0;
  virtual bool hasPrevPage() = 0;
};

class IUIModuleContext : public virtual basq::IBase {
 public:
  virtual void requestNextPage() = 0;
  virtual void requestPrevPage() = 0;
  virtual void reExaminePageInfo() = 0;
  // Returns when the thread has ended; joins it when asked.
  virtual void waitForThread(basq::CThread* thread, bool join) = 0;
};

class CActiveUIModuleSlot : public basq::CBase {
 public:
  CActiveUIModuleSlot() = default;
  CActiveUIModuleSlot(const CActiveUIModuleSlot& o) : basq::CBase(), m_module(o.m_module), m_context(o.m_context) {}
  CActiveUIModuleSlot& operator=(const CActiveUIModuleSlot& o) {
    m_module = o.m_module;
    m_context = o.m_context;
    return *this;
  }
  ~CActiveUIModuleSlot() override;

  basq::P<IUIModule> getModule() const { return m_module; }
  // False when the active module refused to be left; an error when the new
  // module could not be entered (after the previous one was put back).
  bool tryAssign(IUIModule* module, IUIModuleContext* context, IUIPage::NavDirection direction);
  // False only when the module refused and force is false.
  bool tryClear(bool force, IUIPage::NavDirection direction);

 private:
  // Walks the module out in the direction and leaves it; false on refusal
  // without force.
  bool walkOut(bool force, IUIPage::NavDirection direction);

  basq::P<IUIModule> m_module;
  basq::P<IUIModuleContext> m_context;
};

}  // namespace paneli
