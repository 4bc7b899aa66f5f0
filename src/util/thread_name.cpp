/*
 * Names the calling thread through pthreads; the scope saves the old name first and restores it
 * only if reading it succeeded.
 */
#include "util/thread_name.h"

#include <pthread.h>

namespace util {

void name_this_thread() { ::pthread_setname_np(::pthread_self(), kThreadName); }

ThreadNameScope::ThreadNameScope() {
  restore_ = ::pthread_getname_np(::pthread_self(), before_.data(), before_.size()) == 0;
  name_this_thread();
}

ThreadNameScope::~ThreadNameScope() {
  if (restore_) ::pthread_setname_np(::pthread_self(), before_.data());
}

}  // namespace util
