// The product dialog's texts and the one-click agent Skill installation.
#pragma once

#include <json/value.h>

#include <string>
#include <vector>

namespace orvik {
class Error;
}

namespace orvik::product_ui {

std::vector<std::string> client_ids();
std::vector<std::string> client_names();
// Exactly {version, company, website}: what may be shown to anyone, the web
// server's visitors who have not signed in included.
Json::Value public_info();
std::string skill_summary(const Json::Value& check);
// The client's record of the check with installed, current and modified; null
// when the check lists neither the client nor an installation of it.
Json::Value inspect_client(const Json::Value& check, const std::string& client);
std::string install_result(const Json::Value& install);
std::string help();
std::string about();
std::string caption();
std::string failure(const Error& error);
Json::Value install(const std::vector<std::string>& clients);

}  // namespace orvik::product_ui
