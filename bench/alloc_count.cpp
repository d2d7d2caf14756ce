// Counts heap allocations for the benchmarks, as an LD_PRELOAD library (liborvane_alloc_count.so)
// or linked into a benchmark binary. Every allocating C entry point is replaced, because asio
// takes its handler memory from aligned_alloc and libstdc++'s operator new calls malloc, so a
// replaced operator new alone would miss part of it.
//
// Counts are split by thread (the process's main thread, which runs the batching loop and
// flush, against every other thread, which run the readers) and by whether the call happened
// inside libcurl's calls, so libcurl's own allocations stand apart from ours. With
// ORVANE_ALLOC_COUNTS naming a file, the counters live in that file (shared memory), so a
// harness can read them while the measured process runs.
#include "alloc_count.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void* __libc_valloc(std::size_t);
void* __libc_pvalloc(std::size_t);
}

namespace {

using orvane::bench::AllocCounts;

struct SharedCounts {
  std::atomic<std::uint64_t> slot[4];  // [main/other][ours/inside libcurl]
};

SharedCounts g_local;
SharedCounts* g_counts = &g_local;

// Initial-exec TLS: reading it never allocates, which a counter inside malloc relies on.
__thread int t_role __attribute__((tls_model("initial-exec"))) = -1;
__thread int t_in_curl __attribute__((tls_model("initial-exec"))) = 0;

inline void count() {
  if (t_role < 0) t_role = syscall(SYS_gettid) == getpid() ? 0 : 1;
  g_counts->slot[t_role * 2 + (t_in_curl > 0 ? 1 : 0)].fetch_add(1, std::memory_order_relaxed);
}

__attribute__((constructor)) void map_shared_counts() {
  const char* path = std::getenv("ORVANE_ALLOC_COUNTS");
  if (path == nullptr || *path == '\0') return;
  const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  void* mem = MAP_FAILED;
  if (ftruncate(fd, sizeof(SharedCounts)) == 0) {
    mem = mmap(nullptr, sizeof(SharedCounts), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  close(fd);
  if (mem == MAP_FAILED) return;
  auto* shared = static_cast<SharedCounts*>(mem);
  for (int i = 0; i < 4; ++i) shared->slot[i].store(g_local.slot[i].load());
  g_counts = shared;
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) {
  count();
  return __libc_malloc(size);
}

void* calloc(std::size_t n, std::size_t size) {
  count();
  return __libc_calloc(n, size);
}

void* realloc(void* p, std::size_t size) {
  count();
  return __libc_realloc(p, size);
}

void* memalign(std::size_t align, std::size_t size) {
  count();
  return __libc_memalign(align, size);
}

void* aligned_alloc(std::size_t align, std::size_t size) {
  count();
  return __libc_memalign(align, size);
}

int posix_memalign(void** out, std::size_t align, std::size_t size) {
  if (align % sizeof(void*) != 0 || (align & (align - 1)) != 0) return EINVAL;
  count();
  void* p = __libc_memalign(align, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

void* valloc(std::size_t size) {
  count();
  return __libc_valloc(size);
}

void* pvalloc(std::size_t size) {
  count();
  return __libc_pvalloc(size);
}

// libcurl's requests: whatever it allocates inside these calls is its own, not ours.
#define ORVANE_INSIDE_CURL(ret, name, params, args)                              \
  ret name params {                                                              \
    static auto real = reinterpret_cast<ret(*) params>(dlsym(RTLD_NEXT, #name)); \
    ++t_in_curl;                                                                 \
    ret rc = real args;                                                          \
    --t_in_curl;                                                                 \
    return rc;                                                                   \
  }
ORVANE_INSIDE_CURL(int, curl_easy_perform, (void* h), (h))
ORVANE_INSIDE_CURL(int, curl_multi_add_handle, (void* m, void* h), (m, h))
ORVANE_INSIDE_CURL(int, curl_multi_remove_handle, (void* m, void* h), (m, h))
ORVANE_INSIDE_CURL(int, curl_multi_perform, (void* m, int* running), (m, running))
ORVANE_INSIDE_CURL(int, curl_multi_socket_action, (void* m, int fd, int mask, int* running),
                   (m, fd, mask, running))
ORVANE_INSIDE_CURL(int, curl_multi_wait, (void* m, void* fds, unsigned n, int ms, int* ready),
                   (m, fds, n, ms, ready))
ORVANE_INSIDE_CURL(void*, curl_multi_info_read, (void* m, int* queued), (m, queued))
#undef ORVANE_INSIDE_CURL

}  // extern "C"

namespace orvane::bench {

AllocCounts alloc_counts() {
  AllocCounts c;
  c.main_own = g_counts->slot[0].load();
  c.main_curl = g_counts->slot[1].load();
  c.other_own = g_counts->slot[2].load();
  c.other_curl = g_counts->slot[3].load();
  return c;
}

}  // namespace orvane::bench
