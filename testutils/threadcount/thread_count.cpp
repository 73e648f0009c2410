// Preloaded into veskd by the road bench and tests: counts the threads the
// process creates, in a file of its own (VESK_THREAD_COUNT_DIR/threads.<pid>)
// that the bench or test maps and reads. The count sits in shared memory,
// so reading it costs the daemon nothing.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

std::atomic<int64_t>* Counter() {
  static std::atomic<int64_t>* counter = [] () -> std::atomic<int64_t>* {
    const char* dir = std::getenv("VESK_THREAD_COUNT_DIR");
    if (dir == nullptr) return nullptr;
    char path[4096];
    std::snprintf(path, sizeof path, "%s/threads.%ld", dir, static_cast<long>(::getpid()));
    const int fd = ::open(path, O_RDWR | O_CREAT, 0644);
    if (fd < 0) return nullptr;
    void* p = MAP_FAILED;
    if (::ftruncate(fd, sizeof(int64_t)) == 0) {
      p = ::mmap(nullptr, sizeof(int64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    ::close(fd);
    return p == MAP_FAILED ? nullptr : static_cast<std::atomic<int64_t>*>(p);
  }();
  return counter;
}

}  // namespace

extern "C" int pthread_create(pthread_t* t, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  static const Create real = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
  if (auto* c = Counter()) c->fetch_add(1, std::memory_order_relaxed);
  return real(t, attr, start, arg);
}
