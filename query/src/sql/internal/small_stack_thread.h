#pragma once
// Test support: runs a function on a fresh thread whose stack has a chosen size, so that a
// test can show that an operation's stack use is bounded (a stack overflow crashes the
// test instead of passing silently on a large main-thread stack).

#include <pthread.h>

#include <cstddef>
#include <functional>

namespace brivak::query::sql::internal {

// Runs `fn` to completion on a thread with a `stack_bytes` stack. Returns false when the
// thread could not be started.
inline bool run_with_stack(size_t stack_bytes, std::function<void()> fn) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  auto entry = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  bool started = pthread_create(&thread, &attr, entry, &fn) == 0;
  pthread_attr_destroy(&attr);
  if (started) pthread_join(thread, nullptr);
  return started;
}

}  // namespace brivak::query::sql::internal
