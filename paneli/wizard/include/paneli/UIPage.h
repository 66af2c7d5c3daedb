#pragma once
// Wizard pages: TUIPage joins a window class with IUIPage and gives every
// page operation a harmless default; CUIPagePanel is a page panel whose
// content comes from an XRC panel resource (or is left for code to fill),
// placed in its parent's sizer and hidden until entered. User-interface
// thread only.

#include <wx/panel.h>

#include "basq/Log.h"
#include "paneli/UIModule.h"

namespace paneli {

template <class Window>
class TUIPage : public Window, public virtual IUIPage {
 public:
  explicit TUIPage(const basq::String& pageName) : m_pageName(pageName) {}
  // Tells the owner first, before the page's other members go.
  ~TUIPage() override {
    if (m_pageOwner) {
      IUIPageOwner* owner = m_pageOwner;
      m_pageOwner = nullptr;
      owner->detachPage();
    }
  }

  basq::String getPageName() const override { return m_pageName; }
  void setAutoShowHide(bool autoShowHide) override { m_autoShowHide = autoShowHide; }
  bool getAutoShowHide() const override { return m_autoShowHide; }
  void setUIEffectProvider(IUIEffectProvider* provider) override { m_effectProvider = provider; }
  void setPageOwnerWeak(IUIPageOwner* owner) override {
    if (m_pageOwner && owner && owner != m_pageOwner)
      throw basq::CError("Internal error: #setPageOwnerWeak called multiple times for page object.");
    m_pageOwner = owner;
  }
  void resetState() override {}
  void enter(IUIModuleContext* context, NavDirection direction) override {
    basq::logInfo("Entering UI page '" + m_pageName + "'.");
    m_context = context;
    try {
      onEnter();
    } catch (const std::exception& e) {
      basq::logError(e, "Exception in UI page onEnter. Letting through.", basq::String());
      m_context = nullptr;
      throw;
    }
    if (m_autoShowHide) doShow(direction);
  }
  void leave(NavDirection direction) override {
    try {
      onLeave();
    } catch (const std::exception&) {
      if (m_autoShowHide) doHide(direction);
      m_context = nullptr;
      throw;
    }
    if (m_autoShowHide) doHide(direction);
    m_context = nullptr;
  }
  bool verifyAndStoreData() override { return true; }
  void skipped_updateData() override {}
  bool confirmAbort() override { return true; }
  bool shouldBeSkipped() override { return false; }
  basq::P<CUIPageInfo> getPageInfo() override { return new CUIPageInfo; }

  bool isEntered() const { return bool(m_context); }
  void setPageFlowVertical(bool vertical) { m_pageFlowVertical = vertical; }
  IUIModuleContext* getContext() const { return m_context.get(); }

  virtual IUIEffectProvider::NavFlow navDirectionToEffectFlow(NavDirection direction) {
    if (direction == NavForward)
      return m_pageFlowVertical ? IUIEffectProvider::FlowVerticalForward : IUIEffectProvider::FlowHorizontalForward;
    if (direction == NavBackward)
      return m_pageFlowVertical ? IUIEffectProvider::FlowVerticalBack : IUIEffectProvider::FlowHorizontalBack;
    return IUIEffectProvider::FlowNone;
  }
  virtual void doShow(NavDirection direction) {
    if (m_effectProvider)
      m_effectProvider->showPage(this, navDirectionToEffectFlow(direction), 0);
    else
      this->Show(true);
  }
  virtual void doHide(NavDirection direction) {
    if (m_effectProvider)
      m_effectProvider->hidePage(this, navDirectionToEffectFlow(direction), 0);
    else
      this->Hide();
  }

 protected:
  virtual void onEnter() {}
  virtual void onLeave() {}

 private:
  IUIPageOwner* m_pageOwner = nullptr;  // weak
  basq::P<IUIModuleContext> m_context;
  bool m_autoShowHide = true;
  basq::String m_pageName;
  basq::P<IUIEffectProvider> m_effectProvider;
  bool m_pageFlowVertical = false;
};

class CUIPagePanel : public TUIPage<wxPanel> {
 public:
  // Without a parent no window is made (the derived class calls
  // createPanel).
  CUIPagePanel(wxWindow* parent, const basq::String& pageName, const basq::String& resourceName = basq::String(),
               bool inheritBackground = false);

  // A single-page module for this page, its owner.
  basq::P<IUIModule> createModule();
  bool ShouldInheritColours() const override { return true; }
  const basq::String& getResourceName() const { return m_resourceName; }

 protected:
  // basq::CError "Error loading UI page panel '...'." (domain "res", 1).
  void createPanel(wxWindow* parent, const basq::String& resourceName, bool inheritBackground);

 private:
  basq::String m_resourceName;
};

}  // namespace paneli
