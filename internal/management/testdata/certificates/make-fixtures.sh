#!/bin/sh
# Rebuilds the certificate fixtures with openssl as the outside CA: a root (RSA
# 3072), an intermediate (P-384), both SHA-384, and store.json with one prepared
# request (web and vpn, chain leaf - intermediate - root) and one pending request
# (ssl only). The keys stand here in the clear: they are test keys only.
set -eu
cd "$(dirname "$0")"
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT

openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:3072 -out root.key 2>/dev/null
openssl req -x509 -new -key root.key -sha384 -days 7300 -subj "/O=Kiv Test/CN=Kiv Test Root" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -addext "subjectKeyIdentifier=hash" -out root.pem
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out inter.key
openssl req -new -key inter.key -sha384 -subj "/O=Kiv Test/CN=Kiv Test Intermediate" -out "$t/inter.csr"
printf 'basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign,cRLSign\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n' >"$t/inter.ext"
openssl x509 -req -in "$t/inter.csr" -CA root.pem -CAkey root.key -CAcreateserial -CAserial "$t/serial" \
  -sha384 -days 3650 -extfile "$t/inter.ext" -out inter.pem 2>/dev/null
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out p256.key

# The prepared request: its key, its CSR and the leaf the intermediate signed.
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:3072 -out "$t/web.key" 2>/dev/null
openssl req -new -key "$t/web.key" -sha384 -subj "/CN=gw.example.test" \
  -addext "subjectAltName=DNS:gw.example.test,DNS:vpn.example.test,IP:192.0.2.10" \
  -addext "extendedKeyUsage=serverAuth,1.3.6.1.5.5.7.3.17" -out "$t/web.csr"
printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth,1.3.6.1.5.5.7.3.17\nsubjectAltName=DNS:gw.example.test,DNS:vpn.example.test,IP:192.0.2.10\nauthorityKeyIdentifier=keyid\n' >"$t/leaf.ext"
openssl x509 -req -in "$t/web.csr" -CA inter.pem -CAkey inter.key -CAserial "$t/serial" -CAcreateserial \
  -sha384 -days 800 -extfile "$t/leaf.ext" -out "$t/leaf.pem" 2>/dev/null
# The pending request.
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:3072 -out "$t/ssl.key" 2>/dev/null
openssl req -new -key "$t/ssl.key" -sha384 -subj "/CN=ssl.example.test" \
  -addext "subjectAltName=DNS:ssl.example.test" -addext "extendedKeyUsage=serverAuth" -out "$t/ssl.csr"

T="$t" python3 - <<'PY'
import datetime, hashlib, json, os, ssl
t = os.environ["T"]
read = lambda p: open(p).read()
der = lambda pem: ssl.PEM_cert_to_DER_cert(pem)
root = read("root.pem")
now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
stamp = lambda d: d.strftime("%Y-%m-%dT%H:%M:%SZ")
store = {
    "format": 1,
    "crlFetch": {"url": "", "status": ""},
    "certificates": [
        {"id": "0f1e2d3c4b5a69788796a5b4c3d2e1f0", "commonName": "gw.example.test",
         "dnsNames": ["gw.example.test", "vpn.example.test"], "ipAddresses": ["192.0.2.10"],
         "web": True, "vpn": True, "createdAt": stamp(now - datetime.timedelta(minutes=5)),
         "importedAt": stamp(now), "csrPEM": read(t + "/web.csr"), "privateKeyPEM": read(t + "/web.key"),
         "certificatePEM": read(t + "/leaf.pem") + read("inter.pem") + root},
        {"id": "00112233445566778899aabbccddeeff", "commonName": "ssl.example.test",
         "dnsNames": ["ssl.example.test"], "ipAddresses": [], "web": False, "vpn": False, "ssl": True,
         "createdAt": stamp(now), "importedAt": "0001-01-01T00:00:00Z", "csrPEM": read(t + "/ssl.csr"),
         "privateKeyPEM": read(t + "/ssl.key"), "certificatePEM": ""},
    ],
    "trustedCAs": [{"id": hashlib.sha256(der(root)).hexdigest(), "certificatePEM": root}],
}
open("store.json", "w").write(json.dumps(store, separators=(",", ":")))
PY
