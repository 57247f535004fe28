#pragma once
// Replaces the C allocation functions of a test program by ones that count, so a test can prove
// a path allocation-free. The standard operator new allocates through malloc, so C++ allocations
// are counted too. Include it in exactly one source
// file of a program, and only in programs built without the sanitizers, whose runtimes own
// these functions. On Windows, where the C runtime's functions cannot be replaced, the C++
// allocation functions count instead: the code under test allocates only through them.

#include <atomic>
#include <cstdlib>

#if !defined(_WIN32)
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
}

#endif

namespace pulsetide::test {
inline std::atomic<long> gAllocations{0};
// Allocations made by this program so far.
inline long AllocationCount() {
  return gAllocations.load();
}
}  // namespace pulsetide::test

#if defined(_WIN32)
#include <malloc.h>

#include <new>

// These deletes free what the news above allocated with the same functions.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
[[nodiscard]] void* operator new(std::size_t n) {
  pulsetide::test::gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n != 0 ? n : 1)) return p;
  throw std::bad_alloc();
}
[[nodiscard]] void* operator new[](std::size_t n) {
  return ::operator new(n);
}
[[nodiscard]] void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  pulsetide::test::gAllocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n != 0 ? n : 1);
}
[[nodiscard]] void* operator new[](std::size_t n, const std::nothrow_t& tag) noexcept {
  return ::operator new(n, tag);
}
[[nodiscard]] void* operator new(std::size_t n, std::align_val_t alignment) {
  pulsetide::test::gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = _aligned_malloc(n != 0 ? n : 1, static_cast<std::size_t>(alignment))) return p;
  throw std::bad_alloc();
}
[[nodiscard]] void* operator new[](std::size_t n, std::align_val_t alignment) {
  return ::operator new(n, alignment);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  _aligned_free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  _aligned_free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  _aligned_free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  _aligned_free(p);
}
#pragma GCC diagnostic pop
#else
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
#endif
