#pragma once
// The wizard host: a modal dialog that shows the pages of one module in a
// page area above two buttons. With several pages the left button is Back
// (Cancel on the first page) and the right one Next (Finish on the last);
// a one-page wizard is an OK/Cancel dialog. Pages are created as children
// of getPageParent, whose stack sizer places them on one rectangle.
// User-interface thread only.

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/sizer.h>

#include "paneli/EventConnection.h"
#include "paneli/SlickControls.h"
#include "paneli/UIModule.h"

namespace paneli {

class CUIModuleDialog : public wxDialog, public TEventConnectorMixin<CUIModuleDialog> {
 public:
  // The services the dialog offers its module; they do nothing once the
  // dialog's ShowModal has ended (a page may keep the context).
  class CModuleContext : public basq::CBase, public virtual IUIModuleContext {
   public:
    explicit CModuleContext(CUIModuleDialog* dialog) : m_dialog(dialog) {}
    void detach() { m_dialog = nullptr; }
    void requestNextPage() override;
    void requestPrevPage() override;
    void reExaminePageInfo() override;
    void waitForThread(basq::CThread* thread, bool join) override;

   private:
    CUIModuleDialog* m_dialog;
  };

  // A size of width 0 fits the dialog to its pages when shown. Without a
  // button creator the buttons are plain.
  CUIModuleDialog(wxWindow* parent, const basq::String& title, const wxSize& size = wxDefaultSize,
                  IButtonCreator* buttonCreator = nullptr, const wxPoint& pos = wxDefaultPosition,
                  long style = wxDEFAULT_DIALOG_STYLE);
  ~CUIModuleDialog() override;

  void setModule(IUIModule* module) { m_module = module; }
  // wxID_OK when finished, wxID_CANCEL when cancelled; errors of a module
  // without pages.
  int ShowModal() override;
  bool doModal() { return ShowModal() == wxID_OK; }
  wxWindow* getPageParent() const { return m_pagePanel; }
  void setButtonBarBackgroundColor(const wxColour& colour) { SetBackgroundColour(colour); }
  void setPageAreaBackgroundColor(const wxColour& colour);
  void setPageAreaTextColor(const wxColour& colour);

  wxButton* getLeftButton() const { return m_leftButton; }
  wxButton* getRightButton() const { return m_rightButton; }
  wxButton* getForwardButton() const { return m_singlePage && m_okButtonOnLeft ? m_leftButton : m_rightButton; }
  wxButton* getBackwardButton() const { return m_singlePage && m_okButtonOnLeft ? m_rightButton : m_leftButton; }

 protected:
  bool Validate() override;
  virtual void updateNavigateButtons();
  void nextPage();
  void prevPage();
  void onLeftButton(wxCommandEvent& event);
  void onRightButton(wxCommandEvent& event);
  void onCancel(wxCommandEvent& event);
  void reExaminePageInfo() { updateNavigateButtons(); }
  basq::String getDefaultNextLabel();
  basq::String getDefaultBackLabel();

 private:
  void leaveModule(CModuleContext* context);

  wxPanel* m_pageAreaPanel = nullptr;
  wxPanel* m_pagePanel = nullptr;
  wxBoxSizer* m_buttonBarSizer = nullptr;
  wxGridSizer* m_buttonGrid = nullptr;
  wxButton* m_leftButton = nullptr;
  wxButton* m_rightButton = nullptr;
  bool m_sizeGiven = false;
  basq::P<IUIModule> m_module;
  bool m_singlePage = false;
  bool m_okButtonOnLeft = true;
  bool m_backIsCancel = false;
};

}  // namespace paneli
