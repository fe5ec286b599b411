// Native list pages, forms and the callbacks through which the window layer
// shows them. Modules describe pages as plain values; the window layer shows
// them and reports the user's choice.
#pragma once

#include <json/value.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "frontend/ui/forms/field.h"

namespace orvik::native_list {

struct Row {
  std::string key;
  std::vector<std::string> cells;
};

struct Action {
  std::string id;
  std::string label;
  bool enabled = true;
  bool needs_row = false;
  std::string reason;
  // When present, the action may be chosen only while one of these rows is
  // selected (an empty list admits nothing).
  std::optional<std::vector<std::string>> row_keys;
};

struct Page {
  std::string title;
  std::string heading;
  std::string selected;
  std::string note;
  std::string empty_text;
  std::vector<std::string> columns;
  std::vector<Row> rows;
  std::vector<Action> actions;
  bool compact = false;
  std::string primary;
};

struct Choice {
  std::string action;
  std::string row;
  bool operator==(const Choice&) const = default;
};

// True when the choice names an action of the page that may be chosen with
// that row: the first action with the id decides.
bool allowed(const Page& page, const Choice& choice);
// The same test for one action and a selected row key.
bool admissible(const Page& page, const Action& action, const std::string& row);

using Values = std::map<std::string, std::string>;

// Shows a page; no choice when the window was closed.
using Choose = std::function<std::optional<Choice>(const Page&)>;
// Given to a form: takes the entered values, throws orvik::Error to refuse them.
using Submit = std::function<void(const Values&)>;
// Title, fields, submit callback, read-only flag, submit label; true when the
// user submitted and the submit callback returned normally.
using Form = std::function<bool(const std::string&, const std::vector<network_ui::Field>&, const Submit&, bool,
                                const std::string&)>;
// Runs an argument vector of the command line; the result's data, or a thrown
// orvik::Error with the command's code.
using Run = std::function<Json::Value(std::vector<std::string>)>;
// A yes/no question; true for yes.
using Confirm = std::function<bool(const std::string&)>;
// true: save dialog, false: open dialog; the chosen path or "".
using File = std::function<std::string(bool)>;
// The catalogue ids offered for a configuration field.
using Choices = std::function<std::vector<std::string>(const std::string&)>;
// Runs an argument vector with a typed document under a request id.
using DocumentRun = std::function<Json::Value(std::vector<std::string>, const Json::Value&, const std::string&)>;

}  // namespace orvik::native_list
