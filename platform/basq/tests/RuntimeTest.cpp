/*
 * Loads two shared objects and checks that what one of them sets can be seen by the other and by
 * the test program itself. CModule owns one dlopen handle and turns symbol names into typed
 * function pointers. The test changes the clock and the thread's log name through one module, then
 * reads them back through the other. Both modules must stay loaded for as long as their pointers
 * are called.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "basq/Log.h"
#include "basq/Time.h"

// Plug-ins are loaded with dlopen into a process that already holds the
// base library; state such as the clock, the log sinks and the thread's
// log name must exist once, whichever module touches it.
namespace {

class CModule {
 public:
  explicit CModule(const std::string& name) {
    const char* dir = std::getenv("STRX_TEST_BINARY_DIR");
    std::string path = std::string(dir ? dir : ".") + "/" + name;
    // RTLD_LOCAL keeps each plug-in's symbols out of the other's lookups, so they can share state
    // only through a library both depend on. RTLD_NOW makes an unresolved symbol fail here, not at
    // some later call.
    m_handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m_handle) ADD_FAILURE() << ::dlerror();
  }
  ~CModule() {
    if (m_handle) ::dlclose(m_handle);
  }
  template <typename F>
  F* get(const char* symbol) {
    void* p = m_handle ? ::dlsym(m_handle, symbol) : nullptr;
    if (!p) ADD_FAILURE() << "missing " << symbol;
    return reinterpret_cast<F*>(p);
  }

 private:
  void* m_handle = nullptr;
};

TEST(Runtime, TwoPluginsShareOneBaseLibrary) {
  CModule setter("libbasq_test_setter.so");
  CModule reader("libbasq_test_reader.so");
  auto setClock = setter.get<void(int64_t)>("strxModuleSetClock");
  auto resetClock = setter.get<void()>("strxModuleResetClock");
  auto setName = setter.get<void(const char*)>("strxModuleSetThreadName");
  auto now = reader.get<int64_t()>("strxModuleNow");
  auto log = reader.get<void(const char*)>("strxModuleLog");
  auto nameIs = reader.get<bool(const char*)>("strxModuleThreadNameIs");
  ASSERT_TRUE(setClock && resetClock && setName && now && log && nameIs);

  setClock(1234567);
  EXPECT_EQ(now(), 1234567);
  EXPECT_EQ(basq::CTime::now().toMicros(), 1234567);
  resetClock();
  EXPECT_NE(now(), 1234567);

  basq::CLogCapture capture;
  log("logged from a plug-in");
  EXPECT_TRUE(capture.contains("logged from a plug-in"));

  const basq::String before = basq::getCurrentThreadLogName();
  setName("strx.pluginTest");
  EXPECT_TRUE(nameIs("strx.pluginTest"));
  basq::setCurrentThreadLogName(before);
}

}  // namespace
