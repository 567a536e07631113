// File names on Windows: UTF-8 (or the ANSI code page) to UTF-16.
#include "player/file_name.h"

#include <windows.h>

#include <limits>

namespace viradaz {

namespace {

std::wstring convert(const std::string& name, UINT page, DWORD flags) {
    const int size = static_cast<int>(name.size());
    const int n = MultiByteToWideChar(page, flags, name.data(), size, nullptr, 0);
    if (n <= 0) return {};
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(page, flags, name.data(), size, wide.data(), n);
    return wide;
}

}  // namespace

std::wstring wideName(const std::string& name) {
    if (name.empty() || name.size() > static_cast<size_t>(std::numeric_limits<int>::max()))
        return {};
    std::wstring wide = convert(name, CP_UTF8, MB_ERR_INVALID_CHARS);
    return wide.empty() ? convert(name, CP_ACP, 0) : wide;
}

}  // namespace viradaz
