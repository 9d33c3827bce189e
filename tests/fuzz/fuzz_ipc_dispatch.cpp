// Fuzz target: one IPC datagram from any local process, through the daemon's
// own dispatcher (VpnService::OnMessage) and action handler, with a
// recording SDK and host set-up in place of the real ones and every file
// path inside a private temporary directory. No socket is open: replies and
// notifications fail quietly.
//
// Properties: nothing throws or crashes; whatever the message, the host
// set-up is only ever stopped, never started, by a message alone.
#include <arpa/inet.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "ipc.h"
#include "l3vpn_config.h"
#include "log.h"
#include "message_handler.h"
#include "rt_protector.h"
#include "vpn_service.h"

namespace {

struct FakeHost : tunwarden::HostSetup {
  int starts = 0;
  int TunOpen(char* name, std::size_t cap) override {
    std::snprintf(name, cap, "tun9");
    return -1;
  }
  int ConfigTun(const char*, const HostNetConfig&) override { return 1; }
  int StartProtector(const HostNetConfig&, int fd, const char*, bool) override {
    ++starts;
    if (fd >= 0) close(fd);
    return 1;
  }
  void StopProtector(bool, bool) override {}
};

int status = VPN_IDLE;

velmora::SdkApi Sdk() {
  velmora::SdkApi c;
  c.start2 = [](const vpn_start_params&) { return 0; };
  c.stop = [] { return 0; };
  c.stop_with_flags = [](std::uint32_t) { return 0; };
  c.get_status = [] { return status; };
  c.set_status = [](int s) {
    status = s;
    return 0;
  };
  c.get_config = [](l3vpn_config*) {};
  c.get_traffic = [](std::uint64_t* s, std::uint64_t* r) {
    *s = 1;
    *r = 2;
    return 0;
  };
  c.get_value = [](int, char* buf, int cap) {
    if (cap > 0) std::snprintf(buf, static_cast<std::size_t>(cap), "v");
    return 0;
  };
  c.set_retry = [](int, int) {};
  c.reconnect = [] { return 0; };
  c.reconnect_with_dns = [](const char*) {};
  c.set_outside_proxy = [](int, const char*, int, const char*, const char*, const char*) { return 0; };
  c.get_server_ip = [](std::uint32_t* ip) {
    *ip = 0x0200a8c0;
    return 0;
  };
  c.get_server_ipv6 = [](char* buf, int cap) {
    if (cap > 0) buf[0] = '\0';
    return 0;
  };
  return c;
}

struct Daemon {
  FakeHost host;
  tunwarden::VpnService service{0, 1};
  tunwarden::MessageHandler handler;

  static tunwarden::DaemonPaths Paths() {
    static std::string dir = [] {
      char tmpl[] = "/tmp/vfuzz-ipc.XXXXXX";
      const char* d = mkdtemp(tmpl);
      return std::string(d ? d : "/nonexistent");
    }();
    tunwarden::DaemonPaths p;
    p.status_file = dir + "/VPNStatus";
    p.crash_dir = dir + "/crash";
    p.log_dir = dir + "/log/";
    p.wg_client_exe = dir + "/no-such-client";
    p.nmcli = {};
    p.ca_copy = dir + "/ca.copy";
    return p;
  }

  Daemon() : handler(service, Sdk(), host, Paths()) {
    service.SetActionHandler([this](int action, const Json::Value& msg, const Json::Value& data) {
      return handler.Handle(action, msg, data);
    });
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log_set_line_callback([](int, const char*) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Daemon* d = new Daemon;  // lives for the whole run
  // The server hands its handler a NUL-terminated text.
  std::string text(reinterpret_cast<const char*>(data), size);
  Corvane::IPC::Origin origin;
  origin.peer.sin_family = AF_INET;
  origin.peer.sin_port = htons(9);
  origin.uid = 0;  // as root: every action is reached
  const int rc = d->service.OnMessage(std::string_view(text.data(), text.size()), origin);
  FUZZ_CHECK(rc == 1 || rc == 2);
  FUZZ_CHECK(d->host.starts == 0);

  // The readers over whatever parsed.
  Json::Value v;
  if (Corvane::IPC::ParseMessage(text, v) && v.isObject()) {
    for (const std::string& key : v.getMemberNames()) {
      (void)Corvane::IPC::IntMember(v, key.c_str());
      (void)Corvane::IPC::UIntMember(v, key.c_str());
      (void)Corvane::IPC::StringMember(v, key.c_str());
      (void)Corvane::IPC::ObjectMember(v, key.c_str());
    }
  }
  return 0;
}
