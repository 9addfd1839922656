/*
 * Builds the OpenAPI document of the endpoints that one principal may reach, as JSON text. The
 * constructor filters and sorts the endpoints; write() then puts out the fixed head, the paths and
 * last the components. PathsWriter writes the paths and notes for each Shape which components its
 * operations refer to, and writeComponents turns those notes into definitions, so it has to run
 * after the last path. A reference and its component meet only by name, which is why both sides
 * take their names from shapeName or from the same literals.
 */
#include "http/Description.hpp"

#include "auth/AbstractAuthenticationProvider.hpp"
#include "auth/Principal.hpp"
#include "http/EndpointResolution.hpp"
#include "http/ServerConfiguration.hpp"
#include "http/StringOutputStream.hpp"

#include <korvane/data/quality.hpp>
#include <korvane/utils/json/encoder.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

namespace korvane::plugins::webService {

using EndpointEntry = Description::EndpointEntry;

namespace {

namespace encoder = korvane::utils::json::encoder;
using korvane::data::ReadHandle;
using korvane::model::ValueType;

// These prefixes have to match the member names that writeComponents gives its sections, or the
// references lead nowhere.
constexpr std::string_view kResponses = "#/components/responses/";
constexpr std::string_view kSchemas = "#/components/schemas/";
constexpr std::string_view kRequestBodies = "#/components/requestBodies/";
// Used twice, in the document's "security" list and as the key under "securitySchemes"; the two
// must be equal.
constexpr std::string_view kSecurityScheme = "bearerToken";
constexpr std::string_view kJson = "application/json";
constexpr std::string_view kText = "text/plain";
constexpr std::string_view kHex = "0123456789ABCDEF";

// Each value type by the name the model file gives it, which names its schemas here too.
std::string_view typeName(std::optional<ValueType> type) {
    // An endpoint without a known type still gets a usable component name, such as
    // "answer-unknown".
    if (!type)
        return "unknown";
    // The names end up in component keys and in references written without escaping, so a new one
    // may hold only characters that need none in JSON or in a URL fragment.
    switch (*type) {
    case ValueType::boolean:
        return "bool";
    case ValueType::int32:
        return "int32";
    case ValueType::int64:
        return "int64";
    case ValueType::uint64:
        return "uint64";
    case ValueType::float32:
        return "float";
    case ValueType::float64:
        return "double";
    case ValueType::string:
        return "string";
    case ValueType::u8string:
        return "u8string";
    case ValueType::u16string:
        return "u16string";
    case ValueType::u32string:
        return "u32string";
    case ValueType::wstring:
        return "wstring";
    case ValueType::time:
        return "time";
    case ValueType::uuid:
        return "uuid";
    case ValueType::quality:
        return "quality";
    }
    // Reached for a value that has no case above.
    return "unknown";
}

// The schema of an element's value. An answer reads a float that is not finite, and a time that
// stands for "no time", as null; a write never takes null.
void writeValueSchema(encoder::Object& schema, std::optional<ValueType> type, bool inAnswer) {
    // In an answer a nullable type is written as a list, `"type":["number","null"]`; in a write's
    // schema the same call gives plain `"type":"number"`.
    const auto jsonType = [&](std::string_view name, bool nullable) {
        if (nullable && inAnswer) {
            encoder::Array types = schema.addMember("type").asArray();
            types.addValue().writeStringView(name);
            types.addValue().writeStringView("null");
        } else {
            schema.addMember("type").writeStringView(name);
        }
    };
    const auto format = [&](std::string_view name) {
        schema.addMember("format").writeStringView(name);
    };
    // Without a type only a description is written, which puts no constraint on the value. The
    // "batchItem" schema relies on this, as its items can be of differing types.
    if (!type) {
        schema.addMember("description").writeStringView("A value of the element's type.");
        return;
    }
    switch (*type) {
    case ValueType::boolean:
        jsonType("boolean", false);
        break;
    case ValueType::int32:
        jsonType("integer", false);
        format("int32");
        break;
    case ValueType::int64:
        jsonType("integer", false);
        format("int64");
        break;
    // The range is spelled out, from 0 to 18446744073709551615, so a reader that ignores the
    // format still sees the bounds.
    case ValueType::uint64:
        jsonType("integer", false);
        format("uint64");
        schema.addMember("minimum").writeNumber(0);
        schema.addMember("maximum").writeNumber(std::numeric_limits<std::uint64_t>::max());
        break;
    case ValueType::float32:
        jsonType("number", true);
        format("float");
        break;
    case ValueType::float64:
        jsonType("number", true);
        format("double");
        break;
    case ValueType::string:
    case ValueType::u8string:
    case ValueType::u16string:
    case ValueType::u32string:
    case ValueType::wstring:
        jsonType("string", false);
        break;
    case ValueType::time:
        jsonType("string", true);
        format("date-time");
        break;
    case ValueType::uuid:
        jsonType("string", false);
        format("uuid");
        break;
    case ValueType::quality:
        // The caller may add "readOnly" or "writeOnly" beside this reference; OpenAPI 3.1 schemas
        // allow members next to "$ref".
        schema.addMember("$ref").writeStringView(std::string(kSchemas) + "quality");
        break;
    }
}

// What an endpoint's answer and write look like: the value's type, the access that marks it
// read-only or write-only, and which extra attributes the element has (one flag each, in the
// order of the configuration's read attributes after the default ones). Endpoints of one shape
// share the schemas of the document's components, named by shapeName.
struct Shape {
    // Unset when the endpoint's type is not known; such shapes sort before the typed ones.
    std::optional<ValueType> type;
    // The endpoint's own flags, not what the principal may do with it. An endpoint that is
    // writable but closed to this token for writing is therefore not marked read-only; the
    // operations offered are tracked in ShapeUse::access.
    std::uint32_t flags = 0;
    // Empty when only the default attributes are configured; otherwise equally long for all shapes
    // made from one configuration.
    std::string extras;

    // The key order of the shape map. It has to compare each field that changes a schema: leave
    // one out and endpoints with different answers would share one component.
    bool operator<(const Shape& other) const {
        return std::tie(type, flags, extras) < std::tie(other.type, other.flags, other.extras);
    }
};

Shape shapeOf(const Endpoint& endpoint, std::size_t attributes) {
    Shape shape{.type = endpoint.valueType, .flags = endpoint.flags, .extras = {}};
    // With two attributes configured beyond the default ones, `extras` starts as "00". If only the
    // second is known to the element it becomes "01", which shapeName writes as "-x01".
    if (attributes > kDefaultReadAttributes.size()) {
        // All extras start as absent, so an attribute for which the endpoint holds no handle stays
        // '0'. A handle with another error than unknownAttribute still counts as present: the
        // element has the attribute even if reading it fails.
        shape.extras.assign(attributes - kDefaultReadAttributes.size(), '0');
        for (std::size_t i = kDefaultReadAttributes.size();
             i < attributes && i < endpoint.readHandles.size(); ++i)
            if (!(endpoint.readHandles[i] == ReadHandle::Error::unknownAttribute))
                shape.extras[i - kDefaultReadAttributes.size()] = '1';
    }
    return shape;
}

// "double", "double-readOnly", "double-x01" (the element has the second extra attribute only).
std::string shapeName(const Shape& shape, std::uint32_t access) {
    // `access` picks the side being named, kReadable for an answer and kWritable for a write body.
    // A read-only double with extras "01" is "double-readOnly-x01" as an answer.
    std::string name(typeName(shape.type));
    if (access == Endpoint::kReadable && (shape.flags & Endpoint::kWritable) == 0)
        name.append("-readOnly");
    if (access == Endpoint::kWritable && (shape.flags & Endpoint::kReadable) == 0)
        name.append("-writeOnly");
    // Extras count for answers alone, since a write body carries just the value. Shapes that
    // differ only in extras thus get the same write name, which writeComponents has to allow for.
    if (access == Endpoint::kReadable && shape.extras.find('1') != std::string::npos)
        name.append("-x").append(shape.extras);
    return name;
}

// A reference to a component.
void writeRef(encoder::Value place, std::string_view base, std::string_view name) {
    // The full reference is joined first, because the encoder is given the string in one piece.
    std::string ref;
    ref.reserve(base.size() + name.size());
    ref.append(base).append(name);
    place.asObject().addMember("$ref").writeStringView(ref);
}

// `"name":{"$ref":"base+component"}`; names and components here need no escaping.
std::string refText(std::string_view name, std::string_view base, std::string_view component) {
    std::string text;
    // The 14 is the fixed text around the three parts: one opening quote, eleven characters of
    // `":{"$ref":"` and the two that close.
    text.reserve(name.size() + base.size() + component.size() + 14);
    text.append("\"")
        .append(name)
        .append(R"(":{"$ref":")")
        .append(base)
        .append(component)
        .append("\"}");
    return text;
}

// The end of an operation after its id and summary: what comes before its responses, its
// success answers (as text), the refusals it may get (by status) and the closing braces.
std::string operationTail(std::string_view before, std::string_view answers,
                          std::initializer_list<std::string_view> refusals) {
    // The pieces depend on their commas. `before` is empty or starts with a comma, because it
    // follows the summary; `answers` must not be empty, because each refusal puts a comma in front
    // of itself.
    std::string text(before);
    text.append(R"(,"responses":{)").append(answers);
    for (const std::string_view status : refusals)
        text.append(",").append(refText(status, kResponses, status));
    // Closes "responses" and then the operation that beginOperation opened.
    return text.append("}}");
}

// Starts with a comma so that it can follow an operation's summary directly. The parameter it
// refers to is written by writeComponents under the name "prefer".
constexpr std::string_view kPreferParameter =
    R"(,"parameters":[{"$ref":"#/components/parameters/prefer"}])";

std::string readTail(std::string_view answer) {
    return operationTail({}, refText("200", kResponses, answer), {"401", "403", "500"});
}
// A write's answers: 204, and where the token may read the endpoint back, 200 with its value.
std::string writeTail(std::string_view body, std::string_view readBack) {
    // With `readBack` the text is the "200" reference, a comma and the "204" reference; without it
    // just the latter. 204 stays in both cases, since a client may not ask for the value or it may
    // not be readable after the write.
    std::string answers;
    if (!readBack.empty())
        answers.append(refText("200", kResponses, readBack)).push_back(',');
    answers.append(refText("204", kResponses, "written"));
    return operationTail(std::string(kPreferParameter) + "," +
                             refText("requestBody", kRequestBodies, body),
                         answers, {"400", "401", "403", "410", "413", "422"});
}

// A batch write's body lists the names it may hold, each with its value's schema, up to this
// many; a directory with more below it takes any name, so that a deep tree's description grows
// with its endpoints rather than with its endpoints times its depth.
constexpr std::size_t kListedBatchWriteNames = 64;

// The paths of the document, its bulk, written as text: each path item is the same for every
// endpoint of its shape but for the path, so it is copied from text made once per shape rather
// than encoded member by member.
class PathsWriter {
public:
    // The component names of one shape's answer and write, which of them are used, and the text
    // of its operations after their ids.
    struct ShapeUse {
        // The names of the response and of the write body. They are set for each shape, used or
        // not; `access` tells which of them need a component.
        std::string answer;
        std::string write;
        // Endpoint::kReadable, kWritable and kReadBack, as its endpoints are offered.
        std::uint32_t access = 0;
        // The three tails are complete up to the closing brace of the operation, so an endpoint
        // adds only its method, id and summary in front.
        std::string readTail;
        std::string writeTail;
        std::string readBackTail;
    };
    // A write answered with the value read back, beside kReadable and kWritable.
    static constexpr std::uint32_t kReadBack = 4;

    // One endpoint a batch write below some directory may name: its path and its write's schema.
    struct Writable {
        // A view of the endpoint's key in the configuration, which has to outlive the writer's use
        // of it.
        std::string_view path;
        // Points into the shape map. std::map never moves its nodes, so the pointer holds while
        // later shapes are added.
        const std::string* write;
    };

    // Keeps a reference to the stream, which therefore must outlive the writer.
    explicit PathsWriter(utils::io::OutputStream<char>& out) : out_(out) {}

    // Opens a path item. The operations of one path follow, then endItem(); the comma between
    // operations starts afresh with each item, while the one between items runs through the whole
    // document.
    void beginItem(std::string_view path) {
        if (!firstItem_)
            out_.put(',');
        firstItem_ = false;
        writePath(path);
        out_.write(":{");
        firstOperation_ = true;
    }
    void endItem() { out_.put('}'); }

    // get and head of an endpoint.
    void writeRead(std::string_view path, const Shape& shape) {
        // Made on the first call and shared from then on: a HEAD answer has no body, so its text
        // does not depend on the shape.
        static const std::string kHeadTail =
            operationTail({}, refText("200", kResponses, "head"), {"401", "403"});
        // Besides fetching the text, this marks the shape as read, which is what makes
        // writeComponents define its answer.
        const ShapeUse& use = useOf(shape, Endpoint::kReadable);
        beginOperation("get", "get", path, "Read");
        out_.write(use.readTail);
        beginOperation("head", "head", path, "Read the headers only");
        out_.write(kHeadTail);
    }

    // post of an endpoint, which answers its value read back when `readBack`.
    Writable writeWrite(std::string_view path, const Shape& shape, bool readBack) {
        // The read-back bit is set only when an endpoint is offered with it. A shape whose
        // endpoints may only be written by this principal gets no "readBack-" response, as nothing
        // refers to one.
        const ShapeUse& use =
            useOf(shape, Endpoint::kWritable | (readBack ? kReadBack : std::uint32_t{0}));
        beginOperation("post", "post", path, "Write");
        out_.write(readBack ? use.readBackTail : use.writeTail);
        // Returned for the list of writable endpoints, from which the batch writes of the
        // directories above take their names and schemas.
        return {path, &use.write};
    }

    // The batch reads of a directory, by query and by body.
    void writeBatchReadOperations(std::string_view path) {
        // The array behind a static initializer_list lives as long as the list itself, so it can
        // be passed on by value below.
        static const std::initializer_list<std::string_view> kRefusals = {"400", "401", "403",
                                                                          "413", "422", "500"};
        static const std::string kQueryTail =
            operationTail(R"(,"parameters":[{"$ref":"#/components/parameters/batchList"}])",
                          refText("200", kResponses, "batch"), kRefusals);
        static const std::string kBodyTail =
            operationTail("," + refText("requestBody", kRequestBodies, "batchList"),
                          refText("200", kResponses, "batch"), kRefusals);
        beginOperation("get", "batchRead", path, "Read several endpoints below this directory");
        out_.write(kQueryTail);
        beginOperation("post", "batchReadBody", path,
                       "Read several endpoints below this directory, named in the body");
        out_.write(kBodyTail);
    }

    // The batch write of a directory; `below` are the endpoints it may name, in path order, when
    // there are few enough to list.
    void writeBatchWriteOperation(std::string_view path, std::string_view directory,
                                  std::optional<std::span<const Writable>> below) {
        static const std::string kTail = operationTail(
            {}, refText("200", kResponses, "batchWritten"), {"400", "401", "403", "413", "422"});
        beginOperation("post", "batchWrite", path, "Write several endpoints below this directory");
        out_.write(kPreferParameter);
        // Without a list of names the operation refers to the shared "batchWrite" body, and
        // `unlisted_` makes writeComponents define that body and its "writeBody" schema.
        if (!below) {
            unlisted_ = true;
            // refText gives a bare member, so the comma after the parameters is written here.
            out_.write(",");
            out_.write(refText("requestBody", kRequestBodies, "batchWrite"));
        } else {
            out_.write(
                R"(,"requestBody":{"required":true,"content":{"application/json":{"schema":)");
            {
                encoder::Document document(out_, encoder::Document::Format::compact);
                encoder::Object schema = document.asObject();
                schema.addMember("type").writeStringView("object");
                schema.addMember("minProperties").writeNumber(1);
                // With the names listed, the schema admits no others.
                schema.addMember("additionalProperties").write(false);
                encoder::Object properties = schema.addMember("properties").asObject();
                // The keys are relative, as the request body has them: "/plant/line1/speed" below
                // "/plant/" becomes "line1/speed". Each refers to the write schema that a single
                // write of that endpoint uses too.
                for (const Writable& each : *below)
                    writeRef(properties.addMember(each.path.substr(directory.size())), kSchemas,
                             *each.write);
            }
            // Closes the media type, "content" and "requestBody", which were opened as text above.
            // The encoder's objects have to be finished by then, hence the inner block around
            // them.
            out_.write("}}}");
        }
        out_.write(kTail);
    }

    // Complete only once all path items have been written, as the shapes are gathered on the way.
    const std::map<Shape, ShapeUse>& shapes() const { return shapes_; }
    // Whether some batch write takes any name, with the body that does.
    bool unlisted() const { return unlisted_; }

private:
    // Finds or makes the entry of a shape and adds `access` to what it is used for. The bits only
    // accumulate: one endpoint offered for reading and another for writing leave both set on their
    // common shape.
    const ShapeUse& useOf(const Shape& shape, std::uint32_t access) {
        auto [at, added] = shapes_.try_emplace(shape);
        ShapeUse& use = at->second;
        // The texts are built once, for the first endpoint of the shape; for the rest this costs
        // one map lookup. Texts that no operation uses do no harm, because `access` alone decides
        // what is defined.
        if (added) {
            use.answer = "answer-" + shapeName(shape, Endpoint::kReadable);
            use.write = "write-" + shapeName(shape, Endpoint::kWritable);
            use.readTail = readTail(use.answer);
            use.writeTail = writeTail(use.write, {});
            // The name "readBack-" plus shapeName is built a second time in writeComponents; both
            // places have to change together.
            use.readBackTail =
                writeTail(use.write, "readBack-" + shapeName(shape, Endpoint::kReadable));
        }
        use.access |= access;
        return use;
    }

    // `"method":{"operationId":…,"summary":…`, the id unique in the document: the verb and the
    // path, whose letters and digits stay, each "/" becomes "_" and every other byte "-" and two
    // hexadecimal digits.
    void beginOperation(std::string_view method, std::string_view verb, std::string_view path,
                        std::string_view summary) {
        // One buffer serves all operations and paths; each use writes it out before the next
        // begins, so nothing may be kept in it between calls.
        text_.clear();
        if (!firstOperation_)
            text_.push_back(',');
        firstOperation_ = false;
        // The verbs contain no "_", so for a path that starts with "/" the verb ends at the first
        // "_", and "batchRead" and "batchReadBody" give different ids for one path.
        text_.append("\"").append(method).append(R"(":{"operationId":")").append(verb);
        // "/line1/set_point" with the verb "get" becomes "get_line1_set-5Fpoint". As "_" and "-"
        // are themselves escaped, "_" stands only for "/" and two paths cannot end up with the
        // same id.
        for (const char c : path) {
            const auto byte = static_cast<unsigned char>(c);
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
                text_.push_back(c);
            else if (c == '/')
                text_.push_back('_');
            else
                text_.append({'-', kHex[byte >> 4], kHex[byte & 15]});
        }
        text_.append(R"(","summary":")").append(summary).push_back('"');
        out_.write(text_);
    }

    // The path as a URL's path, the key of its path item: every byte but those a path segment
    // holds as they are (letters, digits, "-._~!$&'()*+,;=:@") and "/" is percent-encoded, as
    // the kit decodes it again, so that the key has no template braces and needs no JSON escape.
    void writePath(std::string_view path) {
        static constexpr std::string_view kKept = "-._~!$&'()*+,;=:@/";
        text_.assign(1, '"');
        // "{" becomes "%7B" and a space "%20". The quote, the backslash and control characters are
        // outside the kept set as well, which is why the key can be put between quotes unescaped;
        // "%" turns into "%25", so a path that already holds one is not read as an escape.
        for (const char c : path) {
            const auto byte = static_cast<unsigned char>(c);
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                kKept.find(c) != std::string_view::npos)
                text_.push_back(c);
            else
                text_.append({'%', kHex[byte >> 4], kHex[byte & 15]});
        }
        text_.push_back('"');
        out_.write(text_);
    }

    utils::io::OutputStream<char>& out_;
    // A std::map for its stable nodes: references from useOf and the pointers in Writable stay
    // valid while it grows. Its order also fixes the order of the components.
    std::map<Shape, ShapeUse> shapes_;
    // The beginning of an operation, made in one place and written at once.
    std::string text_;
    bool firstItem_ = true;
    bool firstOperation_ = true;
    bool unlisted_ = false;
};

// The path of a directory's reserved item `name` ("/.batch-read").
std::string directoryItem(std::string_view directory, std::string_view name) {
    // The directory's final slash is dropped because `name` brings its own: "/plant/" and
    // "/.batch-read" give "/plant/.batch-read", and the root "/" gives "/.batch-read".
    std::string path(directory.substr(0, directory.size() - 1));
    return path.append(name);
}

// The directories (ending in "/") that hold one of `paths`, each once, in order.
template <class Each>
std::vector<std::string_view> directoriesOf(const std::vector<Each>& paths, const auto& pathOf) {
    // The results are views into the text that `pathOf` returns a view of, so that text must
    // outlive them.
    std::vector<std::string_view> directories;
    std::string_view last;
    for (const Each& each : paths) {
        const std::string_view path = pathOf(each);
        const std::string_view directory = path.substr(0, path.rfind('/') + 1);
        // Only a shortcut for neighbours in the same directory, which are common in sorted input.
        // Repeats that it lets through are removed at the end.
        if (directory == last)
            continue;
        last = directory;
        // Walks up to the root: "/a/b/c" lies in "/a/b/" (end 5), then the search from index 3
        // finds the slash at 2 and gives "/a/" (end 3), then "/" (end 1). The loop must stop
        // there, since `end - 2` would wrap around and the search would start at the last slash
        // again.
        for (std::size_t end = directory.size(); end > 0; end = directory.rfind('/', end - 2) + 1) {
            directories.push_back(directory.substr(0, end));
            if (end == 1)
                break;
        }
    }
    // unique drops only neighbours that are equal, so the sort has to come first.
    std::sort(directories.begin(), directories.end());
    directories.erase(std::unique(directories.begin(), directories.end()), directories.end());
    return directories;
}

// The schema of an answer of one shape: the value, its quality and the extra attributes the
// element has.
void writeAnswerSchema(encoder::Object& schema, const Shape& shape,
                       const std::vector<std::string>& attributes) {
    // Value and quality are required and the extras optional. The member names are those of the
    // configured attributes, so the schema follows a renamed attribute.
    schema.addMember("type").writeStringView("object");
    {
        encoder::Array required = schema.addMember("required").asArray();
        required.addValue().writeStringView(attributes[kValueAttribute]);
        required.addValue().writeStringView(attributes[kValueAttribute + 1]);
    }
    encoder::Object properties = schema.addMember("properties").asObject();
    {
        encoder::Object value = properties.addMember(attributes[kValueAttribute]).asObject();
        writeValueSchema(value, shape.type, true);
        // Follows the endpoint's flags, so it marks a value that nobody can write, not one that
        // this token may not write.
        if ((shape.flags & Endpoint::kWritable) == 0)
            value.addMember("readOnly").write(true);
    }
    writeRef(properties.addMember(attributes[kValueAttribute + 1]), kSchemas, "quality");
    // extras[i] belongs to the attribute i places after the default ones, the same offset that
    // shapeOf used. No type is given for them.
    for (std::size_t i = 0; i < shape.extras.size(); ++i)
        if (shape.extras[i] == '1')
            properties.addMember(attributes[kDefaultReadAttributes.size() + i])
                .asObject()
                .addMember("description")
                .writeStringView("An extra attribute of the element, as the host holds it.");
}

// Each level is held open while what is inside it is written. With `eventStream` (live values
// are on), a GET that asks for "text/event-stream" is answered with a stream of the same JSON.
void writeJsonContent(encoder::Object& holder, const auto& writeSchema, bool eventStream = false) {
    // The block around the JSON media type finishes it before the next member of "content" is
    // begun.
    encoder::Object content = holder.addMember("content").asObject();
    {
        encoder::Object media = content.addMember(kJson).asObject();
        encoder::Object schema = media.addMember("schema").asObject();
        writeSchema(schema);
    }
    // The stream is described as a second media type of the same response, so a client chooses
    // between the two by its Accept header.
    if (eventStream) {
        encoder::Object media = content.addMember("text/event-stream").asObject();
        encoder::Object schema = media.addMember("schema").asObject();
        schema.addMember("type").writeStringView("string");
        schema.addMember("description")
            .writeStringView("Server-Sent Events, asked for with \"Accept: text/event-stream\": "
                             "a \"snapshot\" event with the JSON answer, a \"change\" event with "
                             "what changed since the event before, and an \"end\" event naming "
                             "why the stream ends.");
    }
}

// Refusals are plain text and share one schema. `challenge` adds the WWW-Authenticate header to
// those that carry it, here 401 and 403.
void writeRefusalResponse(encoder::Object& responses, std::string_view status,
                          std::string_view description, bool challenge) {
    encoder::Object response = responses.addMember(status).asObject();
    response.addMember("description").writeStringView(description);
    if (challenge)
        writeRef(response.addMember("headers").asObject().addMember("WWW-Authenticate"),
                 "#/components/headers/", "challenge");
    writeRef(
        response.addMember("content").asObject().addMember(kText).asObject().addMember("schema"),
        kSchemas, "refusal");
}

// A write body's schema: an object with the value alone, whose schema `writeValue` writes.
void writeWriteSchema(encoder::Object& schema, std::string_view valueName, const auto& writeValue) {
    // The value is required and nothing may stand beside it. The callback fills in the value's
    // schema while its object is still open.
    schema.addMember("type").writeStringView("object");
    schema.addMember("required").asArray().addValue().writeStringView(valueName);
    schema.addMember("additionalProperties").write(false);
    encoder::Object properties = schema.addMember("properties").asObject();
    encoder::Object value = properties.addMember(valueName).asObject();
    writeValue(value);
}

// Shared by the single and the batch write, both of which can answer with values read back.
void writeReadBackHeader(encoder::Object& response) {
    writeRef(response.addMember("headers").asObject().addMember("Preference-Applied"),
             "#/components/headers/", "preferenceApplied");
}

// Defines what the paths refer to. Sections are written one after another, each in its own block
// so that it is finished before the next one starts.
void writeComponents(encoder::Object& components, const ServerConfiguration& configuration,
                     const PathsWriter& paths) {
    const std::vector<std::string>& attributes = configuration.readAttributes;
    const std::map<Shape, PathsWriter::ShapeUse>& shapes = paths.shapes();
    // Reads may be asked for as streams of their answers.
    const bool streams = configuration.liveStreams != nullptr;
    {
        encoder::Object schemas = components.addMember("schemas").asObject();
        {
            encoder::Object quality = schemas.addMember("quality").asObject();
            quality.addMember("type").writeStringView("string");
            encoder::Array names = quality.addMember("enum").asArray();
            for (const auto value :
                 {korvane::data::Quality::good, korvane::data::Quality::uncertain,
                  korvane::data::Quality::bad})
                names.addValue().writeStringView(korvane::data::toBasicString<char>(value));
        }
        {
            encoder::Object refusal = schemas.addMember("refusal").asObject();
            refusal.addMember("type").writeStringView("string");
            refusal.addMember("description").writeStringView("Why the request was refused.");
        }
        {
            // One schema for the items of all batch answers, whatever their shape: no value type,
            // each extra attribute listed as possible, and both access flags set so that the value
            // is not marked read-only.
            encoder::Object item = schemas.addMember("batchItem").asObject();
            writeAnswerSchema(item,
                              Shape{.type = std::nullopt,
                                    .flags = Endpoint::kReadable | Endpoint::kWritable,
                                    .extras = std::string(
                                        attributes.size() - kDefaultReadAttributes.size(), '1')},
                              attributes);
        }
        // A write's body does not depend on the extra attributes, so shapes that differ only in
        // those share it.
        std::map<std::string_view, const Shape*> writes;
        // try_emplace keeps the first shape of a name and ignores the rest. "double" with extras
        // "00" and with "01" both give "write-double"; a second definition would repeat a key in
        // the JSON object. Any of them will do, as equal names mean equal type and readability,
        // all that this schema depends on.
        for (const auto& [shape, use] : shapes)
            if ((use.access & Endpoint::kWritable) != 0)
                writes.try_emplace(use.write, &shape);
        for (const auto& write : writes) {
            // Named apart: clang before 16 cannot capture a structured binding.
            const Shape* written = write.second;
            encoder::Object schema = schemas.addMember(write.first).asObject();
            writeWriteSchema(schema, attributes[kValueAttribute], [&](encoder::Object& value) {
                writeValueSchema(value, written->type, false);
                if ((written->flags & Endpoint::kReadable) == 0)
                    value.addMember("writeOnly").write(true);
            });
        }
        // Needed only by the "batchWrite" body, where the endpoints are not known and the value
        // can be any of the three JSON types a write takes.
        if (paths.unlisted()) {
            encoder::Object schema = schemas.addMember("writeBody").asObject();
            writeWriteSchema(schema, attributes[kValueAttribute], [](encoder::Object& value) {
                encoder::Array types = value.addMember("type").asArray();
                for (const std::string_view type : {"boolean", "number", "string"})
                    types.addValue().writeStringView(type);
            });
        }
        encoder::Object result = schemas.addMember("writeResult").asObject();
        // Only the status is required: a message comes with a failed write, and "read" with a
        // value that was read back.
        result.addMember("type").writeStringView("object");
        result.addMember("required").asArray().addValue().writeStringView("status");
        encoder::Object properties = result.addMember("properties").asObject();
        {
            encoder::Object status = properties.addMember("status").asObject();
            status.addMember("type").writeStringView("integer");
            status.addMember("description")
                .writeStringView("What a write of this endpoint alone would be answered: 204 "
                                 "when the element took the value.");
        }
        {
            encoder::Object message = properties.addMember("message").asObject();
            message.addMember("type").writeStringView("string");
            message.addMember("description").writeStringView("Why the write failed.");
        }
        writeRef(properties.addMember("read"), kSchemas, "batchItem");
    }
    {
        encoder::Object responses = components.addMember("responses").asObject();
        for (const auto& [shape, use] : shapes) {
            // A shape that was only offered for writing has no operation that refers to its
            // answer.
            if ((use.access & Endpoint::kReadable) == 0)
                continue;
            encoder::Object response = responses.addMember(use.answer).asObject();
            response.addMember("description").writeStringView("The endpoint's answer.");
            // An ordinary reference for the lambda to capture, needed for the same reason as
            // `written` above.
            const Shape& answered = shape;
            writeJsonContent(
                response,
                [&](encoder::Object& schema) { writeAnswerSchema(schema, answered, attributes); },
                streams);
        }
        for (const auto& [shape, use] : shapes) {
            if ((use.access & PathsWriter::kReadBack) == 0)
                continue;
            // Has to give the very name that useOf put into the read-back tail.
            encoder::Object response =
                responses.addMember("readBack-" + shapeName(shape, Endpoint::kReadable)).asObject();
            response.addMember("description")
                .writeStringView("The value was written and read back, as a read answers it.");
            writeReadBackHeader(response);
            // The content is the same as that of a plain read, but without the stream: a POST is
            // answered once.
            const Shape& answered = shape;
            writeJsonContent(response, [&](encoder::Object& schema) {
                writeAnswerSchema(schema, answered, attributes);
            });
        }
        responses.addMember("head")
            .asObject()
            .addMember("description")
            .writeStringView("The headers of the endpoint's answer.");
        responses.addMember("written")
            .asObject()
            .addMember("description")
            .writeStringView("The value was written.");
        {
            encoder::Object batch = responses.addMember("batch").asObject();
            batch.addMember("description")
                .writeStringView("The answers of the endpoints, in the order asked.");
            writeJsonContent(
                batch,
                [](encoder::Object& schema) {
                    // An array, as the answers come in the order asked and an endpoint named twice
                    // is answered twice.
                    schema.addMember("type").writeStringView("array");
                    writeRef(schema.addMember("items"), kSchemas, "batchItem");
                },
                streams);
        }
        {
            encoder::Object batch = responses.addMember("batchWritten").asObject();
            batch.addMember("description")
                .writeStringView("Each entry's result, in the order of the body; with the value "
                                 "read back where it was asked for and the endpoint can be read.");
            writeReadBackHeader(batch);
            // An object keyed by relative path, as a batch write's body is; the names vary with
            // the request, so the results are described through "additionalProperties".
            writeJsonContent(batch, [](encoder::Object& schema) {
                schema.addMember("type").writeStringView("object");
                writeRef(schema.addMember("additionalProperties"), kSchemas, "writeResult");
            });
        }
        // Each status that an operationTail call lists as a refusal needs its response here, under
        // the status itself as the name.
        writeRefusalResponse(responses, "400", "The request is malformed.", false);
        writeRefusalResponse(responses, "401",
                             "No token, or a token that does not pass; the challenge says why.",
                             true);
        writeRefusalResponse(responses, "403", "The token may not do this here.", true);
        writeRefusalResponse(responses, "410", "The element has gone.", false);
        writeRefusalResponse(responses, "413", "The body or the batch is too large.", false);
        writeRefusalResponse(responses, "422",
                             "The value does not fit the element, or a batch names no endpoint, "
                             "one twice, one it cannot read or write, or an answer too large.",
                             false);
        writeRefusalResponse(responses, "500", "An attribute could not be read.", false);
    }
    {
        encoder::Object parameters = components.addMember("parameters").asObject();
        encoder::Object list = parameters.addMember("batchList").asObject();
        list.addMember("name").writeStringView("_");
        list.addMember("in").writeStringView("query");
        list.addMember("required").write(true);
        // The "+" between the paths has to reach the Server as it is. Encoded as "%2B" it would
        // count as part of a name, because parseBatchQuery splits the list before it decodes.
        list.addMember("allowReserved").write(true);
        list.addMember("description")
            .writeStringView("The paths of the endpoints to read, relative to the directory and "
                             "joined by \"+\" (\"temperature+line1/pressure\").");
        list.addMember("schema").asObject().addMember("type").writeStringView("string");
        encoder::Object prefer = parameters.addMember("prefer").asObject();
        prefer.addMember("name").writeStringView("Prefer");
        prefer.addMember("in").writeStringView("header");
        prefer.addMember("description")
            .writeStringView("\"return=representation\" asks for the written value read back: "
                             "where the endpoint can be read, it comes in the answer, as a read "
                             "answers it.");
        prefer.addMember("example").writeStringView("return=representation");
        prefer.addMember("schema").asObject().addMember("type").writeStringView("string");
    }
    {
        encoder::Object bodies = components.addMember("requestBodies").asObject();
        // Shapes with equal write names would define the same body twice; the set leaves one of
        // each. Its views point into the shape map, which `paths` keeps unchanged here.
        std::set<std::string_view> writes;
        for (const auto& [shape, use] : shapes)
            if ((use.access & Endpoint::kWritable) != 0)
                writes.insert(use.write);
        for (const std::string_view name : writes) {
            encoder::Object body = bodies.addMember(name).asObject();
            body.addMember("required").write(true);
            writeJsonContent(body, [&](encoder::Object& schema) {
                // Body and schema bear the same name in their two sections, so the schema's
                // reference is built from the body's name.
                schema.addMember("$ref").writeStringView(std::string(kSchemas).append(name));
            });
        }
        // Written under the same condition as the "writeBody" schema it refers to.
        if (paths.unlisted()) {
            encoder::Object batch = bodies.addMember("batchWrite").asObject();
            batch.addMember("required").write(true);
            writeJsonContent(batch, [](encoder::Object& schema) {
                schema.addMember("type").writeStringView("object");
                schema.addMember("description")
                    .writeStringView("From the paths of the endpoints to write, relative to the "
                                     "directory, to their write bodies.");
                schema.addMember("minProperties").writeNumber(1);
                writeRef(schema.addMember("additionalProperties"), kSchemas, "writeBody");
            });
        }
        // For a batch read by POST. Its paths are plain JSON strings, so unlike those in the query
        // they need no percent-encoding.
        encoder::Object list = bodies.addMember("batchList").asObject();
        list.addMember("required").write(true);
        writeJsonContent(list, [](encoder::Object& schema) {
            schema.addMember("type").writeStringView("array");
            schema.addMember("description")
                .writeStringView("The paths of the endpoints to read, relative to the directory.");
            schema.addMember("items").asObject().addMember("type").writeStringView("string");
        });
    }
    {
        encoder::Object headers = components.addMember("headers").asObject();
        headers.addMember("challenge")
            .asObject()
            .addMember("schema")
            .asObject()
            .addMember("type")
            .writeStringView("string");
        encoder::Object applied = headers.addMember("preferenceApplied").asObject();
        applied.addMember("description")
            .writeStringView("Present when the request asked for the written value read back.");
        applied.addMember("schema")
            .asObject()
            .addMember("enum")
            .asArray()
            .addValue()
            .writeStringView("return=representation");
    }
    encoder::Object schemes = components.addMember("securitySchemes").asObject();
    encoder::Object scheme = schemes.addMember(kSecurityScheme).asObject();
    scheme.addMember("type").writeStringView("http");
    scheme.addMember("scheme").writeStringView("bearer");
    scheme.addMember("bearerFormat").writeStringView("JWT");
    // Without a provider there are no token names to tell, and the scheme ends here, still valid
    // without a description.
    if (configuration.authenticationProvider == nullptr)
        return;
    // The description names issuer and audience so that a client knows which token to bring; with
    // an empty issuer it is left out.
    if (const auto [issuer, audience] = configuration.authenticationProvider->tokenNames();
        !issuer.empty())
        scheme.addMember("description")
            .writeStringView("A JSON Web Token whose issuer (\"iss\") is \"" + std::string(issuer) +
                             "\" and whose audience (\"aud\") is \"" + std::string(audience) +
                             "\", signed with one of the Server's keys and within its lifetime.");
}

bool isAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}

} // namespace

// Returns the host unchanged when it looks like a name, an IPv4 address or a bracketed IPv6
// address with an optional port, else an empty view. write() puts the result into JSON text and a
// URL without escaping, so admitting further characters here means escaping them there.
std::string_view describedAuthority(std::string_view host) {
    // A port: ":" and one to five digits.
    const auto portAt = [&](std::size_t at) {
        // `at` is where the host proper ends. Being at the end of the text means there is no port;
        // otherwise the rest must be a port: "server:8443" has at = 6 and 11 - 6 - 1 = 4 digits,
        // while "server:" has none and is refused.
        if (at == host.size())
            return true;
        const std::size_t digits = host.size() - at - 1;
        return host[at] == ':' && digits >= 1 && digits <= 5 &&
               std::all_of(host.begin() + static_cast<std::ptrdiff_t>(at) + 1, host.end(),
                           isAsciiDigit);
    };
    // 255 bytes of name, the colon and five digits make 261.
    constexpr std::size_t kLongest = 261; // a 255-byte name and a port
    if (host.empty() || host.size() > kLongest)
        return {};
    if (host.front() == '[') {
        const std::size_t close = host.find(']');
        // At least two characters must stand between the brackets: the shortest address, "[::]",
        // has its closing bracket at index 3.
        if (close == std::string_view::npos || close < 3 ||
            !std::all_of(host.begin() + 1, host.begin() + static_cast<std::ptrdiff_t>(close),
                         [](char c) {
                             return isAsciiDigit(c) || c == ':' || c == '.' ||
                                    (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
                         }))
            return {};
        return portAt(close + 1) ? host : std::string_view();
    }
    // Without a colon this is the length of the text, so the whole of it is checked as a name. An
    // IPv6 address without brackets fails: "::1" has its first colon at 0, and in "fe80::1" what
    // follows the colon is not all digits.
    const std::size_t colon = std::min(host.find(':'), host.size());
    if (colon == 0 || host.front() == '.' || host.front() == '-' ||
        !std::all_of(host.begin(), host.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
            return isAsciiDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                   c == '-' || c == '.';
        }))
        return {};
    return portAt(colon) ? host : std::string_view();
}

// Keeps pointers to the entries of `configuration.endpoints`, so the configuration must outlive
// this object and its endpoints must not change meanwhile.
Description::Description(const ServerConfiguration& configuration, const Principal& principal)
    : configuration_(configuration) {
    const AbstractAuthenticationProvider* provider = configuration.authenticationProvider.get();
    // Without a provider there are no access rules, and the endpoints' own flags alone decide.
    const auto allows = [&](std::string_view path, AccessKind kind) {
        return provider == nullptr || provider->allows(principal, path, kind);
    };
    // A value of type int32 is not one the Server reads, so its reads are not offered.
    reached_.reserve(configuration.endpoints.size());
    for (const auto& entry : configuration.endpoints) {
        const Endpoint& endpoint = entry.second;
        const bool read = (endpoint.flags & Endpoint::kReadable) != 0 &&
                          endpoint.valueType != ValueType::int32 &&
                          allows(entry.first, AccessKind::read);
        const bool write =
            (endpoint.flags & Endpoint::kWritable) != 0 && allows(entry.first, AccessKind::write);
        // An endpoint with neither operation left is dropped entirely, so the document does not
        // even show its path.
        if (read || write)
            reached_.push_back({&entry, read, write});
    }
    // write() depends on this order: it finds a directory's endpoints by binary search, and they
    // form one unbroken run because strings with a common prefix are neighbours when sorted.
    std::sort(reached_.begin(), reached_.end(),
              [](const Reached& a, const Reached& b) { return a.entry->first < b.entry->first; });
}

std::size_t Description::expectedSize() const {
    // The components, then per endpoint its path in the key and each operation's id, the text
    // of its operations, and a write's name in the batch write of its directory, a little more
    // than they take.
    std::size_t size = 16384;
    // An estimate, not a limit. A path of 20 bytes that can be read and written counts 16 + 80 +
    // 560 + 608 + 20 = 1284 bytes.
    for (const Reached& each : reached_) {
        const std::size_t path = each.entry->first.size();
        size += 16 + 4 * path + (each.read ? 560 : 0) + (each.write ? 608 + path : 0);
    }
    return size;
}

// Puts out the document from front to back without going back, so whatever the components depend
// on has to be collected while the paths are written.
void Description::write(utils::io::OutputStream<char>& out, std::string_view host) const {
    const ServerConfiguration& configuration = configuration_;
    std::vector<std::string_view> readable;
    for (const Reached& each : reached_)
        if (each.read)
            readable.push_back(each.entry->first);

    // Written as text but for the components, whose encoding is not worth saving.
    out.write(
        R"({"openapi":"3.1.0","info":{"title":"Korvane web service","version":"1.0.0",)"
        R"("description":"The endpoints of this Server that the token which asked may )"
        R"(reach. Any request may also be answered 503 while the Server is short of room )"
        R"(or busy, and 429 when the client has spent a configured request budget."},"servers":[{"url":")");
    // A host that does not pass gives the relative URL "/", which OpenAPI resolves against the
    // place the document was fetched from.
    if (const std::string_view authority = describedAuthority(host); authority.empty()) {
        out.put('/');
    } else {
        // Only letters, digits and ".-:[]" pass, which need no escaping.
        out.write("https://");
        out.write(authority);
    }
    // The empty list after the scheme's name holds its scopes, of which there are none. Standing
    // at the top level, it applies to all operations.
    out.write(R"("}],"security":[{")");
    out.write(kSecurityScheme);
    out.write(R"(":[]}],"paths":{)");
    PathsWriter paths(out);
    // In path order, so that those below a directory are side by side.
    std::vector<PathsWriter::Writable> writable;
    const std::size_t attributes = configuration.readAttributes.size();
    for (const Reached& each : reached_) {
        const auto& [path, endpoint] = *each.entry;
        const Shape shape = shapeOf(endpoint, attributes);
        paths.beginItem(path);
        // The read comes first, so an item has get and head before post.
        if (each.read)
            paths.writeRead(path, shape);
        // Appended in the order of `reached_`, which keeps `writable` sorted for the search below.
        // The value read back is offered only where this principal may read the endpoint as well.
        if (each.write)
            writable.push_back(paths.writeWrite(path, shape, each.read));
        paths.endItem();
    }
    // The operations of each directory, each kind on its own reserved path.
    const auto identity = [](std::string_view path) { return path; };
    // Directories above readable endpoints get the batch read, those above writable ones the batch
    // write. A directory of either kind counts at whatever depth its endpoints lie.
    for (const std::string_view directory : directoriesOf(readable, identity)) {
        const std::string batch = directoryItem(directory, kBatchName);
        paths.beginItem(batch);
        paths.writeBatchReadOperations(batch);
        paths.endItem();
    }
    for (const std::string_view directory :
         directoriesOf(writable, [](const PathsWriter::Writable& each) { return each.path; })) {
        // A path below the directory starts with the directory's text and so sorts after it; the
        // first path not less than the directory is therefore its first endpoint.
        const auto first = std::lower_bound(
            writable.begin(), writable.end(), directory,
            [](const PathsWriter::Writable& each, std::string_view d) { return each.path < d; });
        auto end = first;
        // Counts at most one endpoint beyond the limit, enough to tell that there are too many.
        // With 64 below the directory the run ends by itself and all are listed; with 65 the loop
        // stops at a distance of 65 and `below` stays empty. The root of a large tree thus costs
        // 65 steps, not one for each endpoint.
        while (end != writable.end() && end - first <= std::ptrdiff_t{kListedBatchWriteNames} &&
               end->path.starts_with(directory))
            ++end;
        std::optional<std::span<const PathsWriter::Writable>> below;
        if (end - first <= std::ptrdiff_t{kListedBatchWriteNames})
            below.emplace(first, end);
        const std::string batch = directoryItem(directory, kBatchWriteName);
        paths.beginItem(batch);
        paths.writeBatchWriteOperation(batch, directory, below);
        paths.endItem();
    }
    out.write(R"(},"components":)");
    {
        // Must come after the last path item, when the shapes and `unlisted()` are final. The
        // block finishes the encoder's output before the brace that closes the whole document.
        encoder::Document document(out, encoder::Document::Format::compact);
        encoder::Object components = document.asObject();
        writeComponents(components, configuration, paths);
    }
    out.put('}');
}

std::string description(const ServerConfiguration& configuration, const Principal& principal,
                        std::string_view host) {
    // The endpoints are filtered once, and both the size estimate and the text are made from that
    // one list.
    const Description description(configuration, principal);
    StringOutputStream stream(0, StringOutputStream::kLargestSize, description.expectedSize());
    description.write(stream, host);
    return std::string(stream.written());
}

} // namespace korvane::plugins::webService
