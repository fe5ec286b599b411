// Small helpers the machine editor's pages share.
#pragma once

#include <json/value.h>

#include <string>
#include <string_view>

namespace orvik::machine_ui::detail {

// A JSON value shown as text: a string as it is, an integer in decimal, a
// bool as true/false, null as "", anything else as compact JSON.
std::string as_text(const Json::Value& value);
// The interface text of a catalogue key.
std::string t(std::string_view key);
// The message a page shows for a failure caught while handling a choice.
std::string message_of(const std::exception& error);
// The same with the code in front ("CODE: message") for an orvik::Error.
std::string coded_message_of(const std::exception& error);

}  // namespace orvik::machine_ui::detail
