#!/usr/bin/env python3
"""Independent derivation of the NTLM known answers used by ntlm_test.cpp:
MD4 written out here, DES from the openssl command (legacy provider),
MD5 and HMAC-MD5 from Python's hashlib and hmac."""
import hashlib, hmac, struct, subprocess

def md4(data: bytes) -> bytes:
    def f(x, y, z): return (x & y) | (~x & z)
    def g(x, y, z): return (x & y) | (x & z) | (y & z)
    def h(x, y, z): return x ^ y ^ z
    def rol(v, s): v &= 0xffffffff; return ((v << s) | (v >> (32 - s))) & 0xffffffff
    msg = data + b"\x80" + b"\x00" * ((55 - len(data)) % 64) + struct.pack("<Q", len(data) * 8)
    a, b, c, d = 0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476
    for off in range(0, len(msg), 64):
        x = struct.unpack("<16I", msg[off:off + 64])
        aa, bb, cc, dd = a, b, c, d
        for i in range(16):
            k, s = i, (3, 7, 11, 19)[i % 4]
            if i % 4 == 0: a = rol(a + f(b, c, d) + x[k], s)
            elif i % 4 == 1: d = rol(d + f(a, b, c) + x[k], s)
            elif i % 4 == 2: c = rol(c + f(d, a, b) + x[k], s)
            else: b = rol(b + f(c, d, a) + x[k], s)
        for i in range(16):
            k, s = (i % 4) * 4 + i // 4, (3, 5, 9, 13)[i % 4]
            if i % 4 == 0: a = rol(a + g(b, c, d) + x[k] + 0x5a827999, s)
            elif i % 4 == 1: d = rol(d + g(a, b, c) + x[k] + 0x5a827999, s)
            elif i % 4 == 2: c = rol(c + g(d, a, b) + x[k] + 0x5a827999, s)
            else: b = rol(b + g(c, d, a) + x[k] + 0x5a827999, s)
        order = (0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15)
        for i in range(16):
            k, s = order[i], (3, 9, 11, 15)[i % 4]
            if i % 4 == 0: a = rol(a + h(b, c, d) + x[k] + 0x6ed9eba1, s)
            elif i % 4 == 1: d = rol(d + h(a, b, c) + x[k] + 0x6ed9eba1, s)
            elif i % 4 == 2: c = rol(c + h(d, a, b) + x[k] + 0x6ed9eba1, s)
            else: b = rol(b + h(c, d, a) + x[k] + 0x6ed9eba1, s)
        a, b, c, d = (a + aa) & 0xffffffff, (b + bb) & 0xffffffff, (c + cc) & 0xffffffff, (d + dd) & 0xffffffff
    return struct.pack("<4I", a, b, c, d)

def des7(key7: bytes, block: bytes) -> bytes:
    bits = int.from_bytes(key7, "big")
    key8 = bytes((((bits >> (49 - 7 * i)) & 0x7f) << 1) for i in range(8))
    out = subprocess.run(["openssl", "enc", "-des-ecb", "-nopad", "-provider", "legacy", "-provider", "default",
                          "-K", key8.hex()], input=block, capture_output=True, check=True).stdout
    return out[:8]

def desl(key16: bytes, data: bytes) -> bytes:
    k = key16 + b"\x00" * 5
    return b"".join(des7(k[i:i + 7], data) for i in (0, 7, 14))

u16 = lambda s: s.encode("utf-16-le")
server = bytes.fromhex("0123456789abcdef")
client = b"\xaa" * 8
nt = md4(u16("Password"))
print("md4('')", md4(b"").hex(), "md4('abc')", md4(b"abc").hex())
print("NTOWFv1", nt.hex())
print("v1 NT", desl(nt, server).hex())
print("v1 ESS NT", desl(nt, hashlib.md5(server + client).digest()[:8]).hex())
v2 = hmac.new(nt, u16("USER") + u16("Domain"), "md5").digest()
print("NTOWFv2", v2.hex())
av = bytes.fromhex("02000c0044006f006d00610069006e0001000c005300650072007600650072000000000000")
av = av[:36]
blob = b"\x01\x01" + b"\x00" * 6 + b"\x00" * 8 + client + b"\x00" * 4 + av + b"\x00" * 4
print("v2 proof", hmac.new(v2, server + blob, "md5").hexdigest())
