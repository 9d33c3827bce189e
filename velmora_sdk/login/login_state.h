// Login state kept in the session record: what the login flow learns from
// the gateway and keeps until the next login (role names, ACS texts,
// navigation cookie, client-security value, page flags) and the QR stop flag.
//
// The record stays copyable with plain assignment (the session record is
// copied for the saved login session) and value-initialisation clears it.
#pragma once

#include <cstdint>

struct login_state {
  char nav_cookie[256];  // navigation cookie built from the navigation value
  int qr_stop;           // QR-code login: stop waiting
  char nav_value[16];    // navigation value (at most 8 characters are used)
  char role_names[256];
  std::uint8_t ad_pwd_index;  // 0, 1, 2 for the first, second, third password; 255 none
  char acs_mode[4096];
  char acs_desc[4097];
  char client_security[512];  // client-security cookie value; empty when off
  char ext1[256];             // the ext1 form value (device registration)
  char valid_code[1024];      // the form's valid= value
  std::uint8_t send_devid;    // from the login page
  std::uint32_t client_flag;  // from the login page
  std::uint8_t unresolved;    // bit 4 of the client flag
  char cert_file[256];        // certificate and key paths of a "cert|key" pair
  char key_file[256];
};
