#pragma once
// A growable byte buffer with append and positioned, bounded reads. Readers never read past
// the end: a read that does not fit returns -1 and leaves the destination untouched.

#include <bit>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <vector>

namespace iplug {

static_assert(std::endian::native == std::endian::little,
              "persisted chunks are little-endian; a big-endian build needs byte swapping here");

class IByteChunk {
 public:
  // Appends n bytes. Returns the new size, or -1 when the buffer cannot grow.
  int PutBytes(const void* data, int n) {
    if (n < 0) return -1;
    const size_t at = mBytes.size();
    try {
      mBytes.resize(at + static_cast<size_t>(n));
    } catch (const std::bad_alloc&) {
      return -1;
    } catch (const std::length_error&) {
      return -1;
    }
    if (n > 0) std::memcpy(mBytes.data() + at, data, static_cast<size_t>(n));
    return Size();
  }

  template <class T>
  int Put(const T* value) {
    static_assert(std::is_trivially_copyable_v<T>);
    return PutBytes(value, static_cast<int>(sizeof(T)));
  }

  // Copies n bytes from startPos. Returns startPos + n, or -1 when startPos is negative or the
  // bytes do not all lie inside the chunk.
  int GetBytes(void* out, int n, int startPos) const {
    if (startPos < 0 || n < 0) return -1;
    const auto size = static_cast<int64_t>(mBytes.size());
    if (static_cast<int64_t>(startPos) + n > size) return -1;
    if (n > 0) std::memcpy(out, mBytes.data() + startPos, static_cast<size_t>(n));
    return startPos + n;
  }

  template <class T>
  int Get(T* out, int startPos) const {
    static_assert(std::is_trivially_copyable_v<T>);
    return GetBytes(out, static_cast<int>(sizeof(T)), startPos);
  }

  int Size() const { return static_cast<int>(mBytes.size()); }
  const uint8_t* GetData() const { return mBytes.data(); }
  uint8_t* GetData() { return mBytes.data(); }
  void Clear() { mBytes.clear(); }
  bool Resize(int n) {
    if (n < 0) return false;
    try {
      mBytes.resize(static_cast<size_t>(n));
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }

 private:
  std::vector<uint8_t> mBytes;
};

}  // namespace iplug
