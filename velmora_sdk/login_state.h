// Login state kept in the session record: certificate and key path copies,
// role names, AD password index, ACS mode and description, navigation value
// and cookie, QR stop flag and the other values of the login flow.
//
// Placeholder; the login flow fills in the real fields. The record must stay
// copyable with plain assignment (the session record is copied for the saved
// login session) and value-initialisation must clear it.
#pragma once

struct login_state {
  char nav_cookie[256];   // navigation cookie built from session_nav at start2
  int qr_stop;            // QR-code login: stop waiting
};
