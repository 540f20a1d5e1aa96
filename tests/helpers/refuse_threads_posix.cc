// Preloaded into a program (LD_PRELOAD) to play a system that refuses
// threads, as a process limit does (`ulimit -u`): after REFUSE_THREADS_AFTER
// threads have been started, pthread_create fails with EAGAIN.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace {

std::atomic<long> started{0};

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const Create real = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
  const char* after = std::getenv("REFUSE_THREADS_AFTER");
  if (after && started.fetch_add(1) >= std::atol(after)) return EAGAIN;
  return real(thread, attr, start, arg);
}
