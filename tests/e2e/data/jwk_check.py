# Reads the JSON Web Keys that korvane-token printed back with PyJWT and checks a token of each
# key with it. The argument is a JSON file: a list of {"alg", "token", and "jwk" or "secret"}.
# Prints "NAME: ok" or "NAME: what is wrong" per case; exit status 1 when any case failed.
import base64
import hashlib
import json
import sys

import jwt
from cryptography import x509
from cryptography.hazmat.primitives import serialization


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def thumbprint(jwk):
    required = {"RSA": ("e", "kty", "n"), "EC": ("crv", "kty", "x", "y"), "OKP": ("crv", "kty", "x")}
    members = {name: jwk[name] for name in required[jwk["kty"]]}
    canonical = json.dumps(members, separators=(",", ":"), sort_keys=True)
    return b64url(hashlib.sha256(canonical.encode()).digest())


def public_bytes(key):
    return key.public_bytes(serialization.Encoding.DER,
                            serialization.PublicFormat.SubjectPublicKeyInfo)


def check(case):
    if "secret" in case:
        jwt.decode(case["token"], key=case["secret"], algorithms=[case["alg"]],
                   options={"verify_aud": False})
        return
    jwk = case["jwk"]
    if jwk.get("use") != "sig" or "kid" not in jwk:
        raise ValueError("no \"use\": \"sig\" or no \"kid\"")
    if case.get("thumbprint") and jwk["kid"] != thumbprint(jwk):
        raise ValueError("the kid is not the RFC 7638 thumbprint " + thumbprint(jwk))
    key = jwt.PyJWK(jwk)
    header = jwt.get_unverified_header(case["token"])
    if header.get("kid") != jwk["kid"]:
        raise ValueError("the token's kid is not the JWK's")
    jwt.decode(case["token"], key=key.key, algorithms=[jwk["alg"]],
               options={"verify_aud": False})
    if "x5c" in jwk:
        certificate = x509.load_der_x509_certificate(base64.b64decode(jwk["x5c"][0]))
        if public_bytes(certificate.public_key()) != public_bytes(key.key):
            raise ValueError("the certificate of \"x5c\" holds another key")


failed = False
with open(sys.argv[1], encoding="utf-8") as file:
    cases = json.load(file)
for case in cases:
    try:
        check(case)
        print(case["name"] + ": ok")
    except Exception as error:  # every failure is reported, whatever raised it
        failed = True
        print(case["name"] + ": " + type(error).__name__ + ": " + str(error))
sys.exit(1 if failed else 0)
