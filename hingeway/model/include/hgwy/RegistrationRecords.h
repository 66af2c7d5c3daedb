#pragma once
// A plan's place in the backup service and its storage login: the
// registration and deregistration requests, a plan's location with its
// credentials, and whether a login to a storage URL works.

#include "hgwy/LoginRecords.h"
#include "hgwy/Plan.h"
#include "hgwy/Record.h"

namespace Ziza {

// controlFolder is where the service keeps the plan's control files.
#define ZIZA_REGISTER_PLAN_WITH_SERVICE_REQUEST_FIELDS(F) \
  F(get, Plan, plan, Plan)                                \
  F(get, std::string, storageUrl, StorageUrl)             \
  F(get, std::string, controlFolder, ControlFolder)

class RegisterPlanWithServiceRequest {
  ZIZA_RECORD(RegisterPlanWithServiceRequest, ZIZA_REGISTER_PLAN_WITH_SERVICE_REQUEST_FIELDS)
};

#define ZIZA_DEREGISTER_PLAN_FROM_SERVICE_REQUEST_FIELDS(F) \
  F(get, std::string, planId, PlanId)                       \
  F(get, std::string, controlFolder, ControlFolder)

class DeregisterPlanFromServiceRequest {
  ZIZA_RECORD(DeregisterPlanFromServiceRequest, ZIZA_DEREGISTER_PLAN_FROM_SERVICE_REQUEST_FIELDS)
};

// encryptionPassword is empty when the plan has none.
#define ZIZA_BACKUP_LOCATION_AND_CREDENTIALS_FIELDS(F)            \
  F(get, std::string, uri, Uri)                                   \
  F(get, NameValuePairList, loginInfo, LoginInfo)                 \
  F(get, std::string, encryptionPassword, EncryptionPassword)

class BackupLocationAndCredentials {
  ZIZA_RECORD(BackupLocationAndCredentials, ZIZA_BACKUP_LOCATION_AND_CREDENTIALS_FIELDS)
};

// userIfKnown is empty when the storage reports no user.
#define ZIZA_VERIFY_LOGIN_RESPONSE_FIELDS(F) \
  F(is, bool, loginOk, LoginOk)              \
  F(get, std::string, userIfKnown, UserIfKnown)

class VerifyLoginResponse {
  ZIZA_RECORD(VerifyLoginResponse, ZIZA_VERIFY_LOGIN_RESPONSE_FIELDS)
};

}  // namespace Ziza
