// IPv6 text routines: prefix lengths, mask texts, network and peer of an
// address, canonical address text.
#include "ipv6_text.h"

#include <arpa/inet.h>

#include <string>

#include "log.h"
#include "text_util.h"

using velmora::copy_field;

int get_ipv6_prefix(const char* mask) {
  if (!mask) {
    LOGE("get_ipv6_prefix: para is invalid\n");
    return -1;
  }
  // Each hex digit adds the number of its leading one bits ('8' 1, 'c' 2, 'e' 3, 'f' 4), and every
  // other character adds nothing. The text is not checked to be a mask or to have contiguous ones,
  // so "ffff:ffff:ffff:ffff::" gives 64.
  int n = 0;
  for (const char* p = mask; *p; ++p) {
    switch (*p) {
      case '8':
        n += 1;
        break;
      case 'c':
        n += 2;
        break;
      case 'e':
        n += 3;
        break;
      case 'f':
        n += 4;
        break;
      default:
        break;
    }
  }
  return n;
}

void convert_prefix_to_mask(int prefix, char* out, std::size_t out_size) {
  if (prefix < 0 || prefix > 128 || !out || out_size == 0) {
    LOGE("convert prefix to mask: paras are invalid\n");
    return;
  }
  std::string s;
  if (prefix == 0) {
    s = "::";
  } else if (prefix == 128) {
    s = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
  } else {
    // Writes one 'f' per full nibble and a ':' after every fourth digit. A partial nibble becomes
    // '8', 'c' or 'e'. Example: prefix 66 builds "ffff:ffff:ffff:ffff:c", which is padded to
    // "ffff:ffff:ffff:ffff:c000" and then ends in "::".
    int digits = 0;
    for (int i = 0; i < prefix / 4; ++i) {
      s += 'f';
      if (++digits % 4 == 0) s += ':';
    }
    static const char rem[] = {0, '8', 'c', 'e'};
    if (prefix % 4) {
      s += rem[prefix % 4];
      ++digits;
    }
    // The last group is padded to four digits. Up to 112 bits at most seven groups have been
    // written, so "::" stands for the zero groups. Above 112 the padding completes the eighth
    // group.
    if (digits % 4) {
      while (digits % 4) {
        s += '0';
        ++digits;
      }
      if (prefix <= 112) s += "::";
    } else {
      s += ':';
    }
  }
  copy_field(out, out_size, s);
}

bool ipv6_normalize(std::string_view in, char (&out)[L3VPN_IPV6_TEXT]) {
  // Empty and overlong input are refused before the copy. A round trip through inet_pton and
  // inet_ntop gives the canonical text, so "0:0:0:0:0:0:0:1" becomes "::1".
  if (in.empty() || in.size() >= INET6_ADDRSTRLEN + 8) return false;
  std::string tmp(in);
  in6_addr a;
  if (inet_pton(AF_INET6, tmp.c_str(), &a) != 1) return false;
  char buf[INET6_ADDRSTRLEN];
  if (!inet_ntop(AF_INET6, &a, buf, sizeof buf)) return false;
  copy_field(out, buf);
  return true;
}

int ipv6_network_and_peer(const char* addr, const char* mask, char* network, char* peer) {
  in6_addr a, m;
  if (!addr || !mask || inet_pton(AF_INET6, addr, &a) != 1 || inet_pton(AF_INET6, mask, &m) != 1) return -1;
  in6_addr net{}, pr{};
  // Works per 16-bit group. The network is the address ANDed with the mask. The peer keeps the
  // whole address group wherever the mask group is nonzero and zeroes the others.
  for (int g = 0; g < 8; ++g) {
    std::uint8_t* an = a.s6_addr + 2 * g;
    std::uint8_t* mn = m.s6_addr + 2 * g;
    net.s6_addr[2 * g] = an[0] & mn[0];
    net.s6_addr[2 * g + 1] = an[1] & mn[1];
    bool masked = mn[0] || mn[1];
    pr.s6_addr[2 * g] = masked ? an[0] : 0;
    pr.s6_addr[2 * g + 1] = masked ? an[1] : 0;
  }
  char buf[INET6_ADDRSTRLEN];
  if (network) {
    inet_ntop(AF_INET6, &net, buf, sizeof buf);
    copy_field(network, L3VPN_IPV6_TEXT, buf);
  }
  if (peer) {
    inet_ntop(AF_INET6, &pr, buf, sizeof buf);
    std::string t(buf);
    // Example: address 2001:db8:1:2::5 with mask ffff:ffff:ffff:ffff:: gives peer text
    // "2001:db8:1:2::", which becomes "2001:db8:1:2::1".
    if (t.size() >= 2 && t.compare(t.size() - 2, 2, "::") == 0) {
      t += '1';
    } else {
      // The last group is part of the prefix: appending a digit would make
      // a different (or invalid) address, so set that group to 1 instead.
      pr.s6_addr[14] = 0;
      pr.s6_addr[15] = 1;
      inet_ntop(AF_INET6, &pr, buf, sizeof buf);
      t = buf;
    }
    copy_field(peer, L3VPN_IPV6_TEXT, t);
  }
  return 0;
}
