/*
 * Fills in the parts of the configuration that are derived from others: the directories above an
 * endpoint's path, and the handles and access flags taken from its element. Binding needs the
 * endpoints, their elements and readAttributes to be in place, because handles are matched to
 * attributes by position.
 */
#include "http/ServerConfiguration.hpp"

#include <korvane/model/attribute.hpp>

#include <stdexcept>

namespace korvane::plugins::webService {

namespace {

using korvane::data::ReadHandle;
using korvane::data::WriteHandle;

[[noreturn]] void throwMissingAttribute(const korvane::model::GenericElement& element,
                                        std::string_view attribute) {
    throw std::runtime_error("element \"" + std::string(element.primaryKey()) +
                             "\" does not have an attribute named \"" + std::string(attribute) +
                             "\"");
}

// Takes the endpoint's handles from its element, one read handle per read attribute.
void bindEndpoint(Endpoint& endpoint, const std::vector<std::string>& readAttributes) {
    // Sized before the element is looked up, so that an endpoint whose element is gone still has
    // one handle per attribute. Its flags and value type then stay as they were.
    endpoint.readHandles.resize(readAttributes.size());
    const auto element = endpoint.element.lock();
    if (!element)
        return;
    endpoint.valueType = element->type();
    for (std::size_t j = 0; j < readAttributes.size(); ++j) {
        ReadHandle& handle = endpoint.readHandles[j];
        handle = element->attributeReadHandle(readAttributes[j]);
        // The default attributes must exist; an extra attribute may be missing.
        if (j < kDefaultReadAttributes.size() && handle == ReadHandle::Error::unknownAttribute)
            throwMissingAttribute(*element, readAttributes[j]);
        // A value that cannot be read makes the other attributes pointless, so their handles stay
        // as constructed. Only the loop ends: the write handle is still taken, and the endpoint
        // may remain writable.
        if (j == kValueAttribute && handle == ReadHandle::Error::notSupported) {
            endpoint.flags &= ~Endpoint::kReadable;
            break;
        }
    }
    endpoint.writeHandle = element->attributeWriteHandle(korvane::model::Attribute::kValue);
    if (endpoint.writeHandle == WriteHandle::Error::unknownAttribute)
        throwMissingAttribute(*element, korvane::model::Attribute::kValue.name());
    if (endpoint.writeHandle == WriteHandle::Error::notSupported)
        endpoint.flags &= ~Endpoint::kWritable;
}

} // namespace

const std::array<std::string, 2> kDefaultReadAttributes{
    std::string(korvane::model::Attribute::kValue.name()),
    std::string(korvane::model::Attribute::kQuality.name())};

ServerConfiguration::ServerConfiguration()
    : readAttributes(kDefaultReadAttributes.begin(), kDefaultReadAttributes.end()) {}

// For "/plant/t" this adds "/plant/" and then "/". A slash at 0 ends the loop explicitly, because
// `slash - 1` would wrap around and the search would start again from the end of the path.
void ServerConfiguration::addEndpointDirectories(std::string_view path) {
    for (std::size_t slash = path.rfind('/'); slash != std::string_view::npos;
         slash = slash == 0 ? std::string_view::npos : path.rfind('/', slash - 1))
        endpointDirectories.emplace(path.substr(0, slash + 1));
}

void ServerConfiguration::bindEndpoints() {
    for (auto& [path, endpoint] : endpoints)
        bindEndpoint(endpoint, readAttributes);
}

} // namespace korvane::plugins::webService
