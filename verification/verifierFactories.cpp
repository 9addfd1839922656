#include "verification/verifierFactories.hpp"

#include "jwt/Algorithms.hpp"
#include "verification/ConcreteTokenVerifierFactory.hpp"

namespace korvane::plugins::webService {
namespace {

namespace alg = jwt::algorithm;

const ConcreteTokenVerifierFactory<alg::rs256> rs256;
const ConcreteTokenVerifierFactory<alg::rs384> rs384;
const ConcreteTokenVerifierFactory<alg::rs512> rs512;
const ConcreteTokenVerifierFactory<alg::hs256> hs256;
const ConcreteTokenVerifierFactory<alg::hs384> hs384;
const ConcreteTokenVerifierFactory<alg::hs512> hs512;
const ConcreteTokenVerifierFactory<alg::es256> es256;
const ConcreteTokenVerifierFactory<alg::es256k> es256k;
const ConcreteTokenVerifierFactory<alg::es384> es384;
const ConcreteTokenVerifierFactory<alg::es512> es512;
const ConcreteTokenVerifierFactory<alg::ps256> ps256;
const ConcreteTokenVerifierFactory<alg::ps384> ps384;
const ConcreteTokenVerifierFactory<alg::ps512> ps512;
const ConcreteTokenVerifierFactory<alg::ed25519> ed25519;
const ConcreteTokenVerifierFactory<alg::ed448> ed448;

} // namespace

const std::unordered_map<std::string_view, const TokenVerifierFactory*> verifierFactories{
    {"RS256", &rs256}, {"RS384", &rs384},     {"RS512", &rs512}, {"HS256", &hs256},
    {"HS384", &hs384}, {"HS512", &hs512},     {"ES256", &es256}, {"ES256K", &es256k},
    {"ES384", &es384}, {"ES512", &es512},     {"PS256", &ps256}, {"PS384", &ps384},
    {"PS512", &ps512}, {"ED25519", &ed25519}, {"ED448", &ed448},
};

const TokenVerifierFactory* findVerifierFactory(std::string_view name) {
    const auto it = verifierFactories.find(name);
    return it == verifierFactories.end() ? nullptr : it->second;
}

} // namespace korvane::plugins::webService
