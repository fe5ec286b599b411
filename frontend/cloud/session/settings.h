// Where the cloud service and the account platform are reached.
//
// The file "cloud.json" in the user's configuration folder holds exactly
// api_base_url (an https origin followed by "/api/v1"), account_base_url (an
// https origin followed by "/client/v1") and optionally ca_file (an absolute
// path of PEM trust anchors that replace the system's). Without the file the
// build's ORVIK_CLOUD_API_BASE_URL and ORVIK_CLOUD_ACCOUNT_BASE_URL serve,
// both empty by default.
#pragma once

#include <string>

namespace orvik {

struct CloudSettings {
  std::string api_base_url;
  std::string account_base_url;
  std::string ca_file;     // empty: the system's trust store
  std::string service_id;  // the host of api_base_url
};

// The endpoints. Throws INVALID_ARGUMENT "Cloud endpoint settings are
// invalid" for a malformed file or build value, CAPABILITY_UNAVAILABLE "The
// cloud service endpoint is not configured" when there is none.
CloudSettings cloud_settings();

// The trust anchors of the settings, "" for the system's; a malformed file
// throws as above, a missing endpoint does not.
std::string cloud_trust_file();

}  // namespace orvik
