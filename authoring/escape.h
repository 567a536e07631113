// Text from files and file names, made safe to show on a terminal: a
// control character (C0, DEL or C1) is shown as <U+001B>, as the JSON
// reader's own messages show one, and a byte that is not part of valid
// UTF-8 as <0xFF>. Everything else, letters of any script included, stays
// as it is.
#pragma once

#include <string>
#include <string_view>

namespace viradaz::authoring {

std::string escapeControls(std::string_view text);

}  // namespace viradaz::authoring
