// The portable system layer over POSIX.
#include "osal_posix.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "log.h"

// ---------------------------------------------------------------- threads

namespace {

// Heap handoff from osal_thread_create to the new thread. The new thread copies it and frees it.
struct thread_start {
  osal_thread* t;
  osal_thread_fn fn;
  void* arg;
};

void* thread_trampoline(void* p) {
  // The struct is copied before it is deleted, so its members stay usable after the allocation is
  // freed.
  thread_start st = *static_cast<thread_start*>(p);
  delete static_cast<thread_start*>(p);
  // Start gate: the creator holds the gate until it has stored our id.
  { std::lock_guard<std::mutex> g(st.t->gate); }
  void* ret = st.fn(st.arg);
  // Last act, under the end lock: once a waiter got the lock after this, the
  // record may be reused or freed; the unlock is the final touch.
  osal_thread* t = st.t;
  std::lock_guard<std::mutex> g(t->end_lock);
  // Only a watched (detached) thread clears its own id. A joinable thread keeps its id until
  // osal_thread_join, which stops osal_thread_create from reusing the record too early.
  if (t->kind == OSAL_THREAD_WATCHED) t->id.store(0, std::memory_order_release);
  t->running.store(false, std::memory_order_release);
  // Waiters in osal_thread_wait wake up and re-check running under end_lock.
  t->end_cv.notify_all();
  return ret;
}

// osal_time holds a CLOCK_MONOTONIC instant, so a deadline converted here only suits calls that
// are told to use that clock.
timespec to_timespec(const osal_time* t) {
  timespec ts;
  ts.tv_sec = static_cast<time_t>(t->sec);
  ts.tv_nsec = t->nsec;
  return ts;
}

}  // namespace

// t and fn must be non-null, kind must be one of the two kinds, and the record must be neither
// running nor holding an unjoined id. Otherwise the call returns OSAL_FAIL.
int osal_thread_create(osal_thread* t, osal_thread_fn fn, void* arg, int kind) {
  if (!t || !fn) return OSAL_FAIL;
  if (kind != OSAL_THREAD_WATCHED && kind != OSAL_THREAD_JOINABLE) return OSAL_FAIL;
  // A joinable thread that ended but was not joined yet still holds its id.
  if (t->running.load(std::memory_order_acquire) || t->id.load(std::memory_order_acquire) != 0) return OSAL_FAIL;
  auto* st = new (std::nothrow) thread_start{t, fn, arg};
  if (!st) return OSAL_NO_MEMORY;

  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    delete st;
    return OSAL_FAIL;
  }
  // A watched thread is detached and can never be joined. A joinable thread must be passed to
  // osal_thread_join to free its resources and clear its id.
  if (kind == OSAL_THREAD_WATCHED) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);

  // The gate stays locked until this function returns, which is after the id is stored below. The
  // new thread waits on that.
  std::lock_guard<std::mutex> gate(t->gate);
  t->kind = kind;
  // running is set before the thread exists, so osal_thread_alive is already true when fn starts.
  t->running.store(true, std::memory_order_release);
  pthread_t id{};
  int rc = pthread_create(&id, &attr, thread_trampoline, st);
  pthread_attr_destroy(&attr);
  // On failure no thread ran, so the handoff is freed here and running is reset.
  if (rc != 0) {
    t->running.store(false, std::memory_order_release);
    delete st;
    return OSAL_FAIL;
  }
  t->id.store(id, std::memory_order_release);
  return OSAL_OK;
}

// running is false both before the first start and after fn has returned.
bool osal_thread_alive(const osal_thread* t) { return t && t->running.load(std::memory_order_acquire); }

bool osal_thread_is_self(const osal_thread* t) {
  if (!osal_thread_alive(t)) return false;
  pthread_t id = t->id.load(std::memory_order_acquire);
  // The id is still 0 in the short span after running is set and before it is stored. During that
  // span the record never matches the calling thread.
  return id != 0 && pthread_equal(id, pthread_self());
}

// Returns 0 when the thread is not running or ends in time, and 1 when the seconds run out first.
// A negative count waits without limit.
int osal_thread_wait(const osal_thread* t, int seconds) {
  if (!osal_thread_alive(t)) return 0;
  auto* w = const_cast<osal_thread*>(t);
  std::unique_lock<std::mutex> g(w->end_lock);
  auto ended = [w] { return !w->running.load(std::memory_order_acquire); };
  if (seconds < 0) {
    w->end_cv.wait(g, ended);
    return 0;
  }
  // The predicate is re-checked after spurious wakeups. With seconds 0 the state is checked once
  // and 0 or 1 is returned at once.
  return w->end_cv.wait_for(g, std::chrono::seconds(seconds), ended) ? 0 : 1;
}

int osal_thread_join(osal_thread* t, void** ret) {
  if (!t || t->kind != OSAL_THREAD_JOINABLE) return OSAL_FAIL;
  pthread_t id = t->id.load(std::memory_order_acquire);
  if (id == 0) return OSAL_FAIL;
  // Joining the calling thread itself would never return, so that case fails.
  if (pthread_equal(id, pthread_self())) return OSAL_FAIL;
  void* r = nullptr;
  if (pthread_join(id, &r) != 0) return OSAL_FAIL;
  // Clearing the id after the join lets osal_thread_create accept this record again.
  t->id.store(0, std::memory_order_release);
  if (ret) *ret = r;
  return OSAL_OK;
}

void osal_thread_name(const char* name) {
  if (!name) return;
  char buf[16];
  // Linux thread names hold at most 15 characters plus the NUL. snprintf keeps the first 15
  // characters of a longer name.
  std::snprintf(buf, sizeof buf, "%s", name);
  pthread_setname_np(pthread_self(), buf);
}

pthread_t osal_thread_self() { return pthread_self(); }
bool osal_thread_equal(pthread_t a, pthread_t b) { return pthread_equal(a, b) != 0; }
void osal_thread_yield() { sched_yield(); }

// ---------------------------------------------------------------- time

void osal_time_now(osal_time* t) {
  if (!t) return;
  timespec ts{};
  // The monotonic clock ignores changes to the wall clock. It is also the clock that every timed
  // wait in this file uses for its deadlines.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  t->sec = ts.tv_sec;
  t->nsec = ts.tv_nsec;
}

void osal_time_add_ms(osal_time* t, int64_t ms) {
  if (!t) return;
  t->sec += ms / 1000;
  // Example: {5 s, 900000000 ns} plus 250 ms gives 1150000000 ns, which becomes {6 s, 150000000
  // ns}. {5 s, 100000000 ns} minus 250 ms gives -150000000 ns, which becomes {4 s, 850000000 ns}.
  t->nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (t->nsec >= 1000000000L) {
    t->sec += 1;
    t->nsec -= 1000000000L;
  } else if (t->nsec < 0) {
    t->sec -= 1;
    t->nsec += 1000000000L;
  }
}

int64_t osal_time_diff_ms(const osal_time* later, const osal_time* earlier) {
  if (!later || !earlier) return 0;
  // Example: {6 s, 150000000} minus {5 s, 900000000} is 1000 - 750 = 250 ms. A later value that is
  // actually earlier yields 0, not a negative number.
  int64_t d = (later->sec - earlier->sec) * 1000 + (later->nsec - earlier->nsec) / 1000000L;
  return d < 0 ? 0 : d;
}

uint64_t osal_now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void osal_sleep_ms(uint32_t ms) {
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // clock_nanosleep returns the error number itself and writes the time still left back into ts.
  // After a signal the loop therefore sleeps only the remainder.
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
  }
}

// ---------------------------------------------------------------- mutexes

int osal_mutex_init(osal_mutex* m, int type) {
  // Type 0 gives a normal mutex; types 1 to 3 all give a recursive one.
  if (!m || type < 0 || type > 3) return OSAL_FAIL;
  pthread_mutexattr_t a;
  if (pthread_mutexattr_init(&a) != 0) return OSAL_FAIL;
  pthread_mutexattr_settype(&a, type == 0 ? PTHREAD_MUTEX_NORMAL : PTHREAD_MUTEX_RECURSIVE);
  int rc = pthread_mutex_init(&m->m, &a);
  pthread_mutexattr_destroy(&a);
  if (rc != 0) return OSAL_FAIL;
  // created gates every other mutex call, so an uninitialised or destroyed mutex gets OSAL_FAIL
  // and the call never reaches pthread.
  m->created = true;
  return OSAL_OK;
}

int osal_mutex_lock(osal_mutex* m) {
  if (!m || !m->created) return OSAL_FAIL;
  return pthread_mutex_lock(&m->m) == 0 ? OSAL_OK : OSAL_FAIL;
}

int osal_mutex_unlock(osal_mutex* m) {
  if (!m || !m->created) return OSAL_FAIL;
  return pthread_mutex_unlock(&m->m) == 0 ? OSAL_OK : OSAL_FAIL;
}

int osal_mutex_trylock(osal_mutex* m) {
  if (!m || !m->created) return OSAL_FAIL;
  int rc = pthread_mutex_trylock(&m->m);
  if (rc == 0) return OSAL_OK;
  // EBUSY means the mutex is held elsewhere and becomes OSAL_BUSY. Every other error becomes
  // OSAL_FAIL.
  return rc == EBUSY ? OSAL_BUSY : OSAL_FAIL;
}

int osal_mutex_timedlock(osal_mutex* m, const osal_time* deadline) {
  if (!m || !m->created || !deadline) return OSAL_FAIL;
  timespec ts = to_timespec(deadline);
  // The deadline is absolute on the monotonic clock, such as osal_time_now plus osal_time_add_ms.
  // A time-out also yields OSAL_BUSY.
  int rc = pthread_mutex_clocklock(&m->m, CLOCK_MONOTONIC, &ts);
  if (rc == 0) return OSAL_OK;
  return rc == ETIMEDOUT ? OSAL_BUSY : OSAL_FAIL;
}

int osal_mutex_destroy(osal_mutex* m) {
  if (!m || !m->created) return OSAL_FAIL;
  if (pthread_mutex_destroy(&m->m) != 0) return OSAL_FAIL;
  m->created = false;
  return OSAL_OK;
}

// ---------------------------------------------------------------- conditions

int osal_cond_init(osal_cond* c) {
  if (!c) return OSAL_FAIL;
  pthread_condattr_t a;
  if (pthread_condattr_init(&a) != 0) return OSAL_FAIL;
  // With the monotonic clock, timedwait deadlines built from osal_time_now are measured on the
  // same clock.
  pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
  int rc = pthread_cond_init(&c->c, &a);
  pthread_condattr_destroy(&a);
  if (rc != 0) return OSAL_FAIL;
  c->created = true;
  return OSAL_OK;
}

int osal_cond_signal(osal_cond* c) {
  if (!c || !c->created) return OSAL_FAIL;
  return pthread_cond_signal(&c->c) == 0 ? OSAL_OK : OSAL_FAIL;
}

int osal_cond_broadcast(osal_cond* c) {
  if (!c || !c->created) return OSAL_FAIL;
  return pthread_cond_broadcast(&c->c) == 0 ? OSAL_OK : OSAL_FAIL;
}

int osal_cond_wait(osal_cond* c, osal_mutex* m) {
  if (!c || !c->created || !m || !m->created) return OSAL_FAIL;
  return pthread_cond_wait(&c->c, &m->m) == 0 ? OSAL_OK : OSAL_FAIL;
}

int osal_cond_timedwait(osal_cond* c, osal_mutex* m, const osal_time* deadline) {
  if (!c || !c->created || !m || !m->created || !deadline) return OSAL_FAIL;
  timespec ts = to_timespec(deadline);
  int rc = pthread_cond_timedwait(&c->c, &m->m, &ts);
  if (rc == 0) return OSAL_OK;
  // A time-out returns OSAL_BUSY, and the mutex is held again either way.
  return rc == ETIMEDOUT ? OSAL_BUSY : OSAL_FAIL;
}

int osal_cond_destroy(osal_cond* c) {
  if (!c || !c->created) return OSAL_FAIL;
  if (pthread_cond_destroy(&c->c) != 0) return OSAL_FAIL;
  c->created = false;
  return OSAL_OK;
}

// ---------------------------------------------------------------- semaphores

int osal_sem_init(osal_sem* s, unsigned count) {
  if (!s) return OSAL_FAIL;
  // pshared 0 limits the semaphore to the threads of this process.
  if (sem_init(&s->s, 0, count) != 0) {
    std::printf("semaphore init failed, error %d\n", errno);
    return OSAL_FAIL;
  }
  // created is set only after sem_init succeeded. osal_sem_is_set reads this flag to decide
  // whether the semaphore may be used.
  s->created.store(true, std::memory_order_release);
  return OSAL_OK;
}

int osal_sem_post(osal_sem* s) {
  if (!osal_sem_is_set(s) || sem_post(&s->s) != 0) {
    // errno is meaningful only if sem_post actually ran. For a null or unset semaphore, EINVAL is
    // printed instead.
    std::printf("semaphore post failed, error %d\n", s && osal_sem_is_set(s) ? errno : EINVAL);
    return OSAL_FAIL;
  }
  return OSAL_OK;
}

int osal_sem_wait(osal_sem* s) {
  if (!osal_sem_is_set(s)) {
    std::printf("semaphore wait failed, error %d\n", EINVAL);
    return OSAL_FAIL;
  }
  int rc;
  // Waits interrupted by a signal are restarted. Any other error is printed and returned as
  // OSAL_FAIL.
  while ((rc = sem_wait(&s->s)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    std::printf("semaphore wait failed, error %d\n", errno);
    return OSAL_FAIL;
  }
  return OSAL_OK;
}

int osal_sem_trywait(osal_sem* s) {
  if (!osal_sem_is_set(s)) {
    std::printf("semaphore try wait failed, error %d\n", EINVAL);
    return OSAL_FAIL;
  }
  if (sem_trywait(&s->s) == 0) return OSAL_OK;
  // EAGAIN means the count is zero, which is reported as OSAL_BUSY and not printed.
  if (errno == EAGAIN) return OSAL_BUSY;
  std::printf("semaphore try wait failed, error %d\n", errno);
  return OSAL_FAIL;
}

int osal_sem_timedwait(osal_sem* s, const osal_time* deadline) {
  if (!osal_sem_is_set(s) || !deadline) return OSAL_FAIL;
  timespec ts = to_timespec(deadline);
  int rc;
  while ((rc = sem_clockwait(&s->s, CLOCK_MONOTONIC, &ts)) != 0 && errno == EINTR) {
  }
  if (rc == 0) return OSAL_OK;
  // A time-out here is OSAL_SEM_TIMEOUT, not the OSAL_BUSY that the mutex and condition waits
  // return.
  return errno == ETIMEDOUT ? OSAL_SEM_TIMEOUT : OSAL_FAIL;
}

int osal_sem_wait_ms(osal_sem* s, uint32_t timeout_ms, uint32_t* waited_ms) {
  uint64_t start = osal_now_ms();
  int rc;
  // A timeout of 0 means wait without limit, not poll.
  if (timeout_ms == 0) {
    rc = osal_sem_wait(s);
  } else {
    osal_time deadline;
    osal_time_now(&deadline);
    osal_time_add_ms(&deadline, timeout_ms);
    rc = osal_sem_timedwait(s, &deadline);
  }
  if (waited_ms) {
    // The elapsed time is reported whatever the outcome and is clamped to UINT32_MAX.
    uint64_t w = osal_now_ms() - start;
    *waited_ms = w > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(w);
  }
  return rc;
}

int osal_sem_destroy(osal_sem* s) {
  if (!osal_sem_is_set(s)) {
    std::printf("semaphore destroy failed, error %d\n", EINVAL);
    return OSAL_FAIL;
  }
  // created is cleared before sem_destroy and stays cleared even when sem_destroy fails, so
  // osal_sem_is_set reports the semaphore as gone.
  s->created.store(false, std::memory_order_release);
  if (sem_destroy(&s->s) != 0) {
    std::printf("semaphore destroy failed, error %d\n", errno);
    return OSAL_FAIL;
  }
  return OSAL_OK;
}

bool osal_sem_is_set(const osal_sem* s) { return s && s->created.load(std::memory_order_acquire); }

void osal_sem_clear(osal_sem* s) {
  if (!s) return;
  s->created.store(false, std::memory_order_release);
  // Zeroes the semaphore without calling sem_destroy. osal_sem_is_set is then false, so every
  // other call refuses the semaphore until osal_sem_init runs again.
  std::memset(static_cast<void*>(&s->s), 0, sizeof s->s);
}

// ---------------------------------------------------------------- sockets

int osal_socket_is_own(uint32_t addr, uint16_t port, int type, int* found) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%u/fd", static_cast<unsigned>(getpid()));
  DIR* d = opendir(path);
  if (!d) {
    std::printf("cannot open %s, error %u\n", path, static_cast<unsigned>(errno));
    // Returns 0 when the process's own descriptor list cannot be read, leaving *found untouched.
    return 0;
  }
  int dfd = dirfd(d);
  int hit = 0;
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    // Skips names that are not plain numbers, and skips the descriptor that opendir holds for this
    // listing.
    if (!end || *end != '\0' || fd < 0 || fd == dfd) continue;
    struct stat st;
    if (fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    int so_type = 0;
    socklen_t tl = sizeof so_type;
    if (getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_TYPE, &so_type, &tl) != 0) continue;
    // type is compared with SO_TYPE, for example SOCK_STREAM or SOCK_DGRAM.
    if (so_type != type) continue;
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&ss), &sl) != 0) continue;
    if (ss.ss_family != AF_INET) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
    // Address and port are compared in network order, as getsockname returns them. The first match
    // ends the scan.
    if (sin->sin_port == port && sin->sin_addr.s_addr == addr) {
      hit = 1;
      break;
    }
  }
  closedir(d);
  if (found) *found = hit;
  // 1 means the scan ran; *found, if given, is then set to 1 on a match and 0 otherwise.
  return 1;
}

int osal_local_ipv4(uint32_t* list, int capacity) {
  if (!list || capacity <= 0) return 0;
  // On entry, list[0] is an address to leave out (0 means none). It is reset to 0 so that an empty
  // result still leaves a defined first entry.
  uint32_t skip = list[0];
  list[0] = 0;
  ifaddrs* ifs = nullptr;
  if (getifaddrs(&ifs) != 0) return 0;
  int n = 0;
  for (ifaddrs* i = ifs; i && n < capacity; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    unsigned fl = i->ifa_flags;
    // Only interfaces that are up, running and not loopback are counted.
    if (!(fl & IFF_UP) || !(fl & IFF_RUNNING) || (fl & IFF_LOOPBACK)) continue;
    uint32_t a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
    if (skip != 0 && a == skip) continue;
    // Addresses are stored in network order, at most capacity of them. The count is returned; a
    // failed getifaddrs returns 0.
    list[n++] = a;
  }
  freeifaddrs(ifs);
  return n;
}
