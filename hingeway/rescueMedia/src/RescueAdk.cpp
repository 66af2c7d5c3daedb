// Driving the builder: the kit's detection, its events, the medium's
// configuration and creation; and the burn device queries.

#include "basq/Log.h"
#include "basq/Registry.h"
#include "hgwy/ApiCoreError.h"
#include "hgwy/RMBLibraryBurner.h"
#include "hgwy/RescueMediaCreator.h"
#include "hgwy/UrlSafeShortId.h"
#include "strx/AppConfig.h"

namespace hgwy {

using namespace RescueMediaBuilderLibrary;

namespace {

constexpr char kAdkName[] = "Windows Assessment and Deployment Kit (ADK)";
constexpr char kWinPEAddOn[] = "Windows PE Add-On";

ApiCoreError adkError() {
  return ApiCoreError::adkError(translateWithGlobalService("Unable to initialize a necessary component.").toUTF8());
}

}  // namespace

void RescueMediaCreator::detectAdk() {
  enterState(StateDetectingAdk);
  beginStep(translateWithGlobalService("Detecting required components..."), 0);
  m_builder.reset();
  m_builder = makeCreator(m_eventQueue);
  m_builder->initialize();
}

void RescueMediaCreator::onCreatorStatus(const StatusEvent& event) {
  try {
    basq::logInfo("RMC status: " + event.getStatusText());
    switch (event.getStatus()) {
      case -2: onInitialized(false); break;
      case 3: onInitialized(true); break;
      case -1:
        basq::logError("RMC creation failed.");
        finishWithError(basq::CError(m_lastBuilderError), false);
        break;
      case 6:
        if (m_state != StateDone) {
          basq::logInfo("RMC creation finished.");
          moveToNextCommand();
        }
        break;
      default: break;
    }
  } catch (...) {
    endWithCurrentException("Exception in onCreatorStatus. Aborting.");
  }
}

void RescueMediaCreator::onInitialized(bool ok) {
  m_builderInitialized = ok;
  if (ok) {
    m_adkStatus = 4;
    m_winSdkVersion = m_builder->getSdkVersion();
    m_adkVersion = m_builder->getAdkVersion();
    basq::logInfo("RMC initialization successful (ADK version " + m_adkVersion + " from Windows SDK version " +
                  m_winSdkVersion + ")");
  }
  if (m_commands.isArray()) {
    if (m_adkStatus == 4)
      moveToNextCommand();
    else
      finishWithError(adkError(), false);
    return;
  }
  if (m_adkStatus == 5) {
    finishWithError(adkError(), false);
  } else if (m_adkStatus == 2) {
    basq::String message =
        translateWithGlobalService(
            "The rescue system could not be created, because another version of $ADK_NAME$ is installed.") +
        " " +
        translateWithGlobalService("Please uninstall the $ADK_NAME$ and the $WINPEADDON$ if present. Then try again "
                                   "to create the rescue system.");
    message.replace("$ADK_NAME$", kAdkName);
    message.replace("$WINPEADDON$", kWinPEAddOn);
    finishWithMessage(message, basq::String());
  } else {
    sendControlRequest();
  }
}

void RescueMediaCreator::onCreatorError(const ErrorEvent& event) {
  try {
    const RescueBuildResult result = event.getResult();
    m_lastBuilderError = event.getMessage() + " -- " + getErrorMessage(result);
    const basq::String details = m_lastBuilderError + "\n" + getSourceFileName(result) + ", line " +
                                 basq::toString(result.line);
    switch (event.getCode()) {
      case -6: basq::logWarning("ADK bootstrapping failed: " + details); m_adkStatus = 5; break;
      case -2: basq::logWarning("Installed ADK is invalid: " + details); m_adkStatus = 2; break;
      case -3: basq::logWarning("ADK not found: " + details); m_adkStatus = 1; break;
      case -4: basq::logWarning("Missing WinPE AddOn for installed ADK: " + details); m_adkStatus = 3; break;
      case -5: basq::logWarning("Rescue media builder had an unhandled exception: " + details); m_adkStatus = 0; break;
      case -1: basq::logWarning("Rescue media builder had an internal error: " + details); m_adkStatus = 0; break;
      default: basq::logError("RMC error: " + details); break;
    }
  } catch (...) {
    endWithCurrentException("Exception in onCreatorStatus. Aborting.");
  }
}

void RescueMediaCreator::onCreatorProgress(const ProgressEvent& event) {
  if (event.getText() != m_lastProgressStatus) {
    basq::logInfo("RMC progress status: " + event.getText());
    m_lastProgressStatus = event.getText();
  }
  setSubStatus(event.getText(), event.getProgress());
}

bool RescueMediaCreator::readExplicitlyLoadDrivers() const {
  const basq::P<strx::CAppConfig>& config = strx::CAppConfig::get();
  const basq::String path = "SOFTWARE\\" + config->getVendorIDForPaths() + "\\" + config->getIDForPaths();
  bool value = false;
  try {
    if (!basq::CRegistryKey::keyExists(basq::CRegistryKey::hiveCurrentUser, path)) {
      basq::logWarning("Application regkey does not exist: HKEY_CURRENT_USER\\" + path);
    } else {
      basq::CRegistryKey key(basq::CRegistryKey::hiveCurrentUser, path);
      if (key.hasValue("rescueExplicitlyLoadDrivers")) value = key.getDWORDValue("rescueExplicitlyLoadDrivers") != 0;
    }
  } catch (const std::exception& e) {
    basq::logError(e, "Error reading rescue settings from registry.");
    value = false;
  }
  basq::logInfo(basq::String("explicitlyLoadDrivers = ") + (value ? "true" : "false"));
  return value;
}

void RescueMediaCreator::createMediumWithADK(double progressFactor) {
  enterState(StateCreatingMedium);
  beginStep(translateWithGlobalService("Creating rescue system"), progressFactor);
  std::shared_ptr<Configuration> configuration;
  if (m_mediaType == 1) {
    m_mediumText = "usb";
    auto usb = std::make_shared<UsbConfiguration>();
    basq::logInfo("Configuring target USB drive to " + m_targetUsbDrive);
    usb->setDriveLetter(m_targetUsbDrive.isEmpty() ? char16_t(0) : m_targetUsbDrive[0]);
    configuration = usb;
  } else if (m_mediaType == 2) {
    m_mediumText = "disc";
    auto disc = std::make_shared<DiskConfiguration>();
    const basq::String deviceId = burnerDeviceId();
    basq::logInfo("Configuring burner device to " + m_targetBurnDeviceId + " => " + deviceId);
    disc->setBurnDeviceId(deviceId);
    configuration = disc;
  } else {
    basq::logError("Internal error: unsupported rescue media type");
    throw basq::CError("Internal error: unsupported rescue media type");
  }
  if (m_architecture == RescueArchitecture::x86) {
    configuration->setArchitecture(TargetArchitecture::x86);
  } else if (m_architecture == RescueArchitecture::x64) {
    configuration->setArchitecture(TargetArchitecture::amd64);
  } else {
    basq::logError("Internal error: unsupported rescue media CPU architecture");
    throw basq::CError("Internal error: unsupported rescue media CPU architecture");
  }
  configuration->setStartupLocaleId(m_language);
  // The builder joins Windows names to it and maps them itself: a host path
  // (what the API form is on this machine) would mix the two.
  configuration->setPayloadFolder(m_applicationFolder.toNormalized().toString());
  configuration->setAddHostDrivers(m_buildOptions.includeHostDrivers);
  if (m_buildOptions.includeHostDrivers) {
    if (!m_buildOptions.driverClasses.empty()) configuration->getDriverClasses() = m_buildOptions.driverClasses;
    if (!m_buildOptions.excludedDriverIdPatterns.empty())
      configuration->getExcludedDriverIdPatterns() = m_buildOptions.excludedDriverIdPatterns;
  }
  if (!m_buildOptions.userDriverFolder.empty())
    configuration->setUserDriverFolder(basq::String::fromUTF8(m_buildOptions.userDriverFolder));
  configuration->setRestartAfterExit(m_buildOptions.restartAfterExit);
  configuration->setExplicitlyLoadDrivers(readExplicitlyLoadDrivers());
  configuration->setVerboseDriverListing(strx::CAppConfig::isInVerboseLogMode());
  basq::logInfo("Starting medium creation.");
  m_builder->create(configuration);
}

// ---- burn devices

std::vector<std::shared_ptr<Ziza::BurnDevice>> RescueMediaCreator::listBurnDevices() {
  std::vector<std::shared_ptr<Ziza::BurnDevice>> devices;
  basq::P<EventQueue> queue(new EventQueue);
  auto [result, burner] = makeBurner(queue);
  if (result.failed || !burner) {
    basq::logError(
        "Error creating burner object for burn device enumeration. Burn device list will remain empty.\n" +
        getErrorMessage(result));
    return devices;
  }
  for (const BurnDeviceEntry& entry : burner->listDevices()) {
    auto device = std::make_shared<Ziza::BurnDevice>();
    device->setBurnDeviceId(encodeUrlSafeShortId(entry.id).toUTF8());
    device->setName(entry.name.toUTF8());
    devices.push_back(device);
  }
  return devices;
}

std::shared_ptr<Ziza::BurnDeviceStatus> RescueMediaCreator::getBurnDeviceStatus(const basq::String& burnDeviceId) {
  const basq::String deviceId = decodeUrlSafeShortId(burnDeviceId);
  basq::P<EventQueue> queue(new EventQueue);
  auto [made, burner] = makeBurner(queue);
  if (made.failed || !burner) throw basq::CError(getErrorMessage(made));
  const RescueBuildResult selected = burner->selectDevice(deviceId);
  if (selected.failed) {
    if (selected.hasHresult && static_cast<uint32_t>(selected.hresult) == 0x80070002u) throw ApiCoreError::deviceNotFound();
    throw basq::CError(getErrorMessage(selected));
  }
  Ziza::BurnDeviceMediaStatus status = Ziza::BurnDeviceMediaStatus::Unknown();
  switch (const int media = burner->getMediaStatus()) {
    case 0: break;
    case 1: status = Ziza::BurnDeviceMediaStatus::Ok(); break;
    case 2: status = Ziza::BurnDeviceMediaStatus::InvalidOrUnsupported(); break;
    default:
      basq::logError("Unexpected value for burner media status: " + basq::toString(media) + ". Treating as unknown.");
      break;
  }
  auto record = std::make_shared<Ziza::BurnDeviceStatus>();
  record->setMediaStatus(status);
  return record;
}

}  // namespace hgwy
