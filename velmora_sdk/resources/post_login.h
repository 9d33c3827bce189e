// The requests the tunnel thread makes after a login and before the tunnel
// request: the portal settings, the bookmark list and the user resources on
// portal-kind gateways, the instance and the resources on query-kind ones.
// Their answers go to the application through callbacks and to the XML
// reader, whose findings are kept in the resource store below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "resources/xml_reader.h"

struct l3vpn_session;
struct l3vpn_data;

namespace velmora {

// ---------------------------------------------------------------- records

inline constexpr int BOOKMARK_MAX = 512;
inline constexpr std::size_t BOOKMARK_BODY_MAX = 40960;  // answer bytes looked at

// One entry of the VPN_CB_BOOKMARKS table.
struct bookmark_entry {
  int id;
  int type;
  char url[256];
  char description[256];
  char user_name[256];
};
// The input of VPN_CB_BOOKMARKS: a 32-bit count, then the entries.
struct bookmark_table {
  std::int32_t count;
  bookmark_entry entries[BOOKMARK_MAX];
};

struct portal_settings {
  int show_bookmark = 0;  // 0 or 1
  int cs_postlogin = 0;   // 0 or 1
  int cs_interval = 0;
};

// Keep-alive values the L4 session accepts from the user resources (seconds).
inline constexpr int L4_KEEPALIVE_MIN = 1;
inline constexpr int L4_KEEPALIVE_MAX = 86400;

// What the post-login requests learnt, for the parts of the SDK that use it
// (single sign-on, the local HTTP proxy's access list, the L4 session).
struct resource_store {
  std::mutex lock;
  std::string user_resources;         // the last user-resources document
  std::vector<XmlSsoEntry> sso;       // single sign-on entries
  std::vector<std::string> web_acls;  // web access-control entries
  int l4_keepalive = -1;              // -1: none given
};
resource_store& resources();
void resources_clear();

// ---------------------------------------------------------------- pure helpers

// The three settings read from "vo_welcome.js".
portal_settings parse_portal_settings(std::string_view page);

// Reads the bookmark answer into t (count set). False when the answer does
// not begin with the list statement (no callback then). At most
// BOOKMARK_MAX entries are kept; the rest are dropped.
[[nodiscard]] bool parse_bookmark_answer(std::string_view answer, bookmark_table& t);

// The body of a chunked transfer, decoded. False when the chunk framing is
// broken or truncated (out then holds what was decoded before).
[[nodiscard]] bool dechunk_body(std::string_view body, std::string& out);

// The document of a resource answer: the body (decoded when the head says
// it is chunked), cut to the XML document when something precedes its
// declaration. False when there is no head end.
[[nodiscard]] bool resource_body(std::string_view response, std::string& out);

// "&_vdiuser=..&_vdipwd=..&_vdidomain=.." with every value URL-encoded, when
// the session holds VDI credentials; else empty.
std::string vdi_extras(const l3vpn_session& s);

// ---------------------------------------------------------------- requests

// Each runs one exchange on the session's connection.
[[nodiscard]] int get_settings_velmora(l3vpn_session& s, portal_settings& out);
[[nodiscard]] int get_bookmark_list(l3vpn_session& s);
// kind: 0x40 the portal path, 0x100 or 0x400 the query path, 0 the session's flags.
[[nodiscard]] int get_user_apps(l3vpn_session& s, std::uint32_t kind);
[[nodiscard]] int get_art_instance(l3vpn_session& s);

// The post-login requests in the tunnel thread's order. 0, or the error that
// ends the thread (a stop, or a failed reconnect on the query kind).
[[nodiscard]] int run_post_login(l3vpn_data& vpn);

}  // namespace velmora
