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
// Whatever in the command layer writes through std::cout or std::cerr builds
// the streams first (a function-local std::ios_base::Init, see cli/app.cpp),
// so no stream is used unbuilt. A file that wants the standard streams from
// the start includes <iostream> before this header and gets them whole.
#pragma once

#include <version>

#if defined(__GLIBCXX__) && _GLIBCXX_RELEASE < 13 && !defined(_GLIBCXX_IOSTREAM)
#define _GLIBCXX_IOSTREAM 1
#include <istream>
#include <ostream>

// clang-format off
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
} // namespace std
// clang-format on
#endif

// CLI11 2.1 also defines its ready-made validators (ExistingFile, Number, ...)
// as namespace-scope const objects: every including file constructs its own
// copies before main and destroys them at exit (a fifth of --version's
// instructions). The program uses none of them, so here each becomes the
// declaration of a function that is never defined: nothing is built, and a
// use fails to link instead of passing unnoticed.
#include <CLI/Version.hpp>
#if CLI11_VERSION_MAJOR == 2 && CLI11_VERSION_MINOR == 1
#define VL_CLI11_NO_VALIDATOR_OBJECTS 1
#define ExistingFile ExistingFile_not_built()
#define ExistingDirectory ExistingDirectory_not_built()
#define ExistingPath ExistingPath_not_built()
#define NonexistentPath NonexistentPath_not_built()
#define ValidIPV4 ValidIPV4_not_built()
#define Number(...) Number_not_built()
#define NonNegativeNumber(...) NonNegativeNumber_not_built()
#define PositiveNumber(...) PositiveNumber_not_built()
#endif

#include <CLI/CLI.hpp>

#ifdef VL_CLI11_NO_VALIDATOR_OBJECTS
#undef ExistingFile
#undef ExistingDirectory
#undef ExistingPath
#undef NonexistentPath
#undef ValidIPV4
#undef Number
#undef NonNegativeNumber
#undef PositiveNumber
#undef VL_CLI11_NO_VALIDATOR_OBJECTS
#endif
