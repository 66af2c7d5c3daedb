/*
 * Ties wxWidgets' initialisation to the holders through one helper in a process-wide slot. A
 * flagged constructor makes the helper on first use, and a flagged destructor has it release
 * wxWidgets unless that has already happened.
 */
#include "paneli/PaneliInit.h"

#include <wx/config.h>
#include <wx/init.h>

#include "basq/Error.h"
#include "basq/SafeGlobalSlot.h"

namespace paneli {

namespace {

struct CWXInitHolder {
  basq::P<CPaneliInit::CWXInitHelper> helper;
};

basq::CSafeGlobalSlot g_wxInitSlot;
void (*g_guiReleaseStep)() = nullptr;

void* createWXInitHolder() {
  auto* holder = new CWXInitHolder;
  holder->helper = new CPaneliInit::CWXInitHelper;
  return holder;
}

void destroyWXInitHolder(void* p) { delete static_cast<CWXInitHolder*>(p); }

basq::P<CPaneliInit::CWXInitHelper> useWXInitHelper() {
  return g_wxInitSlot.use<CWXInitHolder>(createWXInitHolder, destroyWXInitHolder)->helper;
}

}  // namespace

CPaneliInit::CWXInitHelper::CWXInitHelper() {
  // A failed initialisation still counts as done: it is undone once, like a
  // successful one.
  wxInitialize();
  m_initialized = true;
}

CPaneliInit::CWXInitHelper::~CWXInitHelper() {
  try {
    releaseWX();
  } catch (const std::exception&) {
    basq::onExceptionInDestructorIgnored("basq::CPaneliInit::CWXInitHelper");
  }
}

void CPaneliInit::CWXInitHelper::releaseWX() {
  if (!m_initialized) return;
  // Cleared before the steps below, so the helper's own destructor does not repeat them, even when
  // one of them throws.
  m_initialized = false;
  if (g_guiReleaseStep) g_guiReleaseStep();
  // Set hands back the previous configuration object, now the caller's to delete; it must go while
  // wxWidgets is still initialised.
  delete wxConfigBase::Set(nullptr);
  wxUninitialize();
}

CPaneliInit::CPaneliInit(bool initWX) : m_initWX(initWX) {
  m_basqInit = new basq::CBasqInit();
  if (m_initWX) useWXInitHelper();
}

CPaneliInit::~CPaneliInit() {
  if (m_initWX) {
    try {
      basq::P<CWXInitHelper> helper = useWXInitHelper();
      if (helper->isInitialized()) helper->releaseWX();
    } catch (const std::exception&) {
      basq::onExceptionInDestructorIgnored("basq::CPaneliInit");
    }
  }
  // The base library is let go after wxWidgets, and inside a try, since an exception leaving a
  // destructor would end the program.
  try {
    m_basqInit = nullptr;
  } catch (const std::exception&) {
    basq::onExceptionInDestructorIgnored("basq::CPaneliInit");
  }
}

void detail::setGUIReleaseStep(void (*step)()) { g_guiReleaseStep = step; }

}  // namespace paneli
