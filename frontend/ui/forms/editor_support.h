// Small helpers the machine editor's pages share.
#pragma once

#include <json/value.h>

#include <string>
#include <string_view>

#include "frontend/ui/forms/field.h"

namespace orvik::machine_ui::detail {

// A JSON value shown as text (the one every form uses).
using network_ui::as_text;
// The interface text of a catalogue key.
std::string t(std::string_view key);
// The message a page shows for a failure caught while handling a choice.
std::string message_of(const std::exception& error);
// The same with the code in front ("CODE: message") for an orvik::Error.
std::string coded_message_of(const std::exception& error);

}  // namespace orvik::machine_ui::detail
