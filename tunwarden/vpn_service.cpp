/*
 * Handles the daemon's IPC messages. Socket texts arrive through OnMessage, which parses them, and
 * long-poll messages through OnLongPollMsg; both meet in Dispatch, which runs one message at a
 * time under dispatch_mutex_. DispatchLocked answers Kill itself and otherwise looks the action up
 * in kActions: a few actions, such as register and status, are handled here, and the rest go
 * through DoPending to the action handler. Of those, the ones that answer run at once and reply on
 * the origin's path. The others are queued by Defer for the thread that ActionLoop runs once
 * StartActionThread has been called, until StopTunnel closes that queue for good.
 */
#include "vpn_service.h"

#include <algorithm>
#include <exception>
#include <system_error>

#include "l3vpn.h"
#include "log.h"
#include "message_handler.h"

namespace tunwarden {

using Corvane::IPC::Action;
using Corvane::IPC::IntMember;
using Corvane::IPC::Member;
using Corvane::IPC::ObjectMember;
using Corvane::IPC::UIntMember;

namespace {
// Dispatch's result for Kill; every other message, handled, refused or unparsable, gives
// kContinue.
constexpr int kKillResult = 2;
constexpr int kContinue = 1;

constexpr int A(Action a) { return static_cast<int>(a); }

// The handler's actions that answer: they stay on the receive thread.
bool Answers(int action) {
  // Only these three pending actions run inline under dispatch_mutex_, so their reply can go back
  // on the origin's path; every other pending action is deferred, and its reply is dropped.
  return action == A(Action::VpnConfig) || action == A(Action::VpnStatistics) || action == A(Action::GetMessage);
}
}  // namespace

// Searched in order by DispatchLocked, after Kill has been caught. The bare numbers 18, 26 and 28
// map to DoNothing, so they are taken silently instead of being logged as unknown.
const VpnService::ActionEntry VpnService::kActions[] = {
    {A(Action::Register), &VpnService::DoRegister},
    {A(Action::UnRegister), &VpnService::DoUnRegister},
    {A(Action::VpnStart), &VpnService::DoPending},
    {A(Action::VpnStop), &VpnService::DoPending},
    {A(Action::VpnStatus), &VpnService::DoVpnStatus},
    {A(Action::SetLogLevel), &VpnService::DoSetLogLevel},
    {A(Action::VpnConfig), &VpnService::DoPending},
    {A(Action::VpnStatistics), &VpnService::DoPending},
    {A(Action::SetLogPath), &VpnService::DoPending},
    {A(Action::VPNResume), &VpnService::DoVPNResume},
    {18, &VpnService::DoNothing},
    {A(Action::StatusReport), &VpnService::DoPending},
    {A(Action::ShowFarview), &VpnService::DoPending},
    {A(Action::GetMessage), &VpnService::DoPending},
    {A(Action::SetRetry), &VpnService::DoPending},
    {26, &VpnService::DoNothing},
    {A(Action::Reconnect), &VpnService::DoPending},
    {28, &VpnService::DoNothing},
    {A(Action::SwitchWireGuard), &VpnService::DoPending},
    {A(Action::ChangeTunnelDns), &VpnService::DoPending},
    {A(Action::ReconnectWithNewDNS), &VpnService::DoPending},
};

VpnService& VpnService::Instance() {
  // Allocated on the first call and never deleted, so ~VpnService never runs for this instance and
  // its action thread lives until exit.
  static VpnService* service = new VpnService();
  return *service;
}

VpnService::VpnService(std::uint16_t port, int no_port_file)
    : Server(port, no_port_file), LongPollClient("daemon", Corvane::IPC::kLongPollPort) {}

// Stops the poll first so no long-poll message arrives, then sets quit_ and empties the queue. An
// action that is already running finishes, no queued one starts, and the join waits for it.
VpnService::~VpnService() {
  StopPoll(1);
  {
    std::lock_guard<std::mutex> lk(queue_mutex_);
    quit_ = true;
    queue_.clear();
  }
  queue_cv_.notify_all();
  if (action_thread_.joinable()) action_thread_.join();
}

int VpnService::OnMessage(std::string_view msg, const Origin& origin) {
  Json::Value value;
  if (!Corvane::IPC::ParseMessage(msg, value)) {
    LOGE("failed to parse msg [%s]\n", LogText(msg).c_str());
    return kContinue;
  }
  return Dispatch(value, origin);
}

int VpnService::OnLongPollMsg(const Json::Value& msg) {
  Origin origin;
  origin.kind = Origin::Kind::LongPoll;
  return Dispatch(msg, origin);
}

int VpnService::Dispatch(const Json::Value& msg, const Origin& origin) {
  try {
    // The guard lives inside the try, so an exception from a handler releases dispatch_mutex_
    // before it is logged, and the message still counts as handled.
    std::lock_guard<std::mutex> lk(dispatch_mutex_);
    return DispatchLocked(msg, origin);
  } catch (const std::exception& e) {
    LOGE("failed to handle msg: %s\n", e.what());
  } catch (...) {
    LOGE("failed to handle msg\n");
  }
  return kContinue;
}

int VpnService::DispatchLocked(const Json::Value& msg, const Origin& origin) {
  const Json::Value& data = ObjectMember(msg, "data");
  if (data.isNull()) return kContinue;  // no "data": not a message of ours
  const std::int64_t wide = IntMember(data, "action");
  // An action outside the int range becomes -1 instead of being truncated, so a value such as
  // 4294967297 cannot wrap onto action 1.
  const int action = wide < INT32_MIN || wide > INT32_MAX ? -1 : static_cast<int>(wide);
  if (action == A(Action::Kill)) {
    LOGI("tunwarden receive ipc message: Kill\n");
    return kKillResult;
  }
  for (const ActionEntry& e : kActions) {
    if (e.action == action) {
      (this->*e.fn)(msg, data, origin);
      return kContinue;
    }
  }
  LOGE("unknown message type [%d].\n", action);
  return kContinue;
}

void VpnService::Send(const Origin& origin, const Json::Value& reply) {
  if (origin.kind == Origin::Kind::LongPoll) {
    (void)Post(Corvane::IPC::ToText(reply));  // best-effort, as every post
    return;
  }
  Reply(origin, Corvane::IPC::ToText(reply));
}

void VpnService::ReplyWithSender(const Json::Value& request, Json::Value reply, const Origin& origin) {
  reply["sender"] = "daemon";
  const Json::Value& sender = Member(request, "sender");
  reply["receiver"] = sender.isString() ? sender : Json::Value();
  Send(origin, reply);
}

void VpnService::DoRegister(const Json::Value&, const Json::Value& data, const Origin& origin) {
  const std::uint64_t port = UIntMember(data, "port");
  // Port 0 or 70000 is refused without a reply. A port already registered is not added twice but
  // still gets the success reply.
  if (port == 0 || port > 65535) {
    LOGE("tunwarden receive ipc message: Register, invalid port\n");
    return;
  }
  {
    std::lock_guard<std::mutex> lk(state_mutex_);
    const auto p = static_cast<std::uint16_t>(port);
    if (std::find(ports_.begin(), ports_.end(), p) == ports_.end()) ports_.push_back(p);
  }
  LOGI("tunwarden receive ipc message: Register, port: %u\n", static_cast<unsigned>(port));
  Send(origin, Corvane::IPC::MakeEnvelope("register success", Action::Register));
}

void VpnService::DoUnRegister(const Json::Value&, const Json::Value& data, const Origin&) {
  const std::uint64_t port = UIntMember(data, "port");
  LOGI("tunwarden receive ipc message: UnRegister, port: %u\n", static_cast<unsigned>(port));
  if (port == 0 || port > 65535) return;
  std::lock_guard<std::mutex> lk(state_mutex_);
  auto it = std::find(ports_.begin(), ports_.end(), static_cast<std::uint16_t>(port));
  if (it != ports_.end()) ports_.erase(it);
}

void VpnService::DoVpnStatus(const Json::Value& msg, const Json::Value&, const Origin& origin) {
  Json::Value reply = Corvane::IPC::MakeEnvelope("vpn current status", Action::VpnStatus);
  reply["data"]["status"] = varlo_vpn_get_status();
  Json::Value site(Json::objectValue);
  site["name"] = SiteName();
  site["host"] = Host();
  reply["data"]["site"] = site;
  ReplyWithSender(msg, reply, origin);
}

void VpnService::DoSetLogLevel(const Json::Value&, const Json::Value& data, const Origin&) {
  const std::int64_t level = IntMember(ObjectMember(data, "log"), "level");
  // Only levels 0 to 3 reach the SDK. The clamp only keeps the logged number within int: 5 is
  // logged as 5 and refused.
  if (level < 0 || level > 3) {
    LOGE("invalid log level [%d] was received.\n",
         static_cast<int>(std::clamp<std::int64_t>(level, INT32_MIN, INT32_MAX)));
    return;
  }
  varlo_vpn_set_log_level(static_cast<int>(level), 0);
  LOGI("log level has been changed to [%d].\n", static_cast<int>(level));
}

void VpnService::DoVPNResume(const Json::Value&, const Json::Value&, const Origin&) {
  LOGI("tunwarden receive ipc message: VPNResume\n");
}

void VpnService::DoNothing(const Json::Value&, const Json::Value&, const Origin&) {}

void VpnService::DoPending(const Json::Value& msg, const Json::Value& data, const Origin& origin) {
  const int action = static_cast<int>(IntMember(data, "action"));
  // With a handler, every action not in Answers goes to the action thread. Defer returns false
  // only when that thread is not on, and then the action runs here, inline.
  if (action_handler_ && !Answers(action) && Defer(action, msg, data)) return;
  if (action_handler_) {
    Json::Value reply = action_handler_(action, msg, data);
    if (!reply.isNull()) ReplyWithSender(msg, reply, origin);
    return;
  }
  LOGW("tunwarden receive ipc message: action %d is not handled by this daemon yet\n",
       static_cast<int>(IntMember(data, "action")));
}

void VpnService::NotifyClients(const std::string& text) {
  // MonitorPorts copies the list under state_mutex_, so the sends hold no lock; a Register made
  // during them is seen by the next notification.
  for (std::uint16_t port : MonitorPorts()) SendTo(text, port);
  (void)Post(text);  // notifications are best-effort
}

void VpnService::StopTunnel() {
  {
    std::lock_guard<std::mutex> lk(queue_mutex_);
    // closing_ is never cleared: from now on Defer swallows every action, so no start queued later
    // can run after this stop.
    closing_ = true;
    if (!queue_.empty()) LOGI("tunwarden: %zu queued actions dropped, the daemon is ending\n", queue_.size());
    queue_.clear();
  }
  queue_cv_.notify_all();
  // The queue lock is released before the SDK is touched, so the stop's wait blocks no thread on
  // queue_mutex_. An action the loop is already running is not waited for.
  int status = varlo_vpn_get_status();
  if (status != VPN_IDLE && status != VPN_STOPPED) varlo_vpn_stop();
}

bool VpnService::StartActionThread() {
  std::lock_guard<std::mutex> lk(queue_mutex_);
  // A second call starts no second thread. action_thread_on_ is set only after the thread exists,
  // so Defer never queues for a thread that failed to start.
  if (action_thread_on_) return true;
  try {
    action_thread_ = std::thread([this] { ActionLoop(); });
  } catch (const std::system_error&) {
    LOGE("tunwarden: failed to start the action thread\n");
    return false;
  }
  action_thread_on_ = true;
  return true;
}

bool VpnService::Defer(int action, const Json::Value& msg, const Json::Value& data) {
  {
    std::lock_guard<std::mutex> lk(queue_mutex_);
    if (!action_thread_on_) return false;
    if (closing_) return true;  // the daemon is ending: nothing more runs
    // With 64 actions waiting, the 65th is logged and dropped. One already taken by the loop does
    // not count.
    if (queue_.size() >= kMaxQueuedActions) {
      LOGE("tunwarden: too many actions waiting, action %d dropped\n", action);
      return true;
    }
    queue_.push_back({action, msg, data});
  }
  queue_cv_.notify_all();
  return true;
}

void VpnService::ActionLoop() {
  for (;;) {
    QueuedAction next;
    {
      std::unique_lock<std::mutex> lk(queue_mutex_);
      // Only the destructor sets quit_. It is checked before the queue, so actions still queued
      // are abandoned.
      queue_cv_.wait(lk, [this] { return quit_ || !queue_.empty(); });
      if (quit_) return;
      next = std::move(queue_.front());
      queue_.pop_front();
      // running_ covers the time between taking an action off the queue and its end, so
      // DrainActionsForTest cannot return while the queue is empty but an action still runs.
      ++running_;
    }
    try {
      (void)action_handler_(next.action, next.msg, next.data);  // these actions answer nothing
    } catch (const std::exception& e) {
      LOGE("failed to handle msg: %s\n", e.what());
    } catch (...) {
      LOGE("failed to handle msg\n");
    }
    {
      std::lock_guard<std::mutex> lk(queue_mutex_);
      --running_;
    }
    queue_cv_.notify_all();
  }
}

void VpnService::DrainActionsForTest() {
  std::unique_lock<std::mutex> lk(queue_mutex_);
  queue_cv_.wait(lk, [this] { return queue_.empty() && running_ == 0; });
}

std::vector<std::uint16_t> VpnService::MonitorPorts() const {
  std::lock_guard<std::mutex> lk(state_mutex_);
  return ports_;
}

std::string VpnService::SiteName() const {
  std::lock_guard<std::mutex> lk(state_mutex_);
  return site_name_;
}

std::string VpnService::Host() const {
  std::lock_guard<std::mutex> lk(state_mutex_);
  return host_;
}

void VpnService::SetSite(const std::string& name, const std::string& host) {
  std::lock_guard<std::mutex> lk(state_mutex_);
  site_name_ = name;
  host_ = host;
}

}  // namespace tunwarden
