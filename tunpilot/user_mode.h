// tunpilot's user mode (--user-mode): the SDK runs inside tunpilot itself on
// its user-space TCP/IP stack, without tunwarden, without root and without
// any change to the host's routes, DNS or files. Applications reach the VPN
// through the SDK's local HTTP proxy (and the PAC file it serves) and through
// socket proxy entries; a termination signal disconnects and logs out.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "commandline.h"
#include "sdk_api.h"

namespace tunpilot {

// The start flags of the user mode: the local HTTP proxy (with single
// sign-on) and the socket proxy on the user-space stack; no TUN mode.
inline constexpr std::uint32_t kUserModeFlags = VPN_FLAG_HTTP_PROXY | VPN_FLAG_SOCK_PROXY | VPN_FLAG_BY_TUNPILOT;

// What the user mode needs of the SDK beyond its entry points.
struct UserModeApi {
  velmora::SdkApi sdk;
  // The local HTTP proxy's listening port: 0, or an error code.
  std::function<int(std::uint16_t* port)> http_proxy_port;
  // A socket proxy entry for host:remote_port (type 1 TCP, 2 UDP); the
  // local address (network order) and port (host order; in: the port to
  // bind, 0 any) come back. 0, or an error code.
  std::function<int(const char* host, std::uint16_t remote_port, int type, std::uint32_t* local_addr,
                    std::uint16_t* local_port)>
      sock_proxy_entry_create;
};
UserModeApi RealUserModeApi();

// The per-user log folder: "$XDG_STATE_HOME/velmora/" when that variable
// holds an absolute path, else "$HOME/.local/state/velmora/" (the home from
// the password database when HOME is not set). Ends with "/"; empty when no
// home is known.
std::string UserLogDir();
// Creates the folder (and missing parents) with mode 0700 and opens the day's
// log file in it. False when the folder is not a directory of the caller's
// own that only the caller may write to, or the file cannot be opened.
bool OpenUserLog(const std::string& dir);

// The callback placed in the user mode's start record.
int UserModeCallback(int code, int error, const void* in, int in_len, void* out, int* out_len);

// Runs the user mode to its end: connects, prints the local proxy addresses
// and the socket proxy entries, and waits until a termination signal
// (disconnect and log out, exit status 0) or the end of the tunnel (its
// error code). Returns the exit status.
int RunUserMode(CommandlineOptions& opts, const RunSettings& settings, const UserModeApi& api);

// Test hook: delivers what a termination signal would (a clean disconnect
// once connected) without a signal.
void RequestUserModeStopForTest();

}  // namespace tunpilot
