// The portable system layer: threads, mutexes, conditions, semaphores,
// monotonic time, the socket-owner test and the host's IPv4 addresses.
//
// Result codes: OSAL_OK 0, OSAL_FAIL 2 (failure or missing argument),
// OSAL_BUSY 3 (busy or timed out), OSAL_NO_MEMORY 4. The semaphore timed
// waits alone answer OSAL_SEM_TIMEOUT (1) on time-out.
//
// Threads come in two kinds, never mixed:
//  - watched threads (OSAL_THREAD_WATCHED) are detached from birth; whoever
//    waits for one polls its running state with osal_thread_wait(). They are
//    never joined.
//  - joinable threads (OSAL_THREAD_JOINABLE) never detach; they are ended with
//    osal_thread_join().
// Either way the record's running state is set before the body runs and is
// cleared as the very last act after the body returned; liveness is decided
// from that state alone (never by signalling a thread id). The creator stores
// the id before the body may start (start gate), so a body that ends at once
// still leaves the record "not running".
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

enum : int {
  OSAL_OK = 0,
  OSAL_SEM_TIMEOUT = 1,
  OSAL_FAIL = 2,
  OSAL_BUSY = 3,
  OSAL_NO_MEMORY = 4,
};

// ---------------------------------------------------------------- threads

enum : int { OSAL_THREAD_WATCHED = 0, OSAL_THREAD_JOINABLE = 1 };

using osal_thread_fn = void* (*)(void* arg);

// A thread handle. Keep it in storage that outlives the thread (a static or a
// long-lived object); it is reusable once the thread ended.
struct osal_thread {
  std::atomic<pthread_t> id{0};      // the thread's id while it runs; 0 when none
  std::atomic<bool> running{false};  // true from create until the body returned
  int kind = OSAL_THREAD_WATCHED;
  std::mutex gate;      // start gate: held by the creator until id is stored
  std::mutex end_lock;  // wakes waiters when running turns false
  std::condition_variable end_cv;
};

// Creates a thread running fn(arg). OSAL_FAIL when t or fn is missing, the
// handle is still running, or creation fails; OSAL_NO_MEMORY when the start
// record cannot be allocated.
int osal_thread_create(osal_thread* t, osal_thread_fn fn, void* arg, int kind = OSAL_THREAD_WATCHED);
// True while the thread's body has not returned.
bool osal_thread_alive(const osal_thread* t);
// True when called on the thread of t (and it runs).
bool osal_thread_is_self(const osal_thread* t);
// Waits for a watched thread to end: 0 at once when t is null or not running;
// else waits up to the given seconds and answers 0 as soon as it ended, 1
// when it still runs afterwards. seconds == -1 waits without limit.
int osal_thread_wait(const osal_thread* t, int seconds);
// Joins a joinable thread (exit value into *ret when given). OSAL_FAIL when t
// is null, not joinable, never started, or the join fails.
int osal_thread_join(osal_thread* t, void** ret = nullptr);
// Names the calling thread (cut to the system's 15 characters).
void osal_thread_name(const char* name);
pthread_t osal_thread_self();
bool osal_thread_equal(pthread_t a, pthread_t b);
void osal_thread_yield();

// ---------------------------------------------------------------- time

// A time point of the monotonic clock (never steps with the wall clock).
struct osal_time {
  int64_t sec = 0;
  long nsec = 0;
};

void osal_time_now(osal_time* t);
void osal_time_add_ms(osal_time* t, int64_t ms);
// later - earlier in milliseconds; a negative difference counts as 0.
int64_t osal_time_diff_ms(const osal_time* later, const osal_time* earlier);
// Milliseconds of the monotonic clock (for lwIP's sys_now and intervals).
uint64_t osal_now_ms();
// Sleeps the given milliseconds (restarted after signals).
void osal_sleep_ms(uint32_t ms);

// ---------------------------------------------------------------- mutexes

enum : int { OSAL_MUTEX_PLAIN = 0, OSAL_MUTEX_RECURSIVE = 1 };

struct osal_mutex {
  pthread_mutex_t m;
  bool created = false;
};

// type 0 plain, 1, 2 or 3 recursive; other types or a missing mutex give OSAL_FAIL.
int osal_mutex_init(osal_mutex* m, int type);
int osal_mutex_lock(osal_mutex* m);
int osal_mutex_unlock(osal_mutex* m);
int osal_mutex_trylock(osal_mutex* m);  // OSAL_BUSY when held elsewhere
// Deadline on the monotonic clock; OSAL_BUSY on time-out.
int osal_mutex_timedlock(osal_mutex* m, const osal_time* deadline);
int osal_mutex_destroy(osal_mutex* m);

// ---------------------------------------------------------------- conditions

struct osal_cond {
  pthread_cond_t c;
  bool created = false;
};

int osal_cond_init(osal_cond* c);  // waits measure the monotonic clock
int osal_cond_signal(osal_cond* c);
int osal_cond_broadcast(osal_cond* c);
int osal_cond_wait(osal_cond* c, osal_mutex* m);
// Deadline on the monotonic clock; OSAL_BUSY on time-out.
int osal_cond_timedwait(osal_cond* c, osal_mutex* m, const osal_time* deadline);
int osal_cond_destroy(osal_cond* c);

// ---------------------------------------------------------------- semaphores

// A counting semaphore with an explicit "created" state. A value-initialised
// record is "not created".
struct osal_sem {
  sem_t s;
  std::atomic<bool> created{false};
};

int osal_sem_init(osal_sem* s, unsigned count);
int osal_sem_post(osal_sem* s);
int osal_sem_wait(osal_sem* s);
int osal_sem_trywait(osal_sem* s);  // OSAL_BUSY when the count is 0
// Deadline on the monotonic clock: OSAL_OK, OSAL_SEM_TIMEOUT, OSAL_FAIL.
int osal_sem_timedwait(osal_sem* s, const osal_time* deadline);
// Waits at most timeout_ms (0: without limit). OSAL_OK, OSAL_SEM_TIMEOUT or
// OSAL_FAIL; *waited_ms (when given) receives the milliseconds waited.
int osal_sem_wait_ms(osal_sem* s, uint32_t timeout_ms, uint32_t* waited_ms);
int osal_sem_destroy(osal_sem* s);  // leaves the record "not created"
bool osal_sem_is_set(const osal_sem* s);
void osal_sem_clear(osal_sem* s);  // marks the record "not created" (does not destroy)

// ---------------------------------------------------------------- sockets

// Tells whether a socket of this process of the given type (1 stream,
// 2 datagram) is bound to the IPv4 address addr and port (both network order),
// i.e. whether a peer that accept()/recvfrom() reported as addr:port is this
// process itself. Presets nothing: when /proc/self/fd cannot be read, prints
// "cannot open %s, error %u\n", answers 0 and leaves *found untouched.
// Otherwise sets *found to 1 or 0 and answers 1.
int osal_socket_is_own(uint32_t addr, uint16_t port, int type, int* found);

// Host IPv4 addresses (network order) of interfaces that are up, running and
// not loopback, in the system's order. list[0] holds on entry an address to
// leave out (0: none); it is cleared. Answers the number taken (<= capacity).
int osal_local_ipv4(uint32_t* list, int capacity);
