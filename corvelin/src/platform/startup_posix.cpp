// The start-up lock on POSIX: one mutex, and fork handlers that hold it across every fork().
#include <pthread.h>

#include "platform/env.hpp"

namespace corvelin::platform {
namespace {

// Constant-initialised: usable before any constructor of the library has run.
pthread_mutex_t g_startup_mutex = PTHREAD_MUTEX_INITIALIZER;

void lock_startup() { ::pthread_mutex_lock(&g_startup_mutex); }

// Also the child's handler: the child's only thread is the copy of the one that took the lock
// in the prepare handler, so it is the one to release it.
void unlock_startup() { ::pthread_mutex_unlock(&g_startup_mutex); }

// Registers the handlers while the library loads, before any of its code can take the lock. A
// failed registration (no memory at load time) leaves a fork during a start-up unguarded.
struct ForkHandlers {
  ForkHandlers() { ::pthread_atfork(lock_startup, unlock_startup, unlock_startup); }
};
const ForkHandlers g_fork_handlers;

}  // namespace

StartupLock::StartupLock() { lock_startup(); }

StartupLock::~StartupLock() { unlock_startup(); }

}  // namespace corvelin::platform
