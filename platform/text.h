// Text from files and file names, made safe to print: it never drives the
// terminal. Control characters (C0, DEL and C1, the line breaks and tabs
// too) are written as "<U+001B>", as the JSON reader names them, and bytes
// that are not UTF-8 as "<0x9B>"; everything else passes as it is.
#pragma once

#include <string>

namespace viradaz::platform {

std::string printable(const std::string& text);

}  // namespace viradaz::platform
