// Text from files and file names, made safe to print: it never drives the
// terminal. Every layer that shows such text uses this one function. Control characters (C0, DEL
// and C1, the line breaks and tabs too) are written as "<U+001B>", as the JSON reader names them,
// and bytes that are not UTF-8 as "<0x9B>"; everything else passes as it is.
#pragma once

#include <string>
#include <string_view>

namespace viradaz {

std::string printable(std::string_view text);

}  // namespace viradaz
