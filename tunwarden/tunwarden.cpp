// The daemon's entry: its arguments, the real host hooks and the run of the
// daemon itself.
#include "tunwarden.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "daemon_callback.h"
#include "daemon_process.h"
#include "l3vpn.h"
#include "log.h"
#include "log_files.h"
#include "rt_protector.h"
#include "vpn_service.h"

namespace tunwarden {

RTProtector& HostProtector() {
  static RTProtector* protector = [] {
    auto* p = new RTProtector();
    RTProtector::SessionOps ops;
    ops.connected = [] { return varlo_vpn_get_status() == VPN_CONNECTED; };
    ops.reconnecting = [] { return varlo_vpn_get_status() == VPN_RECONNECTING; };
    ops.reconnect = [] { varlo_vpn_reconnect(); };
    p->SetSessionOps(std::move(ops));
    return p;
  }();
  return *protector;
}

HostHooks DefaultHostHooks() {
  HostHooks hooks;
  hooks.restore_at_start = [] {
    RestoreHostFilesAtStart(HostPaths{});
    RestoreRoutesAtStart(HostPaths{});
  };
  hooks.start_monitor = [] { return HostProtector().StartMonitor() == 0; };
  hooks.monitor_running = [] { return HostProtector().MonitorRunning(); };
  hooks.request_monitor_stop = [] { HostProtector().RequestStop(); };
  hooks.restore_and_exit = [] {
    std::fflush(stdout);
    HostProtector().RestoreAndExit();
  };
  return hooks;
}

bool ParseDaemonArgs(int argc, char** argv, DaemonOptions& out) {
  out = DaemonOptions{};
  bool known = true;
  for (int i = 1; i < argc; ++i) {
    constexpr std::string_view kPortArg = "--longpoll-port=";
    const std::string_view arg = argv[i];
    if (arg == "--foreground") {
      out.foreground = true;
    } else if (arg.substr(0, kPortArg.size()) == kPortArg) {
      unsigned port = 0;
      const std::string_view v = arg.substr(kPortArg.size());
      const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
      if (ec == std::errc() && end == v.data() + v.size() && port >= 1 && port <= 65535) {
        out.longpoll_port = static_cast<std::uint16_t>(port);
      } else {
        known = false;
      }
    } else {
      known = false;  // other arguments are ignored
    }
  }
  return known;
}

int RunDaemon(const DaemonOptions& options, const HostHooks& hooks) {
  if (options.foreground) {
    umask(022);
  } else {
    Daemonize();
  }
  // Host commands are waited for one by one: a SIGCHLD ignored by whoever
  // started us would have the kernel reap them first and fail every one.
  signal(SIGCHLD, SIG_DFL);
  // Without it clients read no status file; the daemon still serves them.
  (void)CreateStatusFile(kStatusFile);

  // Termination signals are taken by a thread of their own: stopping the
  // tunnel waits for the tunnel thread, which a handler must never do.
  BlockTerminationSignals();
  VpnService& service = VpnService::Instance();
  static SignalThread* signals = new SignalThread();  // lives until exit
  signals->Start([&service, hooks](int sig) {
    LOGD("signal (%d) is caught.\n", sig);
    service.StopTunnel();
    if (hooks.request_monitor_stop && (!hooks.monitor_running || hooks.monitor_running())) {
      hooks.request_monitor_stop();
    } else if (hooks.restore_and_exit) {
      // No monitor to hand the end to (it never started or has ended): the
      // host is still put back here, and the daemon ends with status 0.
      LOGI("route table monitor is not running; restoring the host here.\n");
      hooks.restore_and_exit();
    }
  });

  varlo_vpn_init();
  varlo_vpn_set_log_level(LOG_LVL_INFO, 0);
  RefreshLogFile();
  LOGI("This is tunwarden, %s\n", __DATE__);
  PurgeOldLogs();

  int rc = service.Start(1);
  if (rc != 0) {
    LOGE("tunwarden: ipc server start failed, error %d\n", rc);
    return rc;
  }
  if (hooks.restore_at_start) hooks.restore_at_start();
  if (hooks.start_monitor) hooks.start_monitor();

  InstallDaemonHandler(service);
  // Starts, stops and the other actions that may wait for the tunnel run on
  // a thread of their own, so the channel answers during any such wait.
  (void)service.StartActionThread();  // without it they run on the receive threads
  service.SetHandler(&service);
  if (service.Run()) {
    LOGE("tunwarden: failed to start the ipc threads\n");
  } else {
    // Only beside running IPC threads; without the channel service the
    // daemon works with the UDP channel alone.
    if (options.longpoll_port != 0) service.SetServicePortForTest(options.longpoll_port);
    if (service.StartPoll()) LOGE("tunwarden: failed to start the long-poll thread\n");
  }
  LOGI("tunwarden: Before vpn service wait.\n");
  service.Wait();
  service.StopPoll(1);
  // Kill: take the tunnel down first so its disconnect callbacks put the
  // host back, then close the channel.
  service.StopTunnel();
  LOGI("tunwarden: After vpn service wait.\n");
  service.Stop(1);
  LOGI("tunwarden: After Sleep , process will exist.\n");
  std::fflush(stdout);
  return 0;
}

}  // namespace tunwarden
