#!/usr/bin/env python3
"""Independent reference for the report texts of version "D1S1E2".

Written from the description of the constants and the algorithms (IDEA in
ECB mode over zero-padded data, two MD5 check bytes and a flag, the bit
exchange, the 64-symbol text), not from the C++ code. Standard library only.

Prints one case per line, fields separated by single spaces:
  pairs <key word hex> <k1hex:v1hex,k2hex:v2hex,...> <text>
  bytes <key word hex> <serialized bytes hex> <text>
The pairs are given in the order of the Set calls; a key given twice keeps
its last value. Run with --self-test to check the IDEA known-answer vector.
"""

import hashlib
import sys

DEFAULT_KEY_WORD = b"skh"
CHECK_FLAG = 0xA5
CHECK_POS = (5, 12)
SYMBOLS = "faSU4A-yZR2YOkTHz8IgdDePusWqV6bwXoF0KCrlB5vnMQ37cJ_iE1LxtmjN9pGh"
assert len(SYMBOLS) == 64 and len(set(SYMBOLS)) == 64


# --- IDEA -------------------------------------------------------------------

def _mul(a, b):
    a = a or 0x10000
    b = b or 0x10000
    return (a * b % 0x10001) & 0xFFFF


def _subkeys(key):
    big = int.from_bytes(key, "big")
    keys = []
    while len(keys) < 52:
        for i in range(8):
            keys.append((big >> (112 - 16 * i)) & 0xFFFF)
        big = ((big << 25) | (big >> 103)) & ((1 << 128) - 1)
    return keys[:52]


def idea_encrypt_block(key, block):
    return _idea_rounds(_subkeys(key), block)


def _idea_rounds(z, block):
    x1, x2, x3, x4 = (int.from_bytes(block[i:i + 2], "big") for i in range(0, 8, 2))
    for r in range(8):
        k = z[6 * r:6 * r + 6]
        y1 = _mul(x1, k[0])
        y2 = (x2 + k[1]) & 0xFFFF
        y3 = (x3 + k[2]) & 0xFFFF
        y4 = _mul(x4, k[3])
        p = _mul(y1 ^ y3, k[4])
        q = _mul((p + (y2 ^ y4)) & 0xFFFF, k[5])
        p = (p + q) & 0xFFFF
        x1, x2, x3, x4 = y1 ^ q, y3 ^ q, y2 ^ p, y4 ^ p
    k = z[48:52]
    out = (_mul(x1, k[0]), (x3 + k[1]) & 0xFFFF, (x2 + k[2]) & 0xFFFF, _mul(x4, k[3]))
    return b"".join(w.to_bytes(2, "big") for w in out)


# --- EncryptC64 ---------------------------------------------------------------

def exchange_pairs(n):
    """(data bit, check bit) pairs for n ciphertext bytes."""
    count = min(24, 8 * n)
    if count == 0:
        return []
    step = 8 * n // count
    offset = n % step
    return [(j * step + offset, (7 * j) % 24) for j in range(count)]


def scramble(buf):
    n = len(buf) - 3
    data = int.from_bytes(bytes(buf[:n]), "little")
    w = int.from_bytes(bytes(buf[n:]), "little")
    for d, c in exchange_pairs(n):
        bd, bc = (data >> d) & 1, (w >> c) & 1
        if bd != bc:
            data ^= 1 << d
            w ^= 1 << c
    return bytearray(data.to_bytes(n, "little") + w.to_bytes(3, "little"))


def c64_text(data):
    stream = int.from_bytes(bytes(data), "little")
    count = (8 * len(data) + 5) // 6
    return "".join(SYMBOLS[(stream >> (6 * i)) & 63] for i in range(count))


def encrypt_c64(data, key_word):
    key = hashlib.md5(key_word).digest()
    m = (len(data) + 15) // 16 * 16
    plain = bytes(data) + bytes(m - len(data))
    cipher = b"".join(idea_encrypt_block(key, plain[i:i + 8]) for i in range(0, m, 8))
    digest = hashlib.md5(cipher).digest()
    buf = bytearray(cipher) + bytes([digest[CHECK_POS[0]], digest[CHECK_POS[1]], CHECK_FLAG])
    return c64_text(scramble(buf))


def _mul_inverse(x):
    # 65537 is prime; 0 stands for 2^16 on both sides.
    return pow(x or 0x10000, 0xFFFF, 0x10001) & 0xFFFF


def _decrypt_subkeys(key):
    z = _subkeys(key)
    neg = lambda x: (-x) & 0xFFFF
    dk = [_mul_inverse(z[48]), neg(z[49]), neg(z[50]), _mul_inverse(z[51]), z[46], z[47]]
    for i in range(1, 8):
        b = 48 - 6 * i
        dk += [_mul_inverse(z[b]), neg(z[b + 2]), neg(z[b + 1]), _mul_inverse(z[b + 3]),
               z[b - 2], z[b - 1]]
    dk += [_mul_inverse(z[0]), neg(z[1]), neg(z[2]), _mul_inverse(z[3])]
    return dk


def idea_decrypt_block(key, block):
    return _idea_rounds(_decrypt_subkeys(key), block)


def decrypt_c64(text, key_word):
    """The serialized bytes of a report text (zero padding stripped), or
    None when the text is malformed or its check bytes do not hold."""
    stream = 0
    for i, ch in enumerate(text):
        v = SYMBOLS.find(ch)
        if v < 0:
            return None
        stream |= v << (6 * i)
    total = 6 * len(text) // 8
    if total < 3 + 16 or (total - 3) % 16 != 0 or (8 * total + 5) // 6 != len(text):
        return None
    buf = scramble(bytearray(stream.to_bytes((6 * len(text) + 7) // 8, "little")[:total]))
    cipher, check = bytes(buf[:-3]), bytes(buf[-3:])
    digest = hashlib.md5(cipher).digest()
    if check != bytes([digest[CHECK_POS[0]], digest[CHECK_POS[1]], CHECK_FLAG]):
        return None
    key = hashlib.md5(key_word).digest()
    plain = b"".join(idea_decrypt_block(key, cipher[i:i + 8]) for i in range(0, len(cipher), 8))
    return plain.rstrip(b"\0")


def decode_report(text, key_word=DEFAULT_KEY_WORD):
    """The key/value pairs of a report text as a dict of str, or None."""
    data = decrypt_c64(text, key_word)
    if data is None:
        return None
    pairs = {}
    for item in data.split(b"&") if data else []:
        k, sep, v = item.partition(b"=")
        if not sep:
            return None
        pairs[k.decode("utf-8", "replace")] = v.decode("utf-8", "replace")
    return pairs


def serialize_v1(pairs):
    content = {}
    for k, v in pairs:
        content[k.encode("utf-8")] = v.encode("utf-8")
    return b"&".join(k + b"=" + content[k] for k in sorted(content))


# --- cases --------------------------------------------------------------------

PAIR_CASES = [
    [("a", "1")],
    [("b", "2"), ("a", "1"), ("ab", "3")],
    [("x", "")],
    [("", "")],
    [("a", "1"), ("a", "2")],
    [("zz", "1"), ("é", "2"), ("Z", "3"), ("中文", "值")],
    [("act", "login"), ("hwid", "0123456789abcdef0123456789abcdef"), ("ver", "3.1.0.12"), ("type", "PRIVATE")],
    [("k%d" % i, "v" * i) for i in range(12)],
    [("long", "x" * 200)],
]

BYTE_LENGTHS = [1, 5, 15, 16, 17, 31, 32, 33, 47, 48, 49, 64, 100]

KEY_WORDS = [DEFAULT_KEY_WORD, b"Ab9", "ключ".encode("utf-8")]


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--self-test":
        key = bytes.fromhex("00010002000300040005000600070008")
        got = idea_encrypt_block(key, bytes.fromhex("0000000100020003")).hex().upper()
        assert got == "11FBED2B01986DE5", got
        back = idea_decrypt_block(key, bytes.fromhex(got)).hex().upper()
        assert back == "0000000100020003", back
        for kw in KEY_WORDS:
            for pairs in PAIR_CASES:
                want = dict((k, v) for k, v in pairs)
                text = encrypt_c64(serialize_v1(pairs), kw)
                got_pairs = decode_report(text, kw)
                assert got_pairs == want, (pairs, got_pairs)
                assert decode_report(text[:-1] + ("a" if text[-1] != "a" else "b"), kw) is None
        print("ok")
        return
    for kw in KEY_WORDS:
        for pairs in PAIR_CASES:
            plan = ",".join(k.encode().hex() + ":" + v.encode().hex() for k, v in pairs)
            print("pairs", kw.hex(), plan, encrypt_c64(serialize_v1(pairs), kw))
        for n in BYTE_LENGTHS:
            data = bytes((i * 37 + n) & 0xFF for i in range(n))
            print("bytes", kw.hex(), data.hex(), encrypt_c64(data, kw))


if __name__ == "__main__":
    main()
