// Fuzz target: one datagram from the route monitor's netlink socket, walked
// by a route protector that is active on a real TUN device. Runs only inside
// the sandbox (its set-up adds an interface and routes).
//
// Property: any datagram, at any length and alignment, is walked without
// reading past it (the sanitizers watch every read).
#include <arpa/inet.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "host_command.h"
#include "log.h"
#include "rt_protector.h"
#include "tun_device.h"

namespace {

std::atomic<int> reconnects{0};

bool Ip(std::initializer_list<std::string_view> args) {
  CommandLine c("ip");
  c.Args(args);
  return RunCommandOk(c);
}

RTProtector* Active() {
  const char* in = std::getenv("VSANDBOX");
  if (!in || std::string(in) != "1") {
    std::fprintf(stderr, "fuzz_netlink: run it inside tools/sandbox/vsandbox\n");
    std::abort();
  }
  char tmpl[] = "/tmp/vfuzz-nl.XXXXXX";
  const char* dir = mkdtemp(tmpl);
  FUZZ_CHECK(dir != nullptr);
  Ip({"link", "add", "eth0", "type", "veth", "peer", "name", "eth0p"});
  Ip({"link", "set", "eth0p", "up"});
  Ip({"addr", "add", "192.0.2.10/24", "dev", "eth0"});
  Ip({"link", "set", "eth0", "up"});
  Ip({"route", "add", "default", "via", "192.0.2.1"});
  HostPaths paths;
  paths.resolv = std::string(dir) + "/resolv.conf";
  paths.hosts = std::string(dir) + "/hosts";
  paths.proxy_dns = std::string(dir) + "/dns";
  paths.proxy_hostmap = std::string(dir) + "/hostmap";
  paths.nmcli_list = std::string(dir) + "/dns0";
  paths.nmcli_show = std::string(dir) + "/dns1";
  for (const std::string* f : {&paths.resolv, &paths.hosts}) {
    FILE* fp = std::fopen(f->c_str(), "we");
    FUZZ_CHECK(fp != nullptr);
    std::fputs("# test\n", fp);
    std::fclose(fp);
  }
  HostNetConfig cfg;
  cfg.client_ipv4 = htonl(0x0a080002);  // 10.8.0.2
  cfg.server_ipv4 = htonl(0xc6336407);  // 198.51.100.7
  cfg.include4 = {{htonl(0x0a000000), htonl(0xff000000)}};
  char tun[16] = {};
  const int fd = tun_open(tun, sizeof tun);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(ConfigTunDevice(tun, cfg) == 0);
  auto* p = new RTProtector;  // lives for the whole run
  p->SetPaths(paths);
  p->SetSessionOps({[] { return true; }, [] { return false; }, [] { ++reconnects; }});
  FUZZ_CHECK(p->Start(cfg, fd, tun, false) == 0);
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log_set_line_callback([](int, const char*) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static RTProtector* p = Active();
  static std::int64_t now = 1000;
  // The receive buffer hands over any length at any alignment.
  std::vector<std::uint8_t> shifted(size + 1);
  if (size) std::memcpy(shifted.data() + 1, data, size);
  p->HandleNetlink(shifted.data() + 1, size, now);
  now += 5;
  (void)p->Snapshot();
  return 0;
}
