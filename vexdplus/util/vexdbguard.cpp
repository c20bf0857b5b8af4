// Reads of the map that a changed data file cannot end the process in.
//
// LMDB reads its pages straight out of its map of the data file: a page that
// another process cut away reads as a bus error, and one rewritten can lead
// LMDB outside the map (a segmentation fault) or into a failed assertion
// (abort). While a reader copies records, these end the read by a long jump
// back to where it began instead. The jump leaves only C code (LMDB's cursor
// moves and memcpy, which hold no locks and allocate nothing) and the
// reader's own frame, which holds nothing that needs destroying.
#include "inc/vexdb.h"
#include "inc/vexexcept.h"
#include "util/vexdbparts.h"

#include <pthread.h>
#include <setjmp.h>

#include <atomic>
#include <csignal>
#include <cstring>

namespace vex {

namespace {

// The value a long jump carries for a failed assertion of LMDB.
constexpr int ASSERTION_FAILED = -1;

struct ReadGuard {
  sigjmp_buf jump;
  pthread_t thread;
};

// The guard in force, at most one (readers run on the caller's thread), and
// the handlers it replaced.
std::atomic<ReadGuard*> guardInForce{nullptr};
struct sigaction replacedBus, replacedSegv;

// The guarded thread's fault ends its read; any other goes to the handler
// that was there, which takes the access when it repeats on return.
void onFault(int signal, siginfo_t*, void*) {
  ReadGuard* guard = guardInForce.load();
  if (guard != nullptr && pthread_equal(guard->thread, pthread_self())) siglongjmp(guard->jump, signal);
  ::sigaction(signal, signal == SIGBUS ? &replacedBus : &replacedSegv, nullptr);
}

// LMDB calls this before it aborts on a failed assertion.
void onAssertion(MDB_env*, const char*) {
  ReadGuard* guard = guardInForce.load();
  if (guard != nullptr && pthread_equal(guard->thread, pthread_self())) siglongjmp(guard->jump, ASSERTION_FAILED);
}

// Puts the handlers in place for the life of the object.
class GuardHandlers {
public:
  explicit GuardHandlers(ReadGuard& guard) {
    struct sigaction action {};
    action.sa_sigaction = onFault;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, &replacedBus);
    ::sigaction(SIGSEGV, &action, &replacedSegv);
    guard.thread = pthread_self();
    guardInForce.store(&guard);
  }
  ~GuardHandlers() {
    guardInForce.store(nullptr);
    ::sigaction(SIGBUS, &replacedBus, nullptr);
    ::sigaction(SIGSEGV, &replacedSegv, nullptr);
  }
  GuardHandlers(const GuardHandlers&) = delete;
  GuardHandlers& operator=(const GuardHandlers&) = delete;
};

// Runs read(context); the signal or ASSERTION_FAILED that ended it, or 0.
int runGuarded(void (*read)(void*), void* context) {
  ReadGuard guard;
  GuardHandlers handlers(guard);
  // The signal mask is saved: the jump leaves the handler with the signal
  // unblocked again.
  const int caught = sigsetjmp(guard.jump, 1);
  if (caught == 0) read(context);
  return caught;
}

}  // namespace

void guardAssertions(MDB_env* env) { mdb_env_set_assert(env, onAssertion); }

void Database::guarded(void (*read)(void*), void* context) const {
  const int caught = runGuarded(read, context);
  if (caught != 0) faultUnreadable(caught);
}

void Database::faultUnreadable(int caught) const {
  checkUnchanged();
  if (caught == ASSERTION_FAILED) faultChanged(path, "LMDB found an inconsistent page");
  faultChanged(path, format("reading %s raised %s", DATA_FILE, strsignal(caught)));
}

}  // namespace vex
