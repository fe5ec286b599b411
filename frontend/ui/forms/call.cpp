/*
 * Turns window actions into command lines run in this process, and their result envelopes back
 * into plain data or a thrown Error. Form documents take a detour through a temporary file in the
 * machine's folder, then use the same path, so a refused document fails like any other command.
 */
#include "frontend/ui/forms/call.h"

#include <system_error>

#include "frontend/platform/command_line.h"
#include "frontend/platform/error.h"
#include "frontend/platform/files.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/store/store.h"
#include "frontend/ui/text/text.h"

namespace fs = std::filesystem;

namespace orvik {

Json::Value call(const fs::path& root, std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"--root", utf8(root)});
  const Json::Value envelope = run_command_line(std::move(argv));
  if (member(envelope, "ok").asBool()) return member(envelope, "data");
  const Json::Value& error = member(envelope, "error");
  Json::Value details = member(error, "details");
  // Handlers get an object here even when the envelope carries no details.
  if (details.isNull()) details = Json::Value(Json::objectValue);
  throw Error(text_of(member(error, "code")), text_of(member(error, "message")), details);
}

std::function<Json::Value(std::vector<std::string>)> root_runner(const fs::path& root) {
  // The root is captured by value, so the runner may outlive the caller's path.
  return [root](std::vector<std::string> argv) { return call(root, std::move(argv)); };
}

Json::Value from_form(const fs::path& root, const std::string& vm, const std::string& command,
                      const Json::Value& document, std::uint64_t revision, const std::string& verb) {
  const Store store(root, false);
  // A malformed id such as "../x" is refused here, before any path is built from it.
  const fs::path dir = store.vm_dir(vm);
  // A form never makes a machine: only an existing one gets a forms folder.
  if (!entry_exists(dir / "config.json") || entry_exists(dir / "deletion.json")) {
    // A machine with deletion.json counts as gone even while its config.json is still there.
    throw Error("NOT_FOUND", "Virtual machine not found", object({{"target", vm}}));
  }
  const fs::path file = dir / "forms" / (uuid() + ".json");
  save_json(file, document);
  std::vector<std::string> argv = {command, command == "config" ? std::string("apply") : verb, vm, "--file",
                                   utf8(file), "--revision", std::to_string(revision)};
  auto remove = [&] {
    // The error_code overload keeps a failed removal from throwing and so replacing the command's
    // own result or error.
    std::error_code ec;
    fs::remove(file, ec);
  };
  try {
    Json::Value result = call(root, std::move(argv));
    remove();
    return result;
  } catch (...) {
    remove();
    throw;
  }
}

network_ui::Field optional_preset_field(const char* key, const char* label_key) {
  network_ui::Field field;
  field.key = key;
  field.label = ui::text(label_key) + "\n" + ui::text("preset_optional_hint");
  return field;
}

}  // namespace orvik
