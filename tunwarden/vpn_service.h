// The daemon's service object: it owns the IPC server and handles every
// message that arrives on it.
//
// Locking: `dispatch_mutex_` serialises the reading of messages, whichever
// thread receives them (UDP, TCP, the long-poll channel), and every action
// that answers. Actions that answer nothing and may have to wait for the
// tunnel thread (start, stop, reconnect and the like) run, in arrival order,
// on an action thread of their own once it is switched on (the daemon does):
// the receive threads never wait for the tunnel, so status requests are
// answered during any stop. `state_mutex_` guards the registered ports and
// the site texts and is held only while copying them, so SDK callbacks
// (tunnel thread) can read them at any time.
#pragma once

#include <json/json.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ipc.h"
#include "longpoll.h"

namespace tunwarden {

class VpnService : public Corvane::IPC::IMsgHandler,
                   public Corvane::IPC::Server,
                   public Corvane::IPC::LongPollClient {
 public:
  using Origin = Corvane::IPC::Origin;

  // The daemon's one instance; never destroyed, so threads still running at
  // exit never meet a destroyed service.
  static VpnService& Instance();

  explicit VpnService(std::uint16_t port = Corvane::IPC::kDefaultPort, int no_port_file = 0);
  ~VpnService() override;

  int OnMessage(std::string_view msg, const Origin& origin) override;
  // A message from the long-poll channel: dispatched like any other, its
  // replies posted back on the channel.
  int OnLongPollMsg(const Json::Value& msg) override;
  // Runs one parsed message; 2 for Kill, else 1. Never throws.
  int Dispatch(const Json::Value& msg, const Origin& origin);

  // Sends a notification text to every registered monitor port, then posts
  // it on the long-poll channel.
  void NotifyClients(const std::string& text);

  // Stops a running tunnel (signals, and on the way out after Kill). Actions
  // still queued are dropped: the daemon is ending. The wait for the tunnel
  // thread is bounded and holds no lock of the service.
  void StopTunnel();

  // Runs the queued actions (see above) on a thread of their own from now
  // on. False when the thread could not be started (actions then run on the
  // receive threads, as before).
  bool StartActionThread();
  // Waits until every action queued so far has run; for tests.
  void DrainActionsForTest();
  // Queued actions waiting to run at most; more are dropped with a log line.
  static constexpr std::size_t kMaxQueuedActions = 64;

  // Receives the actions this class does not handle itself; returns the
  // reply (without "sender"/"receiver") or a null value. Set before Run.
  using ActionHandler = std::function<Json::Value(int action, const Json::Value& msg, const Json::Value& data)>;
  void SetActionHandler(ActionHandler handler) { action_handler_ = std::move(handler); }

  std::vector<std::uint16_t> MonitorPorts() const;
  std::string SiteName() const;
  std::string Host() const;
  void SetSite(const std::string& name, const std::string& host);

 private:
  using ActionFn = void (VpnService::*)(const Json::Value& msg, const Json::Value& data, const Origin& origin);
  struct ActionEntry {
    int action;
    ActionFn fn;
  };
  static const ActionEntry kActions[];

  int DispatchLocked(const Json::Value& msg, const Origin& origin);
  // Adds "sender" "daemon" and the request's "sender" as "receiver", then
  // replies on the origin's path.
  void ReplyWithSender(const Json::Value& request, Json::Value reply, const Origin& origin);
  void Send(const Origin& origin, const Json::Value& reply);

  void DoRegister(const Json::Value& msg, const Json::Value& data, const Origin& origin);
  void DoUnRegister(const Json::Value& msg, const Json::Value& data, const Origin& origin);
  void DoVpnStatus(const Json::Value& msg, const Json::Value& data, const Origin& origin);
  void DoSetLogLevel(const Json::Value& msg, const Json::Value& data, const Origin& origin);
  void DoVPNResume(const Json::Value& msg, const Json::Value& data, const Origin& origin);
  void DoNothing(const Json::Value& msg, const Json::Value& data, const Origin& origin);
  // Actions whose handling is not built yet: logged and otherwise ignored.
  void DoPending(const Json::Value& msg, const Json::Value& data, const Origin& origin);

  // Queues an action without a reply for the action thread; false when
  // there is none running.
  bool Defer(int action, const Json::Value& msg, const Json::Value& data);
  void ActionLoop();

  struct QueuedAction {
    int action;
    Json::Value msg, data;
  };
  std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::deque<QueuedAction> queue_;
  bool action_thread_on_ = false;
  bool closing_ = false;
  bool quit_ = false;        // the service is being destroyed
  std::size_t running_ = 0;  // actions taken off the queue and not done
  std::thread action_thread_;

  ActionHandler action_handler_;
  std::mutex dispatch_mutex_;
  mutable std::mutex state_mutex_;
  std::vector<std::uint16_t> ports_;
  std::string site_name_;
  std::string host_;
};

}  // namespace tunwarden
