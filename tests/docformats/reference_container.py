#!/usr/bin/env python3
"""Builds a document container with independent tools: openssl for the
AES-256-ECB payload and hashlib for its MD5.

usage: reference_container.py KEYTEXT BUFSIZE VERSION PLAIN OUT [PLAIN OUT ...]

KEYTEXT is the login's 64-digit key text, whose pairs name the low digit
first; openssl takes the usual order, so each pair is swapped. BUFSIZE -1
pads to the next multiple of 16; a larger value pads further.
"""
import hashlib
import os
import struct
import subprocess
import sys
import tempfile


def build(key_text, buf_size, version, plain_path, out_path):
    with open(plain_path, "rb") as f:
        plain = f.read()
    n = len(plain)
    m = buf_size if buf_size >= 0 else (n + 15) // 16 * 16
    key_hex = "".join(key_text[i + 1] + key_text[i] for i in range(0, 64, 2))
    padded = plain + b"\0" * (m - n)
    folder = os.path.dirname(os.path.abspath(out_path))
    with tempfile.NamedTemporaryFile(dir=folder, delete=False) as p:
        p.write(padded)
        padded_path = p.name
    cipher_path = padded_path + ".enc"
    try:
        subprocess.run(["openssl", "enc", "-aes-256-ecb", "-nopad", "-K", key_hex,
                        "-in", padded_path, "-out", cipher_path], check=True)
        with open(cipher_path, "rb") as f:
            cipher = f.read()
    finally:
        os.unlink(padded_path)
        if os.path.exists(cipher_path):
            os.unlink(cipher_path)
    assert len(cipher) == m
    header = (b"Tarnwell_FileHeader" + struct.pack("<I", version) +
              hashlib.md5(cipher).digest() + struct.pack("<II", n, m))
    with open(out_path, "wb") as f:
        f.write(header + cipher)


def main():
    key_text, buf_size, version = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    paths = sys.argv[4:]
    for i in range(0, len(paths), 2):
        build(key_text, buf_size, version, paths[i], paths[i + 1])


if __name__ == "__main__":
    main()
