// Texts of the error codes, as the command-line client prints them.
#include "vpn_errors.h"

namespace {

// Indexed by code, 0..93; nullptr where a code has no text.
const char* const kTexts[] = {
    /* 0 */ "Success",
    /* 1 */ "Generic failure",
    /* 2 */ "The Velmora client failed to read SSL. Please check the network connection",
    /* 3 */ "The Velmora client failed to write to SSL. Please check the network connection",
    /* 4 */
    "The Velmora client failed to connect to SSL. Please check the network connection and your certificate",
    /* 5 */ "The server needs to verify the client certificate. Please specify a certificate file",
    /* 6 */ "The session is invalid. Please log in and try again",
    /* 7 */ "Session timeout expired. Please log in and try again",
    /* 8 */ "The Velmora client failed to allocate the memory. Please terminate all processes and try again",
    /* 9 */ "The Velmora client failed to create the socket. Please check the network connection",
    /* 10 */ "The Velmora client failed to accept the socket. Please check the network connection",
    /* 11 */ "The Velmora client failed to read the socket. Please check the network connection",
    /* 12 */ "The Velmora client failed to close the socket. Please check the network connection",
    /* 13 */ "The Velmora client failed to bind the socket. Please check the network connection",
    /* 14 */ "The Velmora client failed to listen to the socket. Please check the network connection",
    /* 15 */ "The Velmora client failed to send the socket. Please check the network connection",
    /* 16 */ "The Velmora client failed to connect to the socket. Please check the network connection",
    /* 17 */ "The item was not found",
    /* 18 */ "The Velmora client failed to parse the cookie",
    /* 19 */ "The Velmora client failed to perform the HTTP redirection",
    /* 20 */ "The location header does not exist in the HTTP response header",
    /* 21 */ "The Velmora client failed to bind the control socket. Please terminate all processes and try again",
    /* 22 */ "The number of applications exceeds the limit. Please check the number of applications",
    /* 23 */ "The size of the buffer is small",
    /* 24 */ "Unknown host. Please check the hostname",
    /* 25 */ "The process or thread is still running",
    /* 26 */ "The process or thread is not running",
    /* 27 */ "The Velmora client failed to join the thread. Please terminate all processes and try again",
    /* 28 */ "The Velmora client failed to create the thread. Please terminate all processes and try again",
    /* 29 */ "The Velmora client failed to select the socket. Please check the network connection",
    /* 30 */ "The server configuration is invalid. Please check the server configuration",
    /* 31 */ "The user has logged in from another computer. Please log out from all computers and try again",
    /* 32 */ "The certificate password is wrong. Please check the certificate password",
    /* 33 */
    "The Velmora client failed to parse the certificate file. Please check your certificate file and your "
    "permission",
    /* 34 */
    "The Velmora client failed to read the certificate file. Please check your certificate file and your "
    "permission",
    /* 35 */
    "The Velmora client failed to connect to the control socket. Please terminate all processes and try again",
    /* 36 */
    "The Velmora client failed to send to the control socket. Please terminate all processes and try again",
    /* 37 */ "Login failed. Please check your username and password",
    /* 38 */
    "The Velmora client failed to obtain the AAA method. Please check your virtual site configuration or network "
    "connection",
    /* 39 */ "The Velmora client failed to configure the L3 VPN tunnel. Please check your installation",
    /* 40 */
    "The Velmora client failed to obtain the configurations of L3 VPN. Please check you virtual site "
    "configuration or network connection",
    /* 41 */ "Operation was interrupted",
    /* 42 */ "Parameter is invalid",
    /* 43 */ "The Velmora client failed to create the tun device",
    /* 44 */ "The Velmora client failed to configure the tun device",
    /* 45 */ "The Velmora client failed to set up the speed tunnel",
    /* 46 */ "The Velmora client failed to send the UDP packet. Please check the network connection",
    /* 47 */ "The Velmora client failed to receive the UDP packet. Please check the network connection",
    /* 48 */ "The tun device is down",
    /* 49 */ "The VPN server is not supported. Please contact your IT administrator",
    /* 50 */ "The server failed to respond. Please check the network connection",
    /* 51 */ "Client Security is not supported. Please contact your IT administrator",
    /* 52 */ "Too many methods. Please contact your IT administrator",
    /* 53 */ "The method is not supported. Please contact your IT administrator",
    /* 54 */ "The Velmora client failed to close the socket",
    /* 55 */ "The Velmora client failed to start the HTTP proxy",
    /* 56 */ "The Velmora client failed to start the socket proxy",
    /* 57 */ "The Velmora client failed to stop the HTTP proxy",
    /* 58 */ "The Velmora client failed to stop the socket proxy",
    /* 59 */ "The Velmora client failed to stop the HTTP proxy and socket proxy",
    /* 60 */ "Login failed. Please check your input",
    /* 61 */ "Your device has not been approved yet. Please contact your IT administrator",
    /* 62 */ "Your device has been denied. Please contact your IT administrator",
    /* 63 */
    "The number of users that can use a device has reached the upper limit. Please contact your IT administrator",
    /* 64 */ "User device number has reached the upper limit. Please contact your IT administrator",
    /* 65 */ "Your device has not been registered yet. Please register it",
    /* 66 */ "The Velmora client failed to create a session",
    /* 67 */ "Certificate Error. Please select a valid certificate",
    /* 68 */ "Certificate Error. The signature of the client certificate is invalid",
    /* 69 */ "Certificate Error. The client certificate is untrusted",
    /* 70 */ "Certificate Error. The client certificate expired",
    /* 71 */ "Certificate Error. The client certificate is invalid",
    /* 72 */ "Certificate Error. The client certificate is revoked",
    /* 73 */ "Certificate Error. The server certificate is required",
    /* 74 */ "Certificate Error. The signature of the server certificate is invalid",
    /* 75 */ "Certificate Error. The server certificate is untrusted",
    /* 76 */ "Certificate Error. The server certificate expired",
    /* 77 */ "Certificate Error. The server certificate is invalid",
    /* 78 */ "Certificate Error. The server certificate is revoked",
    /* 79 */ "Change password ",
    /* 80 */ "Authorization failed. Please contact your administrator to obtain a valid identity",
    /* 81 */ "Connection timeout",
    /* 82 */ "Proxy authentication failed. Please try again",
    /* 83 */ "The Velmora client failed to get your phone number to do OTP authentication",
    /* 84 */ "The Velmora client failed to send the message to your phone",
    /* 85 */ "Login failed. You have exceeded the number of SMS verification code attempts allowed",
    /* 86 */ "IPC failed. Please try again",
    /* 87 */ "Your device is denied. Please contact your administrator",
    /* 88 */ "Your device has not been approved yet. Please contact your administrator",
    /* 89 */ "The Velmora client failed to download the client security component. Please try again",
    /* 90 */ "The Velmora client failed to write to the file. Please try again",
    /* 91 */ nullptr,
    /* 92 */ nullptr,
    /* 93 */ "Client-Verification failed",
};

}  // namespace

// Looks up the text for an error code. The result points into a static table that lasts the whole
// program, so the caller never frees it. A null result means there is no text: for codes outside
// the table, and for 91 and 92, whose slots hold nullptr. Callers must check for null before
// printing.
const char* vpn_error_text(int code) {
  // The bound is the table's element count, taken from its initializer: 94 entries, codes 0..93.
  // Appending a text therefore widens the valid range without changing this check. Negatives are
  // rejected first, and the cast avoids a signed/unsigned comparison. Examples: 93 passes and
  // returns "Client-Verification failed", while 94 and -1 both return nullptr.
  if (code < 0 || code >= static_cast<int>(sizeof kTexts / sizeof kTexts[0])) return nullptr;
  // An in-range slot is returned as it is, and may still be nullptr (91, 92). Code 0 yields
  // "Success", not null.
  return kTexts[code];
}
