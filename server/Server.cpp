/*
 * Turns the Server's JSON configuration into its settings, refusing bad input with an error that
 * carries the place in the configuration. loadConfig walks the members once and hands each to a
 * reader by its name; most readers return a checked value, while those for origins, endpoints and
 * read attributes add to configuration_ directly. Rules that concern several members, or a missing
 * one, are checked after the walk, so the members may come in any order. Endpoint elements are not
 * looked up here: their texts go to the resolver together with the place for the result.
 */
#include "server/Server.hpp"

#include "auth/AbstractAuthenticationProvider.hpp"
#include "auth/loadAuthenticationProvider.hpp"
#include "http/EndpointResolution.hpp"
#include "platform/HostAddress.hpp"
#include "verification/ConfiguredFilePath.hpp"

#include <korvane/config/resolver.hpp>
#include <korvane/config/unknown_parameter_error.hpp>
#include <korvane/utils/numeric/parse_number.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>

namespace korvane::plugins::webService {

namespace decoder = korvane::utils::json::decoder;

namespace {

// Ends every refusal in the readers. As it never returns, a reader can close with it in place of a
// return value, as readKeepAliveTimeout and readBudgetNumber do.
[[noreturn]] void fail(const decoder::Location& location, const std::string& message) {
    decoder::throwWithLocation(location, std::runtime_error(message));
}

// The leading decimal digits of the number; whatever follows them is not looked at. The one place
// the Server's port is read: the kit takes it as this number.
std::uint16_t readPortNumber(const decoder::Value& value) {
    const std::string_view text = value.parseNumberString();
    std::uint16_t port = 0;
    // The 16-bit target sets the upper bound: 65535 is read, 65536 is out of range. A minus sign
    // is no digit for an unsigned target, so a negative number ends here as well.
    if (std::from_chars(text.data(), text.data() + text.size(), port).ec != std::errc{})
        value.throwRangeError();
    // Catches "0.5" too, whose leading digits are just 0. loadConfig relies on this refusal,
    // because it takes a port of 0 to mean that none was given.
    if (port == 0)
        fail(value.location(), "port number of web service server must not be 0");
    return port;
}

// Whole seconds from 0 to 3600, written without fraction or exponent.
std::chrono::seconds readKeepAliveTimeout(const decoder::Value& value) {
    constexpr unsigned kMaximum = 3600;
    if (value.getType() == decoder::Value::Type::number) {
        const std::string_view text = value.parseNumberString();
        unsigned seconds = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
        // The digits must reach the end of the text: "60" passes, while "60.0" and "6e1" stop
        // early and are refused. A number too large for the variable is reported in `error`. 0 is
        // accepted.
        if (error == std::errc{} && end == text.data() + text.size() && seconds <= kMaximum)
            return std::chrono::seconds(seconds);
    }
    // Reached by a value of another type as well as by a bad number, so both get the same message.
    fail(value.location(), "\"keepAliveTimeout\" of web service server must be a whole number of "
                           "seconds from 0 to 3600");
}

std::filesystem::path readServerCertificate(const decoder::Value& value) {
    static constexpr FilePathMessages kMessages{
        "empty server certificate file path in web service server authentication",
        "server certificate file path must be an absolute path", "server certificate file"};
    // The three texts are what the shared path reader puts into its errors, so that they name this
    // setting.
    return readConfiguredFilePath(value, kMessages);
}

// "clientCertificates": the authorities a client certificate is verified against, and whether a
// client must show one.
ClientCertificates readClientCertificates(const decoder::Value& value) {
    static constexpr std::string_view kMember = "\"clientCertificates\" of web service server";
    if (value.getType() != decoder::Value::Type::object)
        fail(value.location(), std::string(kMember) + " must be an object with "
                                                      "\"trustedCertificates\" and \"required\"");
    static constexpr FilePathMessages kMessages{
        "empty trusted certificates file path in web service server client certificates",
        "trusted certificates file path must be an absolute path", "trusted certificates file"};
    ClientCertificates settings;
    // Notes that the member was present. settings.required alone could not tell a missing
    // "required" from one given as false, and leaving it out is an error.
    bool required = false;
    for (auto& [name, member] : value.asObject()) {
        if (name == "trustedCertificates") {
            settings.trustedCertificates = readConfiguredFilePath(member, kMessages);
        } else if (name == "required") {
            if (member.getType() != decoder::Value::Type::boolean)
                fail(member.location(),
                     "\"required\" of " + std::string(kMember) + " must be true or false");
            settings.required = member.asBoolean();
            required = true;
        } else {
            // An unknown name is refused here and not passed to loadConfig's fallback, which sees
            // only the Server's own members.
            fail(member.location(),
                 "unknown member \"" + std::string(name) + "\" in " + std::string(kMember));
        }
    }
    // An empty path stands for a member that was not given, so no separate flag is needed as for
    // "required".
    if (settings.trustedCertificates.empty())
        fail(value.location(), "missing \"trustedCertificates\" in " + std::string(kMember));
    if (!required)
        fail(value.location(), "missing \"required\" in " + std::string(kMember));
    return settings;
}

// The origins whose pages may call the Server from a browser: texts as browsers send them in
// the Origin header, or ["*"] for any origin.
void readAllowedOrigins(const decoder::Value& value, CorsPolicy& cors) {
    const std::string member = "\"allowedOrigins\" of web service server";
    const std::string notTexts = member + " must be an array of origin texts";
    if (value.getType() != decoder::Value::Type::array)
        fail(value.location(), notTexts);
    // `any` is set once "*" was read and `some` once a named origin was. Both are never set
    // together, because the check in the loop refuses the second kind.
    bool any = false;
    bool some = false;
    for (auto& element : value.asArray()) {
        if (element.getType() != decoder::Value::Type::string)
            fail(element.location(), notTexts);
        const std::string origin = element.asString();
        const bool star = origin == "*";
        // Covers either order and repetition: after "*" each further element fails, even another
        // "*", and a "*" after a named origin fails as well.
        if (any || (star && some))
            fail(element.location(),
                 member + ": \"*\" stands for every origin and must be the only one");
        if (star) {
            any = true;
            cors.allowAny();
            continue;
        }
        // originError gives the reason as text, or null for an origin that can be used; the reason
        // completes the sentence begun with the origin.
        if (const char* error = CorsPolicy::originError(origin))
            fail(element.location(), member + ": \"" + origin + "\" " + error);
        // The policy itself finds duplicates: allow returns false for an origin it already holds.
        if (!cors.allow(origin))
            fail(element.location(), member + ": \"" + origin + "\" appears more than once");
        some = true;
    }
    // Only an empty array gets here with neither flag set, since each element sets one of them or
    // throws.
    if (!any && !some)
        fail(value.location(), member + " must name at least one origin");
}

// Why an endpoint path cannot be served, or null when it can.
const char* endpointPathError(std::string_view path) {
    if (path.empty())
        return "empty endpoint path in web service server";
    // Asked before the check for a trailing slash, which "/" would fail too, so that it gets a
    // message of its own.
    if (path == "/")
        return "endpoint path of web service server must not be \"/\"";
    if (!path.starts_with('/'))
        return "endpoint path of web service server must start with a slash (\"/\")";
    // Together with the check for "//" below, this ensures that every component of an accepted
    // path has at least one character.
    if (path.ends_with('/'))
        return "endpoint path of web service server must not end in a slash (\"/\")";
    if (path.find("//") != std::string_view::npos)
        return "endpoint paths must not contain any empty path components";
    // Also keeps "." and ".." components and reserved names such as "/.batch-read" out.
    if (path.find("/.") != std::string_view::npos)
        return "endpoint paths must not contain any components that start with a period (\".\")";
    return nullptr;
}

// A path for one of the Server's own pages ("metricsPath", "healthPath"): a path no endpoint can
// have, since one of its components starts with a period, and that no batch read names either.
std::string readPagePath(const decoder::Value& value, std::string_view member) {
    // Returns the path unchanged once it has passed. Since endpointPathError refuses each
    // component that starts with a period and this reader demands one, a page and an endpoint
    // cannot have the same path.
    const std::string path = value.asString();
    const std::string problem = "\"" + std::string(member) + "\" of web service server ";
    // Also refuses an empty text, which has no leading slash, and "/", which ends in one. The loop
    // below therefore meets no empty component.
    if (!path.starts_with('/') || path.ends_with('/') || path.find("//") != std::string::npos)
        fail(value.location(), problem + "must be a path such as \"/.metrics\": it starts and "
                                         "does not end with a slash, and has no empty component");
    bool reserved = false;
    // Takes the components one by one. For "/a/.m" the first runs from 1 to 2 ("a"), the second
    // from 3 to 5 (".m"), and start = 6 then ends the loop.
    for (std::size_t start = 1; start <= path.size();) {
        // The last component has no slash after it: find gives npos, which min cuts down to the
        // length of the path.
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view component(path.data() + start, end - start);
        if (component == "." || component == "..")
            fail(value.location(), problem + "must not have \".\" or \"..\" components");
        // One such component anywhere is enough. The loop still goes on, so that a later "." or
        // ".." is found.
        reserved = reserved || component.starts_with('.');
        start = end + 1;
    }
    if (!reserved)
        fail(value.location(), problem + "must have a component that starts with a period (\".\"), "
                                         "such as \"/.metrics\", so that no endpoint can have it");
    // Compared with the end of the path, so the name is refused below any parent path and not just
    // at the top.
    if (path.ends_with(kBatchName))
        fail(value.location(), problem + "must not name a batch read");
    return path;
}

// An IPv4 or IPv6 address of this host in its numeric form ("192.0.2.7", "2001:db8::7").
std::string readListenAddress(const decoder::Value& value) {
    if (value.getType() != decoder::Value::Type::string)
        fail(value.location(), "\"listenAddress\" of web service server must be a text");
    const std::string address = value.asString();
    // Checked while loading, so that an unusable address is reported at its place in the
    // configuration. The reason continues the sentence, as in "... of web service server is not an
    // address of this host".
    if (const std::optional<std::string> problem = hostAddressProblem(address))
        fail(value.location(),
             "\"listenAddress\" \"" + address + "\" of web service server " + *problem);
    return address;
}

// A number of "requestBudget" from above 0 (`whole`: a whole number from 1) to a million.
double readBudgetNumber(const decoder::Value& value, bool whole, const char* message) {
    // Returns only numbers above 0, which lets readRequestBudget use 0 as the mark of a missing
    // member. The caller supplies the whole message, as it alone knows the member's name and
    // range.
    constexpr double kMaximum = 1e6;
    if (value.getType() == decoder::Value::Type::number) {
        double number = 0;
        // The value must lie above 0 and at most at 1000000, both as a double. With `whole` it
        // must also equal its own floor: 2.5 passes for "perSecond" but not for "burst", where
        // floor gives 2. The bound of 1 then refuses fractions such as 0.5.
        if (korvane::utils::numeric::parseNumber(value.parseNumberString(), number) ==
                std::errc{} &&
            number > 0 && number <= kMaximum &&
            (!whole || (number >= 1 && number == std::floor(number))))
            return number;
    }
    fail(value.location(), message);
}

// How many requests a client may make: {"perSecond": R, "burst": B, "by": "subject" | "client"}.
RequestBudget::Settings readRequestBudget(const decoder::Value& value) {
    // "perSecond" and "burst" must both be given; "by" may be left out and then keeps the default
    // of the settings. A name other than these three is an error.
    if (value.getType() != decoder::Value::Type::object)
        fail(value.location(), "\"requestBudget\" of web service server must be an object with "
                               "\"perSecond\" and \"burst\"");
    RequestBudget::Settings settings;
    for (auto& [name, member] : value.asObject()) {
        if (name == "perSecond")
            settings.perSecond = readBudgetNumber(
                member, false,
                "\"perSecond\" of \"requestBudget\" of web service server must be a number above 0 "
                "and at most 1000000");
        else if (name == "burst")
            settings.burst = static_cast<std::uint32_t>(readBudgetNumber(
                member, true,
                "\"burst\" of \"requestBudget\" of web service server must be a whole number "
                "from 1 to 1000000"));
        else if (name == "by") {
            // The type is tested first, so that asString is called only on a text.
            const std::string by =
                member.getType() == decoder::Value::Type::string ? member.asString() : "";
            if (by == "subject")
                settings.by = RequestBudget::Key::subject;
            else if (by == "client")
                settings.by = RequestBudget::Key::client;
            else
                fail(member.location(), "\"by\" of \"requestBudget\" of web service server must "
                                        "be \"subject\" or \"client\"");
        } else
            korvane::config::throwUnknownParameterError(name);
    }
    // readBudgetNumber never returns 0, and a burst is at least 1 before its conversion to an
    // integer, so a 0 here can only be what the settings started with.
    if (settings.perSecond == 0 || settings.burst == 0)
        fail(value.location(), "\"requestBudget\" of web service server must have \"perSecond\" "
                               "and \"burst\"");
    return settings;
}

} // namespace

// Constructed while the library loads.
Server::Class serverClass;

// Values are stored as they are read, so an exception leaves the members before the bad one
// already set. A name not known here goes to `fallback`, which decides what becomes of it.
void Server::loadConfig(decoder::Object& config, korvane::config::Resolver& resolver,
                        const FallbackConfigHandler& fallback) {
    for (auto& [name, value] : config) {
        if (name == "portNumber")
            portNumber_ = readPortNumber(value);
        else if (name == "authentication")
            configuration_.authenticationProvider = loadAuthenticationProvider(value);
        else if (name == "serverCertificate")
            serverCertificate_ = readServerCertificate(value);
        else if (name == "clientCertificates")
            clientCertificates_ = readClientCertificates(value);
        else if (name == "keepAliveTimeout")
            keepAliveTimeout_ = readKeepAliveTimeout(value);
        else if (name == "endpoints")
            loadEndpoints(value.asObject(), resolver);
        else if (name == "allowedOrigins")
            readAllowedOrigins(value, configuration_.cors);
        else if (name == "auditLog")
            auditLogSettings_ = loadAuditLogSettings(value);
        else if (name == "accessLog")
            accessLogSettings_ = loadLogFileSettings(value, "access log");
        else if (name == "listenAddress")
            listenAddress_ = readListenAddress(value);
        else if (name == "metricsPath")
            configuration_.metricsPath = readPagePath(value, name);
        else if (name == "healthPath")
            configuration_.healthPath = readPagePath(value, name);
        else if (name == "descriptionPath")
            configuration_.descriptionPath = readPagePath(value, name);
        else if (name == "requestBudget")
            requestBudgetSettings_ = readRequestBudget(value);
        else if (name == "liveValues")
            liveSettings_ = readLiveSettings(value);
        else if (name == "extraReadAttributes")
            loadExtraReadAttributes(value.asArray());
        else
            fallback(name, value);
    }
    // readPortNumber refuses 0, so this means that no port was set. The location is that of the
    // whole object, as there is no member to point at.
    if (portNumber_ == 0)
        fail(config.location(), "missing port number in web service server");
    if (!configuration_.authenticationProvider)
        fail(config.location(), "missing authentication in web service server");
    if (serverCertificate_.empty())
        fail(config.location(), "missing server certificate file path in web service server");
    // Both paths are empty when neither page is configured; without the first test, that would
    // count as a clash.
    if (!configuration_.metricsPath.empty() &&
        configuration_.metricsPath == configuration_.healthPath)
        fail(config.location(),
             "\"metricsPath\" and \"healthPath\" of web service server must differ");
    // Testing this path alone for emptiness is enough: one that is not empty cannot equal a page
    // path that was left empty.
    if (const std::string& path = configuration_.descriptionPath;
        !path.empty() && (path == configuration_.metricsPath || path == configuration_.healthPath))
        fail(config.location(), "\"descriptionPath\" of web service server must differ from "
                                "\"metricsPath\" and \"healthPath\"");
}

// Adds one entry for each path to configuration_.endpoints. The member's name is the path and its
// value is the text that the resolver gets, along with its location for errors.
void Server::loadEndpoints(const decoder::Object& config, korvane::config::Resolver& resolver) {
    for (auto& [name, value] : config) {
        const std::string_view path = name;
        if (const char* error = endpointPathError(path))
            fail(value.location(), error);
        // Inserts and looks for a duplicate in one step. When the path is already there, the
        // existing entry is left as it was and its key goes into the message.
        const auto [entry, inserted] = configuration_.endpoints.try_emplace(std::string(path));
        if (!inserted)
            fail(value.location(),
                 "duplicate endpoint path \"" + entry->first + "\" in web service server");
        // Comes after both checks, so that a refused path adds no directories.
        configuration_.addEndpointDirectories(path);
        // The entry has to exist by now, because the resolver is given its `element` as the
        // target.
        resolver.submit(value.asString<std::string_view>(), value.location(),
                        entry->second.element);
    }
}

// Collects and checks all names before it touches readAttributes, so one bad name leaves that list
// unchanged.
void Server::loadExtraReadAttributes(const decoder::Array& config) {
    // Finds duplicates, and also sets the order: ["b", "a"] is appended as "a", "b", not as
    // configured.
    std::set<std::string, std::less<>> names;
    for (auto& value : config) {
        auto name = value.asString();
        if (name.empty())
            fail(value.location(), "empty attribute name in web service server read attribute "
                                   "list");
        // A default attribute is refused rather than skipped, as it would otherwise stand in the
        // list twice.
        if (std::ranges::find(kDefaultReadAttributes, name) != kDefaultReadAttributes.end())
            fail(value.location(), "\"" + name +
                                       "\" attribute is automatically included in web service "
                                       "server read attribute list, and cannot be specified as "
                                       "an extra read attribute");
        if (names.contains(name))
            fail(value.location(), "attribute \"" + name +
                                       "\" appears more than once in web service server read "
                                       "attribute list");
        // Moved only here, after the last message that needs the name.
        names.insert(std::move(name));
    }
    // Added behind what the list already holds, so the places of the earlier attributes do not
    // shift.
    configuration_.readAttributes.insert(configuration_.readAttributes.end(), names.begin(),
                                         names.end());
}

} // namespace korvane::plugins::webService
