// The WireGuard hand-over: the configuration file written for the external
// WireGuard client program, the gateway's connect and disconnect requests,
// and starting, watching and ending that program.
//
// The program is found only by its exact executable (/proc/<pid>/exe), never
// by a name inside a command line, and only pids above 1 are ever signalled.
// The configuration file holds the private key: it is written 0600 and goes
// whenever the client is stopped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

struct HostNetConfig;

namespace tunwarden {

// The WireGuard peer a VpnStart (or SwitchWireGuard) carried.
struct WgInfo {
  std::string site_name, session_id, ip, pub_key, wg_desc, wg_name;
  std::uint16_t port = 0;
};

// The status value the client program writes once its tunnel is up.
inline constexpr int kWgStatusConnected = 10;

// The three per-connection texts of the configuration file.
struct WgNetTexts {
  std::string address;      // "a.b.c.d/32"
  std::string dns;          // servers joined by ", " (may be empty)
  std::string allowed_ips;  // networks with their prefix joined by ", "
};

// "/n" for one include mask (network byte order): "/0" for the zero mask,
// the prefix length of a contiguous mask, and for a mask whose one bits are
// not contiguous a guess from its dotted text.
std::string WgMaskSuffix(std::uint32_t mask_net);
// The texts of a tunnel configuration (IPv4 only, as the client takes them).
WgNetTexts WgTextsFromConfig(const HostNetConfig& cfg);
// "Address=..&DNS=..&AllowedIPs=..", the form kept for a later switch.
std::string WgSwitchText(const WgNetTexts& t);
// Reads a switch text back; false when a piece is missing.
[[nodiscard]] bool ParseWgSwitchText(std::string_view text, WgNetTexts& out);
// Every address and network in the texts parses, and AllowedIPs is not
// empty. `why` names the first fault.
[[nodiscard]] bool CheckWgTexts(const WgNetTexts& t, std::string* why = nullptr);
// A WireGuard key: base64 of exactly 32 bytes (44 characters).
[[nodiscard]] bool IsWgKey(std::string_view key);
// The peer can be written: a key, an IPv4 or IPv6 address and a port.
[[nodiscard]] bool CheckWgPeer(const WgInfo& peer, std::string* why = nullptr);
// The configuration file text (CRLF line ends).
std::string WgConfText(const WgNetTexts& t, std::string_view private_key, const WgInfo& peer);

struct WgClientEnv {
  std::string program = "/opt/Velmora/VarloWGClient";
  std::string dir = "/var/log/Velmora/";  // wg.conf, wg.log, wg_status, client_pri, client_pub
  // The gateway request (varlo_vpn_wg_start): action, body, response, room.
  std::function<int(int, const char*, char*, int)> gateway;
  // Test hook for the waits between status checks; null: a real sleep.
  std::function<void(std::chrono::milliseconds)> sleep;
};

class WgClient {
 public:
  explicit WgClient(WgClientEnv env);
  ~WgClient();
  WgClient(const WgClient&) = delete;
  WgClient& operator=(const WgClient&) = delete;

  // Connects: writes the configuration (from `cfg`, or from the texts kept
  // at the last connect when `cfg` is null), asks the gateway to take this
  // client's key and starts the program. 0 once the program reports
  // connected, 1 otherwise (nothing of it left running then, but the
  // gateway's acceptance, which Disconnect withdraws).
  [[nodiscard]] int Connect(const HostNetConfig* cfg, const WgInfo& peer);
  // Stops: when the program runs or the gateway accepted a connect, sends
  // the disconnect request, ends the program, removes the configuration and
  // writes status 0. False when there was nothing to stop.
  bool Disconnect(const WgInfo& peer);
  // A process runs whose executable is exactly the program.
  [[nodiscard]] bool Running();
  // Waits until no such process runs: up to 20 checks 50 ms apart.
  void WaitGone();
  // The status file: 0 when absent, not a plain file of ours, or garbage.
  [[nodiscard]] int ReadStatus() const;
  void WriteStatus(int value) const;

  const WgClientEnv& env() const { return env_; }

 private:
  int CreateConf(const HostNetConfig* cfg, const WgInfo& peer, std::string& conf, std::string& pub_key);
  int RunClient(const std::string& conf);
  [[nodiscard]] bool SpawnClient(const std::string& conf);
  // Ends every process of the program (own child reaped), removes the
  // configuration and the private key file, writes status 0.
  void EndClient();
  void ReapChild();
  void Sleep(std::chrono::milliseconds d) const;
  std::string Path(const char* name) const { return env_.dir + name; }
  std::string RequestBody(const WgInfo& peer, std::string_view client_pub) const;

  WgClientEnv env_;
  std::mutex op_mu_;       // one connect or disconnect at a time
  mutable std::mutex mu_;  // the members below
  std::string saved_switch_;
  std::string client_ip_;
  std::string client_pub_;
  bool accepted_ = false;  // the gateway took a connect not yet withdrawn
  pid_t child_ = -1;
};

}  // namespace tunwarden
