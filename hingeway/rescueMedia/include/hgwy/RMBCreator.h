#pragma once
// The builder's facade: made for a listener, told once to initialize (its
// initializer thread finds and prepares the deployment kit), then told to
// create a medium for a configuration (a creator thread). The facade's
// operations are called from one controlling thread; isInitialized, create
// and the version and path queries wait while initialization runs, so a
// caller asks them after status 3 or -2. Destroying the facade waits for
// the initializer, then asks the creator thread to stop and waits for it.

#include <memory>
#include <utility>
#include <vector>

#include "basq/Base.h"
#include "basq/Thread.h"
#include "hgwy/RMBAdkLocations.h"
#include "hgwy/RMBConfiguration.h"

namespace RescueMediaBuilderLibrary {

class Creator;
class CreatorThread;

using ProgressRange = std::pair<double, double>;

class InitializerThread : public basq::CThread {
 public:
  InitializerThread(Creator* creator, IEventListener* listener);
  ~InitializerThread() override;
  AdkLocations& adk() { return m_adk; }
  const AdkLocations& adk() const { return m_adk; }

 protected:
  void runImpl() override;

 private:
  Creator* m_creator;
  basq::P<IEventListener> m_listener;
  AdkLocations m_adk;
};

class ICreator {
 public:
  virtual ~ICreator() = default;
  virtual bool initialize() = 0;
  virtual bool create(std::shared_ptr<Configuration> configuration) = 0;
  virtual void abort() = 0;
  virtual basq::String getSdkVersion() = 0;
  virtual basq::String getAdkVersion() = 0;
  virtual bool isInitialized() = 0;
};

class Creator : public ICreator {
 public:
  Creator(IEventListener* listener, ProgressRange progressRange);
  ~Creator() override;
  Creator(const Creator&) = delete;
  Creator& operator=(const Creator&) = delete;

  bool initialize() override;
  // Waits for a running initialization first; refuses while the previous
  // creation still runs.
  bool create(std::shared_ptr<Configuration> configuration) override;
  // Asks the creator thread to stop and waits for it.
  void abort() override;
  basq::String getSdkVersion() override;
  basq::String getAdkVersion() override;
  // True once initialization was started and has ended.
  bool isInitialized() override;
  basq::String getDismApiDllPath();
  std::vector<basq::String> getWinPEPackagePaths(const basq::String& componentName,
                                                 const Configuration& configuration);

 private:
  basq::P<IEventListener> m_listener;
  basq::P<CreatorThread> m_creatorThread;
  basq::P<InitializerThread> m_initializerThread;
  ProgressRange m_progressRange;
};

std::shared_ptr<Creator> makeCreator(IEventListener* listener);

}  // namespace RescueMediaBuilderLibrary
