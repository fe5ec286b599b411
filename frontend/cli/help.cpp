/*
 * Cuts the manual text built into the program into an introduction, whole sections and single
 * commands, and serves them as command-line help. The first call of an accessor parses the manual
 * once into a static table, and the references handed out point into it for the rest of the run.
 * markdown_help turns the words of a line into a topic key, looks it up and joins title,
 * introduction, topic and the global section. write_markdown then puts the finished text on
 * standard output, by a different path for a terminal than for a pipe or file.
 */
#include "frontend/cli/help.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <iostream>

#include "frontend/platform/error.h"

namespace orvik {

// Generated from frontend/assets/manual.md at build time.
extern const char cli_help_manual_text[];
extern const std::size_t cli_help_manual_text_size;

namespace {

const char* const kSeparator = " \xE2\x80\x94 ";  // space, em dash, space

struct HelpTables {
  std::string manual;
  std::string intro;
  std::map<std::string, std::string> topics;
  std::set<std::string> groups;
};

// The key of a heading line "## key — title" or "### path — title"; empty
// when the heading names no command (no separator).
std::string heading_key(const std::string& line, std::size_t marker) {
  // For "## host — Inspect the host" the marker is 3 and the separator is found at 7, so the key
  // is the 4 characters "host".
  std::size_t sep = line.find(kSeparator, marker);
  return sep == std::string::npos ? std::string() : line.substr(marker, sep - marker);
}

bool starts_with(const std::string& text, std::size_t at, const char* prefix) {
  return text.compare(at, std::char_traits<char>::length(prefix), prefix) == 0;
}

HelpTables build_tables() {
  HelpTables t;
  t.manual.assign(cli_help_manual_text, cli_help_manual_text_size);
  const std::string& m = t.manual;

  // Line starts of every level-2 and level-3 heading, in order.
  struct Heading {
    std::size_t at;
    int level;
    std::string key;
  };
  std::vector<Heading> headings;
  // Only line starts are examined, with no regard to code fences, so the manual must not begin a
  // line of a code block with "## " or "### ".
  for (std::size_t pos = 0; pos < m.size();) {
    std::size_t end = m.find('\n', pos);
    if (end == std::string::npos) end = m.size();
    std::string line = m.substr(pos, end - pos);
    if (starts_with(line, 0, "## ")) headings.push_back({pos, 2, heading_key(line, 3)});
    else if (starts_with(line, 0, "### ")) headings.push_back({pos, 3, heading_key(line, 4)});
    pos = end + 1;
  }
  t.intro = m.substr(0, headings.empty() ? m.size() : headings.front().at);

  for (std::size_t i = 0; i < headings.size(); ++i) {
    if (headings[i].level != 2) continue;
    std::size_t section_end = m.size();
    std::size_t first_sub = std::string::npos;
    for (std::size_t j = i + 1; j < headings.size(); ++j) {
      if (headings[j].level == 2) {
        section_end = headings[j].at;
        break;
      }
      if (first_sub == std::string::npos) first_sub = headings[j].at;
    }
    const std::string& key = headings[i].key;
    t.topics[key] = m.substr(headings[i].at, section_end - headings[i].at);
    // The head runs up to the first level-3 heading, even one without a key, and is put before
    // each subsection so that a single command's help still opens with its section.
    std::size_t head_end = first_sub == std::string::npos ? section_end : first_sub;
    std::string head = m.substr(headings[i].at, head_end - headings[i].at);
    for (std::size_t j = i + 1; j < headings.size() && headings[j].level == 3; ++j) {
      if (headings[j].key.empty()) continue;  // a heading inside a section, not a command
      t.groups.insert(key);
      std::size_t sub_end = j + 1 < headings.size() && headings[j + 1].at < section_end ? headings[j + 1].at
                                                                                        : section_end;
      t.topics[headings[j].key] = head + m.substr(headings[j].at, sub_end - headings[j].at);
    }
  }
  return t;
}

const HelpTables& tables() {
  static const HelpTables instance = build_tables();
  return instance;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    unsigned cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (s.size() - i <= n) return false;  // truncated sequence
    for (std::size_t k = 1; k <= n; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // The lead byte ranges already exclude two-byte overlong forms; here E0 80 80 gives 0 and ED
    // A0 80 gives 0xD800, and both are refused.
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

// The introduction under a title naming the topic, so that one command's
// help is never taken for the complete manual.
std::string topic_intro(const std::string& topic) {
  const std::string& intro = tables().intro;
  const std::size_t title_end = intro.find('\n');
  return "# orvik help: " + topic + (title_end == std::string::npos ? "\n" : intro.substr(title_end));
}

}  // namespace

const std::string& cli_help_intro() { return tables().intro; }
const std::string& cli_help_manual() { return tables().manual; }
const std::map<std::string, std::string>& cli_help_topics() { return tables().topics; }
const std::set<std::string>& cli_help_groups() { return tables().groups; }

std::string markdown_help(std::vector<std::string> words) {
  if (!words.empty() && words[0] == "help") words.erase(words.begin());
  if (words.empty()) return cli_help_manual();

  std::string topic = words[0];
  // Only groups join a second word: "network list" becomes one key, while in "start vm1" the name
  // is dropped and the topic stays "start".
  if (cli_help_groups().count(topic) && words.size() > 1) topic += " " + words[1];
  if (topic == "web password" && words.size() > 2) topic += " " + words[2];

  const auto& topics = cli_help_topics();
  // No heading carries this key, so the show and reset subsections are joined by hand, and the
  // text returns without the closing lines.
  if (topic == "web password") {
    return topic_intro(topic) + topics.at("web password show") + topics.at("web password reset") + topics.at("global");
  }
  auto it = topics.find(topic);
  if (it == topics.end()) throw Error("INVALID_ARGUMENT", "Unknown help topic: " + topic + "; use --help");
  std::string text = topic_intro(topic) + it->second;
  if (topic != "global" && topic != "overview") text += topics.at("global");
  text +=
      "\nMore topics: `orvik --help` (complete manual), `orvik help results` (JSON and errors), "
      "`orvik help workflow` (complete workflow).\n";
  return text;
}

void write_markdown(const std::string& text) {
  if (::isatty(STDOUT_FILENO)) {
    if (!valid_utf8(text)) throw Error("IO_ERROR", "Cannot decode Markdown help as UTF-8");
    // The write below bypasses the stream, so buffered text must go out first to keep its order.
    std::cout.flush();
    std::size_t done = 0;
    while (done < text.size()) {
      std::size_t chunk = std::min<std::size_t>(text.size() - done, 16384);
      ssize_t n = ::write(STDOUT_FILENO, text.data() + done, chunk);
      // A call interrupted by a signal is repeated; a short write only moves done forward, and a
      // result of 0 fails rather than looping forever.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw Error("IO_ERROR", "Cannot write Markdown help to console");
      done += static_cast<std::size_t>(n);
    }
    return;
  }
  std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
  std::cout.flush();
  // Errors of the buffered write may show only after the flush, so the stream is tested last.
  if (!std::cout) throw Error("IO_ERROR", "Cannot write Markdown help");
}

}  // namespace orvik
