#!/usr/bin/env bash
# Run by makensis on the Uninstall.exe it has just written, before it packs it into the installer
# (packaging/windows/installer.nsi, !uninstfinalize): gives it its own description in place of
# the installer's, which it inherits (the two are of the same length), and signs it when a certificate
# is configured (scripts/sign-windows.sh).
#
# The uninstaller checks a CRC-32 of itself at start. Four bytes of the resource section's
# padding (past what is loaded into memory) are set so that the CRC-32 state after them is the
# one before the change, so the check still holds wherever it starts and ends around the change.
set -euo pipefail
file=$1
python3 - "$file" <<'PY'
import struct
import sys
import zlib

path = sys.argv[1]
with open(path, "rb") as f:
    old = f.read()
inherited = "QV Norvane Installer".encode("utf-16-le")
own = "QV Norvane Uninstall".encode("utf-16-le")
if old.count(inherited) != 1:
    sys.exit(f"{path}: the inherited description is there {old.count(inherited)} times, not once")
at = old.index(inherited)

# The section holding the description, and its padding on disk beyond its size in memory.
pe = struct.unpack_from("<I", old, 0x3C)[0]
sections, optional_size = struct.unpack_from("<H12xH", old, pe + 6)
table = pe + 24 + optional_size
slack = None
for i in range(sections):
    virtual_size, _, raw_size, raw_at = struct.unpack_from("<IIII", old, table + 40 * i + 8)
    if raw_at <= at < raw_at + raw_size:
        start = max(raw_at + virtual_size, at + len(own))
        if raw_at + raw_size - start >= 4:
            slack = start
if slack is None:
    sys.exit(f"{path}: no padding after the description to keep the CRC-32 with")

new = bytearray(old)
new[at : at + len(own)] = own
before = zlib.crc32(old[:at])
target = zlib.crc32(old[at : slack + 4], before)
reached = zlib.crc32(bytes(new[at:slack]), before)
# The state after four more bytes is affine in their 32 bits: solve for the target over GF(2).
base = zlib.crc32(b"\0\0\0\0", reached)
rows = []
for bit in range(32):
    probe = (1 << bit).to_bytes(4, "little")
    rows.append(zlib.crc32(probe, reached) ^ base)
want = target ^ base
# Gaussian elimination: columns are the 32 bits of the four bytes.
pivots = []  # (combined value, combination of bits)
for bit in range(32):
    value, combo = rows[bit], 1 << bit
    for pv, pc in pivots:
        if value ^ pv < value:
            value, combo = value ^ pv, combo ^ pc
    if value:
        pivots.append((value, combo))
        pivots.sort(reverse=True)
solution = 0
for pv, pc in pivots:
    if want ^ pv < want:
        want, solution = want ^ pv, solution ^ pc
if want:
    sys.exit(f"{path}: the CRC-32 cannot be kept")
new[slack : slack + 4] = solution.to_bytes(4, "little")
assert zlib.crc32(bytes(new[: slack + 4])) == zlib.crc32(old[: slack + 4])
with open(path, "wb") as f:
    f.write(new)
PY
"$(dirname "$0")/sign-windows.sh" "$file"
