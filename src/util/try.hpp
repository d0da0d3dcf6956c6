// Propagating the error of a std::expected: any error type, not only Error.
#pragma once

#include <expected>
#include <utility>

// Evaluates an expression of a std::expected type; returns its error from
// the enclosing function (whose own error type must be constructible from
// it), or yields its value.
#define TRY(expr)                                                                                  \
    ({                                                                                             \
        auto&& vl_try_result_ = (expr);                                                            \
        if (!vl_try_result_) {                                                                     \
            return ::std::unexpected(::std::move(vl_try_result_).error());                         \
        }                                                                                          \
        ::std::move(vl_try_result_).value();                                                       \
    })
