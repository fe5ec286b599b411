// The registration of the network host service with the service manager:
// the systemd unit /etc/systemd/system/orvik-network-host.service, its state
// through systemctl, and where PID 1 is not systemd a detached start of the
// registered command whose pid and start time are kept under
// /run/orvik-network-host/. Also the protected copy of the executable that
// the unit runs.
#pragma once

#include <json/value.h>

#include <filesystem>
#include <string>
#include <vector>

namespace orvik::host_service {

const char* const kUnitPath = "/etc/systemd/system/orvik-network-host.service";

// Where a build's protected copy lies: base / build / "orvik".
std::filesystem::path protected_executable(const std::string& build);
// The program a process runs ("" when it cannot be read).
std::string process_executable(int pid);
// Field 22 of /proc/PID/stat; "" for a process that is gone or a zombie.
std::string process_start_time(int pid);
// PID 1 is systemd (sd_booted's test).
bool systemd_running();

// The service status record.
Json::Value installed_service();
void require_matching_service(const Json::Value& status, bool running);

// The unit's ExecStart quoting of one argument.
std::string quote(const std::string& text);
// The unit file of a registration that runs `command`.
std::string unit_text(const std::string& command);

// Copies this program into the protected version directory once, checks the
// copy and writes the identity record; returns the copy.
std::filesystem::path install_self();
// Registers (or re-points an idle registration) and starts the service, then
// waits for it to answer as this build.
void start_service(const std::filesystem::path& executable);
// Rewrites the registration to run `command` with the start type given (2
// automatic, else on demand).
void configure_service(const std::string& command, unsigned start_type);
// Starts the registered service as it stands.
void start_registered();
// Polls until the state code is `wanted` (1 stopped, 4 running), 30 s.
void wait_service(unsigned wanted);
// Asks the service manager to stop the service, then waits for it.
void stop_registered_admin();
// Removes the registration.
void delete_service();

namespace testing {
// Runs a command and gives its exit code (-1 when it could not run); its
// standard output goes into `out`.
int run(const std::vector<std::string>& argv, std::string* out);
}  // namespace testing

}  // namespace orvik::host_service
