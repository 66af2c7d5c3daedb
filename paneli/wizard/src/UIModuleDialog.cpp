/*
 * Runs a wizard module as a modal dialog with two buttons. ShowModal resets and enters the module,
 * moves it onto its first page, sizes the dialog and leaves the module again when the modal loop
 * ends. Button clicks and requests from pages, which come through the context, meet in nextPage
 * and prevPage; these move the module, refresh the buttons and close the dialog when the module
 * reports its end. The context outlives a run if a page keeps it, so it is detached before the
 * module is left.
 */
#include "paneli/UIModuleDialog.h"

#include <cmath>

#include "basq/Log.h"
#include "basq/TranslationService.h"
#include "paneli/PlainControls.h"
#include "paneli/ProgressDialog.h"
#include "paneli/ScreenFacts.h"
#include "paneli/WXString.h"

namespace paneli {

namespace {
basq::String translated(const char* text) { return basq::ITranslationService::get()->translate(basq::String(text)); }
}  // namespace

// --- context

void CUIModuleDialog::CModuleContext::requestNextPage() {
  // After detach there is no dialog and the request is dropped; a page may have kept the context
  // beyond the run.
  if (m_dialog) m_dialog->nextPage();
}

void CUIModuleDialog::CModuleContext::requestPrevPage() {
  if (m_dialog) m_dialog->prevPage();
}

void CUIModuleDialog::CModuleContext::reExaminePageInfo() {
  if (m_dialog) m_dialog->updateNavigateButtons();
}

void CUIModuleDialog::CModuleContext::waitForThread(basq::CThread* thread, bool join) {
  // Keeps the thread object alive while the progress dialog runs, whoever else lets go of it
  // meanwhile.
  const basq::P<basq::CThread> held(thread);
  if (m_dialog) {
    const basq::String wait = translated("Please wait...");
    CProgressDialog::showPulseProgressDialogUntilThreadEnds(m_dialog, wait, wait, thread);
  }
  // Joined even without a dialog, so a caller that asked for the join can rely on the thread
  // having ended.
  if (join) thread->join(true);
}

// --- dialog

CUIModuleDialog::CUIModuleDialog(wxWindow* parent, const basq::String& title, const wxSize& size,
                                 IButtonCreator* buttonCreator, const wxPoint& pos, long style) {
  wxDialog::Create(parent, wxID_ANY, toWX(title), pos, wxDefaultSize, style, wxDialogNameStr);
  SetSizeHints(wxDefaultSize, wxDefaultSize, wxDefaultSize);
  // The border grows with the display scale and is rounded up: a factor of 1.5 gives 22.5, so 23
  // pixels.
  const int b = static_cast<int>(std::ceil(getContentScaleFactor(this) * 15.0));
  SetSizer(new wxBoxSizer(wxVERTICAL));
  m_pageAreaPanel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER);
  m_pageAreaPanel->SetSizer(new wxBoxSizer(wxVERTICAL));
  GetSizer()->Add(m_pageAreaPanel, 1, wxEXPAND, 0);
  m_buttonBarSizer = new wxBoxSizer(wxVERTICAL);
  GetSizer()->Add(m_buttonBarSizer, 0, wxEXPAND | wxTOP | wxBOTTOM, b);
  m_buttonGrid = new wxGridSizer(1, 2, 0, b);
  m_buttonBarSizer->Add(m_buttonGrid, 0, wxALIGN_RIGHT | wxLEFT | wxRIGHT, b);
  // The grid fills in the order of adding, so the left button must come first. Both start without
  // a label; updateNavigateButtons supplies it.
  for (wxButton** button : {&m_leftButton, &m_rightButton}) {
    *button = buttonCreator ? buttonCreator->createButton(this, wxID_ANY, basq::String())
                            : new wxButton(this, wxID_ANY, wxEmptyString);
    m_buttonGrid->Add(*button, 0, wxEXPAND, 0);
  }
  m_pagePanel = new wxPanel(m_pageAreaPanel, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER);
  // The border lies inside m_pageAreaPanel, so the margin around the pages belongs to that panel
  // and takes its colour.
  m_pageAreaPanel->GetSizer()->Add(m_pagePanel, 1, wxEXPAND | wxALL, b);
  m_pagePanel->SetSizer(new CStackSizer);
  // A width of zero or less means no size was given, and ShowModal then fits the dialog to its
  // content.
  m_sizeGiven = size.GetWidth() > 0;
  if (m_sizeGiven) SetSize(size);
  connectEvent(m_leftButton, wxEVT_BUTTON, &CUIModuleDialog::onLeftButton);
  connectEvent(m_rightButton, wxEVT_BUTTON, &CUIModuleDialog::onRightButton);
  // Bound to the dialog itself: cancel requests that do not come from the two buttons arrive under
  // wxID_CANCEL.
  connectEvent(this, wxEVT_BUTTON, &CUIModuleDialog::onCancel, wxID_CANCEL, wxID_CANCEL);
}

CUIModuleDialog::~CUIModuleDialog() {
  // Released while the child windows still exist, so a module that dies here can clear the owner
  // of its pages. If the module lives on, the pages detach themselves from it when they are
  // destroyed.
  m_module = nullptr;
  disconnectAllEvents();
}

void CUIModuleDialog::setPageAreaBackgroundColor(const wxColour& colour) {
  // Both panels are set, or the margin around the page would keep the old colour.
  m_pageAreaPanel->SetBackgroundColour(colour);
  m_pagePanel->SetBackgroundColour(colour);
}

void CUIModuleDialog::setPageAreaTextColor(const wxColour& colour) {
  m_pageAreaPanel->SetForegroundColour(colour);
  m_pagePanel->SetForegroundColour(colour);
}

void CUIModuleDialog::leaveModule(CModuleContext* context) {
  // Detached first, so that a module or page cannot navigate the closing dialog from within its
  // leave.
  context->detach();
  try {
    m_module->leave(IUIPage::NavDirect);
  } catch (const std::exception& e) {
    // Swallowed so that ShowModal can still return its result, or rethrow the exception it is
    // already handling.
    basq::logError(e, "Error in IUIModule::leave. Ignoring.", basq::String());
  }
}

int CUIModuleDialog::ShowModal() {
  if (!m_module) {
    const basq::String message("Internal error: CUIModuleDialog::ShowModal called without module having been set.");
    basq::logError(message);
    throw basq::CError(message);
  }
  const basq::P<CModuleContext> context(new CModuleContext(this));
  try {
    // Makes a repeated ShowModal start at the first page instead of where the last run ended.
    m_module->resetState();
    m_module->enter(context.get(), IUIPage::NavDirect);
    // Asked before the buttons are labelled and laid out, since it turns Next and Back into OK and
    // Cancel and may swap their sides.
    m_singlePage = m_module->hasExactlyOnePage();
    if (m_singlePage) {
      SetAffirmativeId(getForwardButton()->GetId());
      getForwardButton()->SetDefault();
      SetEscapeId(getBackwardButton()->GetId());
    }
    const IUIModule::NavigateResult r = m_module->nextPage();
    // A module that reaches its end at once, such as a lone gateway, has nothing to show. The
    // modal loop is not started.
    if (r != IUIModule::NavigateMoved) {
      const basq::String message("Internal error: module set in CUIModuleDialog has no pages (navigate result: " +
                                 basq::toString(static_cast<int>(r)) + ").");
      basq::logError(message);
      throw basq::CError(message);
    }
    m_pagePanel->Layout();
    // Labels are set before Fit, so that the dialog is measured with the texts it will show.
    updateNavigateButtons();
    Layout();
    if (!m_sizeGiven) {
      // Lifts earlier size limits, which could otherwise keep Fit from choosing the size the
      // content needs.
      SetSizeHints(-1, -1, -1, -1, -1, -1);
      Fit();
      Layout();
    }
    // Comes last because centring depends on the final size.
    CentreOnParent(wxBOTH);
    const int result = wxDialog::ShowModal();
    leaveModule(context.get());
    return result;
  } catch (const std::exception& e) {
    basq::logError(e, "Exception in CUIModuleDialog::ShowModal. Letting through.", basq::String());
    leaveModule(context.get());
    throw;
  }
}

bool CUIModuleDialog::Validate() {
  // wxDialog calls this before it accepts its affirmative button. True comes with NavigateEnd
  // alone: a refusal or a further page keeps the dialog open.
  const IUIModule::NavigateResult r = m_module->nextPage();
  updateNavigateButtons();
  return r == IUIModule::NavigateEnd;
}

void CUIModuleDialog::nextPage() {
  if (!m_module) return;
  const IUIModule::NavigateResult r = m_module->nextPage();
  updateNavigateButtons();
  // NavigateRefused and NavigateMoved both leave the dialog open; the module has then stayed or
  // changed page by itself.
  if (r == IUIModule::NavigateEnd) EndDialog(wxID_OK);
}

void CUIModuleDialog::prevPage() {
  if (!m_module) return;
  // Set by updateNavigateButtons from hasPrevPage, so the action agrees with the default label the
  // button was last given.
  if (m_backIsCancel) {
    if (m_module->confirmAbort()) EndDialog(wxID_CANCEL);
    return;
  }
  const IUIModule::NavigateResult r = m_module->prevPage();
  updateNavigateButtons();
  // Not expected here, because hasPrevPage had promised a page. Closing avoids a dialog that
  // stands on no page.
  if (r == IUIModule::NavigateEnd) {
    basq::logError(
        "Internal error: IUIModule::prevPage has unexpectedly returned NavigateEnd. Closing dialog without asking for "
        "user's confirmation.");
    EndDialog(wxID_CANCEL);
  }
}

void CUIModuleDialog::onLeftButton(wxCommandEvent&) {
  // The sides swap for a single page alone; with several pages Back stays on the left and Next on
  // the right.
  if (m_singlePage && m_okButtonOnLeft)
    nextPage();
  else
    prevPage();
}

void CUIModuleDialog::onRightButton(wxCommandEvent&) {
  if (m_singlePage && m_okButtonOnLeft)
    prevPage();
  else
    nextPage();
}

void CUIModuleDialog::onCancel(wxCommandEvent&) {
  // Without a module there is nobody to ask, so the dialog just closes.
  if (!m_module || m_module->confirmAbort()) EndDialog(wxID_CANCEL);
}

basq::String CUIModuleDialog::getDefaultNextLabel() {
  if (!m_module || m_singlePage) return translated("OK");
  // With three plain pages this gives Next, Next and Finish.
  return translated(m_module->hasNextPage() ? "Next" : "Finish");
}

basq::String CUIModuleDialog::getDefaultBackLabel() {
  if (!m_module || m_singlePage) return translated("Cancel");
  return translated(m_module->hasPrevPage() ? "Back" : "Cancel");
}

void CUIModuleDialog::updateNavigateButtons() {
  basq::P<CUIPageInfo> info;
  if (m_module) {
    info = m_module->getPageInfo();
    m_backIsCancel = !m_module->hasPrevPage();
  } else {
    info = new CUIPageInfo;
    m_backIsCancel = true;
  }
  wxButton* forward = getForwardButton();
  wxButton* backward = getBackwardButton();
  // A label from the page wins; an empty one stands for the default, which depends on the module's
  // position.
  forward->SetLabel(toWX(info->nextLabel.isEmpty() ? getDefaultNextLabel() : info->nextLabel));
  backward->SetLabel(toWX(info->backLabel.isEmpty() ? getDefaultBackLabel() : info->backLabel));
  // New texts can change the button widths, so the bar is laid out again after both labels.
  m_buttonBarSizer->Layout();
  forward->Show(info->showNext);
  backward->Show(info->showBack);
  forward->Enable(info->enableNext);
  backward->Enable(info->enableBack);
}

}  // namespace paneli
