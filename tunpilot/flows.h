// tunpilot's flows against the daemon: status, stop, break and connect.
#pragma once

#include <json/json.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "commandline.h"
#include "l3vpn.h"
#include "sdk_api.h"
#include "unique_fd.h"

namespace tunpilot {

constexpr const char* kTempStatusFile = "/var/run/com.varlo.vpn.status";

// The status polls: every 500 ms for up to 30 s. Tests only shorten them.
struct PollTiming {
  std::chrono::milliseconds interval{500};
  std::chrono::milliseconds limit{30000};
};
void SetPollTimingForTest(PollTiming timing);
PollTiming GetPollTiming();

// Writes "%u" of the value into the temporary status file. 0 or -1.
int SaveTempStatus(unsigned value, const char* path = kTempStatusFile);

// Asks the daemon for the session status: 0 with `status` set, or ERR_IPC.
[[nodiscard]] int GetStatus(int& status);
bool IsVpnConnected();
// Prints the "VPN Status: ..." line of the daemon's status.
void ShowStatus();
// The status word line for a status value.
const char* StatusLine(int status);

// -s: returns the exit status (0 when stopped or already idle, ERR_IPC when
// the daemon cannot be reached, 1 when the stop was not seen in time).
int Disconnect();
// -z: disconnect but keep the login. Always 0.
int BreakConnection();

// Where the login thread reports to the main thread.
struct LoginState {
  std::mutex mutex;
  std::condition_variable cond;
  bool done = false;
  int result = 0;
  std::string cookie;
  int server_type = 0;
  // The SDK the connect flow runs on, for the callback's reads.
  velmora::SdkApi sdk;
};
LoginState& GetLoginState();

// The callback placed in the start record.
int LoginCallback(int code, int error, const void* in, int in_len, void* out, int* out_len);

// The VpnStart message for the session the login produced.
Json::Value BuildVpnStart(const CommandlineOptions& opts, const std::string& cookie, int server_type);

// Listens for the daemon's notifications while a connect flow polls: a
// monitor port of its own, registered with the daemon just before the
// VpnStart is sent and unregistered at the end.
class ConnectWatch {
 public:
  ConnectWatch() = default;
  ~ConnectWatch();
  ConnectWatch(const ConnectWatch&) = delete;
  ConnectWatch& operator=(const ConnectWatch&) = delete;
  // Opens the port and registers it: false when that failed (the flow then
  // polls the status alone).
  bool Register();
  // True once the daemon has reported a failed connect; `error` is its code
  // (1 when it gave none). Never waits.
  bool Failed(int& error);

 private:
  Corvane::IPC::UniqueFd fd_;
  std::uint16_t port_ = 0;
  int failed_ = 0;
};

// The texts a start record points into, and the record itself. Not to be
// copied: the record points into this object's own texts.
struct StartRecord {
  StartRecord() = default;
  StartRecord(const StartRecord&) = delete;
  StartRecord& operator=(const StartRecord&) = delete;
  std::string host, alias, method, user, pw1, pw2, pw3, cookie, valid, cert, cert_pw, ca, devid, devname;
  vpn_start_params params;
};
// Fills the record from the options (with `rec.devid` as the device and
// hardware identifier, empty: the SDK's own), flags for the grid-card
// method and the CA check only; callback and mode flags are the caller's.
void FillStartRecord(const CommandlineOptions& opts, StartRecord& rec);
// Hands -e's outside proxy to the SDK, or says there is none.
void ApplyOutsideProxy(const CommandlineOptions& opts, const velmora::SdkApi& sdk);

// Logs in (login only) through `sdk` and hands the session to the daemon:
// 0 or a code. `watch`, when given, is registered just before the VpnStart.
[[nodiscard]] int Connect(const CommandlineOptions& opts, const velmora::SdkApi& sdk,
                          ConnectWatch* watch = nullptr);

// Prints the text of an error code followed by "!" (an empty line for a
// code without text).
void PrintError(int rc);

// The whole connect flow and the cookie flow; return the exit status.
int RunConnectFlow(CommandlineOptions& opts, const velmora::SdkApi& sdk);
int RunCookieFlow(CommandlineOptions& opts, const velmora::SdkApi& sdk);

}  // namespace tunpilot
