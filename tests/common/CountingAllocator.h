#pragma once
// Replaces the C allocation functions of a test program by ones that count, so a test can prove
// a path allocation-free. The standard operator new allocates through malloc, so C++ allocations
// are counted too. Include it in exactly one source
// file of a program, and only in programs built without the sanitizers, whose runtimes own
// these functions.

#include <atomic>
#include <cstdlib>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
}

namespace pulsetide::test {
inline std::atomic<long> gAllocations{0};
// Allocations made by this program so far.
inline long AllocationCount() {
  return gAllocations.load();
}
}  // namespace pulsetide::test

extern "C" {
void* malloc(size_t n) {
  pulsetide::test::gAllocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
  pulsetide::test::gAllocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
  pulsetide::test::gAllocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
void* aligned_alloc(size_t alignment, size_t n) {
  pulsetide::test::gAllocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(alignment, n);
}
int posix_memalign(void** out, size_t alignment, size_t n) {
  pulsetide::test::gAllocations.fetch_add(1, std::memory_order_relaxed);
  *out = __libc_memalign(alignment, n);
  return *out ? 0 : 12;
}
}
