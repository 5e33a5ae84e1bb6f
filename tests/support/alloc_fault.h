// Memory that cannot be had: array allocations without exceptions (new (std::nothrow) T[n])
// of at least a given size fail in the test program while a limit is set.
#pragma once

#include <cstddef>

// 0 lifts the limit.
void fail_array_allocations_from(size_t bytes);
