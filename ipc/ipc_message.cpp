/*
 * Builds, prints and reads the JSON messages of the IPC channel. ParseMessage turns received text
 * into a value. The Member readers then pull typed fields out of it, falling back to one shared
 * null value whenever a key is missing or has the wrong type. MakeEnvelope and ToText build
 * outgoing messages.
 */
#include "ipc_message.h"

#include <memory>
#include <sstream>

namespace Corvane::IPC {

namespace {
// A function-local static, so every reader can return a reference to it that stays valid after the
// call.
const Json::Value& NullValue() {
  static const Json::Value null_value;
  return null_value;
}
}  // namespace

Json::Value MakeEnvelope(std::string_view message, Action action) {
  Json::Value v(Json::objectValue);
  v["error"] = 0;
  v["message"] = std::string(message);
  v["data"] = Json::Value(Json::objectValue);
  v["data"]["action"] = static_cast<int>(action);
  return v;
}

// Uses a tab indent, so the text spans several lines; a datagram carries the whole text, line
// breaks included.
std::string ToText(const Json::Value& v) {
  Json::StreamWriterBuilder b;
  b["indentation"] = "\t";
  return Json::writeString(b, v);
}

// stackLimit 64 rejects input nested deeper than 64 levels; out is only replaced on success.
bool ParseMessage(std::string_view text, Json::Value& out) {
  try {
    Json::CharReaderBuilder b;
    b["collectComments"] = false;
    b["stackLimit"] = 64;
    std::unique_ptr<Json::CharReader> reader(b.newCharReader());
    std::string errs;
    Json::Value v;
    if (!reader->parse(text.data(), text.data() + text.size(), &v, &errs)) return false;
    out = std::move(v);
    return true;
  } catch (...) {
    return false;
  }
}

// find is only reached for objects, so arrays, strings or null parents read as the null value.
const Json::Value& Member(const Json::Value& obj, const char* key) {
  if (!obj.isObject()) return NullValue();
  const Json::Value* v = obj.find(key, key + std::char_traits<char>::length(key));
  return v ? *v : NullValue();
}

const Json::Value& ObjectMember(const Json::Value& obj, const char* key) {
  const Json::Value& v = Member(obj, key);
  return v.isObject() ? v : NullValue();
}

bool HasMember(const Json::Value& obj, const char* key) { return !Member(obj, key).isNull(); }

// A value of 2^63 or more, or a non-integral number, fails isInt64 and reads 0.
std::int64_t IntMember(const Json::Value& obj, const char* key) {
  const Json::Value& v = Member(obj, key);
  if (v.isInt64()) return v.asInt64();
  return 0;
}

// Negative values, e.g. -1, fail isUInt64 and read 0.
std::uint64_t UIntMember(const Json::Value& obj, const char* key) {
  const Json::Value& v = Member(obj, key);
  if (v.isUInt64()) return v.asUInt64();
  return 0;
}

std::string StringMember(const Json::Value& obj, const char* key) {
  const Json::Value& v = Member(obj, key);
  if (v.isString()) return v.asString();
  return std::string();
}

}  // namespace Corvane::IPC
