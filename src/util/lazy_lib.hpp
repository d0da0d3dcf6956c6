// Shared libraries loaded on first use instead of at program start, so that a
// command which never needs them does not pay for loading them.
#pragma once

#include <string_view>

namespace vl::lazy_lib {

// The address of `symbol` in the library `soname`, loading it on first use;
// nullptr (after logging why, once per library) when either cannot be found.
void* symbol(const char* soname, const char* symbol);

// Calls the library function `name` of type Fn, or returns `fallback` when it cannot be loaded.
template <class Fn, class R, class... Args>
R call(const char* soname, const char* name, R fallback, Args... args) {
    auto* fn = reinterpret_cast<Fn>(symbol(soname, name));
    return fn ? fn(args...) : fallback;
}

// The same for functions returning nothing.
template <class Fn, class... Args>
void call_void(const char* soname, const char* name, Args... args) {
    auto* fn = reinterpret_cast<Fn>(symbol(soname, name));
    if (fn) {
        fn(args...);
    }
}

} // namespace vl::lazy_lib

// Removes one pair of parentheses: VL_UNPAREN (a, b) is a, b.
#define VL_UNPAREN(...) __VA_ARGS__
