#pragma once
// How a plan sends its backup reports: by mail through an SMTP server or
// through the user's web account. A plan carries both halves; its
// BackupReportSendType says which applies.

#include "hgwy/Enums.h"
#include "hgwy/Record.h"

namespace Ziza {

// The password is plain text, as the engine's mail options take it.
#define ZIZA_BACKUP_REPORT_SEND_PARAMS_FOR_SMTP_FIELDS(F)          \
  F(get, std::string, host, Host)                                  \
  F(get, std::int32_t, port, Port)                                 \
  F(get, InternetConnectionType, connectionType, ConnectionType)   \
  F(get, std::string, loginName, LoginName)                        \
  F(get, std::string, password, Password)                          \
  F(get, std::string, senderEmailAddress, SenderEmailAddress)      \
  F(get, StringList, recipientEmailAddresses, RecipientEmailAddresses)

class BackupReportSendParamsForSmtp {
  ZIZA_RECORD(BackupReportSendParamsForSmtp, ZIZA_BACKUP_REPORT_SEND_PARAMS_FOR_SMTP_FIELDS)
};

// userProfilePath as the engine's remote account keeps it.
#define ZIZA_BACKUP_REPORT_SEND_PARAMS_FOR_WEB_ACCOUNT_FIELDS(F) \
  F(get, std::string, userName, UserName)                       \
  F(get, std::string, userProfilePath, UserProfilePath)

class BackupReportSendParamsForWebAccount {
  ZIZA_RECORD(BackupReportSendParamsForWebAccount, ZIZA_BACKUP_REPORT_SEND_PARAMS_FOR_WEB_ACCOUNT_FIELDS)
};

#define ZIZA_BACKUP_REPORT_SEND_PARAMS_FIELDS(F)                        \
  F(get, BackupReportSendParamsForWebAccount, webAccount, WebAccount)  \
  F(get, BackupReportSendParamsForSmtp, smtp, Smtp)

class BackupReportSendParams {
  ZIZA_RECORD(BackupReportSendParams, ZIZA_BACKUP_REPORT_SEND_PARAMS_FIELDS)
};

}  // namespace Ziza
