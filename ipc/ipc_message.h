// The JSON message envelope of the IPC channel, its action codes, and
// type-checked readers for messages that arrive from any local process.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace Corvane::IPC {

// "data"."action" codes.
enum class Action : int {
  Register = 2,
  UnRegister = 3,
  Kill = 4,
  VpnStart = 6,
  VpnStop = 7,
  VpnStatus = 8,
  Notify = 10,
  SetLogLevel = 11,
  VpnConfig = 13,
  VpnStatistics = 14,
  SetLogPath = 16,
  VPNResume = 17,
  StatusReport = 20,
  ShowFarview = 22,
  GetMessage = 24,
  SetRetry = 25,
  Reconnect = 27,
  SwitchWireGuard = 29,
  ChangeTunnelDns = 30,
  ReconnectWithNewDNS = 31,
};

// {"error": 0, "message": message, "data": {"action": action}}
Json::Value MakeEnvelope(std::string_view message, Action action);

// Serialises with the styled writer (members in key order, indented).
std::string ToText(const Json::Value& v);

// Parses any JSON layout. Never throws; false on any error (including
// nesting deeper than the reader allows).
[[nodiscard]] bool ParseMessage(std::string_view text, Json::Value& out);

// Readers over untrusted values. A missing member, a member of the wrong type,
// a number out of range or a parent that is not an object all read as the
// neutral value (0, "" or a null value); none of them throws.
const Json::Value& Member(const Json::Value& obj, const char* key);
// The member when it is an object, else a null value.
const Json::Value& ObjectMember(const Json::Value& obj, const char* key);
std::int64_t IntMember(const Json::Value& obj, const char* key);
std::uint64_t UIntMember(const Json::Value& obj, const char* key);
std::string StringMember(const Json::Value& obj, const char* key);
bool HasMember(const Json::Value& obj, const char* key);

}  // namespace Corvane::IPC
