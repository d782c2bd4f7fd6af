#!/usr/bin/python3
"""Stand-in for the outside PPK issuer, for tests.

It keeps its state in one directory: its own P-384 signing key, the device
key-encryption key (KEK) it seals packages under, the binding it issues for,
and the last package it made with that package's 32-byte key. It makes sealed
install packages and signed lifecycle records, and checks the appliance's
receipts, with jwcrypto (JOSE) over python3-cryptography.

  ppk-issuer.py init DIR --issuer-id ID --recipient ID --binding JSON
      new issuer key and KEK; writes DIR/issuer.pem (public key), DIR/kek
  ppk-issuer.py package DIR --sequence N --not-before T --expires-at T [--issued-at T]
      prints a sealed install package; its key goes to DIR/ppk
  ppk-issuer.py device-enrollment DIR
      prints the public device enrollment for the recipient
  ppk-issuer.py enrollment DIR
      prints the approved enrollment that binds the recipient as the gateway
  ppk-issuer.py receipt DIR RECEIPT_PUBLIC_KEY_PEM < token
      checks a receipt for the last package; prints its digest
  ppk-issuer.py lifecycle DIR --status S --sequence N --issued-at T --not-before T
                          --expires-at T [--receipt-digest D]...
      prints a signed lifecycle record for the last package

Times are Unix seconds. Refusals print one line on standard error, exit 1.
"""

import argparse
import base64
import hashlib
import json
import os
import secrets
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec
from jwcrypto import jwe, jwk, jws

PROVENANCE = {
    "provider": "Velkaron",
    "algorithm": "HashDRBG-SHA512-JavaSecureRandom",
    "requestedStrengthBits": 256,
    "approvalStatus": "not-evaluated",
}
JWE_HEADER = '{"alg":"dir","enc":"A256GCM","typ":"tesk-ppk-install+jwe","cty":"tesk-ppk-install+jws"}'


def compact(obj):
    return json.dumps(obj, separators=(",", ":"))


def b64url_decode(part):
    return base64.urlsafe_b64decode(part + "=" * (-len(part) % 4))


def digest(token):
    return hashlib.sha256(token.encode()).hexdigest()


def write(path, data, mode=0o600):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
    with os.fdopen(fd, "wb") as f:
        f.write(data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def load(d):
    config = json.loads(read(os.path.join(d, "config.json")))
    key = jwk.JWK.from_pem(read(os.path.join(d, "issuer-key.pem")))
    return config, key


def sign(key, kind, record):
    s = jws.JWS(compact(record).encode())
    s.add_signature(key, alg="ES384", protected=compact({"alg": "ES384", "typ": "tesk-ppk-%s+jws" % kind}))
    return s.serialize(compact=True)


def record(config, kind, sequence, issued_at, not_before, expires_at, status):
    return {
        "version": 1,
        "kind": kind,
        "id": secrets.token_hex(16),
        "issuerId": config["issuerId"],
        "recipientId": config["recipientId"],
        "binding": config["binding"],
        "provenance": PROVENANCE,
        "issuedAt": issued_at,
        "notBefore": not_before,
        "expiresAt": expires_at,
        "sequence": sequence,
        "status": status,
    }


def cmd_init(a):
    private = ec.generate_private_key(ec.SECP384R1())
    write(os.path.join(a.dir, "issuer-key.pem"), private.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))
    write(os.path.join(a.dir, "issuer.pem"), private.public_key().public_bytes(
        serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo), 0o644)
    write(os.path.join(a.dir, "kek"), secrets.token_bytes(32))
    config = {"issuerId": a.issuer_id, "recipientId": a.recipient, "binding": json.loads(a.binding)}
    write(os.path.join(a.dir, "config.json"), compact(config).encode())


def cmd_package(a):
    config, key = load(a.dir)
    ppk = secrets.token_bytes(32)
    issued = a.issued_at if a.issued_at is not None else a.not_before
    rec = record(config, "install", a.sequence, issued, a.not_before, a.expires_at, "staged")
    rec["key"] = base64.b64encode(ppk).decode()
    inner = sign(key, "install", rec)
    kek = jwk.JWK(kty="oct", k=base64.urlsafe_b64encode(read(os.path.join(a.dir, "kek"))).decode().rstrip("="))
    sealed = jwe.JWE(inner.encode(), protected=JWE_HEADER)
    sealed.add_recipient(kek)
    token = sealed.serialize(compact=True)
    write(os.path.join(a.dir, "ppk"), ppk)
    write(os.path.join(a.dir, "package.json"), compact({"token": token, "record": rec}).encode())
    print(token)


def issuer_pem(d):
    return read(os.path.join(d, "issuer.pem")).decode()


def cmd_device_enrollment(a):
    config, _ = load(a.dir)
    print(compact({"endpointId": config["recipientId"], "issuerId": config["issuerId"],
                   "issuerPublicKeyPem": issuer_pem(a.dir)}))


def cmd_enrollment(a):
    config, _ = load(a.dir)
    print(compact({"binding": config["binding"], "endpointId": config["recipientId"],
                   "issuerId": config["issuerId"], "issuerPublicKeyPem": issuer_pem(a.dir)}))


def refuse(message):
    print(message, file=sys.stderr)
    sys.exit(1)


def cmd_receipt(a):
    config, _ = load(a.dir)
    package = json.loads(read(os.path.join(a.dir, "package.json")))
    token = sys.stdin.read().strip()
    parts = token.split(".")
    if len(parts) != 3:
        refuse("receipt is not a compact JWS")
    header = b64url_decode(parts[0])
    if header != b'{"alg":"ES384","typ":"tesk-ppk-receipt+jws"}':
        refuse("unexpected receipt header %r" % header)
    if len(b64url_decode(parts[2])) != 96:
        refuse("receipt signature is not 96 bytes")
    s = jws.JWS()
    s.deserialize(token)
    try:
        s.verify(jwk.JWK.from_pem(read(a.receipt_key)), alg="ES384")
    except Exception as e:  # any verification failure refuses the receipt
        refuse("receipt signature does not verify: %s" % e)
    r = json.loads(s.payload)
    inst = package["record"]
    want = {
        "version": 1, "kind": "receipt", "issuerId": config["recipientId"], "recipientId": config["issuerId"],
        "binding": config["binding"], "provenance": PROVENANCE, "expiresAt": inst["expiresAt"],
        "sequence": inst["sequence"], "status": "staged", "packageId": inst["id"],
        "packageDigest": digest(package["token"]),
    }
    for k, v in want.items():
        if r.get(k) != v:
            refuse("receipt member %s is %r, expected %r" % (k, r.get(k), v))
    extra = set(r) - set(want) - {"id", "issuedAt", "notBefore"}
    if extra:
        refuse("receipt carries %s" % sorted(extra))
    print(digest(token))


def cmd_lifecycle(a):
    config, key = load(a.dir)
    package = json.loads(read(os.path.join(a.dir, "package.json")))
    rec = record(config, "lifecycle", a.sequence, a.issued_at, a.not_before, a.expires_at, a.status)
    rec["packageId"] = package["record"]["id"]
    rec["packageDigest"] = digest(package["token"])
    if a.receipt_digest:
        rec["receiptDigests"] = a.receipt_digest
    print(sign(key, "lifecycle", rec))


def main():
    p = argparse.ArgumentParser(description="Stand-in PPK issuer")
    sub = p.add_subparsers(dest="cmd", required=True)
    i = sub.add_parser("init")
    i.add_argument("dir")
    i.add_argument("--issuer-id", required=True)
    i.add_argument("--recipient", required=True)
    i.add_argument("--binding", required=True)
    k = sub.add_parser("package")
    k.add_argument("dir")
    k.add_argument("--sequence", type=int, required=True)
    k.add_argument("--issued-at", type=int)
    k.add_argument("--not-before", type=int, required=True)
    k.add_argument("--expires-at", type=int, required=True)
    for name in ("device-enrollment", "enrollment"):
        sub.add_parser(name).add_argument("dir")
    r = sub.add_parser("receipt")
    r.add_argument("dir")
    r.add_argument("receipt_key")
    lc = sub.add_parser("lifecycle")
    lc.add_argument("dir")
    lc.add_argument("--status", required=True)
    lc.add_argument("--sequence", type=int, required=True)
    lc.add_argument("--issued-at", type=int, required=True)
    lc.add_argument("--not-before", type=int, required=True)
    lc.add_argument("--expires-at", type=int, required=True)
    lc.add_argument("--receipt-digest", action="append")
    a = p.parse_args()
    {"init": cmd_init, "package": cmd_package, "receipt": cmd_receipt, "lifecycle": cmd_lifecycle,
     "device-enrollment": cmd_device_enrollment, "enrollment": cmd_enrollment}[a.cmd](a)


if __name__ == "__main__":
    main()
