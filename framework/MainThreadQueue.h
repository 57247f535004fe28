#pragma once
// Messages from an editor's UI thread to the host's main thread: what the editor asks of the
// host must be asked from the thread the host expects it on. One fixed-capacity ring, one
// producer (the UI thread of the open editor; editors of one instance never overlap) and one
// consumer (the host's main thread, which drains it from the format's main-thread callback).
// Nothing allocates or blocks; a full ring refuses the message.

#include <array>
#include <atomic>
#include <cstdint>

namespace iplug {

struct MainThreadMessage {
  enum class Kind : uint8_t {
    kResize,        // a, b: the frame size the editor asks for
    kBeginGesture,  // a: parameter index
    kParamValue,    // a: parameter index, value: the new plain value
    kEndGesture,    // a: parameter index
    kDirty,         // the plug-in's state changed outside the host's knowledge
  };
  Kind kind = Kind::kResize;
  int32_t a = 0;
  int32_t b = 0;
  double value = 0.0;
};

class MainThreadQueue {
 public:
  static constexpr uint32_t kCapacity = 256;  // a power of two
  static_assert((kCapacity & (kCapacity - 1)) == 0);

  // [producer] False when the ring is full.
  bool Push(const MainThreadMessage& message) {
    const uint32_t tail = mTail.load(std::memory_order_relaxed);
    if (tail - mHead.load(std::memory_order_acquire) >= kCapacity) return false;
    mRing[tail & (kCapacity - 1)] = message;
    mTail.store(tail + 1, std::memory_order_release);
    return true;
  }

  // [consumer] False when empty.
  bool Pop(MainThreadMessage& out) {
    const uint32_t head = mHead.load(std::memory_order_relaxed);
    if (head == mTail.load(std::memory_order_acquire)) return false;
    out = mRing[head & (kCapacity - 1)];
    mHead.store(head + 1, std::memory_order_release);
    return true;
  }

  // [any] Messages waiting; exact for the consumer, a lower bound for others.
  uint32_t Size() const {
    return mTail.load(std::memory_order_acquire) - mHead.load(std::memory_order_acquire);
  }

 private:
  std::array<MainThreadMessage, kCapacity> mRing{};
  alignas(64) std::atomic<uint32_t> mHead{0};
  alignas(64) std::atomic<uint32_t> mTail{0};
};

}  // namespace iplug
