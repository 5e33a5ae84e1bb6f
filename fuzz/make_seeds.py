#!/usr/bin/env python3
"""Writes the seed inputs of fuzz/corpus/<target>/seed-*: small, valid examples of
what each fuzz target takes, so that the fuzzers start past the first checks.
Signatures are made with the test keys (openssl). Regression inputs (found by the
fuzzers) sit beside the seeds and are not touched here. Run: python3 fuzz/make_seeds.py"""
import base64
import hashlib
import os
import struct
import subprocess
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
KEYS = os.path.join(ROOT, "keys", "test-only-do-not-ship")
CORPUS = os.path.join(ROOT, "fuzz", "corpus")
MESSAGE = b"the image that was signed\0"  # the fixed message of fuzz-rsa and fuzz-keyfile
SERIAL = b"SIM000000001"  # a new simulated board's serial number

APPLICATION, BOOT_LOADER, KERNEL, DIAGNOSTICS, VELTA = 0x01706774, 0x02706774, 0x03706774, 0x06706774, 0x08706774


def write(target, name, data):
    os.makedirs(os.path.join(CORPUS, target), exist_ok=True)
    with open(os.path.join(CORPUS, target, "seed-" + name), "wb") as f:
        f.write(data)


def key_text(role):
    with open(os.path.join(KEYS, role + "_key.pub.pem"), "rb") as f:
        return f.read()


def sign(data, role="production"):
    return subprocess.run(["openssl", "dgst", "-sha256", "-sign", os.path.join(KEYS, role + "_key.private.pem")],
                          input=data, capture_output=True, check=True).stdout


def record(kind, payload, version=1, entries=(), ident=0x01000000):
    header_length = {1: 16, 2: 20}.get(version) or 24 + sum(4 + len(v) for _, v in entries)
    total = header_length + len(payload)
    h = bytearray(header_length)
    struct.pack_into(">III", h, 4, total - 16 if version == 3 else len(payload),
                     kind | 0x80000000 if version == 2 else kind, ident)
    if version == 2:
        struct.pack_into(">H", h, 18, header_length)
    if version == 3:
        struct.pack_into(">IH", h, 16, 0x48445233, 0)
        struct.pack_into(">H", h, 22, header_length)
        at = 24
        for tag, value in entries:
            struct.pack_into(">HH", h, at, tag, 4 + len(value))
            h[at + 4:at + 4 + len(value)] = value
            at += 4 + len(value)
    r = bytes(h) + payload
    return struct.pack(">I", zlib.crc32(r[4:]) ^ 0xFFFFFFFF) + r[4:]


def signed_record(kind, payload, role="production"):
    signature = sign(payload, role)
    return record(kind, payload, 3, [(3, struct.pack(">H", len(signature)) + signature)])


def container_seeds():
    def seed(name, flags, script, records):
        write("container", name, bytes([flags, len(script)]) + script + b"".join(records))
    app = b"\x1f\x8b application archive" * 4
    seed("signed-kernel-slot1", 0x01, b"", [signed_record(KERNEL, b"kernel " * 40)])
    seed("signed-app-slot2-same-version", 0x06, b"", [signed_record(APPLICATION, app)])
    seed("unsigned-app-lowsec-yes", 0x11, b"y", [record(APPLICATION, app, 2)])
    seed("velta-asks-then-app", 0x10, b"1\ny", [record(VELTA, b"velta" * 20), record(APPLICATION, app)])
    seed("bootloader-diags-v1", 0x01, b"", [record(BOOT_LOADER, bytes(300)), record(DIAGNOSTICS, app)])
    seed("developer-key-kernel", 0x11, b"n", [signed_record(KERNEL, b"dev kernel", "development")])
    seed("fix-crcs", 0x09, b"", [record(KERNEL, b"k" * 64, 2), record(0x0a706774, b"unknown"),
                                 record(APPLICATION, app, 3, [(7, b"note")])])


def der_seeds():
    pem = key_text("production")
    der = base64.b64decode(b"".join(l for l in pem.splitlines() if not l.startswith(b"-----")))
    write("der", "pem", pem)
    write("der", "spki", der)
    write("der", "pkcs1", der[24:])  # the BIT STRING's content: the RSAPublicKey
    e, n = der[-3:], der[-5 - 3 - 256:-5]
    write("der", "serialised", bytes(7) + b"\x01" + bytes(3) + b"\x01" + b"\x01\x00" +
          struct.pack(">I", 3) + e + struct.pack(">I", 256) + n)
    write("der", "base64", base64.b64encode(der[:60]))


def identity_modulus_length():
    m, n = 735134400, 1  # as fuzz-rsa builds it
    for d in range(1, m + 1):
        if n.bit_length() > 0 and (n.bit_length() + 7) // 8 * 8 >= 2000:
            break
        if m % d == 0 and all((d + 1) % f for f in range(2, int((d + 1) ** 0.5) + 1)) and d + 1 > 1:
            n *= d + 1
    return (n.bit_length() + 7) // 8


def rsa_seeds():
    write("rsa", "valid-signature", b"\x00" + sign(MESSAGE))
    write("rsa", "short-signature", b"\x00" + sign(MESSAGE)[:100])
    k = identity_modulus_length()
    infos = {"sha256": (bytes.fromhex("3031300d060960864801650304020105000420"), hashlib.sha256),
             "sha1": (bytes.fromhex("3021300906052b0e03021a05000414"), hashlib.sha1),
             "md5": (bytes.fromhex("3020300c06082a864886f70d020505000410"), hashlib.md5)}
    for name, (info, hash_) in infos.items():
        t = info + hash_(MESSAGE).digest()
        block = b"\x00\x01" + b"\xff" * (k - len(t) - 3) + b"\x00" + t
        write("rsa", "block-" + name, b"\x01" + block[1:])


def keyfile_seeds():
    for flags, role in ((0x02, "production"), (0x03, "development")):
        write("keyfile", "text-" + role, bytes([flags]) + key_text(role) + b"\0")
    text = key_text("production") + b"\0"
    text += bytes(-len(text) % 16)
    cipher = subprocess.run(["openssl", "enc", "-aes-128-cbc", "-nopad", "-K", (SERIAL + bytes(4)).hex(),
                             "-iv", "00" * 16], input=text, capture_output=True, check=True).stdout
    write("keyfile", "file-production", b"\x00" + cipher)


def line_editor_seeds():
    write("line-editor", "editing", b"\x20\x00hello\x1b[D\x1b[DXY\x08\x01>\x04\x06\x02\x1b[3~\x7f\rY")
    write("line-editor", "interrupt", b"\x08\x01abcdefghij\x03ny")
    write("line-editor", "questions", b"\x04\x00ab\nny1\n2\n")


def bootenv_seeds():
    write("bootenv", "all-keys", b"bootcmd=run flash_self\0gdb=on\0gdbserver=on\0gdbport=2345\0shell=on\0"
                                 b"memchk=on\0diagnostics=rescue\0lowsec=authorised\0\0")
    write("bootenv", "defaults", b"baudrate=9600\0gdb=off\0diagnostics=diags\0gdbport=-12\0\0")


if __name__ == "__main__":
    container_seeds()
    der_seeds()
    rsa_seeds()
    keyfile_seeds()
    line_editor_seeds()
    bootenv_seeds()
