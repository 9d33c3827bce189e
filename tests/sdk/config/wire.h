// Test helpers: byte builders for the gateway's side of the wire, and a
// memory stream that stands in for the TLS connection.
#pragma once

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "config/get_config.h"

namespace cfgtest {

// Builder that appends bytes to b; every method returns *this so records chain, e.g.
// Bytes().u8(1).be16(2) yields 01 00 02.
struct Bytes {
  std::vector<std::uint8_t> b;
  Bytes& u8(std::uint8_t v) {
    b.push_back(v);
    return *this;
  }
  // Low byte first: le32(0x01020304) appends 04 03 02 01.
  Bytes& le32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
    return *this;
  }
  // High byte first: be32(0x01020304) appends 01 02 03 04. The records below mix both orders, so
  // the choice for each field matters.
  Bytes& be32(std::uint32_t v) {
    for (int i = 3; i >= 0; --i) b.push_back(std::uint8_t(v >> (8 * i)));
    return *this;
  }
  Bytes& be16(std::uint16_t v) {
    b.push_back(std::uint8_t(v >> 8));
    b.push_back(std::uint8_t(v));
    return *this;
  }
  Bytes& raw(std::string_view s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  Bytes& raw(const Bytes& o) {
    b.insert(b.end(), o.b.begin(), o.b.end());
    return *this;
  }
  Bytes& zeros(std::size_t n) {
    b.insert(b.end(), n, 0);
    return *this;
  }
  // An IPv4 address in network order (its four bytes as written).
  Bytes& ip(const char* dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    const auto* p = reinterpret_cast<const std::uint8_t*>(&a.s_addr);
    b.insert(b.end(), p, p + 4);
    return *this;
  }
  std::size_t size() const { return b.size(); }
};

// The address as a network-order word, the form to compare with s_addr-style fields; dotted turns
// such a word back into text.
inline std::uint32_t addr(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}
inline std::string dotted(std::uint32_t net) {
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &net, buf, sizeof buf);
  return buf;
}

// Packed records.
inline Bytes hostmap_rec(const char* ip, std::string_view name) {
  return Bytes().ip(ip).be32(std::uint32_t(name.size())).raw(name);
}
// Big-endian length, then the command text with no terminator.
inline Bytes cmd_rec(std::string_view cmd) { return Bytes().be32(std::uint32_t(cmd.size())).raw(cmd); }
inline Bytes net_rec(const char* ip, const char* mask, std::uint8_t type = 0) {
  // A fixed 24-byte record: address 4, mask 4, 12 zero bytes, the type byte, then 3 zero bytes.
  return Bytes().ip(ip).ip(mask).zeros(12).u8(type).zeros(3);
}

struct PackedCommon {
  std::uint32_t flags = 0x100;
  std::uint32_t keepalive = 30;
  Bytes hostmap, launch, disconnect;
  std::uint8_t allow_speed = 1, encryption = 1;
  // Announced section lengths; -1 means the real length.
  std::int64_t hostmap_len = -1, launch_len = -1, disconnect_len = -1;
  Bytes encode() const {
    // An announced length below zero takes the section's real size. Any other value is written as
    // given even when it disagrees, e.g. hostmap_len = 100 over a 10-byte section, so tests can
    // feed lengths that do not match their sections.
    auto len = [](std::int64_t want, const Bytes& s) {
      return want < 0 ? std::uint32_t(s.size()) : std::uint32_t(want);
    };
    Bytes o;
    // The fixed head is 56 bytes: four little-endian words with 28 zeros (40), three section
    // lengths (52), then two one-byte switches and two pad bytes (56). The three sections follow
    // in that order.
    o.le32(0xdeadbeef).le32(flags).le32(keepalive).zeros(28);
    o.le32(len(hostmap_len, hostmap)).le32(len(launch_len, launch)).le32(len(disconnect_len, disconnect));
    o.u8(allow_speed).u8(encryption).zeros(2);
    o.raw(hostmap).raw(launch).raw(disconnect);
    return o;
  }
};

struct PackedNet {
  std::uint32_t group_flags = 0;
  std::vector<Bytes> include, exclude;
  bool proxy = false;
  std::uint32_t proxy_type = 2;
  std::string proxy_text;
  bool proxy_nul = true;  // the gateway's terminator after the text
  const char* client = "10.8.0.5";
  const char* mask = "255.255.255.0";
  std::vector<const char*> dns, wins;
  std::string search;
  std::int64_t include_count = -1, exclude_count = -1, dns_count = -1, wins_count = -1, search_len = -1,
               proxy_len = -1;
  Bytes encode() const {
    // Same rule as in PackedCommon: a negative value means the real number of entries or bytes.
    auto n = [](std::int64_t want, std::size_t real) {
      return want < 0 ? std::uint32_t(real) : std::uint32_t(want);
    };
    Bytes o;
    // A 36-byte head of nine little-endian words: flags, include and exclude counts, the proxy
    // switch as 0 or 1, client address, mask, DNS and WINS counts, and the search length.
    o.le32(group_flags).le32(n(include_count, include.size())).le32(n(exclude_count, exclude.size()));
    o.le32(proxy ? 1 : 0).ip(client).ip(mask);
    o.le32(n(dns_count, dns.size())).le32(n(wins_count, wins.size())).le32(n(search_len, search.size()));
    for (auto& e : include) o.raw(e);
    for (auto& e : exclude) o.raw(e);
    // The proxy block exists only when proxy is set. Its type and length are big-endian, unlike
    // the head's counts, and proxy_nul decides whether a zero byte follows the text; that byte is
    // not counted in the length.
    if (proxy) {
      o.be32(proxy_type).be32(n(proxy_len, proxy_text.size())).raw(proxy_text);
      if (proxy_nul) o.u8(0);
    }
    for (auto d : dns) o.ip(d);
    for (auto w : wins) o.ip(w);
    o.raw(search);
    return o;
  }
};

// A 16-byte frame head: the type letter, 11 zeros, then the payload length little-endian.
inline Bytes head(char type, std::uint32_t len) { return Bytes().u8(std::uint8_t(type)).zeros(11).le32(len); }

// The gateway side as a script of bytes; reads may be cut into small pieces,
// and a stop may be requested once a number of bytes has been delivered.
class MemStream : public cfg_stream {
 public:
  // A chunk of 0 puts no limit on each read.
  explicit MemStream(std::vector<std::uint8_t> in, std::size_t chunk = 0) : in_(std::move(in)), chunk_(chunk) {}
  int read_some(void* buf, std::size_t n) override {
    if (pos_ >= in_.size()) return 0;
    std::size_t k = std::min(n, in_.size() - pos_);
    // With chunk 3 a 10-byte script reads as 3, 3, 3, 1 bytes, so callers must loop.
    if (chunk_) k = std::min(k, chunk_);
    std::memcpy(buf, in_.data() + pos_, k);
    pos_ += k;
    // stop_at_ 0 never stops. Otherwise the flag rises in the same read that reaches the count,
    // after those bytes were handed out, so the caller sees the data and then the stop.
    if (stop_at_ && pos_ >= stop_at_) stop_ = true;
    return int(k);
  }
  int write_all(const void* buf, std::size_t n) override {
    // A failing write records nothing in out.
    if (fail_writes_) return -1;
    const auto* p = static_cast<const std::uint8_t*>(buf);
    out.insert(out.end(), p, p + n);
    return int(n);
  }
  bool stop_requested() const override { return stop_; }
  int peek_some(void* buf, std::size_t n) override {
    // -2 when peeking is switched off. Otherwise it gives the same bytes a read would, without
    // moving pos_.
    if (!peekable) return -2;
    if (pos_ >= in_.size()) return 0;
    std::size_t k = std::min(n, in_.size() - pos_);
    if (chunk_) k = std::min(k, chunk_);
    std::memcpy(buf, in_.data() + pos_, k);
    return int(k);
  }
  bool peekable = false;

  // The bytes not read yet.
  std::string_view rest() const { return {reinterpret_cast<const char*>(in_.data()) + pos_, in_.size() - pos_}; }
  std::size_t pos() const { return pos_; }
  void stop_after(std::size_t bytes) { stop_at_ = bytes; }
  void fail_writes() { fail_writes_ = true; }

  // Everything the code under test wrote, in order.
  std::vector<std::uint8_t> out;

 private:
  std::vector<std::uint8_t> in_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
  std::size_t stop_at_ = 0;
  bool stop_ = false;
  bool fail_writes_ = false;
};

// A record that releases its heap parts.
struct Config {
  // Value-initialized; with copying deleted, l3vpn_config_release runs once for each record.
  l3vpn_config c{};
  Config() = default;
  Config(const Config&) = delete;
  ~Config() { l3vpn_config_release(&c); }
  l3vpn_config* operator->() { return &c; }
};

}  // namespace cfgtest
