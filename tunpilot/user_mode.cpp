// tunpilot's user mode: the SDK in this process, on its user-space stack,
// served to applications through the local proxies; no daemon, no root.
#include "user_mode.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "flows.h"
#include "l3vpn.h"
#include "log.h"
#include "prompts.h"
#include "tunpilot_log.h"
#include "unique_fd.h"
#include "vpn_errors.h"

namespace tunpilot {

namespace {

// What the callback reports to the main thread, which polls it.
struct UserModeState {
  std::mutex mutex;
  int connected_count = 0;    // VPN_CB_CONNECTED seen
  bool reconnecting = false;  // VPN_CB_RECONNECTING seen and not yet connected again
  bool ended = false;         // the tunnel thread reported its end
  bool ever_connected = false;
  int end_error = 0;
};

UserModeState& State() {
  static UserModeState state;
  return state;
}

// The signal path: before the first connection a termination signal ends
// the process as everywhere else in tunpilot (the terminal is put back; a
// prompt may be waiting on it); once connected it asks the main thread for a
// clean disconnect through this pipe. A second signal while disconnecting
// ends the process at once.
int g_stop_pipe_write = -1;
volatile sig_atomic_t g_armed = 0;
volatile sig_atomic_t g_stopping = 0;
struct sigaction g_previous[NSIG];

constexpr int kStopSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

void OnUserModeSignal(int sig) {
  if (g_armed && !g_stopping && g_stop_pipe_write >= 0) {
    const int saved = errno;
    const unsigned char b = static_cast<unsigned char>(sig);
    (void)!write(g_stop_pipe_write, &b, 1);
    errno = saved;
    return;
  }
  const struct sigaction& prev = g_previous[sig];
  if (!(prev.sa_flags & SA_SIGINFO) && prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN &&
      prev.sa_handler != nullptr) {
    prev.sa_handler(sig);
  }
  _exit(128 + sig);
}

void InstallUserModeSignals() {
  struct sigaction sa {};
  sa.sa_handler = OnUserModeSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : kStopSignals) sigaction(sig, &sa, &g_previous[sig]);
}

bool MakeDirs(const std::string& path) {
  // Every missing component is made with mode 0700.
  for (std::size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    const std::string part = path.substr(0, pos);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

std::string Dotted(std::uint32_t net_order) {
  const auto* b = reinterpret_cast<const unsigned char*>(&net_order);
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return text;
}

void Flush() { std::fflush(stdout); }

// The addresses applications use, printed once the tunnel is first up.
void PrintLocalProxies(const RunSettings& settings, const UserModeApi& api) {
  std::uint16_t port = 0;
  const int rc = api.http_proxy_port ? api.http_proxy_port(&port) : ERR_NOT_RUNNING;
  if (rc == 0 && port != 0) {
    std::printf("HTTP proxy: 127.0.0.1:%u\n", static_cast<unsigned>(port));
    std::printf("PAC URL: http://127.0.0.1:%u/\n", static_cast<unsigned>(port));
  } else {
    std::printf("HTTP proxy: not available (error %d)\n", rc);
  }
  for (const ForwardSpec& f : settings.forwards) {
    std::uint32_t addr = 0;
    std::uint16_t local_port = 0;
    const char* kind = f.udp ? "udp" : "tcp";
    const int e = api.sock_proxy_entry_create
                      ? api.sock_proxy_entry_create(f.host.c_str(), f.port,
                                                    f.udp ? SOCK_PROXY_UDP : SOCK_PROXY_TCP, &addr, &local_port)
                      : ERR_NOT_RUNNING;
    if (e == 0) {
      std::printf("Socket proxy (%s): %s:%u -> %s:%u\n", kind, Dotted(addr).c_str(),
                  static_cast<unsigned>(local_port), f.host.c_str(), static_cast<unsigned>(f.port));
    } else {
      std::printf("Socket proxy (%s) for %s:%u failed, error %d\n", kind, f.host.c_str(),
                  static_cast<unsigned>(f.port), e);
      LOGE("user mode: socket proxy entry for %s:%u failed, error %d\n", f.host.c_str(),
           static_cast<unsigned>(f.port), e);
    }
  }
  std::printf("Press Ctrl-C to disconnect.\n");
  Flush();
}

}  // namespace

UserModeApi RealUserModeApi() {
  UserModeApi api;
  api.sdk = velmora::RealSdkApi();
  api.http_proxy_port = [](std::uint16_t* port) { return varlo_vpn_http_proxy_port(port); };
  api.sock_proxy_entry_create = [](const char* host, std::uint16_t remote_port, int type,
                                   std::uint32_t* local_addr, std::uint16_t* local_port) {
    *local_port = 0;  // any free port
    return varlo_vpn_sock_proxy_entry_create(host, remote_port, type, local_addr, local_port,
                                             SOCK_PROXY_MODE_CREATE);
  };
  return api;
}

std::string UserLogDir() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state && state[0] == '/') return std::string(state) + "/velmora/";
  std::string home;
  if (const char* h = std::getenv("HOME"); h && h[0] == '/') {
    home = h;
  } else if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/') {
    home = pw->pw_dir;
  }
  if (home.empty()) return {};
  return home + "/.local/state/velmora/";
}

bool OpenUserLog(const std::string& dir) {
  if (dir.empty() || dir.front() != '/') return false;
  std::string path = dir;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (!MakeDirs(path)) return false;
  // Our own folder, not a link, and closed to others: the day's file is
  // made open to appends (it is shared with the daemon in the other mode).
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022) != 0)
    return false;
  return OpenDailyLog(std::time(nullptr), path + "/");
}

int UserModeCallback(int code, int error, const void* in, int in_len, void* out, int* out_len) {
  UserModeState& st = State();
  switch (code) {
    case VPN_CB_CONFIG_REQUEST:
      // No TUN device and nothing on the host: the SDK's dispatcher has
      // brought the user-space stack's interface up with this configuration.
      LOGI("user mode: the configuration goes to the user-space stack, no TUN device\n");
      if (out && out_len && *out_len >= static_cast<int>(sizeof(int))) {
        const int none = -1;
        std::memcpy(out, &none, sizeof none);
        *out_len = sizeof none;
      }
      return 0;
    case VPN_CB_CONNECTED: {
      std::lock_guard<std::mutex> lk(st.mutex);
      ++st.connected_count;
      st.reconnecting = false;
      st.ever_connected = true;
      return 0;
    }
    case VPN_CB_RECONNECTING: {
      std::lock_guard<std::mutex> lk(st.mutex);
      st.reconnecting = true;
      return 0;
    }
    case VPN_CB_CONNECT_FAILED:
    case VPN_CB_DISCONNECTED:
    case VPN_CB_THREAD_EXIT: {
      std::lock_guard<std::mutex> lk(st.mutex);
      if (!st.ended) {
        st.ended = true;
        st.end_error = code == VPN_CB_THREAD_EXIT ? 0 : error;
      }
      return 0;
    }
    default:
      return PromptCallback(code, error, in, in_len, out, out_len);
  }
}

void RequestUserModeStopForTest() {
  if (g_stop_pipe_write >= 0) {
    const unsigned char b = 0;
    (void)!write(g_stop_pipe_write, &b, 1);
  }
}

int RunUserMode(CommandlineOptions& opts, const RunSettings& settings, const UserModeApi& api) {
  {
    UserModeState& st = State();
    std::lock_guard<std::mutex> lk(st.mutex);
    st.connected_count = 0;
    st.reconnecting = st.ended = st.ever_connected = false;
    st.end_error = 0;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    LOGE("user mode: pipe failed, error %d\n", errno);
    PrintError(ERR_GENERIC);
    return ERR_GENERIC;
  }
  Corvane::IPC::UniqueFd stop_read(fds[0]), stop_write(fds[1]);
  g_stop_pipe_write = stop_write.get();
  g_armed = 0;
  g_stopping = 0;
  InstallUserModeSignals();
  // The proxy prompt stores what was typed here.
  SetPromptOptions(&opts);

  StartRecord rec;  // no device identifier of the host's tool: the SDK makes its own
  FillStartRecord(opts, rec);
  vpn_start_params& p = rec.params;
  p.callback = UserModeCallback;
  p.flags |= kUserModeFlags;
  // A session given with -k is used as it is, as the daemon does.
  if (!rec.cookie.empty()) p.flags |= VPN_FLAG_NO_LOGIN | VPN_FLAG_LOGGED_IN;
  ApplyOutsideProxy(opts, api.sdk);
  LOGI("user mode: start, flags 0x%x\n", static_cast<unsigned>(p.flags));
  std::printf("Connecting in user mode: no TUN device, no change to the host's routes, DNS or files.\n");
  Flush();
  if (const int rc = api.sdk.start2(p); rc != 0) {
    g_stop_pipe_write = -1;
    PrintError(rc);
    return rc;
  }

  int printed_connects = 0;
  bool said_reconnecting = false;
  bool stop_requested = false;
  int exit_code = 0;
  for (;;) {
    pollfd pf{stop_read.get(), POLLIN, 0};
    if (poll(&pf, 1, 200) > 0 && (pf.revents & POLLIN)) {
      unsigned char b[16];
      while (read(stop_read.get(), b, sizeof b) > 0) {
      }
      stop_requested = true;
    }
    int connects = 0, end_error = 0;
    bool reconnecting = false, ended = false, ever = false;
    {
      UserModeState& st = State();
      std::lock_guard<std::mutex> lk(st.mutex);
      connects = st.connected_count;
      reconnecting = st.reconnecting;
      ended = st.ended;
      ever = st.ever_connected;
      end_error = st.end_error;
    }
    if (connects > printed_connects) {
      if (printed_connects == 0) {
        // From here a signal disconnects cleanly: armed before anything
        // tells the user that Ctrl-C does.
        g_armed = 1;
        std::printf("Connect successfully!\nVpn is connected!\n");
        Flush();
        PrintLocalProxies(settings, api);
      } else {
        std::printf("Vpn is connected again!\n");
        Flush();
      }
      printed_connects = connects;
      said_reconnecting = false;
    }
    if (reconnecting && !said_reconnecting && !ended) {
      std::printf("Vpn is reconnecting...\n");
      Flush();
      said_reconnecting = true;
    }
    if (stop_requested) {
      g_stopping = 1;
      std::printf("Disconnecting...\n");
      Flush();
      LOGI("user mode: stop requested\n");
      const int rc = api.sdk.stop();
      if (rc != 0 && rc != ERR_NOT_RUNNING) LOGE("user mode: stop failed, error %d\n", rc);
      std::printf("Vpn is disconnected!\n");
      Flush();
      break;
    }
    if (ended) {
      // The thread has ended (or is ending) by itself: wait for it.
      (void)api.sdk.stop();
      const int code = end_error != 0 ? end_error : ERR_GENERIC;
      if (ever) std::printf("Vpn is disconnected!\n");
      PrintError(code);
      exit_code = code;
      break;
    }
  }
  g_stop_pipe_write = -1;
  g_armed = 0;
  return exit_code;
}

}  // namespace tunpilot
