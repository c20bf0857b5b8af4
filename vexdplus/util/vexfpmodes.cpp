// The flush-to-zero and denormals-are-zero modes of the calling thread.
#include "inc/vexfpmodes.h"

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace vex {

namespace {

thread_local SubnormalsFlushed* tInnermost = nullptr;

#if defined(__x86_64__) || defined(__i386__)
// MXCSR: flush-to-zero (bit 15) and denormals-are-zero (bit 6); the six low
// bits are the sticky exception flags, which stay as the work left them.
constexpr unsigned FLUSH_MODES = 0x8040u;
constexpr unsigned STATUS_FLAGS = 0x3fu;

unsigned modes() { return _mm_getcsr() & ~STATUS_FLAGS; }
void setModes(unsigned m) { _mm_setcsr((m & ~STATUS_FLAGS) | (_mm_getcsr() & STATUS_FLAGS)); }
#else
constexpr unsigned FLUSH_MODES = 0;
unsigned modes() { return 0; }
void setModes(unsigned) {}
#endif

}  // namespace

SubnormalsFlushed::SubnormalsFlushed() : saved(modes()), outer(tInnermost) {
  setModes(saved | FLUSH_MODES);
  tInnermost = this;
}

SubnormalsFlushed::~SubnormalsFlushed() {
  setModes(saved);
  tInnermost = outer;
}

CallerFloatModes::CallerFloatModes() : guard(tInnermost), held(modes()) {
  if (guard == nullptr) return;
  const SubnormalsFlushed* outermost = guard;
  while (outermost->outer != nullptr) outermost = outermost->outer;
  setModes(outermost->saved);
  tInnermost = nullptr;
}

CallerFloatModes::~CallerFloatModes() {
  if (guard == nullptr) return;
  setModes(held);
  tInnermost = guard;
}

}  // namespace vex
