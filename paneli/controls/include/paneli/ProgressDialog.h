#pragma once
// A dialog with a message, a progress gauge and an abort button, loaded
// from the application's "ProgressDialog" resource (children named
// "messageText", "progress" and "abortButton"). A worker thread reports
// through the locked setters; the changes reach the window as posted
// actions, which go through a forwarder that the dialog detaches when it
// is destroyed: an action still queued then does nothing. Modal
// (ShowModal), modeless (start, stop), or a pulsing dialog shown until a
// signal is set or a thread ends.

#include <wx/dialog.h>
#include <wx/gauge.h>
#include <wx/stattext.h>
#include <wx/timer.h>
#include <wx/utils.h>

#include "basq/Mutex.h"
#include "basq/ThreadSafety.h"
#include "basq/Signal.h"
#include "basq/Thread.h"
#include "paneli/Action.h"

namespace paneli {

class CProgressDialog : public wxDialog {
 public:
  static constexpr int kAbortId = 5115;  // wxID_ABORT
  static constexpr int kStoppedId = 5100;
  static constexpr int kTimerId = 1234;

  // The dialog a posted action reaches, or none once it is gone.
  class CForwarder : public basq::CBase {
   public:
    explicit CForwarder(CProgressDialog* dialog) : m_dialog(dialog) {}
    template <class F>
    void withDialog(F f) {
      basq::CMutexLock lock(m_mutex);
      if (m_dialog) f(*m_dialog);
    }
    void detach() {
      basq::CMutexLock lock(m_mutex);
      m_dialog = nullptr;
    }

   private:
    basq::CMutex m_mutex;
    CProgressDialog* m_dialog GUARDED_BY(m_mutex);
  };
  class CStopAction : public CAction {
   public:
    explicit CStopAction(CForwarder* owner) : m_owner(owner) {}
    void performAction() override;

   private:
    basq::P<CForwarder> m_owner;
  };
  class CUpdateAction : public CAction {
   public:
    CUpdateAction(CForwarder* owner, const basq::String& message, double progress)
        : m_owner(owner), m_message(message), m_progress(progress) {}
    void performAction() override;

   private:
    basq::P<CForwarder> m_owner;
    basq::String m_message;
    double m_progress;
  };

  // basq::CError "Cannot load resource 'ProgressDialog'" (domain "res", 1).
  explicit CProgressDialog(wxWindow* parent = nullptr);
  ~CProgressDialog() override;

  // 5115 after an abort, 5100 after scheduleStop.
  int ShowModal() override;

  // Any thread.
  void setMessage(const basq::String& message);
  void setProgress(double progress);
  void updateMessage(const basq::String& message);
  void updateProgress(double progress);
  // At once on the user-interface thread, else through a posted action.
  void update();
  bool updateAndCheckAbort();
  bool wasAborted();
  void resetAborted();
  void scheduleStop();

  // User-interface thread. start disables every other window until stop.
  void start();
  void stop();
  void setAutoPulseEnabled(bool enabled) { m_autoPulse = enabled; }
  void setAbortButtonHidden(bool hidden);

  static void showPulseProgressDialogUntilSignal(wxWindow* parent, const basq::String& title,
                                                 const basq::String& message, basq::CSignal* signal);
  static void showPulseProgressDialogUntilThreadEnds(wxWindow* parent, const basq::String& title,
                                                     const basq::String& message, basq::CThread* thread);

  wxGauge* getGauge() const { return m_progressGauge; }
  wxStaticText* getMessageText() const { return m_messageText; }
  wxButton* getAbortButton() const { return m_abortButton; }

 protected:
  void initPulse(const basq::String& title, const basq::String& message);
  void performUpdate(const basq::String& message, double progress);
  void deleteWindowDisabler();
  void startTimer();
  void stopTimer() { m_timer.Stop(); }
  void onAbort(wxCommandEvent& event);
  void onTimer(wxTimerEvent& event);

 private:
  template <class Wait>
  static void showPulseUntil(wxWindow* parent, const basq::String& title, const basq::String& message, Wait wait);

  wxStaticText* m_messageText = nullptr;
  wxGauge* m_progressGauge = nullptr;
  wxButton* m_abortButton = nullptr;
  basq::CMutex m_mutex;
  double m_progress GUARDED_BY(m_mutex) = 0;
  basq::String m_message GUARDED_BY(m_mutex);
  bool m_aborted GUARDED_BY(m_mutex) = false;
  bool m_autoPulse = false;
  wxTimer m_timer;
  wxWindowDisabler* m_windowDisabler = nullptr;
  basq::P<CForwarder> m_forwarder;

  wxDECLARE_DYNAMIC_CLASS(CProgressDialog);
  wxDECLARE_EVENT_TABLE();
};

// Shows or hides a window on the user-interface thread; posted from any
// thread. The window must outlive the action.
class CShowWindowAction : public CAction {
 public:
  CShowWindowAction(wxWindow* window, bool show) : m_window(window), m_show(show) {}
  void performAction() override { m_window->Show(m_show); }

 private:
  wxWindow* m_window;
  bool m_show;
};

}  // namespace paneli
