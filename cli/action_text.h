// The action's words as the command line for the command processor.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/session.h"
#include "platform/console.h"

namespace quorvin {

// The action of `words` in `action_text`, followed by one blank: `typed` (the typed line
// from each word on, where the system hands the program its line as one text) from its
// first word, or else the words joined for /bin/sh. Refuses with 255 an action that holds
// a line end or is longer than a record holds.
Outcome take_action_text(Console& os, std::span<const char* const> words,
                         std::span<const std::string_view> typed, std::string& action_text);

}  // namespace quorvin
