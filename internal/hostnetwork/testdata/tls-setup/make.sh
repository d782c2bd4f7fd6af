#!/bin/sh
# Regenerates the setup console's certificate fixtures: a client CA with its
# CRL and server leaves of each key kind for the outside address 203.0.113.5,
# valid for a century from when they are made (16 December 2026), so tests pin
# their clock inside that span.
set -eu
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
days=36500

openssl ecparam -name secp384r1 -genkey -noout -out ca.key
cat > "$work/ca.cnf" <<CNF
[req]
distinguished_name = dn
prompt = no
[dn]
CN = KIV Test Client CA
[ca_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[ca]
default_ca = test
[test]
database = $work/index.txt
crlnumber = $work/crlnumber
default_md = sha384
default_crl_days = $days
[crl_ext]
authorityKeyIdentifier = keyid
CNF
openssl req -new -x509 -key ca.key -config "$work/ca.cnf" -extensions ca_ext -days $days -out ca.pem
: > "$work/index.txt"
echo 01 > "$work/crlnumber"
openssl ca -config "$work/ca.cnf" -gencrl -keyfile ca.key -cert ca.pem -crlexts crl_ext -out crl.pem 2>/dev/null

# leaf NAME KEYGEN-ARGS EXTENSIONS
leaf() {
  name=$1; shift; keygen=$1; shift; ext=$1
  openssl genpkey $keygen -out "$name.key" 2>/dev/null
  printf '%s\n' "$ext" > "$work/$name.ext"
  openssl req -new -key "$name.key" -subj "/CN=vpn.example.test" -out "$work/$name.csr"
  openssl x509 -req -in "$work/$name.csr" -CA ca.pem -CAkey ca.key -set_serial 0x$(openssl rand -hex 8) \
    -days $days -sha384 -extfile "$work/$name.ext" -out "$name.pem" 2>/dev/null
}
server='basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=DNS:vpn.example.test,DNS:*.vpn.example.test,IP:203.0.113.5'
leaf server-rsa3072 "-algorithm RSA -pkeyopt rsa_keygen_bits:3072" "$server"
leaf server-p384 "-algorithm EC -pkeyopt ec_paramgen_curve:P-384" "$server"
leaf server-p256 "-algorithm EC -pkeyopt ec_paramgen_curve:P-256" "$server"
leaf server-rsa2048 "-algorithm RSA -pkeyopt rsa_keygen_bits:2048" "$server"
leaf server-ed25519 "-algorithm ED25519" "$server"
leaf server-no-eku "-algorithm EC -pkeyopt ec_paramgen_curve:P-384" 'basicConstraints=critical,CA:FALSE
subjectAltName=IP:203.0.113.5'
leaf server-client-eku "-algorithm EC -pkeyopt ec_paramgen_curve:P-384" 'extendedKeyUsage=clientAuth
subjectAltName=IP:203.0.113.5'
leaf server-ca "-algorithm EC -pkeyopt ec_paramgen_curve:P-384" 'basicConstraints=critical,CA:TRUE
extendedKeyUsage=serverAuth
subjectAltName=IP:203.0.113.5'
leaf server-other-ip "-algorithm EC -pkeyopt ec_paramgen_curve:P-384" 'extendedKeyUsage=serverAuth
subjectAltName=IP:203.0.113.6'
# The same key as server-p384 in the PKCS #8 and SEC 1 forms an upload may use.
openssl pkcs8 -topk8 -nocrypt -in server-p384.key -out server-p384.pkcs8.key
openssl ec -in server-p384.key -out server-p384.sec1.key 2>/dev/null
openssl rsa -in server-rsa3072.key -traditional -out server-rsa3072.pkcs1.key 2>/dev/null
