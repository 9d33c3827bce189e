// Every suite runs inside the sandbox runner: check that it really does.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

TEST(Sandbox, RunsInPrivateNamespaces) {
  ASSERT_STREQ(std::getenv("VSANDBOX"), "1") << "test binary was not started by the sandbox runner";
  // A fresh PID namespace: our ancestor, the runner, is PID 1.
  EXPECT_NE(getpid(), 1);
  std::ifstream stat("/proc/1/cmdline");
  std::string cmd;
  std::getline(stat, cmd, '\0');
  EXPECT_NE(cmd.find("bash"), std::string::npos);
  // Only loopback in the network namespace.
  struct if_nameindex* ifs = if_nameindex();
  ASSERT_NE(ifs, nullptr);
  int count = 0;
  for (auto* p = ifs; p->if_index != 0; ++p) {
    ++count;
    EXPECT_STREQ(p->if_name, "lo");
  }
  if_freenameindex(ifs);
  EXPECT_EQ(count, 1);
}

TEST(Sandbox, FixedPortIsFree) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(65432);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  close(s);
}

TEST(Sandbox, HostFilesAreWritable) {
  std::ofstream h("/etc/hosts", std::ios::app);
  ASSERT_TRUE(h.good());
  h << "192.0.2.10 only-in-sandbox\n";
  h.close();
  std::ofstream v("/var/log/Velmora/probe");
  EXPECT_TRUE(v.good());
}
