// System layer: thread waits and liveness, mutexes, semaphores, time, the
// socket-owner test and the host's addresses.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>

#include "osal_posix.h"

namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so wall-clock changes cannot skew the measured waits.
int64_t ms_since(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// The sleep length in milliseconds travels in the pointer argument itself, so nothing has to be
// allocated or kept alive.
void* sleep_body(void* arg) {
  osal_sleep_ms(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg)));
  return nullptr;
}

// Counts one run per call through the atomic passed by pointer.
void* quick_body(void* arg) {
  static_cast<std::atomic<int>*>(arg)->fetch_add(1);
  return nullptr;
}

// Both a null handle and a default-constructed one mean no thread: the wait returns 0 at once
// instead of using its 3 s.
TEST(OsalThread, WaitOnNoThreadAnswersAtOnce) {
  osal_thread t;
  auto t0 = Clock::now();
  EXPECT_EQ(osal_thread_wait(nullptr, 3), 0);
  EXPECT_EQ(osal_thread_wait(&t, 3), 0);
  EXPECT_LT(ms_since(t0), 50);
}

// body_ms is how long the thread sleeps, wait_s the wait limit in seconds (-1 for none), want the
// wait's result (0 ended, 1 still running), and min_ms..max_ms the allowed time spent waiting.
struct WaitCase {
  const char* name;
  uint32_t body_ms;
  int wait_s;
  int want;
  int64_t min_ms, max_ms;
};

// Makes gtest print a case by its name instead of raw bytes.
void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

class OsalThreadWait : public ::testing::TestWithParam<WaitCase> {};

TEST_P(OsalThreadWait, EndsWithinTolerance) {
  const WaitCase c = GetParam();
  static osal_thread t;  // outlives the watched thread
  // The static handle is shared by all three cases, so it must be clear before it is reused; a
  // wait with no limit makes sure of that.
  ASSERT_EQ(osal_thread_wait(&t, -1), 0);
  ASSERT_EQ(osal_thread_create(&t, sleep_body, reinterpret_cast<void*>(uintptr_t{c.body_ms})), OSAL_OK);
  EXPECT_TRUE(osal_thread_alive(&t));
  auto t0 = Clock::now();
  // OutlivesWait traced: the body sleeps 1500 ms and the 1 s wait gives up with 1 after about 1000
  // ms, inside 950..1250; the unlimited wait below then covers the remaining 500 ms.
  EXPECT_EQ(osal_thread_wait(&t, c.wait_s), c.want);
  int64_t took = ms_since(t0);
  EXPECT_GE(took, c.min_ms);
  EXPECT_LE(took, c.max_ms);
  EXPECT_EQ(osal_thread_wait(&t, -1), 0);
  EXPECT_FALSE(osal_thread_alive(&t));
  // A finished thread must leave the handle's id at the default pthread_t value.
  EXPECT_EQ(t.id.load(), pthread_t{});
}

// The lambda turns each case's name into the test name, e.g.
// Cases/OsalThreadWait.OutlivesWait/EndsInsideWait.
INSTANTIATE_TEST_SUITE_P(Cases, OsalThreadWait,
                         ::testing::Values(WaitCase{"EndsInsideWait", 1250, 3, 0, 1200, 1600},
                                           WaitCase{"OutlivesWait", 1500, 1, 1, 950, 1250},
                                           WaitCase{"NoLimit", 300, -1, 0, 250, 600}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// 500 rounds give a race between a body that ends at once and the recording of its id many chances
// to show up.
TEST(OsalThread, ShortThreadsNeverStayRunning) {
  // A body that ends at once must still leave the handle clear (start gate).
  static osal_thread t;
  std::atomic<int> ran{0};
  for (int i = 0; i < 500; ++i) {
    ASSERT_EQ(osal_thread_create(&t, quick_body, &ran), OSAL_OK) << i;
    // Each round waits at most 2 s, and the handle must be clear before the next create reuses it.
    ASSERT_EQ(osal_thread_wait(&t, 2), 0) << i;
    ASSERT_EQ(t.id.load(), pthread_t{}) << i;
  }
  EXPECT_EQ(ran.load(), 500);
}

// A null handle or body is refused, a second create on a handle whose thread still runs is
// refused, and a join on a watched thread fails; the final wait lets the 200 ms thread end so the
// static handle is left clear.
TEST(OsalThread, CreateRefusesRunningHandleAndMissingArguments) {
  static osal_thread t;
  EXPECT_EQ(osal_thread_create(nullptr, sleep_body, nullptr), OSAL_FAIL);
  EXPECT_EQ(osal_thread_create(&t, nullptr, nullptr), OSAL_FAIL);
  ASSERT_EQ(osal_thread_create(&t, sleep_body, reinterpret_cast<void*>(uintptr_t{200})), OSAL_OK);
  EXPECT_EQ(osal_thread_create(&t, sleep_body, nullptr), OSAL_FAIL);
  EXPECT_EQ(osal_thread_join(&t), OSAL_FAIL);  // watched threads are never joined
  EXPECT_EQ(osal_thread_wait(&t, 2), 0);
}

// The fourth argument makes the thread joinable; ret starts as 1 so the check shows that the join
// really wrote the body's nullptr result.
TEST(OsalThread, JoinableThreadIsJoinedOnce) {
  osal_thread t;
  ASSERT_EQ(osal_thread_create(&t, sleep_body, reinterpret_cast<void*>(uintptr_t{50}), OSAL_THREAD_JOINABLE),
            OSAL_OK);
  void* ret = reinterpret_cast<void*>(1);
  EXPECT_EQ(osal_thread_join(&t, &ret), OSAL_OK);
  EXPECT_EQ(ret, nullptr);
  EXPECT_FALSE(osal_thread_alive(&t));
  EXPECT_EQ(osal_thread_join(&t), OSAL_FAIL);  // a second join never reaches a reused id
}

// Types 0 to 3 are accepted and 4 and -1 refused; only mutexes that initialised are destroyed.
TEST(OsalMutex, TypesAndContention) {
  struct {
    int type;
    int want;
  } cases[] = {{0, OSAL_OK}, {1, OSAL_OK}, {2, OSAL_OK}, {3, OSAL_OK}, {4, OSAL_FAIL}, {-1, OSAL_FAIL}};
  for (auto c : cases) {
    osal_mutex m;
    EXPECT_EQ(osal_mutex_init(&m, c.type), c.want) << c.type;
    if (c.want == OSAL_OK) {
      EXPECT_EQ(osal_mutex_destroy(&m), OSAL_OK);
    }
  }
  EXPECT_EQ(osal_mutex_init(nullptr, 0), OSAL_FAIL);
  EXPECT_EQ(osal_mutex_lock(nullptr), OSAL_FAIL);

  // The recursive mutex is held twice by this thread; another thread's trylock must fail at once
  // and its timed lock must give up near its deadline.
  osal_mutex rec;
  ASSERT_EQ(osal_mutex_init(&rec, OSAL_MUTEX_RECURSIVE), OSAL_OK);
  ASSERT_EQ(osal_mutex_lock(&rec), OSAL_OK);
  ASSERT_EQ(osal_mutex_lock(&rec), OSAL_OK);  // recursive: no self-deadlock
  int other_try = -1, other_timed = -1;
  int64_t timed_ms = 0;
  std::thread th([&] {
    other_try = osal_mutex_trylock(&rec);
    // The deadline is absolute: the current time plus 200 ms, hence the 150..500 ms window below.
    osal_time dl;
    osal_time_now(&dl);
    osal_time_add_ms(&dl, 200);
    auto t0 = Clock::now();
    other_timed = osal_mutex_timedlock(&rec, &dl);
    timed_ms = ms_since(t0);
  });
  // Joined before unlocking, so the other thread only ever sees the mutex held.
  th.join();
  EXPECT_EQ(other_try, OSAL_BUSY);
  EXPECT_EQ(other_timed, OSAL_BUSY);
  EXPECT_GE(timed_ms, 150);
  EXPECT_LE(timed_ms, 500);
  // Two unlocks match the two locks; destroy follows only after both.
  osal_mutex_unlock(&rec);
  osal_mutex_unlock(&rec);
  EXPECT_EQ(osal_mutex_destroy(&rec), OSAL_OK);
}

// Nobody signals, so the timed wait must end with BUSY at its deadline about 150 ms ahead.
TEST(OsalCond, TimedWaitTimesOut) {
  osal_mutex m;
  osal_cond c;
  ASSERT_EQ(osal_mutex_init(&m, 0), OSAL_OK);
  ASSERT_EQ(osal_cond_init(&c), OSAL_OK);
  osal_mutex_lock(&m);
  osal_time dl;
  osal_time_now(&dl);
  osal_time_add_ms(&dl, 150);
  EXPECT_EQ(osal_cond_timedwait(&c, &m, &dl), OSAL_BUSY);
  osal_mutex_unlock(&m);
  EXPECT_EQ(osal_cond_timedwait(nullptr, &m, &dl), OSAL_FAIL);
  osal_cond_destroy(&c);
  osal_mutex_destroy(&m);
}

// A zero-initialised osal_sem counts as never created, so post fails; created with count 1, the
// first trywait takes it and the second finds none.
TEST(OsalSem, CreatedStateAndTimedWaits) {
  osal_sem s{};
  EXPECT_FALSE(osal_sem_is_set(&s));
  EXPECT_EQ(osal_sem_post(&s), OSAL_FAIL);  // never created
  ASSERT_EQ(osal_sem_init(&s, 1), OSAL_OK);
  EXPECT_TRUE(osal_sem_is_set(&s));
  EXPECT_EQ(osal_sem_trywait(&s), OSAL_OK);
  EXPECT_EQ(osal_sem_trywait(&s), OSAL_BUSY);

  uint32_t waited = 0;
  // The count is now 0: the 200 ms wait times out and reports the time it spent through waited.
  EXPECT_EQ(osal_sem_wait_ms(&s, 200, &waited), OSAL_SEM_TIMEOUT);
  EXPECT_GE(waited, 150u);
  EXPECT_LE(waited, 500u);

  // The poster posts after about 100 ms, so the 2000 ms wait returns OK early, with waited between
  // 50 and 1000.
  std::thread poster([&] {
    osal_sleep_ms(100);
    osal_sem_post(&s);
  });
  EXPECT_EQ(osal_sem_wait_ms(&s, 2000, &waited), OSAL_OK);
  EXPECT_GE(waited, 50u);
  EXPECT_LE(waited, 1000u);
  // Joined only after the wait, so s is never destroyed while the poster can still post.
  poster.join();

  // Once destroyed, the semaphore reads as not set and waiting on it fails.
  EXPECT_EQ(osal_sem_destroy(&s), OSAL_OK);
  EXPECT_FALSE(osal_sem_is_set(&s));
  EXPECT_EQ(osal_sem_wait(&s), OSAL_FAIL);
}

// diff(later, earlier) gives milliseconds, the reverse order clamps to 0, and adding -250 ms must
// borrow from the seconds so nsec stays within 0..999999999.
TEST(OsalTime, DifferenceNeverNegative) {
  osal_time a, b;
  osal_time_now(&a);
  b = a;
  osal_time_add_ms(&b, 1500);
  EXPECT_EQ(osal_time_diff_ms(&b, &a), 1500);
  EXPECT_EQ(osal_time_diff_ms(&a, &b), 0);  // earlier minus later
  osal_time c = a;
  osal_time_add_ms(&c, -250);
  EXPECT_EQ(osal_time_diff_ms(&a, &c), 250);
  EXPECT_GE(c.nsec, 0);
  EXPECT_LT(c.nsec, 1000000000L);
}

// Binds a socket of the given type to ip:port (port 0: any); returns fd.
int bound_socket(int type, const char* ip, uint16_t port) {
  // A failed socket() hands -1 to bind, which then fails, so the function returns -1 either way.
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Errors are ignored: a failed getsockname leaves an all-zero address.
sockaddr_in local_name(int fd) {
  sockaddr_in a{};
  socklen_t l = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  return a;
}

// osal_socket_is_own returns 1 when the lookup ran and sets found to 1 only when a socket of this
// process matches address, port and type.
TEST(OsalOwner, OwnSocketMatchesByAddressAndPort) {
  int lst = bound_socket(SOCK_STREAM, "127.0.0.1", 0);
  ASSERT_GE(lst, 0);
  ASSERT_EQ(listen(lst, 4), 0);
  sockaddr_in srv = local_name(lst);

  // Our own client: the accepted peer is us.
  int cli = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(cli, reinterpret_cast<sockaddr*>(&srv), sizeof srv), 0);
  sockaddr_in peer{};
  socklen_t pl = sizeof peer;
  int acc = accept4(lst, reinterpret_cast<sockaddr*>(&peer), &pl, SOCK_CLOEXEC);
  ASSERT_GE(acc, 0);
  int found = -1;
  // peer is the client end cli, which belongs to this process.
  EXPECT_EQ(osal_socket_is_own(peer.sin_addr.s_addr, peer.sin_port, SOCK_STREAM, &found), 1);
  EXPECT_EQ(found, 1);
  found = -1;
  // Same address and port but SOCK_DGRAM: the lookup runs but finds nothing.
  EXPECT_EQ(osal_socket_is_own(peer.sin_addr.s_addr, peer.sin_port, SOCK_DGRAM, &found), 1);
  EXPECT_EQ(found, 0);  // wrong type

  // A foreign process connecting from a port that one of our sockets uses on
  // another address is not us.
  int decoy = bound_socket(SOCK_STREAM, "127.0.0.2", 0);
  ASSERT_GE(decoy, 0);
  uint16_t decoy_port = local_name(decoy).sin_port;
  pid_t child = fork();
  if (child == 0) {
    int c = bound_socket(SOCK_STREAM, "127.0.0.1", ntohs(decoy_port));
    if (c < 0) _exit(2);
    if (connect(c, reinterpret_cast<const sockaddr*>(&srv), sizeof srv) != 0) _exit(3);
    char b;
    // The child blocks here until the parent closes acc2 and then exits 0; exit codes 2 and 3 mark
    // a failed bind or connect.
    ssize_t r = read(c, &b, 1);  // hold the connection until the parent is done
    (void)r;
    _exit(0);
  }
  ASSERT_GT(child, 0);
  pl = sizeof peer;
  int acc2 = accept4(lst, reinterpret_cast<sockaddr*>(&peer), &pl, SOCK_CLOEXEC);
  ASSERT_GE(acc2, 0);
  EXPECT_EQ(peer.sin_port, decoy_port);
  found = -1;
  EXPECT_EQ(osal_socket_is_own(peer.sin_addr.s_addr, peer.sin_port, SOCK_STREAM, &found), 1);
  EXPECT_EQ(found, 0);
  // Closing acc2 gives the child end-of-file, so the waitpid below cannot hang.
  close(acc2);
  int st = 0;
  waitpid(child, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  for (int fd : {lst, cli, acc, decoy}) close(fd);
}

// Needs a network namespace with only loopback and the right to run ip; vtest0 is up with two
// addresses, vtest1 stays down, so only vtest0's two addresses may be reported.
TEST(OsalLocal, UpRunningNonLoopbackAddressesOnly) {
  // The sandbox starts with loopback alone.
  uint32_t list[4] = {0, 0, 0, 0};
  EXPECT_EQ(osal_local_ipv4(list, 4), 0);
  // vtest0 up and running (its peer is up, without an address); vtest1 down.
  ASSERT_EQ(system("ip link add vtest0 type veth peer name vtest0p && ip link set vtest0p up && "
                   "ip addr add 10.77.0.1/24 dev vtest0 && ip addr add 10.77.0.2/24 dev vtest0 && "
                   "ip link set vtest0 up && "
                   "ip link add vtest1 type veth peer name vtest1p && ip addr add 10.78.0.1/24 dev vtest1"),
            0);
  // Polls up to 50 times 20 ms, one second, until both addresses show as the carrier comes up.
  for (int i = 0; i < 50 && osal_local_ipv4(list, 4) < 2; ++i) osal_sleep_ms(20);  // carrier comes up
  uint32_t a1, a2;
  inet_pton(AF_INET, "10.77.0.1", &a1);
  inet_pton(AF_INET, "10.77.0.2", &a2);
  // list[0] is also an input: a nonzero value names an address to leave out, so it is cleared
  // before each full listing.
  list[0] = 0;
  ASSERT_EQ(osal_local_ipv4(list, 4), 2);
  EXPECT_EQ(list[0], a1);
  EXPECT_EQ(list[1], a2);
  list[0] = a1;  // leave this one out
  ASSERT_EQ(osal_local_ipv4(list, 4), 1);
  EXPECT_EQ(list[0], a2);
  list[0] = 0;
  // With capacity 1 only one address is returned even though two qualify.
  EXPECT_EQ(osal_local_ipv4(list, 1), 1);  // capacity bounds the list
}

}  // namespace
