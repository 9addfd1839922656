// Runs korvane-host as a separate process on small model files, with the probe plug-in or the
// web service plug-in, and checks its exit status and its lines on both output streams.

#include "support/ChildProcess.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <sys/resource.h>

#include <cerrno>
#include <system_error>
#endif

namespace {

using testing::HasSubstr;
using testing::StartsWith;

// The path is built by joining adjacent string literals at compile time, so both macros must
// expand to string literals. With anything else in them this line does not compile.
const std::string kProbe = KORVANE_BIN_DIR "/libkorvane-probe-plugin" KORVANE_LIBRARY_SUFFIX;

// The result of one finished run. runHost fills it by position, so the order of the members
// counts: out and err have the same type, and swapping them would still compile. The default
// status of -1 is none of the statuses 0, 1 and 2 that the tests expect.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the host with the arguments; once it reports that it is ready, asks it to stop. A host
// that is still running after a generous time is killed, so a hang fails the test instead of
// blocking it.
Outcome runHost(const std::vector<std::string>& arguments) {
    // Applies to each of the two waits below separately, so together they may last up to 120
    // seconds.
    constexpr std::chrono::seconds kTimeout{60};
    korvane::test::ChildProcess host("korvane-host", arguments);
    // A false result is no failure here. A host that refuses its command line or its model ends
    // without the ready line, and then there is nothing to ask to stop; the tests of errors depend
    // on this path.
    if (host.waitForError("korvane-host: ready\n", kTimeout))
        host.requestStop();
    // ADD_FAILURE records the failure and carries on, so stop() below is still reached and the
    // caller still gets the output for its own checks.
    if (!host.waitForExit(kTimeout))
        ADD_FAILURE() << "korvane-host did not end";
    // stop() comes before the output is read, so both texts are taken once the host has ended and
    // not while it may still be writing.
    const int status = host.stop();
    return {status, host.standardOutput(), host.standardError()};
}

// Writes a model file for the running test and returns its path.
std::string writeModel(const std::string& text) {
    // Naming the file after the test keeps tests from overwriting each other's models, while a
    // second call within one test replaces the first file. The name of a parameterized test
    // contains a slash, as in "EndsWithStatusOneAndTheErrorAtItsPlace/SyntaxError", which would
    // otherwise point into a folder that does not exist. Call this only while a test runs: outside
    // one, current_test_info() is null.
    std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '_');
    const std::string path = testing::TempDir() + "/" + name + ".json";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before a host can open it.
    std::ofstream(path) << text;
    return path;
}

Outcome runProbe(const std::string& model) {
    // "--plugin" takes the argument after it as its library, so kProbe has to stand between the
    // option and the model.
    return runHost({"--plugin", kProbe, model});
}

TEST(Runner, DrivesMicroservicesThroughTheirLifeAndStopsOnSignal) {
    const Outcome outcome = runProbe(writeModel(R"({
        "microservices": {
            "a": {"provider": "Probe", "class": "Recorder", "label": "a", "description": "first"},
            "b": {"provider": "Probe", "class": "Recorder", "label": "b"}
        }
    })"));
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    // The comparison is exact, so a clean run may write nothing else to standard error; an added
    // warning would fail here.
    EXPECT_EQ(outcome.err, "korvane-host: ready\n");
    // Each phase is finished for both microservices before the next one begins. The phases up to
    // postPrepare run in the order of the model, a before b, and the two clean-up phases run in
    // reverse, b before a.
    EXPECT_EQ(outcome.out, "a loadConfig\nb loadConfig\na realize\nb realize\n"
                           "a postRealize\nb postRealize\na prepare\nb prepare\n"
                           "a postPrepare\nb postPrepare\n"
                           "b preCleanup\na preCleanup\nb cleanup\na cleanup\n");
}

TEST(Runner, ResolvesElementReferencesBeforePreparation) {
    const Outcome outcome = runProbe(writeModel(R"({
        "elements": {
            "boiler.temperature": {"type": "double", "value": 71.5, "access": "readWrite",
                                   "attributes": {"unit": "degC"}},
            "boiler.setpoint": {"type": "int64", "value": 70}
        },
        "microservices": {
            "a": {"provider": "Probe", "class": "Recorder", "label": "a",
                  "element": "boiler.temperature"},
            "b": {"provider": "Probe", "class": "Recorder", "label": "b",
                  "element": "boiler.setpoint", "write": "seventy"},
            "c": {"provider": "Probe", "class": "Recorder", "label": "c",
                  "element": "boiler.setpoint", "write": 65}
        }
    })"));
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    // The value follows directly after "a prepare", so the reference to the element is already
    // usable at that point. 71.5 is printed with six decimals.
    EXPECT_THAT(outcome.out, HasSubstr("a prepare\na value 71.500000\n"));
    // b tries to write a text to an int64 element. The refused write leaves the initial 70 in
    // place. b reads 70 also because it comes before c, which changes the same element to 65.
    EXPECT_THAT(outcome.out,
                HasSubstr("b write the value has the wrong type for this element\nb value 70\n"));
    // "boiler.setpoint" states no "access" in the model, and the write still succeeds.
    EXPECT_THAT(outcome.out, HasSubstr("c write done\nc value 65\n"));
}

TEST(Runner, CleansUpWhatWasPreparedWhenPreparationFails) {
    const std::string model = writeModel(R"({
        "microservices": {
            "a": {"provider": "Probe", "class": "Recorder", "label": "a"},
            "b": {"provider": "Probe", "class": "Recorder", "label": "b", "failIn": "prepare"},
            "c": {"provider": "Probe", "class": "Recorder", "label": "c"}
        }
    })");
    const Outcome outcome = runProbe(model);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, model + " (line 4): microservice \"b\": probe failure in prepare\n");
    // a's clean-up follows directly after "b prepare": b, whose own preparation failed, is not
    // cleaned up before a, and a goes through both clean-up phases.
    EXPECT_THAT(outcome.out, HasSubstr("a prepare\nb prepare\na preCleanup\na cleanup\n"));
    EXPECT_THAT(outcome.out, testing::Not(HasSubstr("c prepare")));
}

// One row of the table below. The name becomes part of the test's name, so it must be unique and
// made of characters GoogleTest accepts there, such as letters and digits.
struct ModelError {
    std::string name;
    std::string model;
    // What follows "MODEL (line N): " on standard error.
    std::string located;
};

// GoogleTest finds this function through the namespace of its argument, so it must stay in the
// same namespace as ModelError. Without it, a failure would show the raw bytes of the parameter.
void PrintTo(const ModelError& error, std::ostream* out) {
    *out << error.name;
}

class RunnerModelError : public testing::TestWithParam<ModelError> {};

TEST_P(RunnerModelError, EndsWithStatusOneAndTheErrorAtItsPlace) {
    const std::string model = writeModel(GetParam().model);
    const Outcome outcome = runProbe(model);
    EXPECT_EQ(outcome.status, 1);
    // Comparing just the start lets a row leave the wording open: SyntaxError gives "3): " and so
    // fixes the line but not the message, while rows that end in a line break fix the whole first
    // line.
    EXPECT_THAT(outcome.err, StartsWith(model + " (line " + GetParam().located));
    // An error in the model has to end the run before any microservice is prepared. Lines of
    // earlier phases, such as loadConfig, are allowed.
    EXPECT_THAT(outcome.out, testing::Not(HasSubstr("prepare")));
}

INSTANTIATE_TEST_SUITE_P(
    Table, RunnerModelError,
    testing::Values(
        ModelError{"SyntaxError", "{\n\"elements\": {\n\"x\": {\"type\": \"double\",}}}", "3): "},
        ModelError{"UnknownSection", "{\n\"elements\": {},\n\"extra\": 1}",
                   "3): unknown parameter \"extra\"\n"},
        ModelError{"UnknownMicroserviceKey",
                   "{\"microservices\": {\"a\": {\"provider\": \"Probe\", \"class\": "
                   "\"Recorder\",\n\"color\": \"red\"}}}",
                   "2): unknown parameter \"color\"\n"},
        ModelError{"UnknownPrimaryKey",
                   "{\"microservices\": {\"a\": {\"provider\": \"Probe\", \"class\": "
                   "\"Recorder\",\n\n\"element\": \"boiler.missing\"}}}",
                   "3): unknown primary key \"boiler.missing\"\n"},
        ModelError{"UnknownProvider",
                   "{\"microservices\": {\"a\":\n{\"provider\": \"Nobody\", \"class\": \"X\"}}}",
                   "2): unknown service provider \"Nobody\"\n"},
        ModelError{"UnknownClass",
                   "{\"microservices\": {\"a\":\n{\"provider\": \"Probe\", \"class\": \"X\"}}}",
                   "2): service provider \"Probe\" has no microservice class \"X\"\n"},
        ModelError{"MissingClass", "{\"microservices\": {\"a\":\n{\"provider\": \"Probe\"}}}",
                   "2): missing class of microservice \"a\"\n"},
        ModelError{"DuplicateElement",
                   "{\"elements\": {\"x\": {\"type\": \"bool\"},\n\"x\": {\"type\": \"bool\"}}}",
                   "2): duplicate primary key \"x\"\n"},
        ModelError{"ElementWithoutType", "{\"elements\": {\"x\":\n{\"value\": 1}}}",
                   "2): missing type of element \"x\"\n"},
        ModelError{"UnknownElementType", "{\"elements\": {\"x\": {\n\"type\": \"decimal\"}}}",
                   "2): unknown element type \"decimal\"\n"},
        ModelError{"UnknownElementKey",
                   "{\"elements\": {\"x\": {\"type\": \"bool\",\n\"size\": 1}}}",
                   "2): unknown parameter \"size\"\n"},
        ModelError{"InitialValueOfWrongType",
                   "{\"elements\": {\"x\": {\"type\": \"uuid\",\n\"value\": \"not a uuid\"}}}",
                   "2): initial value of element \"x\": the text is not a valid value for this "
                   "element\n"},
        ModelError{"InitialValueOutOfRange",
                   "{\"elements\": {\"x\": {\"type\": \"int32\",\n\"value\": 2147483648}}}",
                   "2): initial value of element \"x\": the value is out of range for this "
                   "element\n"},
        ModelError{"FailingReadOfMissingAttribute",
                   "{\"elements\": {\"x\":\n{\"type\": \"bool\", \"failReads\": [\"unit\"]}}}",
                   "2): element \"x\" has no attribute \"unit\" to fail reads of\n"},
        ModelError{"SimulationOfText",
                   "{\"elements\": {\"x\":\n{\"type\": \"string\", \"simulate\": {\"kind\": "
                   "\"sine\"}}}}",
                   "2): element \"x\" must have a number type to be simulated\n"},
        ModelError{"UnknownSimulationKind",
                   "{\"elements\": {\"x\": {\"type\": \"double\", \"simulate\":\n{\"kind\": "
                   "\"noise\"}}}}",
                   "2): unknown simulation kind \"noise\"\n"},
        ModelError{"SimulationWithoutKind",
                   "{\"elements\": {\"x\": {\"type\": \"double\", \"simulate\":\n{}}}}",
                   "2): a simulation must be an object with \"kind\"\n"},
        ModelError{"SimulationPeriodZero",
                   "{\"elements\": {\"x\": {\"type\": \"double\", \"simulate\": {\"kind\": "
                   "\"ramp\",\n\"period\": 0}}}}",
                   "2): \"period\" of a simulation must be a number of seconds above 0\n"},
        ModelError{"SimulationBadLongerThanItsCycle",
                   "{\"elements\": {\"x\": {\"type\": \"double\", \"simulate\":\n{\"kind\": "
                   "\"ramp\", \"badEvery\": 5, \"badFor\": 6}}}}",
                   "2): \"badFor\" of a simulation must not be longer than its \"badEvery\"\n"},
        ModelError{"FailingConfiguration",
                   "{\"microservices\": {\n\"a\": {\"provider\": \"Probe\", \"class\": "
                   "\"Recorder\", \"failIn\": \"loadConfig\"}}}",
                   "2): microservice \"a\": probe failure in loadConfig\n"}),
    [](const testing::TestParamInfo<ModelError>& info) { return info.param.name; });

TEST(Runner, RefusesAWrongCommandLineWithStatusTwo) {
    // The four command lines have no model, an unknown option, two models, and an option without
    // its library. The model files they name are not created, since the command line is refused
    // before a model matters; a model that cannot be read would give status 1 instead of 2.
    for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
             {}, {"--verbose", "m.json"}, {"a.json", "b.json"}, {"m.json", "--plugin"}}) {
        const Outcome outcome = runHost(arguments);
        EXPECT_EQ(outcome.status, 2) << outcome.err;
        EXPECT_THAT(outcome.err, HasSubstr("usage: korvane-host [--plugin LIBRARY]... MODEL"));
    }
    // Help that was asked for is a success and goes to standard output, whereas the usage text
    // after a wrong command line goes to standard error.
    const Outcome help = runHost({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_THAT(help.out, StartsWith("usage: korvane-host"));
}

TEST(Runner, PrintsTheVersionOfTheBuild) {
    const Outcome version = runHost({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "korvane-host " KORVANE_VERSION "\n");
}

TEST(Runner, ReportsFilesThatCannotBeLoaded) {
    // This model file exists, so the plug-in is the one path in the command that leads nowhere.
    const std::string model = writeModel(R"({})");
    const Outcome noPlugin = runHost({"--plugin", "/nonexistent/libplugin.so", model});
    EXPECT_EQ(noPlugin.status, 1);
    EXPECT_THAT(noPlugin.err, StartsWith("korvane-host: cannot load plug-in: "));
    EXPECT_THAT(noPlugin.err, HasSubstr("/nonexistent/libplugin.so"));

    // Here the roles are swapped: the plug-in is the usual probe and the model is missing. The
    // message starts with the program's name, as there is no line of a model to point to.
    const Outcome noModel = runProbe("/nonexistent/model.json");
    EXPECT_EQ(noModel.status, 1);
    EXPECT_THAT(noModel.err, StartsWith("korvane-host: "));
    EXPECT_THAT(noModel.err, HasSubstr("/nonexistent/model.json"));
}

// Without --plugin the web service plug-in beside the runner is loaded: its provider is known.
TEST(Runner, LoadsTheWebServicePluginByDefault) {
    // "Client" is a class the provider does not have, chosen so that the run ends by itself. The
    // message about the class can appear only once the provider was found; without the plug-in it
    // would be "unknown service provider".
    const std::string model =
        writeModel("{\"microservices\": {\"web\":\n{\"provider\": \"WebService\", \"class\": "
                   "\"Client\"}}}");
    const Outcome outcome = runHost({model});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err,
              model + " (line 2): service provider \"WebService\" has no microservice class "
                      "\"Client\"\n");
}

#ifndef _WIN32
// The soft limit of open descriptors as /proc shows it for a process, and its hard limit.
std::pair<std::string, std::string> openFilesLimits(long pid) {
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(limits, line);) {
        if (!line.starts_with("Max open files"))
            continue;
        // The row's name contains spaces, so it is cut off before the two values are read as
        // words. They stay texts because /proc may show "unlimited" in place of a number.
        std::istringstream values(line.substr(std::string_view("Max open files").size()));
        std::pair<std::string, std::string> result;
        values >> result.first >> result.second;
        return result;
    }
    // Reached when the file cannot be opened or has no such row. The two empty texts differ from
    // any number, so the comparison in the test then fails.
    return {};
}

// Lowers the soft limit of open descriptors of the test process, which the programs it starts
// inherit, and restores it when it goes.
class LoweredOpenFilesLimit {
public:
    // The soft value must not exceed the hard limit, or setrlimit fails and the constructor
    // throws. The destructor does not run after that, and nothing needs restoring, because the
    // limit was not changed.
    explicit LoweredOpenFilesLimit(rlim_t soft) {
        if (getrlimit(RLIMIT_NOFILE, &original_) != 0)
            throw std::system_error(errno, std::generic_category(), "getrlimit");
        // Copying the original keeps its hard limit. Lowering that one too could not be undone
        // without privileges, while the soft limit may be raised back up to the hard one.
        rlimit lowered = original_;
        lowered.rlim_cur = soft;
        if (setrlimit(RLIMIT_NOFILE, &lowered) != 0)
            throw std::system_error(errno, std::generic_category(), "setrlimit");
    }
    ~LoweredOpenFilesLimit() { setrlimit(RLIMIT_NOFILE, &original_); }
    // A copy would restore the limit when it goes, possibly while the other object still relies on
    // the lowered one.
    LoweredOpenFilesLimit(const LoweredOpenFilesLimit&) = delete;
    LoweredOpenFilesLimit& operator=(const LoweredOpenFilesLimit&) = delete;

    rlim_t hard() const { return original_.rlim_max; }

private:
    rlimit original_{};
};

// The runner starts with a soft limit below the hard one, as a login shell often gives it, and
// takes the hard limit for itself.
TEST(Runner, RaisesItsOpenFilesLimitToTheHardLimit) {
    // Declared outside the block so that the host outlives the lowered limit, but started inside
    // it so that it inherits that limit.
    std::optional<korvane::test::ChildProcess> host;
    std::string hard;
    {
        // 64 is the soft limit the host starts with. The closing brace gives the test process its
        // old limit back before the waiting and reading below.
        const LoweredOpenFilesLimit lowered(64);
        hard = std::to_string(lowered.hard());
        host.emplace(
            "korvane-host",
            std::vector<std::string>{"--plugin", kProbe, writeModel(R"({"microservices": {}})")});
    }
    // The limits are read only after the ready line, when the start-up in which the host raises
    // its limit is over.
    ASSERT_TRUE(host->waitForError("korvane-host: ready\n", std::chrono::seconds(60)))
        << host->standardError();
    // The soft limit comes first, then the hard one. Had the host kept what it inherited, the
    // first would still be 64.
    EXPECT_EQ(openFilesLimits(host->pid()), std::make_pair(hard, hard));
    EXPECT_EQ(host->stop(), 0);
    EXPECT_EQ(host->standardError(), "korvane-host: ready\n");
}
#endif

} // namespace
