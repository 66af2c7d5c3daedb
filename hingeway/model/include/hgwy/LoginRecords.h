#pragma once
// The logins of locations: one named value, and a location's base URI with
// its login's properties. The records do not interpret names or values; a
// value may be a password.

#include "hgwy/Record.h"

namespace Ziza {

#define ZIZA_NAME_VALUE_PAIR_FIELDS(F) \
  F(get, std::string, name, Name)      \
  F(get, std::string, associatedValue, AssociatedValue)

class NameValuePair {
  ZIZA_RECORD(NameValuePair, ZIZA_NAME_VALUE_PAIR_FIELDS)
};

using NameValuePairList = List<NameValuePair>;

// Names in loginInfo may repeat; nothing merges them.
#define ZIZA_URI_LOGIN_FIELDS(F)        \
  F(get, std::string, baseUri, BaseUri) \
  F(get, NameValuePairList, loginInfo, LoginInfo)

class UriLogin {
  ZIZA_RECORD(UriLogin, ZIZA_URI_LOGIN_FIELDS)
};

using UriLoginList = List<UriLogin>;

}  // namespace Ziza
