#pragma once
// Plans between the API's records and the engine. The record is a reduced
// view: on the way to the engine whatever it does not carry takes the value
// of a new plan; on the way back it is left out. Neither direction changes
// its input.
//
// Errors: an enum value outside its table is a std::runtime_error naming the
// enum and the value; an empty storage format of a file plan is the API
// error invalidRequestData, as is a record with nothing in it where a plan
// must be made.

#include <memory>
#include <string>

#include "basq/Base.h"
#include "basq/FileSystemLogin.h"
#include "basq/Props.h"
#include "basq/URI.h"
#include "hgwy/Plan.h"
#include "strx/EngineEnums.h"

namespace strx {
class CFileSystemBackupLocation;
class CRule;
class IBackupPlanBase;
}  // namespace strx

namespace hgwy {

// The most characters of any one text of a plan: the longest path Windows
// takes; no name or other text a user types into a plan comes near it.
// Plans read from storages are held to it as well as those the API is sent.
inline constexpr size_t kMaxPlanTextCharacters = 32767;

// Null for a null plan.
std::shared_ptr<Ziza::Plan> toApiPlan(const strx::IBackupPlanBase* plan, const Ziza::UriLoginList& sourceUriLogins);
Ziza::FileBackupRule toApiRule(const strx::CRule& rule);
// A login's values as name-value pairs and back, in the props' order.
Ziza::NameValuePairList toApiLoginInfo(const basq::CProps& props);
basq::CProps toEngineLoginInfo(const Ziza::NameValuePairList& pairs);
// One login per concrete URI of each selector, in the manager's order.
Ziza::UriLoginList toApiUriLogins(const basq::CFileSystemLoginManager& logins);

basq::P<basq::CFileSystemLoginManager> toEngineLoginManager(const Ziza::UriLoginList& logins);
// The source logins, then the storage's own login (when it has one) under
// the storage URI's selector.
basq::P<basq::CFileSystemLoginManager> makePlanLoginManager(const basq::CURI& storageUri,
                                                            const basq::CProps& storageLogin,
                                                            const Ziza::UriLoginList& sourceUriLogins);

// A record equal to a default one (whether read from JSON or not).
bool isEmptyPlanRecord(const Ziza::Plan& plan);
// Null for a record equal to a default one. The scheme is the storage
// URI's; it picks the format of an image plan of unspecified format.
basq::P<strx::IBackupPlanBase> toEnginePlan(const Ziza::Plan& plan, const basq::String& scheme,
                                            const basq::String& controlFolder);
// These two refuse an empty record with invalidRequestData: there is no
// plan to give a location.
basq::P<strx::IBackupPlanBase> toEnginePlanForStorageUrl(const Ziza::Plan& plan, const std::string& storageUrl,
                                                         const basq::String& controlFolder);
basq::P<strx::IBackupPlanBase> toEnginePlanAtLocation(const Ziza::Plan& plan,
                                                      strx::CFileSystemBackupLocation* location,
                                                      const basq::String& controlFolder);
// toEnginePlan for callers that need a plan: an empty record is
// invalidRequestData.
basq::P<strx::IBackupPlanBase> toEnginePlanOrRefuse(const Ziza::Plan& plan, const basq::String& scheme,
                                                    const basq::String& controlFolder);

strx::BackupFormat toEngineBackupFormat(const Ziza::BackupStorageFormat& format);
Ziza::BackupStorageFormat toApiStorageFormat(strx::BackupFormat format);

}  // namespace hgwy
