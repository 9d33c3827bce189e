// The records the login hands to the application's callbacks and takes back:
// the login page's variables and methods (AaaInfo, the input of the
// login-input callback) and the answer (LoginInput). The gateway's server
// types are here too.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmora {

inline constexpr int AAA_MAX_METHODS = 5;
inline constexpr int AAA_MAX_STEPS = 2;
// Authentication types with a meaning of their own.
inline constexpr int AAA_TYPE_DEVICE = 3;  // device-id step unless its action is 1
inline constexpr int AAA_TYPE_DEVICE8 = 8;
inline constexpr int AAA_TYPE_DEVICE9 = 9;
inline constexpr int AAA_TYPE_QRCODE = 10;

// Server types.
inline constexpr int SERVER_TYPE_UNKNOWN = 0;
inline constexpr int SERVER_TYPE_KESTREL = 1;
inline constexpr int SERVER_TYPE_GW = 2;
inline constexpr int SERVER_TYPE_DUMMY = 4;

struct AaaStep {
  char authserver[513];
  char server_disp[513];
  int authtype;
  int action;
};

struct AaaMethod {
  char name[513];
  char method_disp[513];
  char authserver[513];
  char server_disp[513];
  int authtype;
  int authaction;
  int cert_id_type;  // "getid" -> 2, "showid" -> 1, else 0
  char cert_id_value[257];
  int multisteps;  // number of further steps kept (0..2)
  AaaStep steps[AAA_MAX_STEPS];
};

struct AaaInfo {
  int server_type;
  std::uint8_t hardwareid_on;
  std::uint8_t hardwareid_type;
  std::uint8_t clientsecurity_on;
  std::uint8_t rank_on;
  std::uint8_t senddevid;
  std::uint32_t client_flag;
  std::uint8_t rank_method_idx;
  std::uint8_t defmethod_idx;
  std::uint8_t method_count;
  std::uint32_t msg_id;
  AaaMethod methods[AAA_MAX_METHODS];
  char errormsg[256];
  char favorite_name[65];
  std::uint8_t server_cert_check_on;
  char portal_language[63];
  std::uint8_t client_updateoem;
};

}  // namespace velmora

// The answer of the login-input, device-registration and grid-card
// callbacks.
struct LoginInput {
  char method[513];
  char user[257];
  char password[257];
  char password2[257];
  char password3[257];
  char devid[256];
  char devname[513];
};

// The follow-up login pages' records, the inputs of their callbacks.

// The matrix card page ("vo_smx.js"), input of VPN_CB_SMX.
struct SmxPage {
  std::uint32_t action;  // 1 confirm, 2 get matrix resource, 3 commit, 4 decide; 0 unknown
  char box_count[8];
  char charcheck[8];
  char recp_no[16];
  char matrix_resource[32];
  char pos_password[128];
  char title[64];
  char error_msg[128];
};

// The challenge page, input of VPN_CB_CHALLENGE.
struct ChallengePage {
  char info[256];
  char errmsg[256];
};

// The SMS page, input of VPN_CB_SMS_CODE and VPN_CB_SMS_WAIT.
struct SmsPage {
  char result[256];
  char message[256];
};

// The method field of a single-step input record that cancels the wait.
inline constexpr const char* kUserCancelAaa = "user_cancel_the_aaa";
