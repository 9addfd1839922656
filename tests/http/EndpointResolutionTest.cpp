/*
 * Checks how a request's URL and query are turned into endpoints, and with which status, message
 * and extra headers a bad one is refused. One table of cases goes straight to parseBatchQuery();
 * another goes through routeRequest(), with a fixture whose endpoints differ in access and depth.
 * The remaining tests call the resolving functions directly and compare the addresses of
 * endpoints, so that a hit on a different endpoint with equal settings would still fail. Refusals
 * arrive as thrown HttpError objects, which refusalOf() hands back for comparison, and nothing may
 * have been written to the connection by then.
 */
#include "ServerFixture.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace korvane::plugins::webService::test {
namespace {

using korvane::model::Access;

// An empty `error` marks a valid query, and only then is `paths` compared. The case "_=" leaves
// both empty: it is valid and names no endpoints, which is not the same as a missing query.
struct QueryCase {
    const char* query; // nullptr: no query at all
    std::vector<std::string> paths;
    std::string error; // message of the 400 answer, empty when the query is valid
};

class BatchQueryTest : public testing::TestWithParam<QueryCase> {};

TEST_P(BatchQueryTest, SplitsDecodesAndValidatesItems) {
    const QueryCase& c = GetParam();
    // The null case is sorted out first because a string_view must not be built from a null
    // pointer. An absent query and an empty one stay distinct inputs here, though both are
    // answered with "missing query parameters".
    const auto query = c.query == nullptr ? std::nullopt : std::optional<std::string_view>(c.query);
    if (c.error.empty()) {
        EXPECT_EQ(parseBatchQuery(query, "/plant/"), c.paths);
        return;
    }
    // The prefix "/plant/" plays no part in these refusals: the messages speak of the query alone,
    // without the full path that a failed lookup reports.
    const HttpError error = refusalOf([&] { parseBatchQuery(query, "/plant/"); });
    EXPECT_EQ(error.status, "400 Bad Request");
    EXPECT_EQ(error.message, c.error);
    EXPECT_EQ(error.extraHeaders, "");
}

// Items are split at "+" before their %-encoding is decoded, so "a%2Bb" is one item with a plus in
// its name while "temp+line1%2Fpress" is two. After "_=" an "&" is an ordinary character, and
// "a++b" splits into "a", "" and "b", of which the middle one is refused. "%-1" is there because a
// number parser that takes a sign would let it through. "unknown+%" fails on its encoding, since
// the parser looks up no endpoint.
INSTANTIATE_TEST_SUITE_P(
    Grammar, BatchQueryTest,
    testing::Values(
        QueryCase{nullptr, {}, "missing query parameters"},
        QueryCase{"", {}, "missing query parameters"},
        QueryCase{"_", {}, "unsupported query parameters"},
        QueryCase{"x=1&_=a", {}, "unsupported query parameters"}, QueryCase{"_=", {}, ""},
        QueryCase{"_=temp+line1%2Fpress", {"/plant/temp", "/plant/line1/press"}, ""},
        QueryCase{"_=line1/press", {"/plant/line1/press"}, ""},
        QueryCase{"_=a%2Bb", {"/plant/a+b"}, ""}, QueryCase{"_=%41%7e%25", {"/plant/A~%"}, ""},
        QueryCase{"_=temp&x=1", {"/plant/temp&x=1"}, ""},
        QueryCase{"_=t+t", {"/plant/t", "/plant/t"}, ""},
        QueryCase{"_=a++b", {}, "query contains an empty endpoint path"},
        QueryCase{"_=a+", {}, "query contains an empty endpoint path"},
        QueryCase{"_=+a", {}, "query contains an empty endpoint path"},
        QueryCase{"_=%2Fa", {}, "query contains an endpoint path that starts with a slash (\"/\")"},
        QueryCase{"_=a/", {}, "query contains an endpoint path that ends in a slash (\"/\")"},
        QueryCase{"_=a%4", {}, "incomplete %-encoding in query parameter"},
        QueryCase{"_=a%", {}, "incomplete %-encoding in query parameter"},
        QueryCase{"_=a%4g", {}, "invalid %-encoding in query parameter"},
        QueryCase{"_=a%-1", {}, "invalid %-encoding in query parameter"},
        QueryCase{"_=unknown+%", {}, "incomplete %-encoding in query parameter"}));

// Endpoints under /plant with every kind of access, and one at the top.
class ResolutionTest : public testing::Test {
protected:
    // The endpoints added with {} are both readable and used by the successful lookups. "/top"
    // lies directly under the root, which the requests for "/.batch-read" take as their directory,
    // and "/plant/line1/press" lies one level below "/plant", so that an item with a slash in it
    // has something to name.
    ResolutionTest() {
        fixture.add("/plant/temp", {});
        fixture.add("/plant/line1/press", {});
        fixture.add("/plant/writeOnly", {.access = Access::write});
        fixture.add("/plant/readOnly", {.access = Access::read});
        fixture.add("/top", {});
    }

    // Returned by reference because the tests compare addresses; a copy would never be the same
    // object as the endpoint found by the code under test.
    const Endpoint& endpoint(const std::string& path) {
        return fixture.configuration.endpoints.at(path);
    }

    // A GET routed as the dispatcher routes it, refused before anything is read.
    HttpError getRefusal(std::optional<std::string> uri, std::optional<std::string> query) {
        RecordedRequest request("GET", std::move(uri), std::move(query));
        const HttpError error = refusalOf([&] { routeRequest(fixture.on(request)); });
        // The refusal leaves routeRequest() as an exception. Had a part of an answer been written
        // before it, the error answer would follow in the middle of another one.
        EXPECT_EQ(request.written, "");
        return error;
    }

    // The request dies when this returns, while the entries are examined afterwards. They may
    // therefore refer to endpoints of the fixture, which lives on, but not to strings of the
    // request.
    std::vector<BatchEntry> batch(std::string uri, std::string query) {
        RecordedRequest request("GET", std::move(uri), std::move(query));
        return resolveQueryBatch(fixture.configuration, request.head);
    }

    ServerFixture fixture;
};

// An absent `uri` or `query` is not the same as an empty one: "/plant/temp" with an empty query is
// refused with 400, whereas without any query it names an endpoint.
struct RefusalCase {
    std::optional<std::string> uri;
    std::optional<std::string> query;
    std::string status;
    std::string message;
};

// Takes the parameter through WithParamInterface because ResolutionTest already derives from
// testing::Test; TestWithParam would bring in that base a second time.
class ReadRefusalTest : public ResolutionTest, public testing::WithParamInterface<RefusalCase> {};

TEST_P(ReadRefusalTest, AnswersWithStatusAndMessage) {
    const RefusalCase& c = GetParam();
    const HttpError error = getRefusal(c.uri, c.query);
    EXPECT_EQ(error.status, c.status);
    EXPECT_EQ(error.message, c.message);
    // A 405 names the method the endpoint supports: writing.
    EXPECT_EQ(error.extraHeaders, c.status.starts_with("405") ? "Allow: POST" : "");
}

// The rows also fix which check wins when several could apply. A missing URL is refused before its
// query is looked at, and "_=nothing+%" gives the 400 for its encoding, not the 422 for its
// unknown first item. Paths are compared with regard to case, and ".batch-read" counts only as a
// whole path segment, so "/plant.batch-read" is looked up as an ordinary endpoint.
INSTANTIATE_TEST_SUITE_P(
    Urls, ReadRefusalTest,
    testing::Values(
        RefusalCase{std::nullopt, std::nullopt, "400 Bad Request",
                    "URL does not refer to an endpoint on this server"},
        RefusalCase{"/plant/temp", "", "400 Bad Request", "unsupported query parameters"},
        RefusalCase{"/plant/temp", "x=1", "400 Bad Request", "unsupported query parameters"},
        RefusalCase{"/", std::nullopt, "404 Not Found", "no endpoint specified"},
        RefusalCase{"/plant/", std::nullopt, "404 Not Found",
                    "endpoint path must not end in a slash (\"/\")"},
        RefusalCase{"/Plant/temp", std::nullopt, "404 Not Found", "unknown endpoint"},
        RefusalCase{"/plant/temp/", std::nullopt, "404 Not Found",
                    "endpoint path must not end in a slash (\"/\")"},
        RefusalCase{"/plant.batch-read", std::nullopt, "404 Not Found", "unknown endpoint"},
        // The batch name followed by a slash is a directory's path, not a batch URL.
        RefusalCase{"/plant/.batch-read/", std::nullopt, "404 Not Found",
                    "endpoint path must not end in a slash (\"/\")"},
        RefusalCase{"/plant/writeOnly", std::nullopt, "405 Method Not Allowed",
                    "endpoint does not support reading"},
        // Batch URLs: the directory must be one of the endpoints' directories.
        RefusalCase{std::nullopt, "_=temp", "400 Bad Request",
                    "URL does not refer to an endpoint on this server"},
        RefusalCase{"/top/.batch-read", "_=a", "404 Not Found", "unknown endpoint"},
        RefusalCase{"/other/.batch-read", "_=a", "404 Not Found", "unknown endpoint"},
        RefusalCase{"/plant/.batch-read", std::nullopt, "400 Bad Request",
                    "missing query parameters"},
        RefusalCase{"/plant/.batch-read", "_", "400 Bad Request", "unsupported query parameters"},
        // Items fail one by one as unprocessable, named by their full path.
        RefusalCase{"/plant/.batch-read", "_=temp+nothing", "422 Unprocessable Content",
                    "/plant/nothing: unknown endpoint"},
        RefusalCase{"/.batch-read", "_=temp&x=1", "422 Unprocessable Content",
                    "/temp&x=1: unknown endpoint"},
        RefusalCase{"/plant/.batch-read", "_=writeOnly", "422 Unprocessable Content",
                    "/plant/writeOnly: endpoint does not support reading"},
        // Every item is checked before the first lookup.
        RefusalCase{"/plant/.batch-read", "_=nothing+%", "400 Bad Request",
                    "incomplete %-encoding in query parameter"}));

// The read-only endpoint is included to show that asking for kReadable does not demand write
// access too.
TEST_F(ResolutionTest, SinglePathNamesItsEndpoint) {
    for (const std::string path : {"/plant/line1/press", "/plant/readOnly"}) {
        RecordedRequest request("GET", path, std::nullopt);
        EXPECT_EQ(&resolveEndpoint(fixture.configuration, request.head, Endpoint::kReadable),
                  &endpoint(path));
    }
}

TEST_F(ResolutionTest, BatchListsEndpointsInRequestOrderWithTheirPaths) {
    // The first and third items name the same endpoint, once with an encoded slash and once with a
    // plain one. Both are kept, in their places, so a client can match results to its items by
    // position.
    const std::vector<BatchEntry> entries =
        batch("/plant/.batch-read", "_=line1%2Fpress+temp+line1/press");
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].path, "/plant/line1/press");
    EXPECT_EQ(&entries[0].endpoint, &endpoint("/plant/line1/press"));
    EXPECT_EQ(entries[1].path, "/plant/temp");
    EXPECT_EQ(&entries[1].endpoint, &endpoint("/plant/temp"));
    EXPECT_EQ(&entries[2].endpoint, &endpoint("/plant/line1/press"));

    // A known directory with no items gives an empty batch and no error. From the root an item may
    // lead through other directories: "plant/temp" becomes "/plant/temp".
    EXPECT_TRUE(batch("/.batch-read", "_=").empty());
    EXPECT_EQ(&batch("/.batch-read", "_=top+plant/temp")[1].endpoint, &endpoint("/plant/temp"));
}

// The same URL and query give an empty batch in the fixture above. Here no endpoint exists, so not
// even the root is a known directory.
TEST(ResolutionWithoutEndpoints, BatchAtTheRootIsUnknown) {
    ServerFixture fixture;
    RecordedRequest request("GET", "/.batch-read", "_=");
    const HttpError error = refusalOf([&] { routeRequest(fixture.on(request)); });
    EXPECT_EQ(error.status, "404 Not Found");
    EXPECT_EQ(error.message, "unknown endpoint");
}

TEST_F(ResolutionTest, WritesNeedAWritableEndpoint) {
    RecordedRequest request("POST", "/plant/readOnly", std::nullopt, R"({"value": 1})");
    const HttpError error = refusalOf([&] { routeRequest(fixture.on(request)); });
    EXPECT_EQ(error.status, "405 Method Not Allowed");
    EXPECT_EQ(error.message, "endpoint does not support writing");
    EXPECT_EQ(error.extraHeaders, "Allow: GET, HEAD");
    // The refusal rests on the endpoint's access alone, so the body, although present and valid,
    // must not have been asked for.
    EXPECT_EQ(request.bodyTaken, 0);

    // The same POST head resolves once reading is asked for: the access passed in decides, not the
    // request's method.
    EXPECT_EQ(&resolveEndpoint(fixture.configuration, request.head, Endpoint::kReadable),
              &endpoint("/plant/readOnly"));
    RecordedRequest writeOnly("POST", "/plant/writeOnly", std::nullopt);
    EXPECT_EQ(&resolveEndpoint(fixture.configuration, writeOnly.head, Endpoint::kWritable),
              &endpoint("/plant/writeOnly"));
}

// The standard text of a refusal, also when it is caught as a standard exception.
TEST(HttpErrorTest, TextNamesStatusAndMessage) {
    const HttpError error("404 Not Found", std::string("unknown endpoint"), "");
    const std::exception& standard = error;
    EXPECT_STREQ(standard.what(), "HTTP error 404 Not Found: unknown endpoint");
    // An exception may be copied while it is thrown or caught, so the copy has to give the full
    // text as well.
    const HttpError copy = error;
    EXPECT_STREQ(copy.what(), "HTTP error 404 Not Found: unknown endpoint");
}

} // namespace
} // namespace korvane::plugins::webService::test
