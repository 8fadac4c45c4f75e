#!/usr/bin/env python3
"""Reference content hashes, computed independently of the C++ code.

For each path on the command line prints one line:
    <md5> <sha1> <dropbox content hash> <QuickXorHash in Base64>
the hex digests in upper case.

QuickXorHash follows its public description: a 160-bit register; each byte of the file is
XORed in at a bit position 11 further on (circularly) than the byte before it, starting at 0;
the register is read out as 20 little-endian bytes, and the file length as a little-endian
64-bit number is XORed into its last 8 bytes. Bytes 160 apart land on the same position, so
160-byte rows are XORed together as integers first.
"""

import base64
import hashlib
import sys

WIDTH = 160
SHIFT = 11
BLOCK = 4 * 1024 * 1024
MASK = (1 << WIDTH) - 1


def quick_xor(data):
    rows = 0
    for start in range(0, len(data), WIDTH):
        rows ^= int.from_bytes(data[start:start + WIDTH], "little")
    register = 0
    for i in range(WIDTH):
        byte = (rows >> (8 * i)) & 0xFF
        shifted = byte << ((i * SHIFT) % WIDTH)
        register ^= (shifted & MASK) ^ (shifted >> WIDTH)
    out = bytearray(register.to_bytes(WIDTH // 8, "little"))
    for i, b in enumerate(len(data).to_bytes(8, "little")):
        out[WIDTH // 8 - 8 + i] ^= b
    return base64.b64encode(bytes(out)).decode()


def dropbox(data):
    overall = hashlib.sha256()
    for start in range(0, len(data), BLOCK):
        overall.update(hashlib.sha256(data[start:start + BLOCK]).digest())
    return overall.hexdigest().upper()


def main():
    for path in sys.argv[1:]:
        with open(path, "rb") as f:
            data = f.read()
        print(hashlib.md5(data).hexdigest().upper(), hashlib.sha1(data).hexdigest().upper(),
              dropbox(data), quick_xor(data))


if __name__ == "__main__":
    main()
