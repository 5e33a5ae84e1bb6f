// The array forms of operator new and delete, replaced as a pair over malloc and free so that
// every array the program allocates is released by the same family.
#include "support/alloc_fault.h"

#include <cstdlib>
#include <new>

namespace {

size_t failing_from = 0;

void* allocate(size_t bytes) { return std::malloc(bytes ? bytes : 1); }

}  // namespace

void fail_array_allocations_from(size_t bytes) { failing_from = bytes; }

void* operator new[](size_t bytes) {
    void* p = allocate(bytes);
    if (!p) std::abort();  // the PC itself is out of memory
    return p;
}

void* operator new[](size_t bytes, const std::nothrow_t&) noexcept {
    if (failing_from != 0 && bytes >= failing_from) return nullptr;
    return allocate(bytes);
}

void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
