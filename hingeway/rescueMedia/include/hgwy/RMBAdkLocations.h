#pragma once
// Where the deployment kit and its Windows PE add-on are: found through the
// registry (the newest suitable kit wins), prepared once by running the
// kit's environment script, and asked for every tool path afterwards.
// Filled on the initializer thread, read only after it has ended.

#include <cstdint>
#include <map>
#include <vector>

#include "basq/String.h"
#include "hgwy/RMBConfiguration.h"

namespace RescueMediaBuilderLibrary {

class InitializerThread;

// "x86", "amd64", "arm64", or "??".
basq::String architectureName(int32_t architecture);
// Four 16-bit parts, most significant first, joined with ".".
basq::String formatAdkVersion(uint64_t version);

struct AdkCandidate {
  basq::String kitFolder;
  basq::String winPEFolder;
  basq::String deploymentToolsFolder;
  uint64_t adkVersion = 0;
  bool kitFolderExists = false;
  bool suitable = false;
  basq::String sdkVersionText;
  basq::String productVersionText;
  basq::String installationFolder;
};

// The version text a value of the kits' installed roots stands for
// ("KitsRoot10" gives "10", "KitsRoot" "80"); empty when it names no kit.
basq::String kitsRootVersionText(const basq::String& valueName);

// The choice among examined candidates: the newest whose kit is suitable,
// else why none is (-2 no kit, -4 a kit without Windows PE, -1 no valid one).
struct AdkChoice {
  const AdkCandidate* chosen = nullptr;
  int result = 0;
};
AdkChoice chooseAdk(const std::map<uint64_t, AdkCandidate>& candidates);

class AdkLocations {
 public:
  explicit AdkLocations(InitializerThread* owner = nullptr) : m_owner(owner) {}

  // 0 success; -1 no valid kit or WinPERoot undefined, -2 no kit, -3 an
  // unexpected exception after the environment script, -4 a valid kit
  // without Windows PE, -5 the environment script failed.
  int runInitialization();

  // Paths of the chosen kit; each empty when the file does not exist.
  basq::String getCopypePath() const;
  basq::String getMakeWinPEMediaPath() const;
  basq::String getDandISetEnvPath() const;
  basq::String getDismApiDllPath() const;
  basq::String getDismPath(int32_t architecture) const;
  basq::String getHostDismPath() const;
  std::vector<basq::String> getWinPEPackagePaths(const basq::String& componentName,
                                                 const Configuration& configuration) const;
  const basq::String& getSdkVersion() const { return m_sdkVersionText; }
  basq::String getAdkVersionString() const { return formatAdkVersion(m_adkVersion); }

  // The steps, for tests.
  int findAdk();
  int bootstrapAndCheckAdk();
  // Fills the candidate from its installation folder; whether it suits.
  static bool examineInstallationFolder(AdkCandidate& candidate);
  // The version of a dism.exe: product major and minor above, file build
  // and revision below; 0 when none can be read.
  static uint64_t readDismVersion(const basq::String& dismPath);
  basq::String readAdkEnvironmentVariable(const basq::String& name);

 private:
  void bootstrapAdk();
  void examine(AdkCandidate candidate, std::map<uint64_t, AdkCandidate>& candidates);
  // The two registry sources of candidates, each examined as found.
  void addSdkCandidates(std::map<uint64_t, AdkCandidate>& candidates);
  void addKitsRootCandidates(std::map<uint64_t, AdkCandidate>& candidates);

  InitializerThread* m_owner;
  basq::String m_deploymentToolsFolder;
  basq::String m_winPEFolder;
  basq::String m_sdkVersionText;
  uint64_t m_adkVersion = 0;
};

}  // namespace RescueMediaBuilderLibrary
