#pragma once
// The thread that makes one rescue medium: a Windows PE image prepared in
// a fresh work folder (copype, mount, optional components, drivers, system
// files, the rescue program and its start-up script, commit), then written
// as an ISO file, onto a USB stick or onto a disc, chosen by the
// configuration's dynamic type. Every step reports through the listener:
// progress, errors (each followed by status -1) and status 6 at the end of
// every creation an exception did not end. Abort requests (stop) are
// noticed between steps; a running tool is never interrupted.

#include <memory>
#include <utility>

#include "basq/Thread.h"
#include "hgwy/RMBConfiguration.h"
#include "hgwy/RMBCreator.h"

namespace RescueMediaBuilderLibrary {

class RMBDismWrapper;

// {start, end} on the overall scale; start -1: no range.
ProgressRange subRange(const ProgressRange& range, double a, double b);
double progressValue(const ProgressRange& range, double fraction);

class CreatorThread : public basq::CThread {
 public:
  CreatorThread(Creator* creator, IEventListener* listener, basq::P<InitializerThread> initializer,
                std::shared_ptr<Configuration> configuration);
  ~CreatorThread() override;

  // Logs once when the thread was asked to stop.
  bool TestDestroy();

  // The steps, each on this thread (public for the tests of each).
  bool prepareSources(const ProgressRange& range);
  bool copyPE();
  bool mountWimStep();
  bool addPackages();
  bool addPackage(const basq::String& name);
  bool addHostDrivers(const Configuration& configuration);
  bool addDriversFromUserFolder();
  bool copyEPDUtil();
  bool copyPayloadStep(const Configuration& configuration);
  bool configureStep(const Configuration& configuration);
  bool insertAutoStartStep(const Configuration& configuration);
  bool setupKeyboardLanguage();
  bool unmountWimStep();
  bool makeWinPEMedia(const basq::String& arguments, const ProgressRange& range);
  void makeUsbMedium(const UsbConfiguration& configuration, const ProgressRange& range);
  void burnDisc(const DiskConfiguration& configuration, const ProgressRange& range);
  bool runDiskpart(const basq::String& script);

  void reportError(const basq::String& text, bool unhandled);
  void reportError(const RescueBuildResult& result, bool unhandled);
  void sendProgress(const ProgressRange& range, double fraction, const basq::String& text);
  void progress(double fraction, const basq::String& text) { sendProgress(m_currentRange, fraction, text); }

  const basq::String& workFolder() const { return m_workFolder; }
  void setWorkFolder(const basq::String& folder) { m_workFolder = folder; }
  const AdkLocations& adk() const { return m_initializer->adk(); }
  void setDismWrapper(RMBDismWrapper* dism) { m_dism = dism; }

 protected:
  void runImpl() override;

 private:
  void cleanUp();

  Creator* m_creator;
  basq::P<IEventListener> m_listener;
  basq::P<InitializerThread> m_initializer;
  std::shared_ptr<Configuration> m_configuration;
  ProgressRange m_currentRange{-1, -1};
  basq::String m_workFolder;
  RMBDismWrapper* m_dism = nullptr;  // lives while runImpl runs
  bool m_stopLogged = false;
};

}  // namespace RescueMediaBuilderLibrary
