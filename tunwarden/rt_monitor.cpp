// The route table monitor of RTProtector: an rtnetlink socket watched by one
// thread for the life of the daemon.
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "log.h"
#include "rt_protector.h"
#include "text_util.h"

namespace {

// The poll timeout. The loop wakes at least this often to check the quit and stop flags and to run
// timed work through RunPending, even when no descriptor is readable.
constexpr int kPollMs = 500;
// recvfrom is given this length, so a longer datagram arrives cut to it. HandleNetlink drops any
// length above it.
constexpr std::size_t kRecvRoom = 8192;

}  // namespace

// The pipe only wakes the monitor's poll, and it is non-blocking so the drain loop ends on an
// empty pipe. When pipe2 fails, both ends stay -1 and the monitor polls the netlink socket alone,
// so it sees stop and quit requests only at the next timeout.
RTProtector::RTProtector() {
  if (pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    wake_pipe_[0] = wake_pipe_[1] = -1;
    LOGE("create wake pipe: %s, [%d]\n", strerror(errno), errno);
  }
}

// The quit flag is set first, so the woken monitor takes its quiet exit path instead of
// RestoreAndExit. The destructor then waits at most 300 × 10 ms = 3 s for the monitor to report
// itself stopped.
RTProtector::~RTProtector() {
  quit_monitor_ = true;
  if (wake_pipe_[1] >= 0) {
    ssize_t r = write(wake_pipe_[1], "q", 1);
    (void)r;
  }
  // The monitor notices within one poll period.
  for (int i = 0; i < 300 && monitor_running_.load(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The pipe is closed only once the monitor has stopped. A detached monitor that is still running
  // would otherwise poll a closed or reused descriptor.
  if (!monitor_running_.load()) {
    if (wake_pipe_[0] >= 0) close(wake_pipe_[0]);
    if (wake_pipe_[1] >= 0) close(wake_pipe_[1]);
  }
  std::lock_guard<std::mutex> lk(mu_);
  if (tun_fd_ != -1) close(tun_fd_);
}

// A separate mutex keeps two concurrent calls from both seeing the monitor stopped and starting
// two threads. A call made while the monitor runs returns 0. The socket joins the link, notify,
// IPv4 address and IPv4 route groups.
int RTProtector::StartMonitor() {
  std::lock_guard<std::mutex> guard(monitor_start_mu_);
  if (monitor_running_.load()) {
    LOGI("route table monitor thread is already running.");
    return 0;
  }
  Corvane::IPC::UniqueFd fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd) {
    LOGE("create netlink socket: %s, [%d]\n", strerror(errno), errno);
    return 1;
  }
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_pid = 0;  // the kernel assigns a unique port id
  local.nl_groups = RTMGRP_LINK | RTMGRP_NOTIFY | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    LOGE("bind netlink socket: %s, [%d]\n", strerror(errno), errno);
    return 1;
  }
  LOGI("netlink socket %d has been established.\n", fd.get());
  // Set before the thread exists, so a racing start or the destructor already counts the monitor
  // as running. It is cleared again if std::thread throws.
  monitor_running_ = true;
  try {
    // The thread takes the socket; a thread that cannot start closes it.
    std::thread(&RTProtector::MonitorLoop, this, std::move(fd)).detach();
  } catch (const std::system_error& e) {
    monitor_running_ = false;
    LOGE("create route table monitor failed.\n");
    return 1;
  }
  LOGI("create route table monitor thread succeeded.\n");
  return 0;
}

// Only sets an atomic and writes one byte. The woken monitor then leaves its loop and runs
// RestoreAndExit, unless the destructor's quit is also set.
void RTProtector::RequestStop() {
  // Only async-signal-safe work here; the monitor closes its own socket.
  stop_requested_.store(true);
  if (wake_pipe_[1] >= 0) {
    ssize_t r = write(wake_pipe_[1], "s", 1);
    (void)r;
  }
}

// Each pass polls both descriptors, then checks the quit flag before errors and the stop flag
// after them. It empties the pipe, runs due timed work, and only then reads one kernel datagram.
// When RunPending fires a reconnect, the datagram stays queued for the next pass.
void RTProtector::MonitorLoop(Corvane::IPC::UniqueFd nl_fd) {
  // uint32_t elements give the buffer 4-byte alignment.
  auto buf = std::make_unique<std::uint32_t[]>(kRecvRoom / sizeof(std::uint32_t));
  for (;;) {
    pollfd p[2] = {{nl_fd.get(), POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    int r = poll(p, wake_pipe_[0] >= 0 ? 2 : 1, kPollMs);
    if (quit_monitor_.load()) break;
    // EINTR just repeats the pass. Any other poll error ends the monitor without restoring
    // anything, unless a stop was requested.
    if (r < 0 && errno != EINTR) {
      if (stop_requested_.load()) break;
      LOGW("netlink select failed error %s [%d]\n", strerror(errno), errno);
      nl_fd.reset();
      monitor_running_ = false;
      return;
    }
    if (stop_requested_.load()) break;
    // Several wake bytes collapse into one wake. Reading until read stops returning data leaves no
    // byte behind to wake the next poll at once.
    if (r > 0 && (p[1].revents & POLLIN)) {
      char drain[16];
      while (read(wake_pipe_[0], drain, sizeof drain) > 0) {
      }
    }
    std::int64_t now = MonotonicSeconds();
    if (RunPending(now)) continue;
    if (r > 0 && (p[0].revents & POLLIN)) {
      sockaddr_nl from{};
      socklen_t flen = sizeof from;
      ssize_t n =
          recvfrom(nl_fd.get(), buf.get(), kRecvRoom, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n == 0 && stop_requested_.load()) break;
      if (n <= 0) continue;
      // nl_pid 0 is the kernel; datagrams sent by other processes are dropped.
      if (from.nl_pid != 0) continue;  // only the kernel speaks here
      std::size_t len = static_cast<std::size_t>(n) < kRecvRoom ? static_cast<std::size_t>(n) : kRecvRoom;
      HandleNetlink(buf.get(), len, now);
    }
  }
  // Closed before the monitor reports itself stopped.
  nl_fd.reset();
  // The destructor's quit only marks the monitor stopped; a requested stop puts the host's network
  // back first.
  if (quit_monitor_.load()) {
    monitor_running_ = false;
    return;
  }
  LOGI("route table monitor will stop...\n");
  RestoreAndExit();  // returns only when a test replaced the end hook
  monitor_running_ = false;
}

// The hook is copied under mu_ and called after the lock is released, so it may take mu_ itself.
// With no hook, _exit(0) ends the process without running destructors or atexit handlers.
void RTProtector::RestoreAndExit() {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lk(mu_);
    StopLocked(false, dns_proxy_);
    hook = end_hook_;
  }
  if (hook) {
    hook();
    return;
  }
  _exit(0);
}

// Ignored until StartLocked enables events, and again after StopLocked. A DONE or ERROR message
// ends the walk of the whole buffer, and only address messages lead to any action.
void RTProtector::HandleNetlink(const void* data, std::size_t len, std::int64_t now) {
  if (!events_enabled_.load()) return;
  if (len == 0 || len > kRecvRoom) return;
  // A 4-byte aligned private copy: the walk below reads the headers in place.
  auto copy = std::make_unique<std::uint32_t[]>((len + 3) / 4);
  std::memcpy(copy.get(), data, len);
  LOGD("begin to process rt monitor event...");
  // The remaining length stays signed: NLMSG_NEXT may take it below zero,
  // which ends the walk (an unsigned one would wrap). clang then warns about
  // the macro's comparison of the header's unsigned length with it.
  int rem = static_cast<int>(len);
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wsign-compare"
#endif
  for (auto* nh = reinterpret_cast<nlmsghdr*>(copy.get()); NLMSG_OK(nh, rem); nh = NLMSG_NEXT(nh, rem)) {
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
    switch (nh->nlmsg_type) {
      case NLMSG_DONE:
        LOGD("receive netlink message done.\n");
        return;
      case NLMSG_ERROR:
        LOGW("reveice netlink got an error.\n");
        return;
      case RTM_NEWADDR:
      case RTM_DELADDR:
        LOGI("rt monitor event type: address changed.\n");
        OnAddressEvent(nh, now);
        break;
      case RTM_NEWLINK:
      case RTM_DELLINK:
        LOGD("rt monitor event type: link changed, no need reconnect.\n");
        break;
      case RTM_NEWROUTE:
      case RTM_DELROUTE:
        LOGD("rt monitor event type: route changed.\n");
        break;
      default:
        break;
    }
  }
}

void RTProtector::OnAddressEvent(const nlmsghdr* nh, std::int64_t now) {
  if (nh->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return;
  // Callbacks and names are copied under mu_, so the callbacks run without holding it.
  SessionOps ops;
  std::string local_name, tun_name;
  {
    std::lock_guard<std::mutex> lk(mu_);
    ops = ops_;
    local_name = std::string(velmora::field_view(local_if_.name));
    tun_name = tun_name_;
  }
  if (!ops.connected || !ops.connected()) return;
  const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(nh));
  int rlen = static_cast<int>(nh->nlmsg_len - NLMSG_LENGTH(sizeof(ifaddrmsg)));
  std::string_view label;
  // The last IFA_LABEL wins. strnlen bounds the label by its payload when the label has no
  // terminator.
  for (auto* rta = IFA_RTA(ifa); RTA_OK(rta, rlen); rta = RTA_NEXT(rta, rlen)) {
    if (rta->rta_type != IFA_LABEL) continue;
    const char* p = static_cast<const char*>(RTA_DATA(rta));
    label = std::string_view(p, strnlen(p, RTA_PAYLOAD(rta)));
  }
  if (label.empty()) return;
  // A new address on the local interface schedules a route reconfiguration. A new address on the
  // tunnel device or on any other interface changes nothing.
  if (nh->nlmsg_type == RTM_NEWADDR) {
    if (!local_name.empty() && label == local_name) ScheduleReconfigure(now);
    return;
  }
  // A removed tunnel address reconnects at once; a removed local-interface address reconnects only
  // after EnableReconnect's delay.
  if (!tun_name.empty() && label == tun_name) {
    LOGI("tun name is not consistent, start varlo_vpn_reconnect\n");
    if (ops.reconnect) ops.reconnect();
  } else if (!local_name.empty() && label == local_name) {
    LOGI("if name is not consistent, EnableReconnect\n");
    EnableReconnect(now);
  }
}

// The first event starts the clock and later ones do not move it, so a burst of events gives one
// reconfiguration. A pending reconnect is cancelled in its favour.
void RTProtector::ScheduleReconfigure(std::int64_t now) {
  if (reconfigure_pending_.load()) return;
  reconfigure_since_ = now;
  reconfigure_pending_ = true;
  reconnect_pending_ = false;
}

void RTProtector::EnableReconnect(std::int64_t now) {
  if (reconnect_pending_.load()) return;
  reconnect_since_ = now;
  reconnect_pending_ = true;
}

// Times are whole seconds and the tests are strict: a reconnect pending since 100 fires at 102,
// and a reconfiguration pending since 100 fires at 104. A due reconnect wins and returns true. The
// reconnect flag is cleared even when events are off.
bool RTProtector::RunPending(std::int64_t now) {
  if (reconnect_pending_.load() && now - reconnect_since_.load() > 1) {
    reconnect_pending_ = false;
    if (!events_enabled_.load()) return false;
    LOGE("have to reconnect due to now - rtp->reconn_start > 1\n");
    SessionOps ops;
    {
      std::lock_guard<std::mutex> lk(mu_);
      ops = ops_;
    }
    if (ops.reconnect) ops.reconnect();
    return true;
  }
  if (reconfigure_pending_.load() && now - reconfigure_since_.load() > 3) ReconfigureRoutes();
  return false;
}

// The flag is cleared first, so a skip during a lower-level reconnect drops the request. If the
// interface is unreadable or its addresses differ from the recorded ones, a reconnect is called
// after mu_ is released. Otherwise the routes are torn down and set up again under mu_.
void RTProtector::ReconfigureRoutes() {
  reconfigure_pending_ = false;
  SessionOps ops;
  {
    std::lock_guard<std::mutex> lk(mu_);
    ops = ops_;
  }
  if (ops.reconnecting && ops.reconnecting()) {
    LOGI("low level is trying to reconnect to vpn server.");
    return;
  }
  bool changed = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!events_enabled_.load()) return;  // stopped meanwhile
    InterfaceInfo cur;
    if (FillInterfaceInfo(velmora::field_view(local_if_.name), cur) != 0 || !(cur == local_if_)) {
      changed = true;
    } else {
      LOGI("route table should be configured again.\n");
      // ResetRouteState also makes the next ClearTunIpv6Routes wait one second.
      ResetRouteState();
      ConfigRouteTable();
    }
  }
  if (changed) {
    LOGW("ip address on local interface has been changed.\n");
    if (ops.reconnect) ops.reconnect();
  }
}
