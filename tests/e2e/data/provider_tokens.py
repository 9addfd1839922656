"""Access tokens laid out as four identity providers issue them, signed with PyJWT.

Usage: python3 provider_tokens.py KEY_FILE ISSUER AUDIENCE

KEY_FILE is the PEM private key (ES256) the Server's key file belongs to; every token carries
ISSUER and AUDIENCE in place of the provider's own, so that only the claims' layout differs.
Prints one line per token, "PROVIDER KIND TOKEN", for the kinds "engineer" (may read and write),
"operator" (may read) and "outsider" (meets none of the Server's claim rules).
"""

import sys
import time
import uuid

import jwt

key_file, issuer, audience = sys.argv[1], sys.argv[2], sys.argv[3]
with open(key_file, "rb") as f:
    key = f.read()
now = int(time.time())
# Issued a minute ago, as by a provider whose clock runs a little ahead.
lifetime = {"iat": now - 60, "nbf": now - 60, "exp": now + 3600}


def keycloak(realm_roles, client_roles, account_roles):
    # Realm roles under realm_access, each client's roles under resource_access.<client>.
    return {
        **lifetime,
        "jti": str(uuid.uuid4()),
        "iss": issuer,
        "aud": audience,
        "sub": "8c3b1f5e-2d44-4f0b-9a57-3e1c6f0d2b11",
        "typ": "Bearer",
        "azp": "plant-web",
        "sid": str(uuid.uuid4()),
        "acr": "1",
        "allowed-origins": ["https://dashboard.plant.example"],
        "realm_access": {"roles": ["offline_access", "uma_authorization"] + realm_roles},
        "resource_access": {
            "plant-web": {"roles": client_roles},
            "account": {"roles": ["manage-account", "view-profile"] + account_roles},
        },
        "scope": "openid email profile",
        "email_verified": True,
        "preferred_username": "j.doe",
    }


def microsoft(scp):
    # Microsoft identity platform, v2.0 access token with delegated permissions in "scp".
    return {
        **lifetime,
        "aud": audience,
        "iss": issuer,
        "aio": "AXQAi/8TAAAA",
        "azp": "6e74172b-be56-4843-9ff4-e66a39bb12e3",
        "azpacr": "0",
        "name": "Jane Doe",
        "oid": "690222be-ff1a-4d56-abd1-7e4f7d38e474",
        "preferred_username": "jane.doe@plant.example",
        "rh": "I",
        "scp": scp,
        "sub": "HKZpfaHyWadeOouYlitjrI-KffTm222X5rrV3xDqfKQ",
        "tid": "3f2a6c1e-8b4d-4e9a-a7c5-1d2e3f4a5b6c",
        "uti": "fqiBqXLPj0eQa82S-IYFAA",
        "ver": "2.0",
    }


def auth0(roles, scope):
    # Auth0: custom claims under a namespace URL, "aud" with the userinfo audience beside the API.
    return {
        **lifetime,
        "https://plant.example/roles": roles,
        "iss": issuer,
        "sub": "auth0|5f7c8ec7c33c6c004bbafe82",
        "aud": [audience, "https://plant.eu.auth0.com/userinfo"],
        "azp": "hJyJiXbqvCZ6y9VnTkG8Bq2LXXJwSrYw",
        "scope": scope,
        "permissions": scope.split(),
    }


def okta(scp, groups):
    # Okta custom authorization server: "scp" as an array, groups by their display names.
    return {
        **lifetime,
        "ver": 1,
        "jti": "AT.0mP4JKAZX1iACIT4vbEDF7LpvDVjxypPMf0D7uX39RE",
        "iss": issuer,
        "aud": audience,
        "cid": "0oa1b2c3d4e5f6g7h8i9",
        "uid": "00u1a2b3c4d5e6f7g8h9",
        "scp": scp,
        "auth_time": now,
        "sub": "jane.doe@plant.example",
        "groups": ["Everyone"] + groups,
    }


tokens = {
    "keycloak": {
        "engineer": keycloak(["plant-user"], ["engineer"], []),
        # "engineer" of another client grants nothing here.
        "operator": keycloak(["plant-user"], ["operator"], ["engineer"]),
        "outsider": keycloak([], ["engineer"], []),
    },
    "microsoft": {
        "engineer": microsoft("User.Read Plant.Read Plant.Write"),
        "operator": microsoft("Plant.Read User.Read"),
        "outsider": microsoft("User.Read"),
    },
    "auth0": {
        "engineer": auth0(["plant-user", "engineer"], "openid profile plant:read plant:write"),
        "operator": auth0(["plant-user"], "openid profile plant:read"),
        "outsider": auth0(["visitor"], "openid profile plant:write"),
    },
    "okta": {
        "engineer": okta(["plant.read", "plant.write"], ["Plant Engineers"]),
        "operator": okta(["plant.read"], ["Plant Operators", "Plant Engineers Trainees"]),
        "outsider": okta(["openid", "profile"], ["Plant Engineers"]),
    },
}
for provider, kinds in tokens.items():
    for kind, payload in kinds.items():
        print(provider, kind, jwt.encode(payload, key, algorithm="ES256", headers={"typ": "JWT"}))
