// The JWT toolkit in one include: decoding (DecodedJwt.hpp), verifying (Verifier.hpp), the
// algorithms (Algorithms.hpp), signing (Builder.hpp), JWKS reading (Jwks.hpp), key and
// certificate helpers (Keys.hpp), base64 (Base64.hpp) and the error codes (Errors.hpp).
#pragma once

#include "jwt/Algorithms.hpp"
#include "jwt/Base64.hpp"
#include "jwt/Builder.hpp"
#include "jwt/DecodedJwt.hpp"
#include "jwt/Errors.hpp"
#include "jwt/Jwks.hpp"
#include "jwt/Keys.hpp"
#include "jwt/Traits.hpp"
#include "jwt/Verifier.hpp"
