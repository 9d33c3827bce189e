// A stand-in daemon for tunpilot's tests: the real IPC server in-process on
// the daemon's port. It answers VpnStatus with `status` (no answer while it
// is -1) and records the last VpnStart and VpnStop; a VpnStop makes it idle
// unless `stop_goes_idle` is cleared. It keeps the monitor ports registered
// with it; when `fail_start_with` is set, a VpnStart is answered by a
// connect-failed notification with that error to each of them.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <mutex>
#include <string_view>
#include <vector>

#include "ipc.h"

namespace vtest {

class FakeDaemon : public Corvane::IPC::IMsgHandler {
 public:
  explicit FakeDaemon(int initial_status = 0) : status(initial_status) {
    EXPECT_EQ(server_.Start(0), 0);
    server_.SetHandler(this);
    EXPECT_FALSE(server_.Run());
  }
  ~FakeDaemon() override { server_.Stop(1); }
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  int OnMessage(std::string_view msg, const Corvane::IPC::Origin& origin) override {
    using namespace Corvane::IPC;
    Json::Value v;
    if (!ParseMessage(msg, v)) return 1;
    const int action = static_cast<int>(IntMember(ObjectMember(v, "data"), "action"));
    std::lock_guard<std::mutex> lk(mutex_);
    if (action == static_cast<int>(Action::Register)) {
      ports_.push_back(static_cast<std::uint16_t>(UIntMember(ObjectMember(v, "data"), "port")));
      server_.Reply(origin, ToText(MakeEnvelope("register success", Action::Register)));
    }
    if (action == static_cast<int>(Action::VpnStart)) {
      start_ = v;
      if (fail_start_with != 0) {
        Json::Value n = MakeEnvelope("vpn connect failed", Action::Notify);
        n["data"]["callback"] = 2;  // VPN_CB_CONNECT_FAILED
        n["data"]["error"] = fail_start_with.load();
        for (std::uint16_t p : ports_) server_.SendTo(ToText(n), p);
      }
    }
    if (action == static_cast<int>(Action::VpnStop)) {
      stop_ = v;
      if (stop_goes_idle) status = 0;
    }
    if (action == static_cast<int>(Action::VpnStatus) && status >= 0) {
      Json::Value r = MakeEnvelope("vpn current status", Action::VpnStatus);
      r["data"]["status"] = status.load();
      server_.Reply(origin, ToText(r));
    }
    return 1;
  }
  Json::Value Start() {
    std::lock_guard<std::mutex> lk(mutex_);
    return start_;
  }
  Json::Value Stop() {
    std::lock_guard<std::mutex> lk(mutex_);
    return stop_;
  }

  std::vector<std::uint16_t> Ports() {
    std::lock_guard<std::mutex> lk(mutex_);
    return ports_;
  }

  std::atomic<int> status;
  std::atomic<bool> stop_goes_idle{true};
  std::atomic<int> fail_start_with{0};

 private:
  std::mutex mutex_;
  Json::Value start_, stop_;
  std::vector<std::uint16_t> ports_;
  Corvane::IPC::Server server_{Corvane::IPC::kDefaultPort, 0};
};

}  // namespace vtest
