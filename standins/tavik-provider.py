#!/usr/bin/python3
"""Stand-in for the Tavik identity provider (OpenID Connect), for tests.

Serves HTTPS on 127.0.0.1 with the certificate and key it is given, as the
issuer https://127.0.0.1:PORT: the discovery document, an authorization
endpoint that approves the user the knobs name at once, a token endpoint
(authorization code grant, HTTP Basic client authentication, PKCE S256), the
key set and a userinfo endpoint. Signatures are made with
python3-cryptography.

  tavik-provider.py --cert PEM --key PEM --port-file FILE --knobs FILE
                    --client-id ID --client-secret SECRET --redirect-uri URI

The port is written to --port-file once the server listens. The knobs file
(JSON, read afresh on every request, absent means the defaults) steers it:

  approve               subject the authorization endpoint signs in ("alice")
  users                 {subject: {"preferred_username": ..., "roles": [...]}};
                        userinfo answers the current entry, so a change of
                        roles takes effect at the next userinfo call
  deny                  the authorization endpoint answers error=access_denied
  alg                   ID token algorithm: RS256 (default), ES256, PS256, HS256
  idTokenLifetime       seconds (3600)
  idTokenExpiry         "exp" of the ID token as given (any JSON number, a time
                        past 2262 too) in place of now + idTokenLifetime
  notBefore             seconds from now (negative: past) that the ID token
                        carries as "nbf"; without it there is no "nbf"
  accessTokenLifetime   seconds (3600); omitExpiresIn leaves "expires_in" out
  tokenType             "token_type" of the token answer ("Bearer")
  idTokenRoles          roles of the ID token in place of the user's
  idTokenNonce          nonce of the ID token in place of the one asked for
  userinfoSub           "sub" of the userinfo answer in place of the user's
  redirect              endpoint name (discovery, token, jwks, userinfo) that
                        answers 302 to the issuer's root
  oversize              endpoint name whose answer is just over 1 MiB
  holdUserinfo          seconds the userinfo endpoint waits before answering
  holdToken             seconds the token endpoint waits before it stamps and
                        answers the tokens
  staticTokens          {access token: subject} that userinfo accepts besides
                        the tokens it issued

Every request is counted by endpoint in FILE.counts beside the port file.
"""

import argparse
import base64
import hashlib
import hmac
import http.server
import json
import os
import secrets
import ssl
import threading
import time
import urllib.parse

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def uint_bytes(n, width=None):
    width = width or (n.bit_length() + 7) // 8
    return n.to_bytes(width, "big")


class Provider:
    def __init__(self, args):
        self.args = args
        self.rsa = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        self.ec = ec.generate_private_key(ec.SECP256R1())
        self.codes = {}
        self.tokens = {}
        self.counts = {}
        self.lock = threading.Lock()
        self.issuer = ""

    def knobs(self):
        try:
            with open(self.args.knobs) as f:
                return json.load(f)
        except FileNotFoundError:
            return {}

    def count(self, name):
        with self.lock:
            self.counts[name] = self.counts.get(name, 0) + 1
            text = json.dumps(self.counts)
        tmp = self.args.port_file + ".counts.tmp"
        with open(tmp, "w") as f:
            f.write(text)
        os.replace(tmp, self.args.port_file + ".counts")

    def user(self, knobs, sub):
        users = knobs.get("users", {"alice": {"preferred_username": "alice", "roles": ["admin"]}})
        return users.get(sub, {"roles": []})

    def jwks(self):
        rsa_numbers = self.rsa.public_key().public_numbers()
        ec_numbers = self.ec.public_key().public_numbers()
        return {"keys": [
            {"kty": "RSA", "kid": "rsa1", "use": "sig", "n": b64url(uint_bytes(rsa_numbers.n)),
             "e": b64url(uint_bytes(rsa_numbers.e))},
            {"kty": "EC", "kid": "ec1", "use": "sig", "crv": "P-256", "x": b64url(uint_bytes(ec_numbers.x, 32)),
             "y": b64url(uint_bytes(ec_numbers.y, 32))},
        ]}

    def sign(self, alg, claims):
        kid = {"RS256": "rsa1", "PS256": "rsa1", "ES256": "ec1"}.get(alg)
        header = {"alg": alg, "typ": "JWT"}
        if kid:
            header["kid"] = kid
        signing_input = (b64url(json.dumps(header).encode()) + "." + b64url(json.dumps(claims).encode())).encode()
        if alg == "RS256":
            sig = self.rsa.sign(signing_input, padding.PKCS1v15(), hashes.SHA256())
        elif alg == "PS256":
            sig = self.rsa.sign(signing_input, padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=32),
                                hashes.SHA256())
        elif alg == "ES256":
            r, s = decode_dss_signature(self.ec.sign(signing_input, ec.ECDSA(hashes.SHA256())))
            sig = uint_bytes(r, 32) + uint_bytes(s, 32)
        else:
            sig = hmac.new(self.args.client_secret.encode(), signing_input, hashlib.sha256).digest()
        return signing_input.decode() + "." + b64url(sig)


class Handler(http.server.BaseHTTPRequestHandler):
    provider = None

    def log_message(self, fmt, *args):
        pass

    def answer(self, status, body=None, headers=()):
        data = b"" if body is None else (body if isinstance(body, bytes) else json.dumps(body).encode())
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        if body is not None:
            self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def special(self, knobs, name):
        """A redirect or an oversize answer the knobs ask of this endpoint."""
        if knobs.get("redirect") == name:
            self.answer(302, headers=[("Location", self.provider.issuer + "/")])
            return True
        if knobs.get("oversize") == name:
            self.answer(200, b"{\"pad\":\"" + b"x" * (1 << 20) + b"\"}")
            return True
        return False

    def do_GET(self):
        p = self.provider
        url = urllib.parse.urlsplit(self.path)
        knobs = p.knobs()
        name = {"/.well-known/openid-configuration": "discovery", "/authorize": "authorize", "/jwks": "jwks",
                "/userinfo": "userinfo"}.get(url.path, "other")
        p.count(name)
        if self.special(knobs, name):
            return
        if name == "discovery":
            base = p.issuer
            return self.answer(200, {
                "issuer": base, "authorization_endpoint": base + "/authorize", "token_endpoint": base + "/token",
                "userinfo_endpoint": base + "/userinfo", "jwks_uri": base + "/jwks",
                "response_types_supported": ["code"], "code_challenge_methods_supported": ["S256"],
                "id_token_signing_alg_values_supported": ["RS256", "ES256", "PS256", "HS256"]})
        if name == "jwks":
            return self.answer(200, p.jwks())
        if name == "authorize":
            return self.authorize(knobs, urllib.parse.parse_qs(url.query))
        if name == "userinfo":
            return self.userinfo(knobs)
        self.answer(404, {"error": "not_found"})

    def authorize(self, knobs, q):
        one = {k: v[0] for k, v in q.items() if len(v) == 1}
        p = self.provider
        if (one.get("response_type") != "code" or one.get("client_id") != p.args.client_id
                or one.get("redirect_uri") != p.args.redirect_uri or one.get("code_challenge_method") != "S256"
                or not one.get("code_challenge") or not one.get("state") or not one.get("nonce")
                or one.get("scope") != "openid profile email"):
            return self.answer(400, {"error": "invalid_request"})
        if knobs.get("deny"):
            location = p.args.redirect_uri + "?" + urllib.parse.urlencode(
                {"error": "access_denied", "state": one["state"]})
            return self.answer(302, headers=[("Location", location)])
        code = secrets.token_urlsafe(24)
        with p.lock:
            p.codes[code] = {"sub": knobs.get("approve", "alice"), "nonce": one["nonce"],
                             "challenge": one["code_challenge"]}
        location = p.args.redirect_uri + "?" + urllib.parse.urlencode({"code": code, "state": one["state"]})
        self.answer(302, headers=[("Location", location)])

    def do_POST(self):
        p = self.provider
        knobs = p.knobs()
        p.count("token")
        if urllib.parse.urlsplit(self.path).path != "/token":
            return self.answer(404, {"error": "not_found"})
        if self.special(knobs, "token"):
            return
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        form = {k: v[0] for k, v in urllib.parse.parse_qs(body.decode()).items() if len(v) == 1}
        auth = self.headers.get("Authorization", "")
        expected = "Basic " + base64.b64encode(
            (urllib.parse.quote(p.args.client_id, safe="") + ":" +
             urllib.parse.quote(p.args.client_secret, safe="")).encode()).decode()
        if not hmac.compare_digest(auth, expected) or "client_secret" in form:
            return self.answer(401, {"error": "invalid_client"})
        with p.lock:
            grant = p.codes.pop(form.get("code", ""), None)
        verifier = form.get("code_verifier", "")
        challenge = b64url(hashlib.sha256(verifier.encode()).digest())
        if (grant is None or form.get("grant_type") != "authorization_code"
                or form.get("redirect_uri") != p.args.redirect_uri or challenge != grant["challenge"]):
            return self.answer(400, {"error": "invalid_grant"})
        if "holdToken" in knobs:
            time.sleep(float(knobs["holdToken"]))
        now = int(time.time())
        user = p.user(knobs, grant["sub"])
        access = secrets.token_urlsafe(32)
        with p.lock:
            p.tokens[access] = grant["sub"]
        claims = {"iss": p.issuer, "aud": p.args.client_id, "sub": grant["sub"], "iat": now,
                  "exp": knobs.get("idTokenExpiry", now + int(knobs.get("idTokenLifetime", 3600))),
                  "nonce": knobs.get("idTokenNonce", grant["nonce"]),
                  "roles": knobs.get("idTokenRoles", user.get("roles", []))}
        if "notBefore" in knobs:
            claims["nbf"] = now + int(knobs["notBefore"])
        answer = {"access_token": access, "token_type": knobs.get("tokenType", "Bearer"),
                  "id_token": p.sign(knobs.get("alg", "RS256"), claims)}
        if not knobs.get("omitExpiresIn"):
            answer["expires_in"] = int(knobs.get("accessTokenLifetime", 3600))
        self.answer(200, answer, headers=[("Cache-Control", "no-store")])

    def userinfo(self, knobs):
        p = self.provider
        if knobs.get("holdUserinfo"):
            time.sleep(float(knobs["holdUserinfo"]))
        auth = self.headers.get("Authorization", "")
        token = auth[len("Bearer "):] if auth.startswith("Bearer ") else None
        with p.lock:
            sub = p.tokens.get(token) or knobs.get("staticTokens", {}).get(token)
        if sub is None:
            return self.answer(401, {"error": "invalid_token"})
        user = p.user(knobs, sub)
        answer = {"sub": knobs.get("userinfoSub", sub), "roles": user.get("roles", [])}
        if "preferred_username" in user:
            answer["preferred_username"] = user["preferred_username"]
        self.answer(200, answer)


def main():
    parser = argparse.ArgumentParser()
    for option in ("--cert", "--key", "--port-file", "--knobs", "--client-id", "--client-secret", "--redirect-uri"):
        parser.add_argument(option, required=True)
    args = parser.parse_args()
    provider = Provider(args)
    Handler.provider = provider
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    port = server.server_address[1]
    provider.issuer = "https://127.0.0.1:%d" % port
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(port))
    os.replace(tmp, args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
