// A stand-in daemon for tunpilot's tests: the real IPC server in-process on
// the daemon's port. It answers VpnStatus with `status` (no answer while it
// is -1) and records the last VpnStart and VpnStop; a VpnStop makes it idle
// unless `stop_goes_idle` is cleared.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <mutex>
#include <string_view>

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
    if (action == static_cast<int>(Action::VpnStart)) start_ = v;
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

  std::atomic<int> status;
  std::atomic<bool> stop_goes_idle{true};

 private:
  std::mutex mutex_;
  Json::Value start_, stop_;
  Corvane::IPC::Server server_{Corvane::IPC::kDefaultPort, 0};
};

}  // namespace vtest
