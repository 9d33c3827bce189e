// Tunnel wire protocol: framing over split reads, control packets against
// golden bytes, kill reasons, offers, info answers and datagrams.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tunnel/data_path.h"
#include "tunnel/tnp.h"
#include "vpn_errors.h"

namespace {

using Pkt = std::vector<std::uint8_t>;
using velmora::tunnel::Reassembler;
using velmora::tunnel::Walk;

// Fills all len bytes with fill, then writes the fields the framer reads: 0x45 at byte 0, the
// total length big-endian in bytes 2–3 and the protocol at byte 9. The length bytes hold only 16
// bits, so callers keep len at or below 65535; the largest used is 65535.
Pkt ipv4_packet(std::size_t len, std::uint8_t proto, std::uint8_t fill) {
  Pkt p(len, fill);
  p[0] = 0x45;
  p[1] = 0;
  p[2] = std::uint8_t(len >> 8);
  p[3] = std::uint8_t(len);
  p[9] = proto;
  return p;
}
// The packet is the 40-byte fixed header plus payload bytes. Only the payload length goes into
// bytes 4–5, so the framer must add 40 itself. For example, ipv6_packet(60, ...) is 100 bytes
// long, which is the length PeekTable expects.
Pkt ipv6_packet(std::size_t payload, std::uint8_t byte9, std::uint8_t fill) {
  Pkt p(40 + payload, fill);
  p[0] = 0x60;
  p[4] = std::uint8_t(payload >> 8);
  p[5] = std::uint8_t(payload);
  p[9] = byte9;  // second byte of the source address
  return p;
}
// A control packet from the GW: header, then payload.
Pkt control(std::uint16_t cmd, std::uint32_t value, std::string_view payload = {}, std::uint8_t core = 0,
            int len_field = -1) {
  // The buffer is always 20 header bytes plus the payload. With len_field below zero the length
  // bytes give the real size; otherwise they give len_field as it is. That lets a 20-byte packet
  // claim 7 or 0 bytes, or claim 1520 when it is shorter.
  Pkt p(20 + payload.size(), 0);
  std::size_t len = len_field < 0 ? p.size() : std::size_t(len_field);
  p[0] = 0x45;
  p[2] = std::uint8_t(len >> 8);
  p[3] = std::uint8_t(len);
  // Protocol 255 at byte 9 is what makes tnp_frame_peek class an IPv4 packet as control, as the
  // "protocol 255 over ipv4 is control" case shows.
  p[9] = 0xFF;
  // The command goes big-endian into bytes 12–13, the core into byte 14 and the 32-bit value
  // big-endian into bytes 16–19; byte 15 stays 0. For example, value 0x1234ABCD lands as 12 34 AB
  // CD, and SpeedOfferBounds expects the port 0xABCD from its low half.
  p[12] = std::uint8_t(cmd >> 8);
  p[13] = std::uint8_t(cmd);
  p[14] = core;
  p[16] = std::uint8_t(value >> 24);
  p[17] = std::uint8_t(value >> 16);
  p[18] = std::uint8_t(value >> 8);
  p[19] = std::uint8_t(value);
  std::copy(payload.begin(), payload.end(), p.begin() + 20);
  return p;
}

// Takes the first n bytes; n must not exceed p.size().
Pkt prefix(const Pkt& p, std::size_t n) { return Pkt(p.begin(), p.begin() + long(n)); }

// Reads two hex digits at a time and skips single spaces. Because the loop needs i + 1 < size, a
// lone trailing digit is dropped. For example, "45 00" gives {0x45, 0x00}. A pair that is not hex
// makes std::stoi throw.
Pkt hex(std::string_view h) {
  Pkt out;
  for (std::size_t i = 0; i + 1 < h.size();) {
    if (h[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(std::uint8_t(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// One packet as the walk delivered it, with tnp_is_control's verdict. The defaulted == lets a
// whole delivery list be compared with the expected list at once.
struct Seen {
  Pkt bytes;
  bool control;
  bool operator==(const Seen&) const = default;
};

// Feeds the stream in the given pieces to the tunnel's reassembly buffer;
// collects what its walk delivers.
std::vector<Seen> reassemble(Reassembler& r, const Pkt& stream, const std::vector<std::size_t>& cuts,
                             bool* error = nullptr) {
  std::vector<Seen> out;
  std::size_t at = 0;
  // Copies each delivered packet and classifies it from its own bytes. It returns 0 for every
  // packet.
  auto deliver = [&](const std::uint8_t* p, std::size_t n) {
    out.push_back({Pkt(p, p + n), tnp_is_control(p)});
    return 0;
  };
  // Copies the stream up to the absolute offset upto, in chunks no larger than r.room(), and
  // commits and drains after each chunk. One cut can therefore become several fills when the free
  // space is short. On Walk::Bad it sets *error, if given, and stops.
  auto feed = [&](std::size_t upto) {
    while (at < upto) {
      std::size_t n = std::min(r.room(), upto - at);
      std::copy(stream.begin() + long(at), stream.begin() + long(at + n), r.tail());
      r.commit(n);
      at += n;
      if (r.drain(deliver, nullptr) == Walk::Bad) {
        if (error) *error = true;
        return false;
      }
    }
    return true;
  };
  // Cuts are absolute offsets taken in order. A cut at or below the current position feeds
  // nothing. For example, cuts {i, j} give the reads [0,i), [i,j) and then [j,end) from the final
  // feed.
  for (std::size_t c : cuts)
    if (!feed(c)) return out;
  feed(stream.size());
  return out;
}

}  // namespace

// Each case gives the bytes, and the status, length and control flag expected from tnp_frame_peek.
// Both need_more and error report a length of 0.
TEST(Framing, PeekTable) {
  struct Case {
    const char* name;
    Pkt data;
    tnp_frame status;
    std::size_t len;
    bool control;
  };
  Pkt v6ff = ipv6_packet(60, 0xFF, 0);
  Pkt v6max = ipv6_packet(0, 0, 0);
  v6max[4] = 0xFF;
  v6max[5] = 0xFF;  // 40 + 65535 does not fit the buffer
  Pkt v6fit = ipv6_packet(0, 0, 0);
  v6fit[4] = 0xFF;
  v6fit[5] = 0xD8;  // 40 + 65496 = 65536 fits exactly (not complete here)
  Pkt odd = ipv4_packet(20, 0xFF, 0);
  odd[0] = 0x55;  // version 5 with the marker: not a control packet
  // With fewer than 20 bytes nothing can be judged yet. A length field below 20 is an error even
  // when 20 bytes are present, as the 0, 1 and 19 cases show.
  const Case cases[] = {
      {"19 bytes wait", prefix(ipv4_packet(40, 6, 1), 19), tnp_frame::need_more, 0, false},
      {"ipv4 whole", ipv4_packet(40, 6, 1), tnp_frame::packet, 40, false},
      {"ipv4 incomplete", prefix(ipv4_packet(40, 6, 1), 39), tnp_frame::need_more, 0, false},
      {"control", control(1, 0), tnp_frame::packet, 20, true},
      {"protocol 255 over ipv4 is control", ipv4_packet(28, 0xFF, 0), tnp_frame::packet, 28, true},
      {"ipv6 with 0xFF at byte 9 goes to the host", v6ff, tnp_frame::packet, 100, false},
      {"length 0", control(1, 0, {}, 0, 0), tnp_frame::error, 0, false},
      {"length 1", control(1, 0, {}, 0, 1), tnp_frame::error, 0, false},
      {"length 19", control(1, 0, {}, 0, 19), tnp_frame::error, 0, false},
      {"ipv6 past the buffer", v6max, tnp_frame::error, 0, false},
      {"ipv6 of exactly the buffer waits", v6fit, tnp_frame::need_more, 0, false},
      {"version 5 with the marker", odd, tnp_frame::packet, 20, false},
  };
  for (const auto& c : cases) {
    tnp_frame_info f = tnp_frame_peek(c.data);
    EXPECT_EQ(f.status, c.status) << c.name;
    EXPECT_EQ(f.len, c.len) << c.name;
    EXPECT_EQ(f.control, c.control) << c.name;
  }
}

// The stream is 100 + 20 + 73 = 193 bytes. The first cut i takes every value from 0 to 193. The
// second cut j steps by 7 from i, so i == j, cuts on packet edges and cuts inside headers all
// occur.
TEST(Framing, TwoPacketsSplitAtEveryByte) {
  Pkt a = ipv4_packet(100, 17, 0xAA);
  Pkt b = control(TNP_KEEP_ALIVE, 0);
  Pkt c = ipv6_packet(33, 0xFF, 0xCC);
  Pkt stream;
  for (const Pkt* p : {&a, &b, &c}) stream.insert(stream.end(), p->begin(), p->end());
  const std::vector<Seen> want = {{a, false}, {b, true}, {c, false}};
  // One Reassembler is reused for every split; clear() at each pass starts it empty.
  auto r = std::make_unique<Reassembler>();
  for (std::size_t i = 0; i <= stream.size(); ++i) {
    for (std::size_t j = i; j <= stream.size(); j += 7) {
      r->clear();
      ASSERT_EQ(reassemble(*r, stream, {i, j}), want) << "cuts " << i << "," << j;
      // Once the three whole packets have been delivered, no byte may remain buffered.
      EXPECT_EQ(r->fill(), 0u);
    }
  }
}

TEST(Framing, LongStreamInRandomReads) {
  // The fixed seed 7 gives the same packets and cuts on every run.
  std::mt19937 rng(7);
  Pkt stream;
  std::vector<Seen> want;
  for (int i = 0; i < 300; ++i) {
    // The kinds rotate: an IPv6 packet with a 0..1499-byte payload and a random byte 9, which may
    // be 0xFF and must still go to the host; then an IPv4 packet of 20..1499 bytes; then a
    // keep-alive control packet.
    Pkt p = (i % 3 == 0)   ? ipv6_packet(rng() % 1500, std::uint8_t(rng()), std::uint8_t(i))
            : (i % 3 == 1) ? ipv4_packet(20 + rng() % 1480, 6, std::uint8_t(i))
                           : control(TNP_KEEP_ALIVE, 0);
    want.push_back({p, i % 3 == 2});
    stream.insert(stream.end(), p.begin(), p.end());
  }
  // One maximal IPv4 packet: it must fit the buffer whatever sits before it.
  Pkt big = ipv4_packet(65535, 6, 0x5A);
  want.push_back({big, false});
  stream.insert(stream.end(), big.begin(), big.end());
  std::vector<std::size_t> cuts;
  // The gaps between cuts run from 1 to 9000 bytes, so one feed often spans many packets and
  // several room() chunks.
  for (std::size_t at = 0; at < stream.size(); at += 1 + rng() % 9000) cuts.push_back(at);
  auto r = std::make_unique<Reassembler>();
  EXPECT_EQ(reassemble(*r, stream, cuts), want);
}

// A whole 60-byte packet is followed by a 20-byte control packet whose length field says 7. The
// good packet must still be delivered before the walk reports Bad.
TEST(Framing, RuntAfterAGoodPacketIsAnError) {
  Pkt a = ipv4_packet(60, 6, 1);
  Pkt runt = control(1, 0, {}, 0, 7);
  Pkt stream = a;
  stream.insert(stream.end(), runt.begin(), runt.end());
  auto r = std::make_unique<Reassembler>();
  bool err = false;
  auto got = reassemble(*r, stream, {}, &err);
  EXPECT_TRUE(err);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].bytes, a);
}

TEST(ControlPackets, GoldenBytes) {
  // Each builder fills a raw array, and the result is compared byte for byte with a fixed string
  // parsed by hex().
  std::uint8_t p[TNP_HEADER_LEN];
  tnp_build_keep_alive(p, 0);
  EXPECT_EQ(Pkt(p, p + 20), hex("45 00 00 14 00 00 00 00 00 FF 00 00 00 01 00 00 00 00 00 00"));
  tnp_build_keep_alive(p, 2);
  EXPECT_EQ(Pkt(p, p + 20), hex("45 00 00 14 00 00 00 00 00 FF 00 00 00 01 02 00 00 00 00 00"));
  // A negative core id writes 0 into byte 14 rather than a wrapped value.
  tnp_build_keep_alive(p, -3);
  EXPECT_EQ(p[14], 0);
  tnp_build(p, TNP_VPN_GET_INFO, 0x0102, 0x0A0B0C0D);
  EXPECT_EQ(Pkt(p, p + 20), hex("45 00 00 14 00 00 00 00 00 FF 00 00 00 06 02 01 0A 0B 0C 0D"));
  tnp_build(p, TNP_SWITCH_TUNNEL, 0, 0);
  EXPECT_EQ(Pkt(p, p + 20), hex("45 00 00 14 00 00 00 00 00 FF 00 00 00 05 00 00 00 00 00 00"));

  std::uint8_t s[TNP_SPEED_REQUEST_LEN];
  const std::string id = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
  // The speed request is 52 bytes: a 16-byte header, then the 36-character id copied as it is. The
  // frame peek reads the same 52 from its length field and sees a control packet.
  tnp_build_speed_request(s, id);
  EXPECT_EQ(Pkt(s, s + 16), hex("45 00 00 34 00 00 00 00 00 FF 00 00 00 04 00 00"));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(s) + 16, 36), id);
  tnp_frame_info f = tnp_frame_peek(s);
  EXPECT_EQ(f.len, 52u);
  EXPECT_TRUE(f.control);
}

// Maps reason, server type and the WireGuard status to an error, stop flags and a fallback flag.
// Reason 1 gives the same answer for types 1, 2 and 4. Reason 15 falls back only for type 2 with
// status 10. Any other status gives no error, and type 1 gives ERR_SESSION_INVALID. The unknown
// reasons 99 and 0 also give ERR_SESSION_INVALID.
TEST(ControlPackets, KillReasons) {
  struct Case {
    std::uint32_t reason, type;
    int wg;
    int error;
    std::uint32_t flags;
    bool fallback;
  };
  const Case cases[] = {
      {1, 1, 0, ERR_LOGGED_IN_ELSEWHERE, 0x4000, false},
      {1, 2, 0, ERR_LOGGED_IN_ELSEWHERE, 0x4000, false},
      {1, 4, 0, ERR_LOGGED_IN_ELSEWHERE, 0x4000, false},
      {2, 1, 0, ERR_SESSION_TIMEOUT, 0, false},
      {2, 2, 0, ERR_SESSION_INVALID, 0, false},
      {3, 2, 0, ERR_SESSION_TIMEOUT, 0, false},
      {3, 1, 0, ERR_SESSION_INVALID, 0, false},
      {8, 2, 0, ERR_SESSION_INVALID, 0, false},
      {8, 1, 0, ERR_SESSION_INVALID, 0, false},
      {15, 2, 10, ERR_WG_TUNNEL_SWITCH, 0, true},
      {15, 2, 11, 0, 0, false},
      {15, 2, 0, 0, 0, false},
      {15, 1, 10, ERR_SESSION_INVALID, 0, false},
      {99, 2, 0, ERR_SESSION_INVALID, 0, false},
      {0, 1, 0, ERR_SESSION_INVALID, 0, false},
  };
  for (const auto& c : cases) {
    int wg = c.wg;
    // The lambda captures nothing and reads the status back through the context pointer &wg.
    tnp_kill_result k = tnp_kill_reason(
        c.reason, c.type, [](void* x) { return *static_cast<int*>(x); }, &wg);
    EXPECT_EQ(k.error, c.error) << c.reason << "/" << c.type;
    EXPECT_EQ(k.stop_flags, c.flags) << c.reason << "/" << c.type;
    EXPECT_EQ(k.wg_fallback, c.fallback) << c.reason << "/" << c.type;
  }
}

namespace {
// Feeds the server type and WireGuard status into handle_tnp_packet and records every action it
// takes. Stop flags are OR-ed, so several calls add up, and speed offers are counted with the last
// one kept.
struct Recorder : tnp_control_sink {
  std::uint32_t type = 2;
  int wg = 0;
  std::uint32_t flags = 0;
  bool fallback = false;
  int offers = 0;
  tnp_speed_offer offer{};
  std::string token;
  std::uint32_t server_type() const override { return type; }
  int wg_status() override { return wg; }
  void add_stop_flags(std::uint32_t f) override { flags |= f; }
  void enter_wg_fallback() override { fallback = true; }
  void speed_offer(const tnp_speed_offer& o) override {
    ++offers;
    offer = o;
  }
  void vltoken(const char* t) override { token = t; }
};
}  // namespace

// Each packet goes through handle_tnp_packet on the TLS channel in a fresh Recorder; rc is the
// handler's return value. Speed offer, switch answer, info and unknown commands all return 0. An
// info answer with vltoken 0 leaves the recorded token empty.
TEST(ControlPackets, HandlerActsOnEveryCommand) {
  struct Case {
    const char* name;
    Pkt pkt;
    std::uint32_t type;
    int wg;
    int rc;
    std::uint32_t flags;
    bool fallback;
    int offers;
    std::string token;
  };
  const Case cases[] = {
      {"keep-alive", control(TNP_KEEP_ALIVE, 0), 2, 0, 0, 0, false, 0, ""},
      {"kill: logged in elsewhere", control(TNP_GW_KILL_TUNNEL, 1), 1, 0, ERR_LOGGED_IN_ELSEWHERE, 0x4000, false,
       0, ""},
      {"kill: expired", control(TNP_GW_KILL_TUNNEL, 3), 2, 0, ERR_SESSION_TIMEOUT, 0, false, 0, ""},
      {"kill: wireguard gone, client ready", control(TNP_GW_KILL_TUNNEL, 15), 2, 10, ERR_WG_TUNNEL_SWITCH, 0, true,
       0, ""},
      {"kill: wireguard gone, client not ready", control(TNP_GW_KILL_TUNNEL, 15), 2, 3, 0, 0, false, 0, ""},
      {"speed offer", control(TNP_SPEED_TUNNEL, 4433, "pad", 2), 2, 0, 0, 0, false, 1, ""},
      {"switch answer", control(TNP_SWITCH_TUNNEL, 0), 2, 0, 0, 0, false, 0, ""},
      {"info", control(TNP_VPN_GET_INFO, 0, R"({"vltoken": 987654321012})"), 2, 0, 0, 0, false, 0, "987654321012"},
      {"info with vltoken 0", control(TNP_VPN_GET_INFO, 0, R"({"vltoken": 0})"), 2, 0, 0, 0, false, 0, ""},
      {"unknown command", control(77, 5), 2, 0, 0, 0, false, 0, ""},
  };
  for (const auto& c : cases) {
    Recorder rec;
    rec.type = c.type;
    rec.wg = c.wg;
    EXPECT_EQ(handle_tnp_packet(c.pkt, tnp_channel::tls, rec), c.rc) << c.name;
    EXPECT_EQ(rec.flags, c.flags) << c.name;
    EXPECT_EQ(rec.fallback, c.fallback) << c.name;
    EXPECT_EQ(rec.offers, c.offers) << c.name;
    EXPECT_EQ(rec.token, c.token) << c.name;
  }
}

// The pad length comes out as the smallest of three values: the length field less 20, the bytes
// really present after the header, and 1500. For example, a 1520 field over 100 payload bytes
// gives 100, 1600 over 1580 gives 1500, and fields of 10 or 20 give 0. The DTLS text marks DTLS
// only with core 3; with core 0 it stays UDP.
TEST(ControlPackets, SpeedOfferBounds) {
  struct Case {
    const char* name;
    std::string payload;
    int len_field;
    std::uint8_t core;
    std::uint16_t pad_len;
    bool dtls;
  };
  const std::string dtls = "xxDTLS SPEED TUNNELyy";
  const Case cases[] = {
      {"core 0 with the DTLS text is UDP", dtls, -1, 0, std::uint16_t(dtls.size()), false},
      {"core 3 with the DTLS text is DTLS", dtls, -1, 3, std::uint16_t(dtls.size()), true},
      {"length field 10", std::string(30, 'p'), 10, 1, 0, false},
      {"length field 20", std::string(30, 'p'), 20, 1, 0, false},
      {"length field 1520, shorter packet", std::string(100, 'p'), 1520, 1, 100, false},
      {"length field 1600", std::string(1580, 'p'), 1600, 1, 1500, false},
  };
  for (const auto& c : cases) {
    // Exactly sized, so ASan sees any read past the packet.
    Pkt p = control(TNP_SPEED_TUNNEL, 0x1234ABCD, c.payload, c.core, c.len_field);
    tnp_speed_offer o;
    // Filling with 0xEE makes any pad byte the parser leaves unwritten fail the zero-tail check
    // below.
    std::memset(&o, 0xEE, sizeof o);
    ASSERT_TRUE(tnp_parse_speed_offer(p, o)) << c.name;
    EXPECT_EQ(o.port, 0xABCD) << c.name;
    EXPECT_EQ(o.core_id, c.core) << c.name;
    EXPECT_EQ(o.pad_len, c.pad_len) << c.name;
    EXPECT_EQ(o.dtls, c.dtls) << c.name;
    for (std::size_t i = o.pad_len; i < TNP_PAD_SIZE; ++i) ASSERT_EQ(o.pad[i], 0) << c.name << " at " << i;
    for (std::size_t i = 0; i < o.pad_len; ++i) ASSERT_EQ(o.pad[i], std::uint8_t(c.payload[i])) << c.name;
  }
}

// The buffer is reset to "untouched" before each case, so a failed parse must leave it as it was.
// The key matches in capitals too and must have a numeric value. A length field of 1044 is 20 +
// 1024 and runs past the real packet, yet the answer still parses from the bytes present.
TEST(ControlPackets, InfoAnswerBounds) {
  char token[TNP_VLTOKEN_SIZE] = "untouched";
  struct Case {
    const char* name;
    Pkt pkt;
    bool got;
    const char* token;
  };
  std::string huge = R"({"vltoken": 42, "pad": ")" + std::string(1200, 'x') + "\"}";
  // Twelve bytes, shorter than the 20-byte header.
  Pkt short12 = control(TNP_VPN_GET_INFO, 0);
  short12.resize(12);
  const Case cases[] = {
      {"vltoken", control(TNP_VPN_GET_INFO, 0, R"({"VLTOKEN": 31337})"), true, "31337"},
      {"missing", control(TNP_VPN_GET_INFO, 0, R"({"other": 1})"), false, nullptr},
      {"string vltoken", control(TNP_VPN_GET_INFO, 0, R"({"vltoken": "12"})"), false, nullptr},
      {"not json", control(TNP_VPN_GET_INFO, 0, "vltoken=5"), false, nullptr},
      {"empty payload", control(TNP_VPN_GET_INFO, 0), false, nullptr},
      {"packet of 12 bytes", short12, false, nullptr},
      {"length field 12", control(TNP_VPN_GET_INFO, 0, R"({"vltoken": 5})", 0, 12), false, nullptr},
      {"length field past the packet", control(TNP_VPN_GET_INFO, 0, R"({"vltoken": 5})", 0, 1044), true, "5"},
      {"payload over 1024 is cut", control(TNP_VPN_GET_INFO, 0, huge), false, nullptr},
  };
  for (const auto& c : cases) {
    std::strcpy(token, "untouched");
    EXPECT_EQ(tnp_parse_info(c.pkt, token), c.got) << c.name;
    EXPECT_STREQ(token, c.token ? c.token : "untouched") << c.name;
  }
}

namespace {
// Keeps a copy of each packet written. With fail set it returns -1 and keeps nothing. stop is
// reported through stop_requested.
struct Writer : tnp_writer {
  std::vector<Pkt> sent;
  bool fail = false, stop = false;
  int write_packet(const std::uint8_t* p, std::size_t n) override {
    if (fail) return -1;
    sent.emplace_back(p, p + n);
    return int(n);
  }
  bool stop_requested() const override { return stop; }
};
}  // namespace

// Each sender returns 0 when the writer takes the packet. The speed request is always 52 bytes:
// "ABC" fills bytes 16–18 and byte 19 is 0. With stop set and writes succeeding the result is
// ERR_INTERRUPTED. Once writes fail as well, both senders report ERR_SSL_WRITE.
TEST(Senders, ResultsAndPackets) {
  Writer w;
  EXPECT_EQ(send_tcp_tunnel_keep_alive(w, 2), 0);
  EXPECT_EQ(send_tnp_get_info(w), 0);
  EXPECT_EQ(send_speed_tunnel_request(w, "ABC"), 0);
  EXPECT_EQ(send_close_speed_tunnel(w), 0);
  ASSERT_EQ(w.sent.size(), 4u);
  EXPECT_EQ(w.sent[0][13], TNP_KEEP_ALIVE);
  EXPECT_EQ(w.sent[0][14], 2);
  EXPECT_EQ(w.sent[1][13], TNP_VPN_GET_INFO);
  EXPECT_EQ(w.sent[2].size(), 52u);
  EXPECT_EQ(w.sent[2][16], 'A');
  EXPECT_EQ(w.sent[2][19], 0);
  EXPECT_EQ(w.sent[3][13], TNP_SWITCH_TUNNEL);
  w.stop = true;
  EXPECT_EQ(send_tcp_tunnel_keep_alive(w, 0), ERR_INTERRUPTED);
  w.fail = true;
  EXPECT_EQ(send_tcp_tunnel_keep_alive(w, 0), ERR_SSL_WRITE);
  EXPECT_EQ(send_speed_tunnel_request(w, "x"), ERR_SSL_WRITE);
}

// The pad holds 1000 patterned bytes followed by 500 zeros; the datagram below is 100 bytes of
// 0x40..0xA3.
TEST(SpeedDatagrams, PrefixScrambleAndOpenRequest) {
  std::uint8_t pad[TNP_PAD_SIZE] = {};
  for (std::size_t i = 0; i < 1000; ++i) pad[i] = std::uint8_t(i * 7 + 3);  // 500 zero bytes after
  Pkt pkt(100);
  for (std::size_t i = 0; i < pkt.size(); ++i) pkt[i] = std::uint8_t(i + 0x40);
  std::uint8_t out[2000];

  // Core id 7, scrambled: the check bytes are taken after the XOR.
  std::size_t n = tnp_speed_datagram(pkt, pad, true, 7, out);
  // Four prefix bytes plus 100 packet bytes. The length byte is (100 + 12) / 8 = 14 = 0x0E, the
  // same formula checked at the open request.
  ASSERT_EQ(n, 104u);
  std::uint8_t b0 = pkt[0] ^ pad[0], b3 = pkt[3] ^ pad[3];
  EXPECT_EQ(Pkt(out, out + 4), (Pkt{7, 0x0E, std::uint8_t(b0 ^ b3), std::uint8_t(0x0E ^ b0 ^ b3)}));
  for (std::size_t i = 0; i < pkt.size(); ++i) ASSERT_EQ(out[4 + i], pkt[i] ^ pad[i]);

  // Core id 0: no prefix.
  n = tnp_speed_datagram(pkt, pad, true, 0, out);
  ASSERT_EQ(n, 100u);
  EXPECT_EQ(out[0], pkt[0] ^ pad[0]);

  // The open request: prefix, never scrambled.
  char req[64];
  // The id is followed by the two numbers as digits, so 1 and 3 give "...13" and rl is 38.
  std::size_t rl = tnp_speed_open_request(req, sizeof req, "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", 1, 3);
  EXPECT_EQ(std::string(req, rl), "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F013");
  n = tnp_speed_datagram({reinterpret_cast<std::uint8_t*>(req), rl}, pad, false, 9, out);
  // With scrambling off the request follows the 4-byte prefix unchanged; the length byte is (38 +
  // 12) / 8 = 6.
  ASSERT_EQ(n, rl + 4);
  EXPECT_EQ(out[1], std::uint8_t((rl + 12) / 8));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out) + 4, rl), std::string(req, rl));

  // Past the pad's data (zero) and past its 1500 bytes nothing changes.
  Pkt big(1800, 0x11);
  n = tnp_speed_datagram(big, pad, true, 0, out);
  ASSERT_EQ(n, 1800u);
  EXPECT_EQ(out[1200], 0x11);
  EXPECT_EQ(out[1799], 0x11);
  tnp_speed_unscramble({out, n}, pad);
  EXPECT_EQ(Pkt(out, out + n), big);

  // A 103-byte output cannot hold 4 + 100 bytes, so nothing is written and the result is 0.
  EXPECT_EQ(tnp_speed_datagram(pkt, pad, false, 1, {out, 103}), 0u);
}

// Without the second flag only the exact text "200 OK" is accepted. With it, "200 OK" anywhere in
// the answer is enough, even with CRLF after it or text before it, while "404" is still refused.
TEST(SpeedDatagrams, OpenAnswer) {
  EXPECT_TRUE(tnp_speed_open_accepted("200 OK", false));
  EXPECT_FALSE(tnp_speed_open_accepted("200 OK\r\n", false));
  EXPECT_FALSE(tnp_speed_open_accepted("HTTP 200 OK", false));
  EXPECT_TRUE(tnp_speed_open_accepted("200 OK\r\n", true));
  EXPECT_TRUE(tnp_speed_open_accepted("xx 200 OK", true));
  EXPECT_FALSE(tnp_speed_open_accepted("404", true));
}
