// The embedded Markdown manual and the help topics cut from it.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

namespace orvik {

// The manual's introduction (everything before the first section).
const std::string& cli_help_intro();
// The whole manual: the introduction and the 48 sections.
const std::string& cli_help_manual();
// Topic key (a section key or a command path of a subsection) -> its text.
const std::map<std::string, std::string>& cli_help_topics();
// Section keys that have subsections; their first word joins the second.
const std::set<std::string>& cli_help_groups();

// The help text for the positional words of a line (a first "help" dropped).
// Unknown topics fail with INVALID_ARGUMENT "Unknown help topic: ...".
std::string markdown_help(std::vector<std::string> words);

// Writes the text to standard output as it is, validating UTF-8 on a
// terminal. Fails with IO_ERROR.
void write_markdown(const std::string& text);

}  // namespace orvik
