// The user-space stack's system port on the SDK's system layer: semaphores
// with millisecond time-outs, mutexes, mailboxes of a fixed number of slots,
// threads, the millisecond clock and the stack-wide critical section.
#include "arch/sys_arch.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "lwip/opt.h"
#include "lwip/sys.h"
#include "osal_posix.h"

namespace {

// An unusable record is a fault of the stack's own logic: stop the process
// with the stack's assertion text.
[[noreturn]] void fail(const char* what, int line) {
  // Prints the same text format as velmora_lwip_assert but names this file; the flush gets the
  // text out before abort ends the process.
  std::printf("Assertion \"%s\" failed at line %d in %s\n", what, line, __FILE__);
  std::fflush(stdout);
  std::abort();
}

// Base of sys_now(), set by the first sys_init(); 0 means not yet set.
uint64_t g_start_ms = 0;

osal_mutex& protect_mutex() {
  // Recursive, so a thread already inside sys_arch_protect can enter again; created on first use,
  // never freed, and a failed creation stops the process.
  static osal_mutex* m = [] {
    auto* x = new osal_mutex;
    if (osal_mutex_init(x, OSAL_MUTEX_RECURSIVE) != OSAL_OK) fail("Failed to create protect mutex", __LINE__);
    return x;
  }();
  return *m;
}

}  // namespace

struct velmora_sys_sem {
  osal_sem sem;
};

struct velmora_sys_mutex {
  osal_mutex mutex;
};

// A ring of slots: head indexes the oldest message, count the occupied slots, and (head + count) %
// size the next free one. lock guards all three; put signals not_empty, take signals not_full.
struct velmora_sys_mbox {
  osal_mutex lock;
  osal_cond not_empty;
  osal_cond not_full;
  void** slots = nullptr;
  int size = 0;
  int head = 0;
  int count = 0;
};

// fn and arg are stored before the thread starts and are read by thread_main on the new thread.
struct velmora_sys_thread {
  osal_thread thread;
  lwip_thread_fn fn = nullptr;
  void* arg = nullptr;
};

extern "C" {

void velmora_lwip_assert(const char* msg, int line, const char* file) {
  std::printf("Assertion \"%s\" failed at line %d in %s\n", msg ? msg : "", line, file ? file : "");
  std::fflush(stdout);
  std::abort();
}

// The stack's debug lines: only the give-up of a connection attempt is
// printed, whatever else the stack would have to say.
void velmora_lwip_diag(const char* fmt, ...) {
  static const char kSynGiveUp[] = "tcp_slowtmr: max SYN retries reached";
  // Prefix match: sizeof minus 1 drops the terminator, so a format continuing past the text still
  // prints. A null format or any other text prints nothing.
  if (!fmt || std::strncmp(fmt, kSynGiveUp, sizeof kSynGiveUp - 1) != 0) return;
  va_list ap;
  va_start(ap, fmt);
  std::vprintf(fmt, ap);
  va_end(ap);
  std::fflush(stdout);
}

void sys_init(void) {
  // Only the first call sets the base, so a repeated sys_init cannot move sys_now() backwards.
  // Touching protect_mutex creates it here rather than on the first protect.
  if (g_start_ms == 0) g_start_ms = osal_now_ms();
  (void)protect_mutex();
}

// Milliseconds since sys_init, cut to 32 bits, so the value wraps after 2^32 ms, about 49.7 days.
u32_t sys_now(void) { return static_cast<u32_t>(osal_now_ms() - g_start_ms); }

sys_prot_t sys_arch_protect(void) {
  osal_mutex_lock(&protect_mutex());
  // The returned level is ignored by sys_arch_unprotect; nesting is counted by the recursive mutex
  // itself.
  return 0;
}

void sys_arch_unprotect(sys_prot_t) { osal_mutex_unlock(&protect_mutex()); }

// ---------------------------------------------------------------- semaphores

err_t sys_sem_new(sys_sem_t* sem, u8_t count) {
  // A null out-pointer stops the process; a failed record or semaphore creation returns ERR_MEM
  // instead.
  if (!sem) fail("invalid sem", __LINE__);
  auto* s = new (std::nothrow) velmora_sys_sem;
  if (!s) return ERR_MEM;
  if (osal_sem_init(&s->sem, count) != OSAL_OK) {
    delete s;
    *sem = nullptr;
    return ERR_MEM;
  }
  *sem = s;
  return ERR_OK;
}

void sys_sem_free(sys_sem_t* sem) {
  if (!sem || !*sem) fail("invalid sem", __LINE__);
  (void)osal_sem_destroy(&(*sem)->sem);
  delete *sem;
  *sem = nullptr;
}

void sys_sem_signal(sys_sem_t* sem) {
  if (!sem || !*sem) fail("invalid sem", __LINE__);
  (void)osal_sem_post(&(*sem)->sem);
}

u32_t sys_arch_sem_wait(sys_sem_t* sem, u32_t timeout) {
  if (!sem || !*sem) fail("invalid sem", __LINE__);
  uint32_t waited = 0;
  for (;;) {
    uint32_t w = 0;
    // Each retry asks only for the time still left: with timeout 100, a wait broken after 30 ms
    // asks for 70. The value returned on success is the total milliseconds waited.
    int rc = osal_sem_wait_ms(&(*sem)->sem, timeout == 0 ? 0 : timeout - waited, &w);
    waited += w;
    if (rc == OSAL_OK) return waited;
    // Only the osal layer's own time-out maps to SYS_ARCH_TIMEOUT; any other failure falls through
    // and waits again.
    if (rc == OSAL_SEM_TIMEOUT) return SYS_ARCH_TIMEOUT;
    // A failed wait (a signal): wait on for the rest of the time.
    if (timeout != 0 && waited >= timeout) return SYS_ARCH_TIMEOUT;
  }
}

// Valid means both the out-pointer and the record are non-null; set_invalid only clears the
// pointer and frees nothing.
int sys_sem_valid(sys_sem_t* sem) { return sem && *sem ? 1 : 0; }
void sys_sem_set_invalid(sys_sem_t* sem) {
  if (sem) *sem = nullptr;
}

// ---------------------------------------------------------------- mutexes

err_t sys_mutex_new(sys_mutex_t* mutex) {
  // Unlike the semaphore and mailbox constructors, a null out-pointer returns ERR_ARG instead of
  // stopping the process.
  if (!mutex) return ERR_ARG;
  auto* m = new (std::nothrow) velmora_sys_mutex;
  if (!m) return ERR_MEM;
  if (osal_mutex_init(&m->mutex, OSAL_MUTEX_PLAIN) != OSAL_OK) {
    delete m;
    *mutex = nullptr;
    return ERR_MEM;
  }
  *mutex = m;
  return ERR_OK;
}

void sys_mutex_lock(sys_mutex_t* mutex) {
  if (!mutex || !*mutex) fail("invalid mutex", __LINE__);
  (void)osal_mutex_lock(&(*mutex)->mutex);
}

void sys_mutex_unlock(sys_mutex_t* mutex) {
  if (!mutex || !*mutex) fail("invalid mutex", __LINE__);
  (void)osal_mutex_unlock(&(*mutex)->mutex);
}

void sys_mutex_free(sys_mutex_t* mutex) {
  // Freeing a null or already cleared mutex does nothing.
  if (!mutex || !*mutex) return;
  (void)osal_mutex_destroy(&(*mutex)->mutex);
  delete *mutex;
  *mutex = nullptr;
}

int sys_mutex_valid(sys_mutex_t* mutex) { return mutex && *mutex ? 1 : 0; }
void sys_mutex_set_invalid(sys_mutex_t* mutex) {
  if (mutex) *mutex = nullptr;
}

// ---------------------------------------------------------------- mailboxes

err_t sys_mbox_new(sys_mbox_t* mbox, int size) {
  if (!mbox) fail("invalid mbox", __LINE__);
  (void)size;  // every mailbox has the port's fixed number of slots
  auto* b = new (std::nothrow) velmora_sys_mbox;
  if (!b) return ERR_MEM;
  // The requested size is ignored; every mailbox gets TCPIP_MBOX_SIZE slots.
  b->size = TCPIP_MBOX_SIZE;
  b->slots = new (std::nothrow) void*[static_cast<std::size_t>(b->size)];
  // delete[] on a null array does nothing, so this one path handles both a failed slot allocation
  // and a failed mutex creation.
  if (!b->slots || osal_mutex_init(&b->lock, OSAL_MUTEX_PLAIN) != OSAL_OK) {
    delete[] b->slots;
    delete b;
    *mbox = nullptr;
    return ERR_MEM;
  }
  (void)osal_cond_init(&b->not_empty);
  (void)osal_cond_init(&b->not_full);
  *mbox = b;
  return ERR_OK;
}

void sys_mbox_free(sys_mbox_t* mbox) {
  if (!mbox || !*mbox) fail("invalid mbox", __LINE__);
  velmora_sys_mbox* b = *mbox;
  (void)osal_cond_destroy(&b->not_empty);
  (void)osal_cond_destroy(&b->not_full);
  (void)osal_mutex_destroy(&b->lock);
  delete[] b->slots;
  delete b;
  *mbox = nullptr;
}

namespace {

void put(velmora_sys_mbox* b, void* msg) {
  // Caller holds lock and has seen count < size. With size 8192, head 8190 and count 3, the
  // message goes to slot 1.
  b->slots[(b->head + b->count) % b->size] = msg;
  ++b->count;
  (void)osal_cond_signal(&b->not_empty);
}

void* take(velmora_sys_mbox* b) {
  // Caller holds lock and has seen count > 0; head advances with wrap-around.
  void* msg = b->slots[b->head];
  b->head = (b->head + 1) % b->size;
  --b->count;
  (void)osal_cond_signal(&b->not_full);
  return msg;
}

}  // namespace

void sys_mbox_post(sys_mbox_t* mbox, void* msg) {
  if (!mbox || !*mbox) fail("invalid mbox", __LINE__);
  velmora_sys_mbox* b = *mbox;
  osal_mutex_lock(&b->lock);
  // A full mailbox blocks the poster until take frees a slot, so a posted message is never
  // dropped.
  if (b->count >= b->size) {
    std::printf("!!!!!!!!! sys_mbox_post: mbox overflow, wait!\n");
    while (b->count >= b->size) (void)osal_cond_wait(&b->not_full, &b->lock);
    std::printf("!!!!!!!!! sys_mbox_post: mbox overflow, wait end!\n");
  }
  put(b, msg);
  osal_mutex_unlock(&b->lock);
}

err_t sys_mbox_trypost(sys_mbox_t* mbox, void* msg) {
  if (!mbox || !*mbox) fail("invalid mbox", __LINE__);
  velmora_sys_mbox* b = *mbox;
  osal_mutex_lock(&b->lock);
  // When full, returns ERR_MEM at once; the message stays with the caller.
  if (b->count >= b->size) {
    osal_mutex_unlock(&b->lock);
    std::printf("!!!!!!!!! sys_mbox_trypost: mbox overflow!\n");
    return ERR_MEM;
  }
  put(b, msg);
  osal_mutex_unlock(&b->lock);
  return ERR_OK;
}

// Runs from no interrupt context, so it behaves exactly like sys_mbox_trypost.
err_t sys_mbox_trypost_fromisr(sys_mbox_t* mbox, void* msg) { return sys_mbox_trypost(mbox, msg); }

u32_t sys_arch_mbox_fetch(sys_mbox_t* mbox, void** msg, u32_t timeout) {
  if (!mbox || !*mbox) fail("invalid mbox", __LINE__);
  velmora_sys_mbox* b = *mbox;
  // The deadline is absolute and computed before locking, so wake-ups with nothing to take do not
  // stretch the total wait.
  const uint64_t start = osal_now_ms();
  osal_time deadline;
  if (timeout != 0) {
    osal_time_now(&deadline);
    osal_time_add_ms(&deadline, timeout);
  }
  osal_mutex_lock(&b->lock);
  while (b->count == 0) {
    if (timeout == 0) {
      (void)osal_cond_wait(&b->not_empty, &b->lock);
    } else if (osal_cond_timedwait(&b->not_empty, &b->lock, &deadline) == OSAL_BUSY && b->count == 0) {
      osal_mutex_unlock(&b->lock);
      return SYS_ARCH_TIMEOUT;
    }
  }
  void* m = take(b);
  osal_mutex_unlock(&b->lock);
  if (msg) *msg = m;
  const uint64_t waited = osal_now_ms() - start;
  // The waited time is capped one below SYS_ARCH_TIMEOUT, so a successful fetch is never mistaken
  // for a time-out.
  return waited >= SYS_ARCH_TIMEOUT ? SYS_ARCH_TIMEOUT - 1 : static_cast<u32_t>(waited);
}

u32_t sys_arch_mbox_tryfetch(sys_mbox_t* mbox, void** msg) {
  if (!mbox || !*mbox) fail("invalid mbox", __LINE__);
  velmora_sys_mbox* b = *mbox;
  osal_mutex_lock(&b->lock);
  // Never blocks: SYS_MBOX_EMPTY when nothing is queued, 0 after taking a message.
  if (b->count == 0) {
    osal_mutex_unlock(&b->lock);
    return SYS_MBOX_EMPTY;
  }
  void* m = take(b);
  osal_mutex_unlock(&b->lock);
  if (msg) *msg = m;
  return 0;
}

int sys_mbox_valid(sys_mbox_t* mbox) { return mbox && *mbox ? 1 : 0; }
void sys_mbox_set_invalid(sys_mbox_t* mbox) {
  if (mbox) *mbox = nullptr;
}

// ---------------------------------------------------------------- threads

namespace {

// At most eight stack threads over the whole process; their records stay in g_threads.
constexpr int kMaxThreads = 8;
velmora_sys_thread* g_threads[kMaxThreads];
std::atomic<int> g_thread_count{0};

// Adapts the osal thread signature to lwIP's thread function, whose return value is discarded.
void* thread_main(void* arg) {
  auto* t = static_cast<velmora_sys_thread*>(arg);
  t->fn(t->arg);
  return nullptr;
}

}  // namespace

// The stack's threads run for the life of the process; their records are
// never freed and stay listed here.
sys_thread_t sys_thread_new(const char* name, lwip_thread_fn thread, void* arg, int stacksize, int prio) {
  (void)name;
  (void)stacksize;
  (void)prio;
  // fetch_add gives concurrent callers distinct slots; the ninth call stops the process.
  const int slot = g_thread_count.fetch_add(1);
  if (slot >= kMaxThreads) fail("Failed to create thread", __LINE__);
  auto* t = new (std::nothrow) velmora_sys_thread;
  if (!t) fail("Failed to create thread", __LINE__);
  g_threads[slot] = t;
  t->fn = thread;
  t->arg = arg;
  if (osal_thread_create(&t->thread, thread_main, t, OSAL_THREAD_WATCHED) != OSAL_OK)
    fail("Failed to create thread", __LINE__);
  // The record itself serves as the sys_thread_t handle.
  return t;
}

}  // extern "C"
