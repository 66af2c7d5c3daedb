#pragma once
// The modules of the wizard framework: one page (its owner), a gateway that
// shows no page and runs an action when passed going forward, and a chain of
// sub-modules that run one after the other (itself a module, so chains
// nest). User-interface thread only.

#include "basq/Array.h"
#include "paneli/UIModule.h"

namespace paneli {

class CSinglePageUIModule : public basq::CBase, public virtual IUIModule, public virtual IUIPageOwner {
 public:
  enum Position { BeforePage = 0, OnPage = 1, AfterPage = 2 };

  // Becomes the page's owner; a page that has one already makes this throw.
  explicit CSinglePageUIModule(IUIPage* page);
  // A copy would not own the page, yet its destructor would clear the
  // page's owner under the original: copies are not offered.
  CSinglePageUIModule(const CSinglePageUIModule&) = delete;
  CSinglePageUIModule& operator=(const CSinglePageUIModule&) = delete;
  ~CSinglePageUIModule() override;

  IUIPage* getPage() const { return m_page; }
  Position getPosition() const { return m_position; }
  void detachPage() override { m_page = nullptr; }

  void setAutoShowHidePages(bool autoShowHide) override;
  bool getAutoShowHidePages() const override;
  void resetState() override;
  void enter(IUIModuleContext* context, IUIPage::NavDirection direction) override;
  void leave(IUIPage::NavDirection direction) override;
  bool confirmAbort() override;
  NavigateResult nextPage() override;
  NavigateResult prevPage() override;
  basq::P<CUIPageInfo> getPageInfo() override;
  // Empty once the page is gone.
  basq::String getPageName() override;
  bool hasAnyPages() override;
  bool hasExactlyOnePage() override { return hasAnyPages(); }
  bool hasNextPage() override;
  bool hasPrevPage() override;

 private:
  IUIPage* m_page;
  Position m_position = BeforePage;
  IUIPage::NavDirection m_enterDirection = IUIPage::NavDirect;
  basq::P<IUIModuleContext> m_context;
};

class CGatewayUIModule : public basq::CBase, public virtual IUIModule {
 public:
  CGatewayUIModule() = default;
  CGatewayUIModule(const CGatewayUIModule& o)
      : basq::CBase(), m_autoShowHidePages(o.m_autoShowHidePages), m_passed(o.m_passed) {}
  CGatewayUIModule& operator=(const CGatewayUIModule& o) {
    m_autoShowHidePages = o.m_autoShowHidePages;
    m_passed = o.m_passed;
    return *this;
  }

  void setAutoShowHidePages(bool autoShowHide) override { m_autoShowHidePages = autoShowHide; }
  bool getAutoShowHidePages() const override { return m_autoShowHidePages; }
  void resetState() override {}
  void enter(IUIModuleContext*, IUIPage::NavDirection) override { m_passed = false; }
  void leave(IUIPage::NavDirection) override {}
  bool confirmAbort() override { return true; }
  // Runs onPassThrough at the first call after enter.
  NavigateResult nextPage() override;
  NavigateResult prevPage() override { return NavigateEnd; }
  basq::P<CUIPageInfo> getPageInfo() override { return new CUIPageInfo; }
  basq::String getPageName() override { return basq::String(); }
  bool hasAnyPages() override { return false; }
  bool hasExactlyOnePage() override { return false; }
  bool hasNextPage() override { return false; }
  bool hasPrevPage() override { return false; }

 protected:
  virtual void onPassThrough() = 0;

 private:
  bool m_autoShowHidePages = true;
  bool m_passed = false;
};

class CUIModuleChain : public basq::CBase, public virtual IUIModule {
 public:
  CUIModuleChain() = default;
  CUIModuleChain(const CUIModuleChain& o);
  CUIModuleChain& operator=(const CUIModuleChain& o);

  int addSubModule(IUIModule* module);
  // Wraps the page in a single-page module, its owner.
  int addSinglePageSubModule(IUIPage* page);
  int getSubModuleCount() const { return static_cast<int>(m_subModules.size()); }
  int getCurrentIndex() const { return m_currentIndex; }

  void setAutoShowHidePages(bool autoShowHide) override;
  bool getAutoShowHidePages() const override { return m_autoShowHidePages; }
  void resetState() override;
  void enter(IUIModuleContext* context, IUIPage::NavDirection direction) override;
  void leave(IUIPage::NavDirection direction) override;
  bool confirmAbort() override;
  NavigateResult nextPage() override;
  NavigateResult prevPage() override;
  basq::P<CUIPageInfo> getPageInfo() override;
  basq::String getPageName() override;
  bool hasAnyPages() override;
  bool hasExactlyOnePage() override;
  bool hasNextPage() override;
  bool hasPrevPage() override;

 protected:
  bool isValidSubModuleIndex(int index) const { return index >= 0 && index < getSubModuleCount(); }
  virtual bool canUseSubModule(int) { return true; }
  virtual int getNextSubModuleIndex(int index);
  virtual int getPrevSubModuleIndex(int index);
  virtual void onEnter() {}
  virtual void onLeave() {}

 private:
  basq::TArray<basq::P<IUIModule>> m_subModules;
  int m_currentIndex = -1;
  basq::P<IUIModule> m_currentModule;
  basq::P<IUIModuleContext> m_context;
  bool m_autoShowHidePages = true;
};

}  // namespace paneli
