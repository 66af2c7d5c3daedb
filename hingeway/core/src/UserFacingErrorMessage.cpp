#include "hgwy/UserFacingErrorMessage.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "basq/Log.h"
#include "basq/URI.h"
#include "basq/Volume.h"
#include "hgwy/ApiCoreHelpers.h"
#include "strx/AppConfig.h"
#include "strx/EngineErrors.h"
#include "strx/ImageBackupErrors.h"
#include "strx/RunDriverErrors.h"
#include "strx/UserCommandFailedError.h"

namespace hgwy {

using basq::CError;
using basq::CProps;
using basq::P;
using basq::PC;
using basq::String;

namespace {

String T(const char* text) { return translate(String(text)); }

// Every %NAME% whose NAME the properties hold becomes its value; any other
// percent sign stays.
String fillPlaceholders(const String& text, const CProps& props) {
  String out;
  size_t at = 0;
  while (at < text.size()) {
    const size_t open = text.find(u'%', at);
    if (open == String::npos) break;
    out += text.substr(at, open - at);
    const size_t close = text.find(u'%', open + 1);
    const String* value = close == String::npos ? nullptr : props.find(text.substr(open + 1, close - open - 1));
    if (value) {
      out += *value;
      at = close + 1;
    } else {
      out += u"%";
      at = open + 1;
    }
  }
  return out + text.substr(at);
}

String replaced(String text, const String& placeholder, const String& value) {
  for (size_t at = text.find(placeholder); at != String::npos; at = text.find(placeholder, at + value.size()))
    text = text.substr(0, at) + value + text.substr(at + placeholder.size());
  return text;
}

bool parsesAsInt64(const String& text, int64_t& value) {
  try {
    value = basq::parseInt64(text);
    return true;
  } catch (const CError&) {
    return false;
  }
}

class ErrorAnalyzer {
 public:
  explicit ErrorAnalyzer(const CError& error) : m_error(error), m_domain(error.getDomain()), m_code(error.getCode()) {}

  String run() {
    prepare();
    classify();
    return complete();
  }

 private:
  static String textOf(const CError& error) { return UserFacingErrorMessage(error).getText(); }
  String causeText() const { return m_cause ? textOf(*m_cause) : String(); }
  String detail() const {
    return m_error.getMessage().isEmpty() ? String() : " [" + m_error.getMessage() + "]";
  }
  String withProvider(const char* text) const {
    return replaced(T(text), u"$PROVIDERNAME$", m_provider.isEmpty() ? String("unknown provider") : m_provider);
  }
  void set(const String& message, bool pathShown) {
    m_message = message;
    m_pathShown = pathShown;
  }
  String pathLine() const { return m_pathKnown ? "\n" + T("Path:") + " %PATH%" : String(); }

  void prepare() {
    m_props = m_error.getProps();
    for (const char* key : {"path", "PATH", "itempath", "currentfolder"}) {
      m_path = m_props.get(key);
      if (!m_path.isEmpty()) break;
    }
    String location;
    if (const String uri = m_props.get("uri"); !uri.isEmpty()) {
      try {
        location = describeStorageLocation(basq::CURI(uri), &m_provider);
      } catch (const CError&) {
        location = uri;
      }
    }
    if (m_path.isEmpty()) m_path = location;
    m_props.set("PATH", m_path);
    m_pathKnown = !m_path.isEmpty();
    m_cause = m_error.getCause();
    const String causeDomain = m_props.get(strx::CInterruptingError::causeCodeDomainName());
    const String causeCode = m_props.get(strx::CInterruptingError::causeErrorCode());
    int64_t code = 0;
    if (!m_cause && !causeDomain.isEmpty() && !causeCode.isEmpty() && parsesAsInt64(causeCode, code))
      m_cause = new CError(String(), causeDomain, code);
    if (const String fatal = m_props.get("fatalBackupError"); !fatal.isEmpty()) {
      try {
        m_fatal = basq::parseBool(fatal);
      } catch (const std::exception& e) {
        basq::logError(e, "Error parsing fatalBackupError property of error in ErrorAnalyzer: " + fatal + ". Ignoring.");
      }
    }
  }

  void classify() {
    const int problem = basq::CFileSystemError::getProblem(m_props);
    const String& D = m_domain;
    if (D.startsWith(u"friendly-")) {
      if (D == u"friendly-enableremotemanagement" && m_code == 1)
        set(replaced(T("On this computer there is no account with the login name '%LOGINNAME%'.\nOnly accounts that "
                       "exist on this computer can be used."),
                     u"%LOGINNAME%", m_props.get("grantToUserName")),
            true);
      else
        set(m_error.getMessage(), true);
    } else if (D == String(basq::CIOError::errorCodeDomain())) {
      set(m_pathKnown ? T("Error accessing file '%PATH%'.") : T("Error accessing a file."), true);
    } else if (basq::isFileOrFolderNotFoundError(m_error)) {
      set(T("The backup destination path wasn't found.\nPlan names can only be modified when the backup destination "
            "drive or path is available / connected.\nPlease connect your backup drive or cloud service.") +
              pathLine(),
          true);
    } else if (basq::isAccessDeniedError(m_error)) {
      set(m_pathKnown ? T("Access to '%PATH%' was denied.") : T("Access to an object was denied."), true);
    } else if (basq::isOutOfSpaceError(m_error)) {
      set(m_pathKnown ? T("There is not enough disk space for '%PATH%'.") : T("There is not enough disk space."), true);
    } else if (basq::couldBeUnsupportedError(m_error)) {
      set(T("Operation not supported.") + detail(), false);
    } else if (basq::couldBeBadDiskSectorError(m_error)) {
      set(T("There seem to be errors on the storage device. Please try checking it for errors.") + detail(), false);
    } else if (problem == 10) {
      set(T("The login information is incorrect or has expired.") + detail(), false);
    } else if (problem == 12) {
      set(T("The file path is too long. This is a limitation of the file storage system.") + detail(), false);
    } else if (D == u"sys") {
      set(m_error.getMessage().isEmpty() ? basq::getSysErrorMessage(static_cast<int>(m_code)) : m_error.getMessage(),
          false);
    } else if (D == u"strx.ser") {
      serializeError();
    } else if (D == String(strx::CVolumeSnapshotError::errorCodeDomain())) {
      snapshotError();
    } else if (D == String(strx::CRetryBackupLaterError::errorCodeDomain())) {
      retryError();
    } else if (D == u"FATBAK") {
      m_fatal = true;
      set(m_cause ? causeText() : T("An unknown error occurred."), false);
    } else if ((D == u"STORLOST" && m_code == 2) || (D == u"ratelimit" && m_code == 1) || problem == 11) {
      set(withProvider("The service provider ($PROVIDERNAME$) has temporarily blocked access to the storage because "
                       "too much data was stored too quickly. The process will continue automatically after a "
                       "cool-down time."),
          true);
    } else if ((D == u"ratelimit" && m_code == 2) || problem == 8) {
      set(withProvider("The service provider ($PROVIDERNAME$) is experiencing technical problems or is temporarily "
                       "unavailable."),
          true);
    } else if (D == u"STORLOST") {
      if (m_props.get("rootExists") == u"1")
        set(T("The destination folder for the backup was not found. Maybe you renamed or moved it? Please contact "
              "the support team if you need assistance."),
            false);
      else
        set(T("The backup folder was not found.\nPlease make sure that the backup drive is connected and that the "
              "folder for the backup data still exists. Also note that if you have formatted the backup drive after "
              "creating the backup plan then it will NOT be recognized and you have to re-select the backup folder.") +
                pathLine(),
            true);
    } else if (D == strx::getBackupErrorCodeDomain()) {
      backupError();
    } else if (D == u"startBackup") {
      startBackupError();
    } else if (D == u"curlm") {
      set(T("A network problem occurred. Please contact the support team if the problem persists."), true);
    } else if (D == u"curl") {
      networkError();
    } else if (D == u"sqlite" && m_code == 11) {
      set(T("The destination drive for the backup seems to have lost some data. This has damaged the backup "
            "database.\n\nThis can happen when an external drive is removed without using the \"Safely Remove\" "
            "function or when your computer crashes due to a serious problem.\n\nThe backup may be repairable with "
            "the \"Verify\" function, if you need it. It is recommended that you:\n\n1) Test your hard disk for "
            "errors, because other data may have been damaged as well.\n2) Create a new backup plan and make a "
            "completely new backup."),
          false);
    } else if (D == u"http" && m_props.get("dropBox.errorCode") == u"path.restricted_content") {
      set(withProvider("The service provider ($PROVIDERNAME$) restricted the access to the file for some reason, "
                       "e.g. due to copyright claims."),
          false);
    }
  }

  void serializeError() {
    const String fileType = m_props.get("FILETYPE");
    if (!fileType.isEmpty() && !m_path.isEmpty()) {
      if (m_code == 0)
        set(T("Error loading %FILETYPE% from '%PATH%'."), true);
      else if (m_code == 1)
        set(T("Error saving %FILETYPE% to '%PATH%'."), true);
    }
    if (fileType == u"backupplan") m_props.set("FILETYPE", translate("backup plan", "fileType"));
  }

  void snapshotError() {
    String detailText;
    if (const uint32_t hresult = strx::CVolumeSnapshotError::getWindowsHRESULT(m_props); hresult != 0xFFFFFFFFu) {
      char buffer[16];
      std::snprintf(buffer, sizeof buffer, "VSS 0x%08x", hresult);
      detailText = String(buffer);
    }
    if (detailText.isEmpty()) detailText = m_domain + ":" + basq::toString(m_code);
    const String severity = m_props.get("severity");
    if (severity.isEmpty() || severity == u"warning") {
      set(T("Information: there was a problem starting the Windows component for backing up open files "
            "(%ERRORCODE%). If there are additional errors reported then this might be the reason. Otherwise the "
            "component was not needed and everything is OK."),
          false);
      m_props.set("ERRORCODE", detailText);
    } else if (m_code == 2) {
      set(T("There is not enough free space on one of the source(!) hard disks to perform the backup. About 100 MB "
            "of free space are needed on each source drive during the backup.") +
              " (" + detailText + ")",
          false);
    } else if (m_code == 5) {
      const basq::CVolumeID volume = strx::CVolumeSnapshotError::getErrorVolumeID(m_props);
      const String drive = volume.toString().isEmpty() ? String() : describeVolumeById(volume.toString(), true);
      if (drive.isEmpty())
        set(T("One of the source drives is not supported for this type of backup (error %ERRORCODE%). This is a "
              "limitation of Windows and the source drive, not of this software."),
            false);
      else
        set(replaced(T("The source drive '$SOURCEDRIVE$' is not supported for this type of backup (error "
                       "%ERRORCODE%). This is a limitation of Windows and the source drive, not of this software."),
                     u"$SOURCEDRIVE$", drive),
            false);
      m_props.set("ERRORCODE", detailText);
    } else {
      set(T("Error starting a Windows component (%COMPONENTNAME%) that is essential for the backup (error "
            "%ERRORCODE%).") +
              "\n" + T("Please restart your computer and try again."),
          false);
      m_props.set("ERRORCODE", detailText);
      m_props.set("COMPONENTNAME", "Volume Shadow Copy Service");
    }
  }

  void retryError() {
    String first = T("A temporary problem occurred.");
    if (m_cause && m_cause->getDomain() == String(strx::CVolumeSnapshotError::errorCodeDomain()))
      first = m_cause->getCode() == 2
                  ? T("There is not enough free space on one of the source(!) hard disks to perform the backup. "
                      "About 100 MB of free space are needed on each source drive during the backup.")
                  : T("A system resource that the backup requires is currently in use.");
    int64_t wait = -1;
    if (!parsesAsInt64(m_props.get(strx::CRetryBackupLaterError::paramWaitTime()), wait)) wait = -1;
    String second;
    if (wait != -1) {
      second = T("The backup service will try to resume the backup in %MINUTES% minutes.");
      m_props.set("MINUTES", basq::toString((wait + 59) / 60));
    } else {
      second = T("The backup service will try to resume the backup in a few minutes.");
    }
    set(first + " " + second, false);
  }

  void backupError() {
    switch (m_code) {
      case 1: set(T("The backup size has exceeded the storage space."), true); break;
      case 2:
        set(T("Cannot start backup because of an unexpected error.") + (m_cause ? "\n\n" + causeText() : String()),
            false);
        break;
      case 3:
        set(m_cause ? T("There was an error sending the backup report via email.") + " " + causeText()
                    : T("There was an error sending the backup report via email (possibly because there is no "
                        "internet connection)."),
            true);
        break;
      case 4: {
        const String volumeID = m_props.get("volumeID");
        String name;
        try {
          P<basq::COnDemandVolumeInfo> info = basq::COnDemandVolumeInfo::fromID(basq::CVolumeID::fromString(volumeID));
          if (!info->getMountPoints().isEmpty()) name = info->getMountPoints()[0].toString();
        } catch (const CError& e) {
          basq::logError(e, "Error determining a mount point for volume '" + volumeID +
                                "' for better error text generation.");
        }
        if (name.isEmpty()) name = volumeID.isEmpty() ? T("<unknown>") : volumeID;
        m_props.set("NAME", name);
        set(T("The disk '%NAME%' was not backed up because it is not accessible at the moment."), false);
        break;
      }
      case 5:
        set(T("The backup cannot be started because none of the source disks can be accessed at the moment."), false);
        break;
      case 6:
        set(T("The backup cannot be performed because the backup data is currently locked. Are you restoring or "
              "browsing the backup right now?"),
            false);
        break;
      case 7:
        set(T("At least one of the source disks has a type that is currently not supported for this kind of backup."),
            false);
        break;
      case 8:
        set(T("The destination disk for the restore operation is in use by the system. Please close all files and "
              "applications and try again. If it still does not work you will have to boot from the restore CD to "
              "restore this disk."),
            false);
        break;
      case 9:
        set(T("There is another hard disk in your system that has the same internal identification number as the one "
              "you are trying to restore. For technical reasons two different hard disks must never have the same "
              "identification number.\n\nPlease disconnect the other hard disk (probably the original source disk "
              "that you made the backup from) and try again."),
            false);
        break;
      case 10: {
        const strx::CVolumeBadSectorsError sectors(m_props);
        String text = T("$SECTORS$ bad sectors were found on the disk '$DISKNAME$'. Their data could not be read. We "
                        "recommend that you check the hard disk for errors.");
        text = replaced(text, u"$SECTORS$",
                        basq::toString(sectors.getUndeterminedBadSectors() + sectors.getUnknownBadSectors()));
        text = replaced(text, u"$DISKNAME$",
                        formatShortVolumeName(sectors.getVolumeLabel(), sectors.getVolumeMountPoint()));
        set(text, false);
        break;
      }
      case 11:
        set(T("A special object (\"Volume Shadow Copy\") that is needed for the backup has been lost. This can have "
              "several reasons:\n\n- not enough free space on the source disk\n- not enough free space on the system "
              "disk\n- interference by another application\n- interference by Windows (for example, when new "
              "components are installed)\n\nIf this happens for the first time then you can just try again. If it "
              "keeps happening and none of the hints above help then please contact our support team."),
            false);
        break;
      case 13:
        set(replaced(T("The backup plan was created with a different version of this software and it uses features "
                       "that are not supported by $APPNAME$."),
                     u"$APPNAME$", strx::CAppConfig::get()->getAppName()),
            false);
        break;
      case 14: {
        const strx::CSourceObjectTooBigError tooBig(m_props);
        String text = T("The source object for the backup exceeds the maximum supported size (size: $SIZE$, maximum "
                        "size: $MAXSIZE$, object ID: $ID$)");
        text = replaced(text, u"$SIZE$", basq::getHumanReadableFileSize(tooBig.getObjectSize(), 2, -1, 1024));
        text = replaced(text, u"$MAXSIZE$", basq::getHumanReadableFileSize(tooBig.getMaxObjectSize(), 2, -1, 1024));
        text = replaced(text, u"$ID$", tooBig.getObjectID());
        set(text, false);
        break;
      }
      case 15:
        set(replaced(T("The custom command $COMMAND$ has failed."), u"$COMMAND$",
                     strx::CUserCommandFailedError(m_props).getCommandName()),
            false);
        break;
      case 16: set(T("The file cannot be backed up because it is encrypted."), false); break;
      case 17: set(T("The source file changed during the backup."), false); break;
      case 19: set(T("The folder must be empty."), false); break;
      case 20:
        set(T("There was an error verifying the backup automatically.") +
                (m_cause ? "\n" + causeText() : "\n[" + m_error.getMessage() + "]"),
            true);
        break;
      default: break;
    }
  }

  void startBackupError() {
    PC<CError> ownCause = m_error.getCause();
    const String withCause = ownCause ? "\n\n[" + textOf(*ownCause) + "]" : String();
    switch (m_code) {
      case 1:
        set(strx::CAppConfig::get()->getUserInterfaceType() == strx::userInterfaceOneClick
                ? T("The backup plan does not seem to be installed correctly.\n\nYou can try to re-install it by "
                    "clicking on \"Deactivate Plan\" and then \"Activate Plan\".")
                : T("The backup plan does not seem to be installed correctly.\n\nYou can try to have it re-installed "
                    "by clicking on \"Change Backup Plan\" and going through the whole wizard. At the end it will be "
                    "installed again."),
            false);
        break;
      case 3:
        set(T("The backup cannot be started at the moment because of a temporary problem. If this error persists "
              "then please contact the support team.") +
                withCause,
            false);
        break;
      case 4:
        set(T("The backup cannot be started because the plan was disabled (possibly because of a severe error). "
              "Please contact the support team."),
            false);
        break;
      case 5: set(T("The backup cannot be started because the destination storage is not available."), false); break;
      case 6:
        set(T("The backup cannot be started because there is not enough free space on the destination storage."),
            false);
        break;
      case 7:
      case 8:
        set(T("The backup cannot be started because of an unexpected error. Please contact the support team.") +
                withCause,
            false);
        break;
      case 9:
        set(T("The backup cannot be started because none of the source disks can be accessed at the moment."), false);
        break;
      case 10:
        set(T("The backup cannot be performed because the backup data is currently locked. Are you restoring or "
              "browsing the backup right now?"),
            false);
        break;
      case 12:
        set(T("The backup cannot be started because the storage service provider has temporarily blocked access "
              "because too much data was stored too quickly."),
            false);
        break;
      default: break;
    }
  }

  void networkError() {
    int64_t responseCode = -1;
    if (!parsesAsInt64(m_props.get("responseCode"), responseCode)) responseCode = -1;
    const String responseDomain = m_props.get("responseCodeDomain");
    const String serverMessage = m_props.get("serverMessage").trim();
    String message;
    if (responseCode < 0) {
      message = m_code == 60 || m_code == 83
                    ? T("A network connection could not be established securely.\nPlease contact the support team or "
                        "check if a software update exists.")
                    : T("A network connection could not be established.\nPlease check the following solutions:\n\n- "
                        "Please make sure that you have a working internet connection.\n- If you have a working "
                        "internet connection and the problem persists, please contact the support team.");
    } else if (responseDomain.isEmpty() || responseDomain == u"http") {
      if (responseCode == 401)
        message = T("The username and/or the password are not correct.\nPlease enter them correctly and try again.");
      else if (responseCode == 413)
        message = T("The message is too big.");
    } else if (responseDomain == u"smtp") {
      const String code = basq::toString(responseCode);
      if (responseCode > 0) message = T("The mail server has returned an error:") + " SMTP " + code;
      if (!serverMessage.isEmpty()) {
        const String prefix = code + " ";
        message += serverMessage.startsWith(prefix) ? " " + serverMessage.substr(prefix.size())
                                                    : " (" + serverMessage + ")";
      }
    }
    if (message.isEmpty())
      message = T("A network communication error ocurred.\nPlease check the following solutions:\n- Please check if "
                  "there is a software update available\n- Please contact the support if the problem persists.");
    set(message, true);
  }

  String complete() {
    if (m_message.isEmpty()) {
      const String codeText = m_domain.isEmpty() ? String() : m_domain + ":" + basq::toString(m_code);
      if (!codeText.isEmpty()) m_props.set("ERRORCODE", codeText);
      m_message = m_error.getMessage();
      if (m_message.isEmpty())
        m_message = codeText.isEmpty() ? T("An unknown error occurred.") : T("An error (%ERRORCODE%) occurred.");
      else if (!codeText.isEmpty())
        m_message += " (%ERRORCODE%)";
    }
    if (m_pathKnown && !m_pathShown) m_message += " " + T("(Path: '%PATH%')");
    m_message = fillPlaceholders(m_message, m_props);
    if (m_fatal) m_message = T("The backup was stopped because of the following error:") + "\n" + m_message;
    static const String kSubError(u"subErrorMessage_");
    std::vector<std::pair<String, String>> subErrors;
    for (const CProps::Entry& e : m_props)
      if (e.first.startsWith(kSubError)) subErrors.push_back(e);
    std::sort(subErrors.begin(), subErrors.end());
    for (size_t i = 0; i < subErrors.size() && i < 5; ++i)
      m_message += "\n" + subErrors[i].first.substr(kSubError.size()) + ": " + subErrors[i].second;
    return m_message;
  }

  const CError& m_error;
  const String m_domain;
  const int64_t m_code;
  CProps m_props;
  String m_path, m_provider;
  bool m_pathKnown = false;
  PC<CError> m_cause;
  bool m_fatal = false;
  String m_message;
  bool m_pathShown = false;
};

}  // namespace

UserFacingErrorMessage::UserFacingErrorMessage(const CError& error) : m_text(ErrorAnalyzer(error).run()) {}

UserFacingErrorMessage::UserFacingErrorMessage(const std::exception& exception) {
  if (const auto* error = dynamic_cast<const CError*>(&exception))
    m_text = ErrorAnalyzer(*error).run();
  else
    m_text = ErrorAnalyzer(basq::CStdExceptionError(String(exception.what()))).run();
}

String UserFacingErrorMessage::translateWithGlobalService(const String& text) { return translate(text); }

P<CError> UserFacingErrorMessage::makeErrorPtr(const char* message, const String& domain, int64_t code) {
  return new CError(String(message), domain, code);
}

}  // namespace hgwy
