/*
 * Shows a message and a gauge for a long job, either modally or over a running loop that pumps
 * events. Any thread may set message and progress, which are kept under m_mutex; the widgets are
 * changed directly on the main thread, and from other threads through posted actions. These
 * actions reach the dialog through a forwarder that is detached on destruction. The abort button
 * only raises a flag, which the working code has to poll, and ends the modal loop if there is one.
 */
#include "paneli/ProgressDialog.h"

#include <wx/button.h>
#include <wx/thread.h>
#include <wx/xrc/xmlres.h>

#include "basq/Error.h"
#include "basq/Log.h"
#include "paneli/AppBase.h"
#include "paneli/WXString.h"

wxIMPLEMENT_DYNAMIC_CLASS(paneli::CProgressDialog, wxDialog);
wxBEGIN_EVENT_TABLE(paneli::CProgressDialog, wxDialog)
  EVT_BUTTON(paneli::CProgressDialog::kAbortId, paneli::CProgressDialog::onAbort)
  EVT_TIMER(paneli::CProgressDialog::kTimerId, paneli::CProgressDialog::onTimer)
wxEND_EVENT_TABLE()

namespace paneli {

void CProgressDialog::CStopAction::performAction() {
  m_owner->withDialog([](CProgressDialog& dialog) {
    // The action runs some time after it was posted, and the dialog may have left its modal loop
    // by then; EndModal is valid only inside one.
    if (dialog.IsModal()) dialog.EndModal(kStoppedId);
  });
}

void CProgressDialog::CUpdateAction::performAction() {
  m_owner->withDialog([this](CProgressDialog& dialog) { dialog.performUpdate(m_message, m_progress); });
}

CProgressDialog::CProgressDialog(wxWindow* parent) : m_timer(this, kTimerId), m_forwarder(new CForwarder(this)) {
  if (!wxXmlResource::Get()->LoadDialog(this, parent, "ProgressDialog"))
    throw basq::CError("Cannot load resource 'ProgressDialog'", "res", 1);
  // Each of these is null if the resource lacks the name or has another type under it. The later
  // code tests the pointers, so a reduced layout still works.
  m_messageText = dynamic_cast<wxStaticText*>(wxWindow::FindWindowByName("messageText", this));
  m_progressGauge = dynamic_cast<wxGauge*>(wxWindow::FindWindowByName("progress", this));
  m_abortButton = dynamic_cast<wxButton*>(wxWindow::FindWindowByName("abortButton", this));
  // The event table listens for kAbortId, while the loaded button carries the id given by the
  // resource system. Without this line onAbort would not be called.
  if (m_abortButton) m_abortButton->SetId(kAbortId);
}

CProgressDialog::~CProgressDialog() {
  // Actions still queued for this dialog find it gone.
  m_forwarder->detach();
  try {
    deleteWindowDisabler();
  } catch (const std::exception&) {
    basq::onExceptionInDestructorIgnored("paneli::CProgressDialog");
  }
}

int CProgressDialog::ShowModal() {
  startTimer();
  const int result = wxDialog::ShowModal();
  stopTimer();
  return result;
}

void CProgressDialog::setMessage(const basq::String& message) {
  basq::CMutexLock lock(m_mutex);
  m_message = message;
}

void CProgressDialog::setProgress(double progress) {
  basq::CMutexLock lock(m_mutex);
  m_progress = progress;
}

void CProgressDialog::updateMessage(const basq::String& message) {
  setMessage(message);
  update();
}

void CProgressDialog::updateProgress(double progress) {
  setProgress(progress);
  update();
}

void CProgressDialog::update() {
  if (wxThread::IsMain()) {
    // The pair is copied under the lock, which is released before the widgets are touched. The
    // yield below can run onAbort, which takes the same mutex, and other threads need not wait for
    // the painting.
    basq::String message;
    double progress;
    {
      basq::CMutexLock lock(m_mutex);
      message = m_message;
      progress = m_progress;
    }
    performUpdate(message, progress);
    wxYieldIfNeeded();
    return;
  }
  // Held until the action is posted, so message and progress belong together and updates from
  // several threads are queued in the order in which they were read.
  basq::CMutexLock lock(m_mutex);
  basq::P<CAction>(new CUpdateAction(m_forwarder.get(), m_message, m_progress))->post();
}

bool CProgressDialog::updateAndCheckAbort() {
  update();
  return wasAborted();
}

bool CProgressDialog::wasAborted() {
  basq::CMutexLock lock(m_mutex);
  return m_aborted;
}

void CProgressDialog::resetAborted() {
  basq::CMutexLock lock(m_mutex);
  m_aborted = false;
}

void CProgressDialog::scheduleStop() { basq::P<CAction>(new CStopAction(m_forwarder.get()))->post(); }

void CProgressDialog::performUpdate(const basq::String& message, double progress) {
  // An unchanged text is left alone, which avoids needless repainting when updates come often.
  if (m_messageText && fromWX(m_messageText->GetLabel()) != message) m_messageText->SetLabel(toWX(message));
  if (!m_progressGauge) return;
  if (progress > 0) {
    const int range = m_progressGauge->GetRange();
    // Rounds to the nearest step and caps at the range: with range 100, 0.256 gives 26 and 1.2
    // gives 100. Zero or less means the amount is unknown, and the gauge pulses instead.
    const int value = std::min(range, static_cast<int>(range * progress + 0.5));
    if (value != m_progressGauge->GetValue()) m_progressGauge->SetValue(value);
  } else {
    m_progressGauge->Pulse();
  }
}

void CProgressDialog::onAbort(wxCommandEvent&) {
  basq::CMutexLock lock(m_mutex);
  m_aborted = true;
  if (IsModal()) EndModal(kAbortId);
}

void CProgressDialog::onTimer(wxTimerEvent&) {
  if (m_progressGauge) m_progressGauge->Pulse();
}

void CProgressDialog::startTimer() {
  // Pulses about three times a second, and only after initPulse has asked for it. With a known
  // progress the timer would disturb the value shown.
  if (m_autoPulse) m_timer.Start(333, wxTIMER_CONTINUOUS);
}

void CProgressDialog::start() {
  {
    basq::CMutexLock lock(m_mutex);
    m_aborted = false;
  }
  // A second start() without stop() must first drop the old disabler, as the pointer holds only
  // one.
  deleteWindowDisabler();
  m_windowDisabler = new wxWindowDisabler(this);
  // Fills in message and gauge before Show(), so that the dialog does not appear with stale
  // contents.
  update();
  startTimer();
  Show();
  wxYieldIfNeeded();
}

void CProgressDialog::stop() {
  stopTimer();
  // The other windows are enabled before the dialog hides. While they are disabled none of them
  // can be activated, and the system might bring another program to the front.
  deleteWindowDisabler();
  Hide();
}

void CProgressDialog::deleteWindowDisabler() {
  delete m_windowDisabler;
  // Cleared so that stop() followed by the destructor does not delete twice; deleting null does
  // nothing.
  m_windowDisabler = nullptr;
}

void CProgressDialog::setAbortButtonHidden(bool hidden) {
  if (m_abortButton) m_abortButton->Show(!hidden);
}

void CProgressDialog::initPulse(const basq::String& title, const basq::String& message) {
  SetTitle(toWX(title));
  setMessage(message);
  m_autoPulse = true;
  // Lifts earlier size limits, which would otherwise hold back Fit(). Centring comes last because
  // it needs the final size.
  SetSizeHints(-1, -1, -1, -1, -1, -1);
  Fit();
  SetMinSize(wxSize(0, 300));
  if (GetSize().GetWidth() < 300) SetSize(300, GetSize().GetHeight());
  CenterOnParent(wxBOTH);
}

template <class Wait>
void CProgressDialog::showPulseUntil(wxWindow* parent, const basq::String& title, const basq::String& message,
                                     Wait wait) {
  // The dialog lives only for this call, and its destructor releases the disabler made by start().
  // The loop ends only when wait() returns true, so wait() should block briefly to spare the
  // processor but not for long, as the dialog is not repainted meanwhile.
  CProgressDialog dialog(parent);
  dialog.initPulse(title, message);
  dialog.start();
  {
    // Only the dialog takes input meanwhile.
    wxWindowDisabler disabler(true);
    dialog.Enable();
    while (!wait()) {
      dialog.update();
      CAppBase::doEventLoopUntilEmpty();
    }
  }
  dialog.update();
}

void CProgressDialog::showPulseProgressDialogUntilSignal(wxWindow* parent, const basq::String& title,
                                                         const basq::String& message, basq::CSignal* signal) {
  showPulseUntil(parent, title, message, [signal] { return signal->wait(100); });
}

void CProgressDialog::showPulseProgressDialogUntilThreadEnds(wxWindow* parent, const basq::String& title,
                                                             const basq::String& message, basq::CThread* thread) {
  // The first round skips the sleep, so a thread that has already ended returns without delay.
  bool first = true;
  showPulseUntil(parent, title, message, [&] {
    if (!first && thread->isAlive()) basq::CThread::sleep(100);
    first = false;
    return !thread->isAlive();
  });
}

}  // namespace paneli
