/*
 * Maps algorithm names to one shared, immutable factory object each. The factories are file-local
 * statics, an array lines them up with the toolkit's algorithm table, and a map built from both
 * during static initialization answers lookups. Callers get plain pointers to these statics and
 * must not delete them.
 */
#include "verification/verifierFactories.hpp"

#include <array>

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

// In the order of the toolkit's table of algorithms, which gives the names.
constexpr std::array<const TokenVerifierFactory*, alg::algorithms.size()> kFactories{
    &rs256, &rs384, &rs512, &hs256, &hs384, &hs512,   &es256, &es256k,
    &es384, &es512, &ps256, &ps384, &ps512, &ed25519, &ed448,
};

// Pairs the two arrays purely by position: index 3 joins the fourth algorithm's name to &hs256, so
// a factory out of order would be filed under another algorithm's name. The string_view keys own
// no characters and rely on the toolkit's names staying alive.
std::unordered_map<std::string_view, const TokenVerifierFactory*> byName() {
    std::unordered_map<std::string_view, const TokenVerifierFactory*> table;
    for (std::size_t i = 0; i < kFactories.size(); ++i) {
        table.emplace(alg::algorithms[i].name, kFactories[i]);
    }
    return table;
}

} // namespace

// Filled at run time, so static initializers in other source files cannot count on it being ready.
const std::unordered_map<std::string_view, const TokenVerifierFactory*> verifierFactories =
    byName();

const TokenVerifierFactory* findVerifierFactory(std::string_view name) {
    const auto it = verifierFactories.find(name);
    return it == verifierFactories.end() ? nullptr : it->second;
}

} // namespace korvane::plugins::webService
