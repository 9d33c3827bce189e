// A stand-in daemon for the prompt tests: the real IPC server in-process.
#pragma once

#include <json/json.h>

#include <atomic>
#include <mutex>
#include <string_view>

#include "ipc.h"
#include "l3vpn.h"

namespace prompts_test {

using namespace Corvane::IPC;

// Answers VpnStatus with `status` (no answer while it is -1) and records
// VpnStart; a VpnStop makes it idle.
class FakeDaemon : public IMsgHandler {
 public:
  FakeDaemon() {
    EXPECT_EQ(server_.Start(0), 0);
    server_.SetHandler(this);
    EXPECT_FALSE(server_.Run());
  }
  ~FakeDaemon() override { server_.Stop(1); }
  int OnMessage(std::string_view msg, const Origin& origin) override {
    Json::Value v;
    if (!ParseMessage(msg, v)) return 1;
    const int action = static_cast<int>(IntMember(ObjectMember(v, "data"), "action"));
    if (action == 6) {
      std::lock_guard<std::mutex> lk(mutex_);
      start_ = v;
    }
    if (action == 7) status = 0;
    if (action == 8 && status >= 0) {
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
  std::atomic<int> status{VPN_CONNECTED};

 private:
  std::mutex mutex_;
  Json::Value start_;
  Server server_{kDefaultPort, 0};
};

}  // namespace prompts_test
