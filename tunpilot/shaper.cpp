// The bandwidth limit of -b: finding the TUN device and running the shaper
// script on it.
#include "shaper.h"

#include <ifaddrs.h>
#include <limits.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "log.h"
#include "process.h"
#include "text_util.h"

namespace tunpilot {

namespace {

// The shaper runs under this interpreter; CommandText puts this path in place of the leading
// "bash" of the argument lists when logging.
constexpr const char* kBash = "/bin/bash";
// readlink reads at most this many bytes into a buffer one byte larger, so the terminator at
// exe[n] always fits.
constexpr std::size_t kExePathMax = 4095;
constexpr std::size_t kDeviceNameMax = 16;

// Guards the three values below, so a reader never sees the limits of one SetBandwidthLimits call
// mixed with those of another.
std::mutex g_mutex;
bool g_requested = false;
std::string g_download, g_upload;

// True only for a non-empty run of digits: "512" passes, while "5k" and "" do not.
bool AllDigits(const std::string& s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!std::isdigit(c)) return false;
  return true;
}

// Joins the arguments with single spaces and no quoting, e.g.
// {"bash","/opt/tp/shaper","-a","tun0","-c"} gives "/bin/bash /opt/tp/shaper -a tun0 -c".
std::string CommandText(const std::vector<std::string>& args) {
  std::string text = kBash;
  for (std::size_t i = 1; i < args.size(); ++i) text += " " + args[i];
  return text;
}

// Runs bash with these arguments and waits for it; its status is not ours to
// judge. The script writes to our own terminal.
void RunShaper(const std::vector<std::string>& args) {
  LOGI("cmd: %s\n", CommandText(args).c_str());
  velmora::ProcessOptions opts;
  opts.argv = args;
  opts.program = kBash;
  opts.out = velmora::ChildOutput::kInherit;
  opts.err = velmora::ChildOutput::kInherit;
  const velmora::ProcessResult r = velmora::RunProcess(opts);
  // Only a failure to start is logged; the script's exit status is not checked.
  if (!r.Ran()) LOGE("cannot run %s: %d\n", kBash, r.start_error);
}

}  // namespace

// Each address gets its own entry, so one interface name can appear several times; when getifaddrs
// fails, the list is empty.
std::vector<IfAddrEntry> ListInterfaceAddresses() {
  std::vector<IfAddrEntry> entries;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return entries;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    IfAddrEntry e;
    e.name = a->ifa_name ? a->ifa_name : "";
    e.flags = a->ifa_flags;
    e.has_ipv4 = a->ifa_addr && a->ifa_addr->sa_family == AF_INET;
    entries.push_back(std::move(e));
  }
  // The strings were already copied into the entries, so the system list can be freed here.
  freeifaddrs(list);
  return entries;
}

std::string PickTunDevice(const std::vector<IfAddrEntry>& entries) {
  // All three flags must be set, e.g. an interface that is up and running but not point-to-point
  // is skipped.
  constexpr unsigned kWanted = IFF_UP | IFF_RUNNING | IFF_POINTOPOINT;
  for (const IfAddrEntry& e : entries) {
    // "tun0" and "tun12" pass; "tun", "tunx" and "tap0" do not. Only the fourth character is
    // checked for a digit.
    if (!e.has_ipv4 || (e.flags & kWanted) != kWanted || (e.flags & IFF_LOOPBACK)) continue;
    if (e.name.size() < 4 || e.name.size() > kDeviceNameMax || e.name.compare(0, 3, "tun") != 0 ||
        !std::isdigit(static_cast<unsigned char>(e.name[3])))
      continue;
    // The first match in list order wins when several tun devices qualify.
    return e.name;
  }
  return {};
}

std::string FindTunDevice() { return PickTunDevice(ListInterfaceAddresses()); }

std::string ShaperDirectory() {
  char exe[kExePathMax + 1];
  // A readlink error (-1) or an empty result gives "".
  ssize_t n = readlink("/proc/self/exe", exe, kExePathMax);
  if (n <= 0) return {};
  exe[n] = '\0';  // readlink does not terminate
  std::string path(exe, static_cast<std::size_t>(n));
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  // "/opt/tp/bin/tunpilot" becomes "/opt/tp/bin"; an executable directly under "/" keeps "/"
  // rather than an empty path.
  path.resize(slash == 0 ? 1 : slash);
  char resolved[PATH_MAX];
  if (!realpath(path.c_str(), resolved)) return {};
  LOGI(" current dir: %s\n", resolved);
  // Each call changes the working directory; a failure is only logged, and the resolved path is
  // still returned.
  if (chdir(resolved) != 0) LOGW("cannot change to %s\n", resolved);
  return resolved;
}

std::vector<std::string> ShaperSetArgs(const std::string& dir, const std::string& dev, const std::string& download,
                                       const std::string& upload) {
  // dir "/opt/tp", dev "tun0", download "1024" and an empty upload give "bash /opt/tp/shaper -a
  // tun0 -d 1024"; "-u" is added only when upload is non-empty.
  std::vector<std::string> args = {"bash", dir + "/shaper", "-a", dev, "-d", download};
  if (!upload.empty()) {
    args.push_back("-u");
    args.push_back(upload);
  }
  return args;
}

std::vector<std::string> ShaperClearArgs(const std::string& dir, const std::string& dev) {
  return {"bash", dir + "/shaper", "-a", dev, "-c"};
}

void SetBandwidthLimits(const RunSettings& settings) {
  std::lock_guard<std::mutex> lk(g_mutex);
  // The limit texts are stored even when bandwidth is false; ApplyBandwidth looks only at the
  // download text, not at this flag.
  g_requested = settings.bandwidth;
  g_download = std::string(velmora::field_view(settings.download_limit));
  g_upload = std::string(velmora::field_view(settings.upload_limit));
}

bool BandwidthRequested() {
  std::lock_guard<std::mutex> lk(g_mutex);
  return g_requested;
}

void ApplyBandwidth() {
  std::string download, upload;
  {
    // The limits are copied under the lock so the device lookup and script run below happen
    // without holding it.
    std::lock_guard<std::mutex> lk(g_mutex);
    download = g_download;
    upload = g_upload;
  }
  // Without a download limit nothing runs, even if an upload limit was given.
  if (download.empty()) return;
  // The parser lets only digits through; nothing else reaches the script.
  if (!AllDigits(download) || (!upload.empty() && !AllDigits(upload))) {
    LOGE("bandwidth limit set, invalid limit text\n");
    return;
  }
  const std::string dev = FindTunDevice();
  if (dev.empty()) {
    // Unlike the clear path, this failure is also shown on the terminal.
    std::printf("bandwidth limit set, cannot get tun device name\n");
    std::fflush(stdout);
    LOGE("bandwidth limit set, cannot get tun device name\n");
    return;
  }
  LOGI("bandwidth limit set, tun device name: %s\n", dev.c_str());
  const std::string dir = ShaperDirectory();
  if (dir.empty()) {
    LOGE("bandwidth limit set, cannot find the shaper directory\n");
    return;
  }
  RunShaper(ShaperSetArgs(dir, dev, download, upload));
}

void ClearBandwidth() {
  // Runs regardless of any limits given, on whichever matching tun device is listed first at the
  // time of the call.
  const std::string dev = FindTunDevice();
  if (dev.empty()) {
    LOGE("bandwidth limit clean, cannot get tun device name\n");
    return;
  }
  LOGI("bandwidth limit clean, tun device name: %s\n", dev.c_str());
  const std::string dir = ShaperDirectory();
  if (dir.empty()) {
    LOGE("bandwidth limit clean, cannot find the shaper directory\n");
    return;
  }
  RunShaper(ShaperClearArgs(dir, dev));
}

}  // namespace tunpilot
