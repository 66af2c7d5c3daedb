#pragma once
// CPaneliInit: held by whoever uses this library, for as long as it uses it.
// It keeps the base library initialised and, when asked, initialises
// wxWidgets once per process. The first flagged holder destroyed releases
// wxWidgets for the whole process (even while other holders live); a holder
// made after that does not initialise it again. Holders are made and
// destroyed on the thread that starts or ends the use of the library; two
// flagged holders must not be destroyed at the same time on two threads.

#include "basq/Base.h"
#include "basq/BasqInit.h"

namespace paneli {

class CPaneliInit : public basq::CBase {
 public:
  // An application object passes false: its wxWidgets application
  // initialises wxWidgets itself.
  explicit CPaneliInit(bool initWX = true);
  CPaneliInit(const CPaneliInit& o) = default;
  CPaneliInit& operator=(const CPaneliInit& o) = default;
  ~CPaneliInit() override;

  // The process-wide wxWidgets initialisation, made on first use.
  class CWXInitHelper : public basq::CBase {
   public:
    CWXInitHelper();
    ~CWXInitHelper() override;
    CWXInitHelper(const CWXInitHelper&) = delete;
    CWXInitHelper& operator=(const CWXInitHelper&) = delete;
    bool isInitialized() const { return m_initialized; }
    // Frees wxWidgets' stock objects and configuration and uninitialises
    // it; runs once.
    void releaseWX();

   private:
    bool m_initialized = false;
  };

 private:
  basq::P<basq::CBasqInit> m_basqInit;
  bool m_initWX;
};

namespace detail {
// The user-interface library, when it is loaded, frees its stock drawing
// objects here before wxWidgets is released; windowless programs have none.
void setGUIReleaseStep(void (*step)());
}  // namespace detail

}  // namespace paneli
