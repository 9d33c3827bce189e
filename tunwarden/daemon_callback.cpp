// The SDK's callbacks to the daemon, the host set-up of a configuration
// request, and the notifications to monitor clients.
#include "daemon_callback.h"

#include <unistd.h>

#include <atomic>
#include <cstring>

#include "ipc.h"
#include "l3vpn_config.h"
#include "log.h"
#include "message_handler.h"
#include "rt_protector.h"
#include "text_util.h"
#include "unique_fd.h"
#include "vpn_service.h"

namespace tunwarden {

using Corvane::IPC::Action;
using Corvane::IPC::UniqueFd;

namespace {

std::atomic<MessageHandler*> g_handler{nullptr};

constexpr int kCallbackDisableUdp = 44;
constexpr int kCallbackOpenUrl = 50;
constexpr int kFarviewDisconnectError = 117;
constexpr std::size_t kTunNameRoom = 20;

const char* GenericMessage(int code) {
  switch (code) {
    case VPN_CB_CONNECT_FAILED:
      return "vpn connect failed";
    case VPN_CB_CONNECTED:
      return "vpn is connected";
    case VPN_CB_DISCONNECTING:
      return "vpn is disconnecting";
    case VPN_CB_DISCONNECTED:
      return "vpn is disconnected";
    default:
      return nullptr;
  }
}

// {"error": 0, "sender": "daemon", "receiver": receiver,
//  "data": {"action": 10, "callback": code, "error": error}} plus "message"
// when one is given.
std::string Notification(int code, int error, std::string_view receiver, const char* message) {
  Json::Value v = Corvane::IPC::MakeEnvelope(message ? message : "", Action::Notify);
  if (!message) v.removeMember("message");
  v["data"]["callback"] = code;
  v["data"]["error"] = error;
  v["sender"] = "daemon";
  v["receiver"] = std::string(receiver);
  return Corvane::IPC::ToText(v);
}

// Writes the TUN descriptor answer when the SDK gave room for it.
void Answer(void* out, int* out_len, int fd) {
  if (!out || !out_len || *out_len < static_cast<int>(sizeof(int))) return;
  std::memcpy(out, &fd, sizeof fd);
  *out_len = sizeof fd;
}

}  // namespace

void SetCallbackHandler(MessageHandler* handler) { g_handler.store(handler); }

int DaemonCallback(int code, int error, const void* in, int in_len, void* out, int* out_len) {
  MessageHandler* h = g_handler.load();
  if (!h) {
    // Without a handler no host set-up can happen: a configuration request
    // must fail rather than run a tunnel without a device.
    if (code == VPN_CB_CONFIG_REQUEST) {
      Answer(out, out_len, -1);
      return 1;
    }
    return 0;
  }
  return h->Callback(code, error, in, in_len, out, out_len);
}

MessageHandler& InstallDaemonHandler(VpnService& service) {
  static MessageHandler* handler = new MessageHandler(service, velmora::RealSdkApi(), RealHostSetup());
  service.SetActionHandler([](int action, const Json::Value& msg, const Json::Value& data) {
    return handler->Handle(action, msg, data);
  });
  SetCallbackHandler(handler);
  return *handler;
}

// ---- notifications -------------------------------------------------------

void MessageHandler::NotifyCallback(int code, int error, std::string_view receiver) {
  const std::string_view to = code == kCallbackOpenUrl ? receiver : std::string_view();
  service_.NotifyClients(Notification(code, error, to, nullptr));
  LOGI("send message to clients: cmd %d, error %d.\n", code, error);
}

void MessageHandler::NotifyWebDisconnect(bool farview) {
  LOGI(farview ? "send message to clients: FV disconnect.\n" : "send message to clients: Web disconnect.\n");
  service_.NotifyClients(Notification(VPN_CB_WEB_DISCONNECT, farview ? kFarviewDisconnectError : 0, {}, nullptr));
}

void MessageHandler::NotifyShowFarview() {
  service_.NotifyClients(Notification(VPN_CB_SHOW_FV, 0, {}, nullptr));
  LOGI("send message to clients: Velmora show fv.\n");
}

void MessageHandler::GenericNotify(int code, int error) {
  service_.NotifyClients(Notification(code, error, {}, GenericMessage(code)));
}

// ---- the callback ----------------------------------------------------------

int MessageHandler::Callback(int code, int error, const void* in, int in_len, void* out, int* out_len) {
  if (code != VPN_CB_WG_CHECK) LOGI("tunwarden callback: cmd %d, error %d\n", code, error);
  switch (code) {
    case VPN_CB_CONNECTING:
      LOGI("tunwarden callback cmd is connecting.\n");
      return 0;
    case VPN_CB_CONNECT_FAILED:
      LOGI("tunwarden callback cmd is connect failed. error:%d\n", error);
      service_.SetSite("", "");
      // A reconnection series that ends here may have left its block.
      RestoreHost();
      break;
    case VPN_CB_CONNECTED:
      LOGI("tunwarden callback cmd is connected.\n");
      break;
    case VPN_CB_DISCONNECTING:
      LOGI("tunwarden callback cmd is disconnecting.\n");
      if (wg_mode_.load()) StopWireGuard(true);
      RestoreHost();
      full_tunnel_ = false;
      break;
    case VPN_CB_DISCONNECTED:
      LOGI("tunwarden callback cmd is disconnected.\n");
      service_.SetSite("", "");
      if (wg_mode_.load()) StopWireGuard(true);
      RestoreHost();
      break;
    case VPN_CB_CONFIG_REQUEST:
      LOGI("tunwarden callback cmd is config request.\n");
      return ConfigRequest(in, in_len, out, out_len);
    case VPN_CB_RECONNECTING:
      LOGI("tunwarden callback cmd is reconnecting.\n");
      if (wg_mode_.load()) StopWireGuard(false);
      if (block_while_reconnecting_.load() && full_tunnel_.load())
        host_.HoldProtector(full_tunnel_.load(), dns_proxy_.load());
      else RestoreHost();
      break;
    case VPN_CB_KEEPALIVE_LOST:
      NotifyCallback(VPN_CB_KEEPALIVE_LOST, 0);
      break;
    case kCallbackDisableUdp:
      reconnect_disable_udp_ = true;
      NotifyCallback(VPN_CB_KEEPALIVE_LOST, 0);
      break;
    case VPN_CB_WG_CHECK: {
      const bool gone = !WgClientRunning() && !wg_switch_requested_.load();
      if (gone && wg_mode_.load()) {
        // The client program ended by itself: the gateway is told, and the
        // reconnection that follows runs over the ssl tunnel instead of
        // starting the client again.
        LOGW("the wg client is gone, this connection goes on in sstp mode.\n");
        StopWireGuard(true);
        wg_mode_ = false;
      }
      return gone ? 1 : 0;
    }
    default:
      break;
  }
  GenericNotify(code, error);
  return 0;
}

int MessageHandler::ConfigRequest(const void* in, int in_len, void* out, int* out_len) {
  if (!in || in_len < static_cast<int>(sizeof(l3vpn_config))) {
    LOGE("invalid l3vpn config pointer.\n");
    Answer(out, out_len, -1);
    LOGE("config vpn failed.\n");
    return 1;
  }
  const auto& cfg = *static_cast<const l3vpn_config*>(in);
  full_tunnel_ = cfg.full_tunnel != 0;
  const std::string browser(velmora::field_view(cfg.redirect_browser, sizeof cfg.redirect_browser));
  const std::string url(velmora::field_view(cfg.redirect_url, sizeof cfg.redirect_url));
  LOGI("Browser:%s, url:%s, SendMsgToClients\n", LogText(browser).c_str(), LogText(url).c_str());
  std::string text = browser;
  if (!browser.empty()) text += "@";
  text += url;
  if (!url.empty()) NotifyCallback(kCallbackOpenUrl, 0, text);

  const int result = ConfigureHost(cfg, out, out_len);
  if (result == 0) {
    GenericNotify(VPN_CB_CONFIG_REQUEST, 0);
    return 0;
  }
  if (result == ERR_WG_FALLBACK) {
    LOGW("config wiregurad faild, switch with sstp.\n");
    return ERR_WG_FALLBACK;
  }
  LOGE("config vpn failed.\n");
  return 1;
}

int MessageHandler::ConfigureHost(const l3vpn_config& cfg, void* out, int* out_len) {
  if (!out || !out_len || *out_len < static_cast<int>(sizeof(int))) {
    LOGE("config vpn: no room for the tun descriptor\n");
    wg_mode_ = false;
    return 1;
  }
  Answer(out, out_len, -1);

  std::uint32_t server_ipv4 = 0;
  char server_ipv6[L3VPN_IPV6_TEXT] = {};
  // Behind an outside proxy the daemon's traffic goes to the proxy: its
  // address stands for the server's (the gateway's when it is unresolved).
  std::uint32_t proxy_ipv4 = 0;
  if (sdk_.get_outside_proxy && sdk_.get_outside_proxy(&proxy_ipv4, nullptr) != 1) proxy_ipv4 = 0;
  if (sdk_.get_server_ip(&server_ipv4) != 0) {
    LOGE("get vpn server ip failed.\n");
    return 1;
  }
  if (proxy_ipv4 != 0) server_ipv4 = proxy_ipv4;
  if (server_ipv4 == 0 && sdk_.get_server_ipv6(server_ipv6, sizeof server_ipv6) != 0) {
    LOGE("get vpn server ipv6 failed.\n");
    return 1;
  }
  const HostNetConfig host_cfg =
      HostNetConfigFromRecord(cfg, server_ipv4, velmora::field_view(server_ipv6, sizeof server_ipv6));

  if (!wg_mode_.load()) {
    LOGI("*************This is sstp mode *******\n");
  } else {
    const WgInfo wg = Wg();
    if (wg.ip.empty() || wg.port == 0) {
      LOGI("*************This is sstp mode(no wg addr) *******\n");
      wg_mode_ = false;
    } else {
      LOGI("IsConnectWithSWG: sdk disabled wg, vl enabled wg\n");
      return StartWireGuard(host_cfg, out, out_len);
    }
  }

  LOGI("*************xtun open start *******\n");
  char dev[kTunNameRoom] = {};
  UniqueFd tun(host_.TunOpen(dev, sizeof dev));
  if (!tun) {
    LOGE("open tun device failed\n");
    return 1;
  }
  LOGI("*************xtun open finish *******\n");

  LOGI("*************route config start *******\n");
  if (host_.ConfigTun(dev, host_cfg) != 0) {
    LOGE("config tun device failed.\n");
    return 1;
  }
  // From here the protector owns the descriptor: its Stop closes it.
  const int fd = tun.release();
  if (host_.StartProtector(host_cfg, fd, dev, dns_proxy_.load()) != 0) {
    LOGE("start route table protector failed.\n");
    RestoreHost();
    return 1;
  }
  Answer(out, out_len, fd);
  LOGI("*************route config finish *******\n");
  return 0;
}

int MessageHandler::StartWireGuard(const HostNetConfig& host_cfg, void* out, int* out_len) {
  wg_client_.WriteStatus(0);
  LOGI("tunwarden wireguard running....\n");
  if (wg_client_.Connect(&host_cfg, Wg()) != 0) {
    LOGE("start wg failed.\n");
    wg_mode_ = false;
    RestoreHost();
    StopWireGuard(true);
    return ERR_WG_FALLBACK;
  }
  if (host_.StartProtectorDnsOnly(host_cfg, dns_proxy_.load()) != 0) {
    LOGE("start route table protector failed.\n");
    RestoreHost();
    StopWireGuard(true);
    wg_mode_ = false;
    return 1;
  }
  // The tunnel carries only control packets now: no TUN device is opened,
  // and the SDK is told so (as opening one tells it the opposite). The
  // descriptor answer 0 is the one this mode hands over; the SDK never
  // reads or writes it in this mode.
  if (sdk_.set_tunnel_mode) (void)sdk_.set_tunnel_mode(TUNNEL_MODE_WG);
  Answer(out, out_len, 0);
  return 0;
}

}  // namespace tunwarden
