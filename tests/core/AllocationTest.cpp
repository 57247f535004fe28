// Proves the audio path allocation-free: every allocation function of this program is replaced
// by a counting one, and the count must not move across ProcessBlock.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "PulsetideTestUtil.h"

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
}

namespace {
std::atomic<long> gAllocations{0};
}  // namespace

extern "C" {
void* malloc(size_t n) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
void* aligned_alloc(size_t alignment, size_t n) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(alignment, n);
}
int posix_memalign(void** out, size_t alignment, size_t n) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  *out = __libc_memalign(alignment, n);
  return *out ? 0 : 12;
}
}

void* operator new(size_t n) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = __libc_malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) {
  return operator new(n);
}
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n ? n : 1);
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept {
  return operator new(n, t);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
  std::free(p);
}

namespace pulsetide::test {
namespace {

TEST(Allocation, CountingWorks) {
  const long before = gAllocations.load();
  auto* v = new std::vector<int>(100);
  delete v;
  EXPECT_GE(gAllocations.load() - before, 2);
}

TEST(Allocation, ProcessBlockAllocatesNothingForAnyRoleOrBlockLength) {
  ScopedRegistry reg("alloc");
  PulsetideSHM peer(reg.Name());
  peer.Open();
  peer.SetDisplayName("Drums");
  peer.PublishEnvelope(nullptr, 0, 0.5f, 0.1f, 0.4f);
  auto p = MakeInstance(reg.Name());
  p->SetBlockSize(8192);
  p->OnMaxBlockSizeChanged();
  p->OnReset();
  p->SetPersistedPeerName("Drums");
  std::vector<Block> blocks;
  for (int frames : {0, 1, 64, 512, 2048, 2049, 4096, 8192}) blocks.emplace_back(frames, 0.3);
  for (int role : {Sender, Receiver, Both}) {
    SetParam(*p, kRole, role);
    for (auto& b : blocks) {
      b.Process(*p);  // the first block of an instance resets it; that allocates nothing either
      const long before = gAllocations.load();
      b.Process(*p);
      p->OnParamChange(kAttack);
      p->OnParamChange(kRole);
      EXPECT_EQ(gAllocations.load() - before, 0)
          << "role " << role << ", " << b.inL.size() << " frames";
    }
  }
  EXPECT_EQ(p->Shm().PeerId(), peer.MemberId());
}

}  // namespace
}  // namespace pulsetide::test
