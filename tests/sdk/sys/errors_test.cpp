// Error texts the command-line client prints.
#include <gtest/gtest.h>

#include <string>

#include "vpn_errors.h"

// Codes 91 and 92, ERR_CS_CALLBACK, ERR_WG_FALLBACK, a negative code and a far too large one must
// all give nullptr rather than some fallback text.
TEST(ErrorText, KnownAndMissingTexts) {
  struct {
    int code;
    const char* text;  // nullptr: no text
  } cases[] = {
      {ERR_SUCCESS, "Success"},
      {ERR_SOCKET_CREATE, "The Velmora client failed to create the socket. Please check the network connection"},
      {ERR_INTERRUPTED, "Operation was interrupted"},
      {ERR_CHANGE_PASSWORD, "Change password "},  // the trailing blank is part of it
      {ERR_IPC, "IPC failed. Please try again"},
      {ERR_FILE_WRITE, "The Velmora client failed to write to the file. Please try again"},
      {91, nullptr},
      {92, nullptr},
      {ERR_CLIENT_VERIFICATION, "Client-Verification failed"},
      {ERR_CS_CALLBACK, nullptr},
      {ERR_WG_FALLBACK, nullptr},
      {-1, nullptr},
      {100000, nullptr},
  };
  for (auto c : cases) {
    const char* t = vpn_error_text(c.code);
    if (!c.text) {
      EXPECT_EQ(t, nullptr) << c.code;
    } else {
      // ASSERT, not EXPECT: building a std::string from a null pointer would be undefined, so the
      // case must stop here.
      ASSERT_NE(t, nullptr) << c.code;
      EXPECT_EQ(std::string(t), c.text) << c.code;
    }
  }
}

TEST(ErrorText, EveryCodeUpTo90HasText) {
  // Together with the first test this fixes the shape of the table: text for every code 0 to 90,
  // none for 91 and 92.
  for (int c = 0; c <= 90; ++c) EXPECT_NE(vpn_error_text(c), nullptr) << c;
}
