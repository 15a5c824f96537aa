#!/usr/bin/env python3
"""Independent reference of the saved user record (users.ini).

The record is five NUL-ended UTF-16LE strings (user, password, type, key
text, passport), scrambled as a whole with a byte-stream scrambler keyed by
the hardware identity text (32 lower-case hex digits, taken as UTF-16LE).

  reference_usersini.py decode HWID FILE         -> JSON list of the strings
  reference_usersini.py encode HWID FILE S1..S5  -> writes the record
  reference_usersini.py scramble HWID HEX...     -> scrambled bytes as hex, a line each
"""
import json
import sys


def _key(hwid):
    key = bytearray(hwid.encode("utf-16-le"))
    return (key + bytes(64))[:64]


def scramble(hwid, data):
    key, pos, counter, out = _key(hwid), 0, 0, bytearray()
    counter = sum(key) & 0xFF
    for b in data:
        b = (b + counter) & 0xFF
        counter = (counter + 1) & 0xFF
        b ^= key[pos]
        pos = (pos + 1) % 64
        b = ((b << 2) | (b >> 6)) & 0xFF
        key[pos] ^= b
        out.append(b)
    return bytes(out)


def unscramble(hwid, data):
    key, pos, out = _key(hwid), 0, bytearray()
    counter = sum(key) & 0xFF
    for e in data:
        b = ((e >> 2) | (e << 6)) & 0xFF
        b ^= key[pos]
        pos = (pos + 1) % 64
        key[pos] ^= e
        out.append((b - counter) & 0xFF)
        counter = (counter + 1) & 0xFF
    return bytes(out)


def main(argv):
    command, hwid = argv[1], argv[2]
    if command == "decode":
        plain = unscramble(hwid, open(argv[3], "rb").read())
        strings, start = [], 0
        while start < len(plain) and len(strings) < 5:
            end = start
            while end + 1 < len(plain) and plain[end:end + 2] != b"\0\0":
                end += 2
            if end + 1 >= len(plain):
                break
            strings.append(plain[start:end].decode("utf-16-le"))
            start = end + 2
        print(json.dumps({"strings": strings, "trailing": len(plain) - start}))
    elif command == "encode":
        plain = b"".join(s.encode("utf-16-le") + b"\0\0" for s in argv[4:9])
        open(argv[3], "wb").write(scramble(hwid, plain))
    elif command == "scramble":
        for text in argv[3:]:
            print(scramble(hwid, bytes.fromhex(text)).hex())
    else:
        raise SystemExit("unknown command")


if __name__ == "__main__":
    main(sys.argv)
