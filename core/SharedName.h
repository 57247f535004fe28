#pragma once
// A 64-byte, NUL-terminated name that one thread rewrites while others read it. Writers are
// serialised among themselves (they never run on the audio thread); readers never wait: a read
// that overlaps a write reports failure instead, and the reader keeps its previous copy.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace pulsetide {

class SharedName {
 public:
  static constexpr size_t kSize = 64;

  SharedName() = default;
  SharedName(const SharedName&) = delete;
  SharedName& operator=(const SharedName&) = delete;

  // [host, ui] Copies at most 63 bytes of name (null is the empty name), zero-fills the rest.
  void Store(const char* name) {
    char bytes[kSize] = {};
    if (name) {
      size_t n = 0;
      while (n < kSize - 1 && name[n] != '\0') ++n;
      std::memcpy(bytes, name, n);
    }
    uint64_t words[kWords];
    std::memcpy(words, bytes, kSize);
    std::lock_guard<std::mutex> lock(mWriteMutex);
    const uint32_t seq = mSeq.load(std::memory_order_relaxed);
    mSeq.store(seq + 1, std::memory_order_relaxed);
    // Release stores keep the odd sequence number ahead of every word: a reader that sees any
    // new word also sees the write in progress.
    for (size_t i = 0; i < kWords; ++i) mWords[i].store(words[i], std::memory_order_release);
    mSeq.store(seq + 2, std::memory_order_release);
  }

  // [any, wait-free] Copies the name into out (always NUL-terminated). False when a write was
  // in progress; out is then left untouched.
  bool TryLoad(char (&out)[kSize]) const {
    const uint32_t before = mSeq.load(std::memory_order_acquire);
    if (before & 1u) return false;
    uint64_t words[kWords];
    // Acquire loads keep the second look at the sequence number after every word.
    for (size_t i = 0; i < kWords; ++i) words[i] = mWords[i].load(std::memory_order_acquire);
    if (mSeq.load(std::memory_order_relaxed) != before) return false;
    std::memcpy(out, words, kSize);
    out[kSize - 1] = '\0';
    return true;
  }

  // [host, ui] Copies the name, retrying while a write is in progress.
  void Load(char (&out)[kSize]) const {
    while (!TryLoad(out)) {
      std::lock_guard<std::mutex> lock(mWriteMutex);  // waits for the writer to finish
    }
  }

  // Changes whenever the name is rewritten; lets a reader skip copying an unchanged name.
  uint32_t Version() const { return mSeq.load(std::memory_order_acquire); }

 private:
  static constexpr size_t kWords = kSize / sizeof(uint64_t);
  std::atomic<uint32_t> mSeq{0};
  std::atomic<uint64_t> mWords[kWords] = {};
  mutable std::mutex mWriteMutex;
};

}  // namespace pulsetide
