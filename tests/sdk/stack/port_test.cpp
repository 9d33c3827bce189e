// The user-space stack's system port: mailboxes of 8192 slots (a post to a
// full one waits, a try-post fails, each with its text), semaphore and
// mailbox waits that answer the time waited or the time-out marker, and the
// abort on an invalid mailbox or semaphore.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <string>
#include <thread>

#include "lwip/sys.h"

namespace {

constexpr int kSlots = 8192;

TEST(StackPort, FullMailboxRefusesATryPostAndMakesAPostWait) {
  sys_init();
  sys_mbox_t box = nullptr;
  ASSERT_EQ(sys_mbox_new(&box, 16), ERR_OK);  // the size asked for is not the size given
  int token = 0;
  for (int i = 0; i < kSlots; ++i) ASSERT_EQ(sys_mbox_trypost(&box, &token), ERR_OK) << i;

  testing::internal::CaptureStdout();
  EXPECT_EQ(sys_mbox_trypost(&box, &token), ERR_MEM);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "!!!!!!!!! sys_mbox_trypost: mbox overflow!\n");

  testing::internal::CaptureStdout();
  int last = 0;
  std::thread poster([&] { sys_mbox_post(&box, &last); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  void* msg = nullptr;
  EXPECT_NE(sys_arch_mbox_fetch(&box, &msg, 1000), SYS_ARCH_TIMEOUT);  // frees one slot
  poster.join();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "!!!!!!!!! sys_mbox_post: mbox overflow, wait!\n!!!!!!!!! sys_mbox_post: mbox overflow, wait end!\n");

  // First in, first out: the waiting post's message comes last.
  for (int i = 1; i < kSlots; ++i) ASSERT_EQ(sys_arch_mbox_tryfetch(&box, &msg), 0u);
  ASSERT_EQ(sys_arch_mbox_tryfetch(&box, &msg), 0u);
  EXPECT_EQ(msg, &last);
  EXPECT_EQ(sys_arch_mbox_tryfetch(&box, &msg), SYS_MBOX_EMPTY);
  sys_mbox_free(&box);
  EXPECT_FALSE(sys_mbox_valid(&box));
}

TEST(StackPort, WaitsAnswerTheTimeWaitedOrTheTimeOut) {
  sys_init();
  sys_sem_t sem = nullptr;
  ASSERT_EQ(sys_sem_new(&sem, 0), ERR_OK);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(sys_arch_sem_wait(&sem, 80), SYS_ARCH_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(75));

  std::thread signaller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    sys_sem_signal(&sem);
  });
  const u32_t waited = sys_arch_sem_wait(&sem, 5000);
  signaller.join();
  EXPECT_GE(waited, 100u);
  EXPECT_LT(waited, 2000u);
  sys_sem_free(&sem);

  sys_mbox_t box = nullptr;
  ASSERT_EQ(sys_mbox_new(&box, 1), ERR_OK);
  void* msg = nullptr;
  EXPECT_EQ(sys_arch_mbox_fetch(&box, &msg, 60), SYS_ARCH_TIMEOUT);
  const u32_t before = sys_now();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_GE(sys_now() - before, 45u);
  sys_mbox_free(&box);
}

TEST(StackPortDeathTest, InvalidMailboxOrSemaphoreAbortsWithTheAssertionText) {
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  sys_mbox_t box = nullptr;
  sys_sem_t sem = nullptr;
  int token = 0;
  // The texts go to standard output; the child sends it where the death
  // test looks.
  EXPECT_EXIT(
      {
        dup2(2, 1);
        sys_mbox_post(&box, &token);
      },
      testing::KilledBySignal(SIGABRT), "Assertion \"invalid mbox\" failed at line [0-9]+ in ");
  EXPECT_EXIT(
      {
        dup2(2, 1);
        sys_sem_signal(&sem);
      },
      testing::KilledBySignal(SIGABRT), "Assertion \"invalid sem\" failed at line [0-9]+ in ");
}

}  // namespace
