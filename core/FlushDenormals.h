#pragma once
// Flush-to-zero and denormals-are-zero for the lifetime of the object, restored afterwards. The
// audio path runs every block under it, so a decaying follower never slows down on denormals.

#if defined(__SSE__) || defined(_M_X64)
#include <xmmintrin.h>
#define PT_HAVE_MXCSR 1
#endif

namespace pulsetide {

class ScopedFlushDenormals {
 public:
  ScopedFlushDenormals() {
#ifdef PT_HAVE_MXCSR
    mSaved = _mm_getcsr();
    _mm_setcsr(mSaved | 0x8040u);  // FTZ (bit 15) | DAZ (bit 6)
#endif
  }
  ~ScopedFlushDenormals() {
#ifdef PT_HAVE_MXCSR
    _mm_setcsr(mSaved);
#endif
  }
  ScopedFlushDenormals(const ScopedFlushDenormals&) = delete;
  ScopedFlushDenormals& operator=(const ScopedFlushDenormals&) = delete;

 private:
  unsigned mSaved = 0;
};

}  // namespace pulsetide
