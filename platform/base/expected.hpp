// Include this header instead of <expected>.
//
// g++ 12 provides std::expected. Clang 14 (the fuzzing compiler) cannot instantiate the one in
// libstdc++ 12, which relies on conditionally trivial special members, so the header hides it;
// there a small stand-in with the same interface takes its place.
#pragma once

#if __has_include(<expected>)
#include <expected>
#endif

#if !defined(__cpp_lib_expected)
#include "platform/base/expected_fallback.hpp"
#endif
