// The Web access dialog: how to reach the browser interface (state,
// addresses, password, certificate fingerprint), with copy, open, show or
// hide and reset.
#pragma once

#include <json/value.h>

#include <functional>
#include <set>
#include <string>

#include "frontend/ui/native/native.h"

namespace orvik {

// Resets the Web access password and returns the new one; throws the
// command's error.
using WebPasswordReset = std::function<std::string()>;

class WebAccessDialog {
 public:
  WebAccessDialog();
  ~WebAccessDialog();
  WebAccessDialog(const WebAccessDialog&) = delete;
  WebAccessDialog& operator=(const WebAccessDialog&) = delete;

  // Runs the dialog modally over the owner. `status` is the server's status
  // record (state, urls, certificate_sha256). Throws VIEWER_FAILED "Cannot
  // create Web access dialog".
  void show(WindowHandle owner, const Json::Value& status, const std::string& password, WebPasswordReset reset);

  // Carries out a command id (1, 2 close; 604, 605, 615 copy; 606 show or
  // hide; 608 open; 609 reset).
  void command(int id);

  WindowHandle window() const;

  struct State;

 private:
  State* state_;
};

// The reset of the running product: the command line's "web password reset"
// in this process, for the data root.
WebPasswordReset web_password_reset(const std::string& root);

// The node-management parameter check: `parameters` must be an object whose
// member names are exactly `expected`. INVALID_ARGUMENT otherwise.
void check_node_parameters(const Json::Value& parameters, const std::set<std::string>& expected);

}  // namespace orvik
