#pragma once
// What goes from the core to the API program besides its answers: the
// in-app channel's menu entries, the configuration, messages for the user
// interface and the results of long tasks.
//
// The messages and results are only built and written: they have setters
// and toJson, and the code that builds one sets knownToBeNotNull itself
// where its text must be an object even when empty.

#include "hgwy/BackupRecords.h"
#include "hgwy/Enums.h"
#include "hgwy/LoginRecords.h"
#include "hgwy/Record.h"

namespace Ziza {

#define ZIZA_VOR_INET_MENU_ITEM_FIELDS(F)             \
  F(get, VorInetMenuItemId, menuItemId, MenuItemId)   \
  F(get, std::string, label, Label)

class VorInetMenuItem {
  ZIZA_RECORD(VorInetMenuItem, ZIZA_VOR_INET_MENU_ITEM_FIELDS)
};

using VorInetMenuItemList = SharedList<VorInetMenuItem>;

#define ZIZA_BACKUP_CONFIG_FIELDS(F) F(get, BackupUiMode, uiMode, UiMode)

class BackupConfig {
  ZIZA_RECORD(BackupConfig, ZIZA_BACKUP_CONFIG_FIELDS)
};

// payloadJson is the payload's own compact JSON text, carried as a string;
// empty for "exit".
#define ZIZA_UI_MESSAGE_FIELDS(F)                   \
  F(get, UiMessageType, messageType, MessageType)   \
  F(get, std::string, payloadJson, PayloadJson)

class UiMessage {
  ZIZA_WRITE_ONLY_RECORD(UiMessage, ZIZA_UI_MESSAGE_FIELDS)
};

#define ZIZA_UI_SHOW_PAYLOAD_FIELDS(F) F(get, UiGoTarget, goTarget, GoTarget)

class UiShowPayload {
  ZIZA_WRITE_ONLY_RECORD(UiShowPayload, ZIZA_UI_SHOW_PAYLOAD_FIELDS)
};

// "continue" or "exit".
#define ZIZA_VOR_INET_CHECK_RESULT_FIELDS(F) F(get, VorInetAppCommand, appCommand, AppCommand)

class VorInetCheckResult {
  ZIZA_WRITE_ONLY_RECORD(VorInetCheckResult, ZIZA_VOR_INET_CHECK_RESULT_FIELDS)
};

#define ZIZA_CHANGE_VORLANE_LOGIN_RESULT_FIELDS(F) F(get, StringList, updatedPlanIds, UpdatedPlanIds)

class ChangeVorlaneLoginResult {
  ZIZA_WRITE_ONLY_RECORD(ChangeVorlaneLoginResult, ZIZA_CHANGE_VORLANE_LOGIN_RESULT_FIELDS)
};

#define ZIZA_DETECT_BACKUPS_RESULT_FIELDS(F) F(get, List<DetectedBackup>, backups, Backups)

class DetectBackupsResult {
  ZIZA_WRITE_ONLY_RECORD(DetectBackupsResult, ZIZA_DETECT_BACKUPS_RESULT_FIELDS)
};

#define ZIZA_OAUTH_RESULT_FIELDS(F) F(get, NameValuePairList, loginInfo, LoginInfo)

class OauthResult {
  ZIZA_WRITE_ONLY_RECORD(OauthResult, ZIZA_OAUTH_RESULT_FIELDS)
};

#define ZIZA_VERIFY_RESULT_FIELDS(F) F(get, StringList, errorList, ErrorList)

class VerifyResult {
  ZIZA_WRITE_ONLY_RECORD(VerifyResult, ZIZA_VERIFY_RESULT_FIELDS)
};

}  // namespace Ziza
