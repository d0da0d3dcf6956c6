// CLI11, through which the command layer includes it, without the standard
// streams' start-up work.
//
// CLI11 includes <iostream>, which in libstdc++ before 13 gives every
// including file a static std::ios_base::Init: the first one builds the eight
// standard streams and the classic locale with all its facets before main,
// and the exit handlers flush them, on every run, --version included. Only
// the declarations of the stream objects are needed to compile CLI11 (its
// default arguments and seldom-used callbacks name std::cout), so this header
// declares them and keeps <iostream>'s static object out.
//
// The command layer writes to standard output and error through stdio (cli/
// app.cpp hands CLI11 string streams and writes what they hold), so nothing
// in the program touches an unconstructed std::cout. A file that wants the
// standard streams includes <iostream> before this header and gets them whole.
#pragma once

#include <version>

#if defined(__GLIBCXX__) && _GLIBCXX_RELEASE < 13 && !defined(_GLIBCXX_IOSTREAM)
#define _GLIBCXX_IOSTREAM 1
#include <istream>
#include <ostream>

namespace std _GLIBCXX_VISIBILITY(default) {
    _GLIBCXX_BEGIN_NAMESPACE_VERSION
    extern istream cin;
    extern ostream cout;
    extern ostream cerr;
    extern ostream clog;
#ifdef _GLIBCXX_USE_WCHAR_T
    extern wistream wcin;
    extern wostream wcout;
    extern wostream wcerr;
    extern wostream wclog;
#endif
    _GLIBCXX_END_NAMESPACE_VERSION
} // namespace )
#endif

#include <CLI/CLI.hpp>
