// Subnormal floats flushed to zero on the calling thread for a scope.
//
//   {
//     vex::SubnormalsFlushed flushed;   // flush-to-zero, denormals-are-zero
//     ...                               // work, kernel launches
//     { vex::CallerFloatModes caller; /* a call back into R */ }
//   }                                   // the thread's own modes again
//
// A value below the smallest normal float (1.2e-38) costs an x86 CPU a
// microcode assist of a hundred cycles or more in every operation that meets
// it, and training drives some values there (gradients and optimizer states
// that decay). Under the guard such results are zero and such operands are
// read as zero; everything else computes as before. The thread's modes are
// restored when the guard ends, also when it ends by an exception, so that
// the caller's arithmetic (R's conversions of .C's single-precision
// arguments among it) never sees them. On the host platform kernels
// launched under the guard run under the same modes: it runs a launch's
// blocks and a loop's pieces under the launching thread's; a GPU keeps its
// own (it computes subnormals at full speed). Elsewhere than on x86 the
// guard changes nothing.
#pragma once

namespace vex {

class SubnormalsFlushed {
public:
  SubnormalsFlushed();
  ~SubnormalsFlushed();
  SubnormalsFlushed(const SubnormalsFlushed&) = delete;
  SubnormalsFlushed& operator=(const SubnormalsFlushed&) = delete;

private:
  friend class CallerFloatModes;
  unsigned saved;                  // the modes before the guard
  SubnormalsFlushed* outer;        // the thread's enclosing guard, if any
};

// Within SubnormalsFlushed scopes of this thread, the modes the thread had
// before the outermost, for this scope: for calls back into the host, which may run
// the host's own arithmetic (R's event handlers, its interrupt). Elsewhere
// it changes nothing.
class CallerFloatModes {
public:
  CallerFloatModes();
  ~CallerFloatModes();
  CallerFloatModes(const CallerFloatModes&) = delete;
  CallerFloatModes& operator=(const CallerFloatModes&) = delete;

private:
  SubnormalsFlushed* guard;        // the innermost guard, suspended with the others
  unsigned held;                   // the modes it set
};

}  // namespace vex
