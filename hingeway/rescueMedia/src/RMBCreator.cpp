#include "hgwy/RMBCreator.h"

#include "hgwy/RMBBatchRunner.h"
#include "hgwy/RMBLibraryCreatorThread.h"

namespace RescueMediaBuilderLibrary {

InitializerThread::InitializerThread(Creator* creator, IEventListener* listener)
    : basq::CThread("hgwy.rescueInitializer"), m_creator(creator), m_listener(listener), m_adk(this) {}

InitializerThread::~InitializerThread() { stop(true); }

void InitializerThread::runImpl() {
  try {
    sendEvent(m_listener.get(), new StatusEvent(0));
    const int result = m_adk.runInitialization();
    if (result == 0) {
      sendEvent(m_listener.get(), new StatusEvent(3));
      return;
    }
    const int code = result == -1 ? -2 : result == -2 ? -3 : result == -4 ? -4 : result == -5 ? -6 : -1;
    sendEvent(m_listener.get(), new ErrorEvent(code, basq::String()));
    sendEvent(m_listener.get(), new StatusEvent(-2));
  } catch (const std::exception& e) {
    logErrorText("Unhandled exception: " + basq::String(e.what()));
    sendEvent(m_listener.get(), new ErrorEvent(-5, basq::String(e.what())));
    sendEvent(m_listener.get(), new StatusEvent(-2));
  }
}

Creator::Creator(IEventListener* listener, ProgressRange progressRange)
    : m_listener(listener), m_progressRange(progressRange) {}

Creator::~Creator() {
  if (m_initializerThread) m_initializerThread->stop(true);
  if (m_creatorThread) m_creatorThread->stop(true);
}

std::shared_ptr<Creator> makeCreator(IEventListener* listener) {
  return std::make_shared<Creator>(listener, ProgressRange{0.0, 1.0});
}

bool Creator::initialize() {
  if (m_initializerThread) {
    logErrorText("Restarting initialization is not allowed!");
    return false;
  }
  m_initializerThread = new InitializerThread(this, m_listener.get());
  try {
    m_initializerThread->start();
  } catch (const std::exception&) {
    logErrorText("Can't create Thread");
    return false;
  }
  return true;
}

bool Creator::isInitialized() {
  if (!m_initializerThread) return false;
  if (m_initializerThread->hasStarted() && !m_initializerThread->hasFinished()) m_initializerThread->join();
  return true;
}

bool Creator::create(std::shared_ptr<Configuration> configuration) {
  if (!isInitialized()) {
    logErrorText("Tried starting creation while not yet initialized!");
    return false;
  }
  if (m_creatorThread && m_creatorThread->hasStarted() && !m_creatorThread->hasFinished()) {
    logErrorText("Tried starting creation while the previous one still runs!");
    return false;
  }
  m_creatorThread = new CreatorThread(this, m_listener.get(), m_initializerThread, std::move(configuration));
  try {
    m_creatorThread->start();
  } catch (const std::exception&) {
    logErrorText("Can't create Thread");
    return false;
  }
  return true;
}

void Creator::abort() {
  if (m_creatorThread) m_creatorThread->stop(true);
}

basq::String Creator::getSdkVersion() {
  return isInitialized() ? m_initializerThread->adk().getSdkVersion() : basq::String();
}

basq::String Creator::getAdkVersion() {
  return isInitialized() ? m_initializerThread->adk().getAdkVersionString() : basq::String();
}

basq::String Creator::getDismApiDllPath() {
  return isInitialized() ? m_initializerThread->adk().getDismApiDllPath() : basq::String();
}

std::vector<basq::String> Creator::getWinPEPackagePaths(const basq::String& componentName,
                                                        const Configuration& configuration) {
  if (!m_initializerThread) return {};
  return m_initializerThread->adk().getWinPEPackagePaths(componentName, configuration);
}

}  // namespace RescueMediaBuilderLibrary
