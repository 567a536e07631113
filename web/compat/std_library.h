// Parts of the C++20 library that the sources use and that the C++ library
// of the emscripten package (libc++ 13) lacks, for the WebAssembly build.
// This header is included ahead of every source of the web build only
// (web/toolchain.cmake); with a library that has them it defines nothing.
#pragma once

#include <version>

#if !defined(__cpp_lib_bit_cast)
#include <type_traits>

namespace std {

// What libraries implement it with: the compiler's builtin.
template <class To, class From>
requires(sizeof(To) == sizeof(From) && is_trivially_copyable_v<To> &&
         is_trivially_copyable_v<From>) constexpr To bit_cast(const From& from) noexcept {
    return __builtin_bit_cast(To, from);
}

}  // namespace std
#endif

#if !defined(__cpp_lib_smart_ptr_for_overwrite)
#include <cstddef>
#include <memory>
#include <type_traits>

namespace std {

// An array of default-initialised elements (left uninitialised for trivial
// types), as the library form gives.
template <class T>
requires is_unbounded_array_v<T> unique_ptr<T> make_unique_for_overwrite(size_t n) {
    return unique_ptr<T>(new remove_extent_t<T>[n]);
}

}  // namespace std
#endif
