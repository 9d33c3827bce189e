// The -b limits and the choice of the TUN device to shape.
#include <gtest/gtest.h>
#include <net/if.h>

#include "commandline.h"
#include "shaper.h"

namespace {

using namespace tunpilot;

// Each case passes one -b text to ParseBandwidth and gives the limits it must leave and the
// message it must print. The download part must be non-zero digits before an upload is looked at.
// A bad upload still keeps the download. Text after the digits, such as ";touch x" or " -c", makes
// that part invalid. The 40-digit text keeps its first 30 digits.
TEST(Shaper, BandwidthTexts) {
  struct Case {
    const char* text;
    const char* download;
    const char* upload;
    const char* messages;
  } cases[] = {
      {"100", "100", "", ""},
      {"100,50", "100", "50", ""},
      {"100,", "100", "", ""},
      {"0,50", "", "", "dwonload speed limit is invalid\n"},
      {"100,abc", "100", "", "upload speed limit is invalid\n"},
      {"100,0", "100", "", "upload speed limit is invalid\n"},
      {"abc", "", "", "dwonload speed limit is invalid\n"},
      {",50", "", "", "dwonload speed limit is invalid\n"},
      // Only digits are passed on to the script.
      {"100;touch x", "", "", "dwonload speed limit is invalid\n"},
      {"100,5 -c", "100", "", "upload speed limit is invalid\n"},
      {"1234567890123456789012345678901234567890", "123456789012345678901234567890", "", ""},
  };
  for (const Case& c : cases) {
    RunSettings s;
    // Upload starts as "stale" so that the cases expecting an empty upload prove ParseBandwidth
    // clears the field instead of leaving an earlier value in it.
    std::snprintf(s.upload_limit, sizeof s.upload_limit, "stale");
    std::string out;
    ParseBandwidth(c.text, s, out);
    EXPECT_STREQ(s.download_limit, c.download) << c.text;
    EXPECT_STREQ(s.upload_limit, c.upload) << c.text;
    EXPECT_EQ(out, c.messages) << c.text;
  }
}

// The vectors go to bash as separate arguments, not as one shell line, so a folder with a space or
// a dollar sign reaches the script unchanged. "-u" is added only when an upload limit is given.
TEST(Shaper, ShaperArguments) {
  using V = std::vector<std::string>;
  EXPECT_EQ(ShaperSetArgs("/opt/my dir", "tun0", "100", ""),
            (V{"bash", "/opt/my dir/shaper", "-a", "tun0", "-d", "100"}));
  EXPECT_EQ(ShaperSetArgs("/d$x", "tun0", "100", "50"),
            (V{"bash", "/d$x/shaper", "-a", "tun0", "-d", "100", "-u", "50"}));
  EXPECT_EQ(ShaperClearArgs("/d", "tun3"), (V{"bash", "/d/shaper", "-a", "tun3", "-c"}));
}

TEST(Shaper, FirstUsableTunDeviceInInterfaceOrder) {
  // These are the three flags a device must carry to be picked.
  constexpr unsigned kOk = IFF_UP | IFF_RUNNING | IFF_POINTOPOINT;
  struct Case {
    const char* what;
    std::vector<IfAddrEntry> list;
    const char* expected;
  } cases[] = {
      {"interface order, not name order",
       {{"lo", IFF_UP | IFF_RUNNING | IFF_LOOPBACK, true}, {"tun7", kOk, true}, {"tun2", kOk, true}},
       "tun7"},
      {"IPv6 entry only", {{"tun0", kOk, false}, {"tun1", kOk, true}}, "tun1"},
      {"not running", {{"tun0", IFF_UP | IFF_POINTOPOINT, true}}, ""},
      {"down", {{"tun0", IFF_RUNNING | IFF_POINTOPOINT, true}}, ""},
      {"not point-to-point", {{"tun0", IFF_UP | IFF_RUNNING, true}}, ""},
      {"loopback", {{"tun0", kOk | IFF_LOOPBACK, true}}, ""},
      {"tun without a digit",
       {{"tunx", kOk, true}, {"tun", kOk, true}, {"tap0", kOk, true}, {"eth0", kOk, true}},
       ""},
      {"nothing", {}, ""},
  };
  // The pick follows list order, not name order. It needs an entry whose third field is true (the
  // IPv6-only case has false), up, running and point-to-point flags, no loopback flag, and a name
  // of "tun" followed by a digit.
  for (const Case& c : cases) EXPECT_EQ(PickTunDevice(c.list), c.expected) << c.what;
}

}  // namespace
