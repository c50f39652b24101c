#!/usr/bin/env python3
"""Generates the test certificate set of the secure connection, once.

The set stands in for the device-certification certificates that the adapter's certificate table
carries: three model certificates (A 807, B 808 and C 846 bytes, P-256 keys, ECDSA over SHA-256),
two intermediate CA1 certificates (X 967 bytes issued A and B, Y 1025 bytes issued C, P-256 keys,
signed by Z with ECDSA over SHA-384), one CA2 certificate (Z 1114 bytes, P-384 key) and the root
that issued Z (kept for the tests' chain check only; the adapter does not carry it).

Each certificate is tuned to its exact length with a non-critical comment extension (a UTF8String
under the documentation enterprise arc 1.3.6.1.4.1.32473 of RFC 5612, which verifiers skip) and by
signing again until the ECDSA signature has the length that makes the certificate come out exact.

Output, next to this script: <name>.der for every certificate and <name>.key for every private key
as its raw big-endian scalar (32 bytes for P-256, 48 for P-384). The files are checked in; the build
turns them into C++ arrays. Running the script again makes a new, different set (new keys): only
do so on purpose, and commit every file it writes together.

Needs python3 with the cryptography package (Debian: python3-cryptography).
"""

import datetime
import os
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

HERE = os.path.dirname(os.path.abspath(__file__))
NOT_BEFORE = datetime.datetime(2020, 1, 1, tzinfo=datetime.timezone.utc)
NOT_AFTER = datetime.datetime(2099, 12, 31, 23, 59, 59, tzinfo=datetime.timezone.utc)


PADDING_OID = x509.ObjectIdentifier("1.3.6.1.4.1.32473.1.1")


def name(common):
    return x509.Name([
        x509.NameAttribute(NameOID.COUNTRY_NAME, "US"),
        x509.NameAttribute(NameOID.ORGANIZATION_NAME, "KvaMoc Test Device Certification"),
        x509.NameAttribute(NameOID.COMMON_NAME, common),
    ])


def der_utf8(text):
    data = text.encode()
    n = len(data)
    if n < 0x80:
        length = bytes([n])
    elif n < 0x100:
        length = bytes([0x81, n])
    else:
        length = bytes([0x82, n >> 8, n & 0xFF])
    return bytes([0x0C]) + length + data


def build(subject, issuer, key, issuer_key, digest, ca, serial, padding=None):
    b = (x509.CertificateBuilder()
         .subject_name(subject)
         .issuer_name(issuer.subject if issuer is not None else subject)
         .public_key(key.public_key())
         .serial_number(serial)
         .not_valid_before(NOT_BEFORE)
         .not_valid_after(NOT_AFTER)
         .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True)
         .add_extension(x509.KeyUsage(digital_signature=not ca, content_commitment=False, key_encipherment=False,
                                      data_encipherment=False, key_agreement=False, key_cert_sign=ca, crl_sign=ca,
                                      encipher_only=False, decipher_only=False), critical=True)
         .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False))
    if issuer is not None:
        b = b.add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(issuer_key.public_key()),
                            critical=False)
    if padding is not None:
        b = b.add_extension(x509.UnrecognizedExtension(PADDING_OID, der_utf8(padding)), critical=False)
    return b.sign(issuer_key, digest)


def make(common, key, issuer, issuer_key, digest, ca, target, serial):
    """A certificate of exactly `target` bytes (any length when target is None)."""
    if target is None:
        return build(name(common), issuer, key, issuer_key, digest, ca, serial)
    base = len(build(name(common), issuer, key, issuer_key, digest, ca, serial, "").public_bytes(
        serialization.Encoding.DER))
    # The padding's own length fields grow with it: search a little below the plain difference.
    for padding_length in range(max(0, target - base - 40), max(0, target - base) + 1):
        padding = ("Test certificate set of the secure connection. " * 40)[:padding_length]
        for _ in range(64):
            cert = build(name(common), issuer, key, issuer_key, digest, ca, serial, padding)
            if len(cert.public_bytes(serialization.Encoding.DER)) == target:
                return cert
    sys.exit("no certificate of %d bytes for %s" % (target, common))


def scalar(key, size):
    return key.private_numbers().private_value.to_bytes(size, "big")


def write(file_name, data):
    with open(os.path.join(HERE, file_name), "wb") as f:
        f.write(data)


def main():
    keys = {n: ec.generate_private_key(ec.SECP384R1()) for n in ("root", "ca2-z")}
    keys.update({n: ec.generate_private_key(ec.SECP256R1())
                 for n in ("ca1-x", "ca1-y", "model-a", "model-b", "model-c")})
    certs = {}
    certs["root"] = make("KvaMoc Test Root", keys["root"], None, keys["root"], hashes.SHA384(), True, None, 1)
    # (name, common name, issuer, digest of the issuer's signature, CA, length)
    plan = [
        ("ca2-z", "KvaMoc Test CA2 Z", "root", hashes.SHA384(), True, 1114),
        ("ca1-x", "KvaMoc Test CA1 X", "ca2-z", hashes.SHA384(), True, 967),
        ("ca1-y", "KvaMoc Test CA1 Y", "ca2-z", hashes.SHA384(), True, 1025),
        ("model-a", "KvaMoc Test Model A", "ca1-x", hashes.SHA256(), False, 807),
        ("model-b", "KvaMoc Test Model B", "ca1-x", hashes.SHA256(), False, 808),
        ("model-c", "KvaMoc Test Model C", "ca1-y", hashes.SHA256(), False, 846),
    ]
    for serial, (n, common, issuer, digest, ca, target) in enumerate(plan, start=2):
        certs[n] = make(common, keys[n], certs[issuer], keys[issuer], digest, ca, target, serial)
    for n, cert in certs.items():
        write(n + ".der", cert.public_bytes(serialization.Encoding.DER))
        write(n + ".key", scalar(keys[n], 48 if n in ("root", "ca2-z") else 32))
        print("%-8s %5d bytes" % (n, len(cert.public_bytes(serialization.Encoding.DER))))


if __name__ == "__main__":
    main()
