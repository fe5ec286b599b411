// The agent Skill: where each coding-agent client loads it from, the files
// it consists of, and the careful publication of a Skill directory.
#pragma once

#include <json/value.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace orvik {

// Relative path ("/" separators; a trailing "/" is an empty directory) to bytes.
using SkillFiles = std::map<std::string, std::string>;

// The four texts carried in the executable.
const SkillFiles& embedded_agent_skill();

namespace skill {

// The client ids, in listing order: codex, claude-code, opencode.
const std::vector<std::string>& client_ids();
// The client's Skill directory under `base`.
std::filesystem::path folder(const std::string& client, const std::filesystem::path& base);
// Throws SETUP_CONFLICT "Skill setup does not follow links" {path} for the
// first prefix of the absolute path that is a symbolic link.
void check_path(const std::filesystem::path& path);
std::string shell_quote(const std::string& text, bool powershell);
// The whole directory read into memory (no links, no special files, 4 MiB a
// file, 8 MiB in all, about 1000 entries).
SkillFiles snapshot(const std::filesystem::path& directory);
std::filesystem::path work_area(const std::filesystem::path& skill_directory);
// Replaces `target`, which must still hold exactly `expected`, by `planned`.
void publish(const std::filesystem::path& target, const SkillFiles& expected, const SkillFiles& planned);
// The accepted installation record of a file map, or null.
Json::Value manifest(const SkillFiles& files);
Json::Value inspect(const std::filesystem::path& skill_directory, const SkillFiles& files);

}  // namespace skill
}  // namespace orvik
