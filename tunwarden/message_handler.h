// What the daemon does with each IPC action that drives the tunnel, and how
// it answers the SDK's callbacks (daemon_callback.cpp).
//
// VpnService keeps the channel, the registered ports and the simple actions
// (Register, UnRegister, VpnStatus, SetLogLevel, Kill) and hands every other
// action to the MessageHandler. The handler reaches the SDK, the host set-up
// and the file system only through the seams below, so tests can record the
// calls instead of making them.
//
// Threads: Handle runs on VpnService's action thread for the actions that
// answer nothing (one at a time, in arrival order) and on a receive thread
// under the dispatch mutex for those that answer (VpnConfig, VpnStatistics,
// GetMessage), so the two kinds may overlap. Callback runs on the SDK's
// tunnel thread, possibly while Handle waits inside varlo_vpn_stop for that
// very thread (a bounded wait). Callback never takes the dispatch mutex; the
// state all share is atomic or under mu_.
#pragma once

#include <json/json.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "l3vpn.h"
#include "sdk_api.h"

struct l3vpn_config;
struct HostNetConfig;

namespace Corvane::IPC {
struct VpnStartRequest;
struct VpnStartSite;
}  // namespace Corvane::IPC

namespace tunwarden {

class VpnService;

// The host set-up of one connection: the TUN device and the route
// protector.
class HostSetup {
 public:
  virtual ~HostSetup() = default;
  // tun_open: the descriptor or -1; `name` receives the device name.
  [[nodiscard]] virtual int TunOpen(char* name, std::size_t cap) = 0;
  // ConfigTunDevice: 0 or 1.
  [[nodiscard]] virtual int ConfigTun(const char* dev, const HostNetConfig& cfg) = 0;
  // RTProtector::Start: 0 or 1. The descriptor becomes the protector's
  // (its Stop closes it), whatever the result.
  [[nodiscard]] virtual int StartProtector(const HostNetConfig& cfg, int tun_fd, const char* dev,
                                           bool dns_proxy) = 0;
  // RTProtector::Stop: idempotent, nothing to do when idle.
  virtual void StopProtector(bool restart_network_manager, bool dns_proxy) = 0;
  // RTProtector::Hold: the tunnel is reconnecting and its traffic stays
  // blocked meanwhile. A set-up without such a block stops instead.
  virtual void HoldProtector(bool restart_network_manager, bool dns_proxy) {
    StopProtector(restart_network_manager, dns_proxy);
  }
};

// The real set-up: tun_open, ConfigTunDevice and the daemon's protector.
HostSetup& RealHostSetup();

// Files and programs the handler uses.
struct DaemonPaths {
  std::string status_file = "/var/log/Velmora/VPNStatus";
  std::string crash_dir = "/var/crash";  // the saved DNS lists (dns, dns1)
  std::string log_dir = "/var/log/Velmora/";
  std::string wg_client_exe = "/opt/Velmora/VarloWGClient";
  std::vector<std::string> nmcli = {"/usr/bin/nmcli", "/bin/nmcli", "/usr/sbin/nmcli"};
};

// The WireGuard peer a VpnStart carried (used by the WireGuard hand-over).
struct WgInfo {
  std::string site_name, session_id, ip, pub_key, wg_desc, wg_name;
  std::uint16_t port = 0;
};

class MessageHandler {
 public:
  MessageHandler(VpnService& service, velmora::SdkApi sdk, HostSetup& host, DaemonPaths paths = {});

  // Runs one action (VpnService has handled the simple ones). Returns the
  // reply without "sender"/"receiver", or a null value when there is none.
  Json::Value Handle(int action, const Json::Value& msg, const Json::Value& data);

  // The SDK callback (see DaemonCallback).
  int Callback(int code, int error, const void* in, int in_len, void* out, int* out_len);

  // Notifications to the registered monitors.
  void NotifyCallback(int code, int error, std::string_view receiver = {});
  void NotifyWebDisconnect(bool farview);
  void NotifyShowFarview();

  // Sets up the host for a configuration record: 0, 1 or ERR_WG_FALLBACK.
  // `out` receives the TUN descriptor (an int, *out_len = 4): the open
  // descriptor on success, -1 on any failure (nothing stays open then).
  [[nodiscard]] int ConfigureHost(const l3vpn_config& cfg, void* out, int* out_len);

  // ---- state, for tests ---------------------------------------------
  bool SavedFullTunnel() const { return full_tunnel_.load(); }
  WgInfo Wg() const;

 private:
  // VpnStart, in its steps.
  void VpnStart(const Json::Value& data);
  void ResetForStart();
  void KeepStartOptions(const Corvane::IPC::VpnStartRequest& req);
  vpn_start_params StartParams(const Corvane::IPC::VpnStartSite& site);
  void UpdateWgMode(const Corvane::IPC::VpnStartSite& site);
  void SetOutsideProxy(const Corvane::IPC::VpnStartSite& site);
  void StartTunnel(const vpn_start_params& p, const Corvane::IPC::VpnStartSite& site);
  void VpnStop(const Json::Value& data);
  Json::Value VpnConfig();
  Json::Value VpnStatistics();
  void SetLogPath(const Json::Value& data);
  void StatusReport(const Json::Value& data);
  Json::Value GetMessage(const Json::Value& data);
  void SaveLocalDns();
  void RestoreHost();
  bool WgClientRunning() const;
  int ConfigRequest(const void* in, int in_len, void* out, int* out_len);
  void GenericNotify(int code, int error);

  VpnService& service_;
  velmora::SdkApi sdk_;
  HostSetup& host_;
  DaemonPaths paths_;

  std::atomic<bool> full_tunnel_{false};
  std::atomic<bool> dns_proxy_{false};
  std::atomic<bool> block_while_reconnecting_{false};  // from the VpnStart request
  std::atomic<bool> wg_mode_{false};
  std::atomic<bool> wg_switch_requested_{false};
  std::atomic<bool> reconnect_disable_udp_{false};
  mutable std::mutex mu_;  // wg_
  WgInfo wg_;
};

// Text from a message or the gateway made safe for one log line: control
// characters become \xNN, and the text is cut at `max` characters.
std::string LogText(std::string_view text, std::size_t max = 512);

// The low byte of the number after "UnresolvedFlag=" in a method text (read
// at the key, at most 16 characters), 0 when the key is absent. `flag_text`
// receives the characters read.
std::uint8_t AddressPreference(std::string_view method, std::string* flag_text = nullptr);

}  // namespace tunwarden
