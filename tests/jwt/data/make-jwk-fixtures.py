#!/usr/bin/python3
# Writes jwk-members.json (PyJWT's JWK form of the "a" public keys and of rsa-b.pub) and
# jwk-tokens.txt (tokens PyJWT signs with the matching private keys, without expiry). Run in
# this folder; the outputs are kept in the repository as fixtures.
import json
import jwt
from jwt.algorithms import ECAlgorithm, OKPAlgorithm, RSAAlgorithm
from cryptography.hazmat.primitives.serialization import load_pem_public_key

KINDS = {"rsa": RSAAlgorithm, "rsa1024": RSAAlgorithm, "p256": ECAlgorithm, "p384": ECAlgorithm, "p521": ECAlgorithm,
         "secp256k1": ECAlgorithm, "ed25519": OKPAlgorithm, "ed448": OKPAlgorithm}
members = {}
for kind, algorithm in KINDS.items():
    for name in [kind + "-a"] + (["rsa-b"] if kind == "rsa" else []):
        with open(name + ".pub", "rb") as pem:
            members[name] = json.loads(algorithm.to_jwk(load_pem_public_key(pem.read())))
with open("jwk-members.json", "w") as out:
    json.dump(members, out, indent=1, sort_keys=True)
    out.write("\n")

TOKENS = [("RS256", "rsa-a"), ("PS512", "rsa-a"), ("ES256", "p256-a"), ("ES384", "p384-a"),
          ("ES512", "p521-a"), ("ES256K", "secp256k1-a"), ("EdDSA", "ed25519-a"),
          ("EdDSA", "ed448-a")]
with open("jwk-tokens.txt", "w") as out:
    for alg, key in TOKENS:
        with open(key + ".key") as private:
            token = jwt.encode({"sub": "interop", "iss": "pyjwt"}, private.read(), algorithm=alg,
                               headers={"kid": key})
        out.write(f"{alg} {key} {token}\n")
