// Envelope parsing and the type-checked readers over untrusted JSON.
#include <gtest/gtest.h>

#include <string>

#include "ipc_message.h"

namespace {

using namespace Corvane::IPC;

// ParseMessage must return false, not throw, for empty text, a cut-off object, 65535 bytes that
// are not JSON and 65535 nested open brackets; the last lines check that a well-formed envelope
// still parses and its nested action reads back.
TEST(IpcMessage, ParseRejectsGarbageWithoutThrowing) {
  Json::Value v;
  EXPECT_FALSE(ParseMessage("", v));
  EXPECT_FALSE(ParseMessage("{\"data\":", v));
  EXPECT_FALSE(ParseMessage(std::string(65535, '\xff'), v));
  EXPECT_FALSE(ParseMessage(std::string(65535, '['), v));  // nesting bomb
  EXPECT_TRUE(ParseMessage("{\"data\":{\"action\":8}}", v));
  EXPECT_EQ(IntMember(Member(v, "data"), "action"), 8);
}

// The readers never fail: an absent, wrongly typed or out-of-range member reads as 0, 0u, empty
// text or null. Traced: port -1 reads 0 as unsigned but -1 as int, while 1e30 and 2.5 both read 0
// as int.
TEST(IpcMessage, ReadersGiveNeutralValuesForWrongTypes) {
  Json::Value v;
  ASSERT_TRUE(ParseMessage(R"({"port": -1, "s": 5, "o": "x", "big": 1e30, "n": 7,
                               "u": 65000, "f": 2.5, "t": "text", "arr": [1]})",
                           v));
  EXPECT_EQ(UIntMember(v, "port"), 0u);
  EXPECT_EQ(IntMember(v, "port"), -1);
  EXPECT_EQ(StringMember(v, "s"), "");
  EXPECT_TRUE(ObjectMember(v, "o").isNull());
  EXPECT_EQ(IntMember(v, "big"), 0);
  EXPECT_EQ(IntMember(v, "t"), 0);
  EXPECT_EQ(UIntMember(v, "u"), 65000u);
  EXPECT_EQ(IntMember(v, "f"), 0);
  EXPECT_EQ(StringMember(v, "t"), "text");
  EXPECT_EQ(IntMember(v, "missing"), 0);
  // Reading through a value that is not an object never throws.
  EXPECT_EQ(IntMember(Member(v, "arr"), "x"), 0);
  EXPECT_EQ(StringMember(Json::Value(3), "x"), "");
  EXPECT_FALSE(HasMember(Json::Value("str"), "x"));
}

// VpnStatus is written as action 8, and the text round trip must give back an equal value.
TEST(IpcMessage, EnvelopeRoundTrip) {
  Json::Value m = MakeEnvelope("get vpn status", Action::VpnStatus);
  Json::Value back;
  ASSERT_TRUE(ParseMessage(ToText(m), back));
  EXPECT_EQ(back, m);
  EXPECT_EQ(IntMember(back, "error"), 0);
  EXPECT_EQ(StringMember(back, "message"), "get vpn status");
  EXPECT_EQ(IntMember(ObjectMember(back, "data"), "action"), 8);
}

}  // namespace
