// boost::container::small_vector, included with the one g++ 12 warning that its inline-storage
// moves set off wrongly (-Wstringop-overread sees the unused heap-size branch) silenced.
#pragma once

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif
#include <boost/container/small_vector.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
