/*
 * Checks the JSON text of the command line byte for byte, against written-out strings or against
 * the text nlohmann gives for the same value. A sample record is written two ways, straight
 * through the streaming writer and by way of a JSON document, and the two texts must agree. The
 * envelope tests then fix the key order, the keys left out when a value is absent, and how times
 * and durations are written. The tests share no state, so they can run in any order.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "InkvaultApp/cli/CLIEnvelopes.hpp"
#include "InkvaultApp/cli/CLIJSONWriter.hpp"
#include "InkvaultApp/cli/CLIResultRecords.hpp"
#include "InkvaultCore/model/HealthSeverity.hpp"
#include "tests/cli/CLITestSupport.hpp"

namespace inkvault {

/// A record with a field of every kind the JSON writer handles itself, and one it hands to nlohmann (in
/// the project's namespace, where the records' JSON form is found).
struct CLIJSONWriterSample {
    struct Part {
        std::string name;
        std::optional<double> weight;
        // The sample's own defaulted comparison needs this one, because it compares the single
        // part and the list of parts.
        bool operator==(const Part&) const = default;
    };
    std::string zText;
    // Empty in the first sample and filled in the second, the other way round from the field
    // below, so both states of an optional are written.
    std::optional<std::string> absent;
    std::optional<std::int64_t> present;
    UUID id;
    Date at;
    bool flag = false;
    // Holds 18446744073709551615 in the test, which fits neither a signed 64-bit integer nor a
    // double exactly.
    std::uint64_t big = 0;
    std::int64_t negative = 0;
    double ratio = 0;
    Bytes payload;
    std::vector<Bytes> payloads;
    std::vector<std::string> words;
    std::map<std::string, std::string> details;
    std::vector<Part> parts;
    Part part;
    HealthSeverity severity = HealthSeverity::info;
    nlohmann::json extra;
    bool operator==(const CLIJSONWriterSample&) const = default;
};

// The argument carries a type and no value, so the overload is picked at compile time. It is found
// through the namespace of the type inside the tag.
constexpr auto recordFields(std::type_identity<CLIJSONWriterSample::Part>) {
    using R = CLIJSONWriterSample::Part;
    return std::tuple{field("name", &R::name), field("weight", &R::weight)};
}

// The fields are listed out of alphabetical order on purpose of the test: zText comes first here
// but must be the last key in the output.
constexpr auto recordFields(std::type_identity<CLIJSONWriterSample>) {
    using R = CLIJSONWriterSample;
    return std::tuple{field("zText", &R::zText),       field("absent", &R::absent),
                      field("present", &R::present),   field("id", &R::id),
                      field("at", &R::at),             field("flag", &R::flag),
                      field("big", &R::big),           field("negative", &R::negative),
                      field("ratio", &R::ratio),       field("payload", &R::payload),
                      field("payloads", &R::payloads), field("words", &R::words),
                      field("details", &R::details),   field("parts", &R::parts),
                      field("part", &R::part),         field("severity", &R::severity),
                      field("extra", &R::extra)};
}

namespace {

TEST(CLIJSONWriterTest, KeysAreSortedAtEveryDepthAndEveryDocumentEndsWithOneLineFeed) {
    // nlohmann keeps object members in a sorted map, so the order zeta, alpha, mid is gone once
    // the text is parsed. Array elements keep their order.
    const auto document =
        nlohmann::json::parse(R"({"zeta":{"beta":{"z":1,"a":[{"y":true,"b":null}]},"alpha":"x"},
                                                    "alpha":[],"mid":{}})");
    EXPECT_EQ(writeJSONDocument(document, false),
              "{\"alpha\":[],\"mid\":{},\"zeta\":{\"alpha\":\"x\",\"beta\":{\"a\":[{\"b\":null,\"y\":true}],"
              "\"z\":1}}}\n");
    // Pretty output indents by two spaces a level, while empty arrays and objects stay closed on
    // one line.
    const std::string pretty = writeJSONDocument(document, true);
    EXPECT_EQ(pretty,
              "{\n"
              "  \"alpha\": [],\n"
              "  \"mid\": {},\n"
              "  \"zeta\": {\n"
              "    \"alpha\": \"x\",\n"
              "    \"beta\": {\n"
              "      \"a\": [\n"
              "        {\n"
              "          \"b\": null,\n"
              "          \"y\": true\n"
              "        }\n"
              "      ],\n"
              "      \"z\": 1\n"
              "    }\n"
              "  }\n"
              "}\n");
    EXPECT_EQ(writeJSONDocument(nlohmann::json::object(), true), "{}\n");
    EXPECT_EQ(writeJSONDocument(nlohmann::json::array(), false), "[]\n");
}

TEST(CLIJSONWriterTest, NumbersThatAreNotFiniteAreRefusedAndIllFormedTextIsReplaced) {
    // JSON has no spelling for these values and nlohmann would write null for them, so the writer
    // has to throw instead. The value lands in the timeout field of the context.
    for (const double value : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        const CLIWatchContext context{std::nullopt, std::nullopt, value};
        EXPECT_THROW(writeJSONEnvelope(context, false), CLIJSONEncodingError);
    }
    // A cut UTF-8 sequence from an argument is written as U+FFFD rather than failing the output.
    const CLIError error = CLIError::unknownCommand("caf\xC3 \xFF");
    // C3 opens a two-byte sequence that the space breaks off, and FF is not valid anywhere in
    // UTF-8. Each bad byte becomes one replacement character and the space between them survives.
    EXPECT_EQ(nlohmann::json::parse(
                  writeJSONEnvelope(CLIFailureEnvelope("cli", error, "InkvaultApp"), false))["error"]["details"]["syntax"],
              "caf\xEF\xBF\xBD \xEF\xBF\xBD");
}

TEST(CLIJSONWriterTest, WritesWhatTheDocumentsOwnWriterWrites) {
    const auto id = *UUID::fromString("5eed0000-0000-4000-8000-0000000000a1");
    // The values are given by position, so a member added in the middle of the struct shifts what
    // follows. They sit at the edges: the largest unsigned and smallest signed integer, a whole
    // number held as a double, control characters, quotes, backslashes, and ill-formed text both
    // as a map key and as a value.
    CLIJSONWriterSample full{"plain",
                      std::nullopt,
                      -7,
                      id,
                      Date(1714557600.25),
                      true,
                      std::numeric_limits<std::uint64_t>::max(),
                      std::numeric_limits<std::int64_t>::min(),
                      3.0,
                      Bytes{0, 1, 254, 255},
                      {Bytes{}, Bytes{65}},
                      {"a \"quoted\" word", "back\\slash", "tab\tand\nline\x01\x1F\x7F", "caf\xC3\xA9 \xE2\x82\xAC"},
                      {{"b", "2"}, {"a", "1"}, {"\xFF key", "cut \xC3"}},
                      {{"one", 0.1}, {"two", std::nullopt}},
                      {"", 1e300},
                      HealthSeverity::warning,
                      nlohmann::json::parse(R"({"z":[1,{"b":2,"a":[]}],"a":{}})")};
    // Default members cover the empty string, list, map and payload. The two optionals swap
    // states, and the embedded document becomes an empty array.
    CLIJSONWriterSample empty;
    empty.present = std::nullopt;
    empty.absent = "now here";
    empty.extra = nlohmann::json::array();
    for (const CLIJSONWriterSample& sample : {full, empty}) {
        for (const bool pretty : {false, true}) {
            CLIJSONWriter writer(pretty);
            writer.write(sample);
            // Finishing consumes the writer, so each round makes a new one. The expected text goes
            // through a complete JSON document first, which sorts the keys on its own.
            EXPECT_EQ(std::move(writer).finish(), writeJSONDocument(nlohmann::json(sample), pretty))
                << "pretty: " << pretty;
        }
    }
    // A list of records at the top, empty and not.
    for (const bool pretty : {false, true}) {
        for (const std::vector<CLIJSONWriterSample::Part>& parts :
             {std::vector<CLIJSONWriterSample::Part>{}, std::vector<CLIJSONWriterSample::Part>{{"x", 2.5}, {"y", {}}}}) {
            CLIJSONWriter writer(pretty);
            writer.write(parts);
            EXPECT_EQ(std::move(writer).finish(), writeJSONDocument(nlohmann::json(parts), pretty));
        }
    }
}

TEST(CLIJSONWriterTest, ValuesHandedToNlohmannsWriterSitAtTheirDepth) {
    // Values the writer hands on whole (documents, numbers, texts that are not plain ASCII) at the
    // top and one to four levels down, compact and pretty: the text is nlohmann's for the whole.
    const auto nested =
        nlohmann::json::parse(R"({"z":[1,{"b":[[],{}],"a":[2.5,"x"]}],"a":{"k":{"j":[null]}}})");
    using Documents = std::map<std::string, std::vector<nlohmann::json>>;
    // The cases run from an empty map, through a key with an empty list, to documents nested
    // inside arrays. The last one has a key that is not ASCII, a cut sequence and a document whose
    // text needs escapes.
    const std::vector<Documents> cases{
        {},
        {{"one", {}}},
        {{"one", {nested}}, {"two", {nlohmann::json::object(), nlohmann::json::array(), 0.1, "line\nbreak"}}},
        {{"deep", {nlohmann::json::array({nested, nlohmann::json::array({nested})})}}},
        {{"\xC3\xA9t\xC3\xA9", {"caf\xC3\xA9", "cut \xC3", nlohmann::json::parse(R"({"q":"\"\\"})")}}},
    };
    for (const Documents& documents : cases) {
        for (const bool pretty : {false, true}) {
            CLIJSONWriter writer(pretty);
            writer.write(documents);
            // Here the reference is nlohmann's own dump. An indent of -1 means compact, the false
            // keeps non-ASCII text as UTF-8, and the line feed is added by hand because dump
            // writes none.
            EXPECT_EQ(std::move(writer).finish(),
                      nlohmann::json(documents).dump(pretty ? 2 : -1, ' ', false,
                                                     nlohmann::json::error_handler_t::replace) +
                          "\n")
                << "pretty: " << pretty << ", "
                << nlohmann::json(documents).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        }
    }
}

TEST(CLIEnvelopeTest, SuccessAndFailureEnvelopesHaveTheirKeysInOrder) {
    const CLIInvocationResult success =
        emitSuccessEnvelope(testing::invocationOf({"logs", "path"}).command, false, ContinuousClock::now(),
                            CLIPathResult{"/r/Logs/runtime.log"});
    EXPECT_EQ(success.exitCode, CLIExitCode::success);
    EXPECT_TRUE(success.stderr.empty());
    const auto parsed = nlohmann::json::parse(success.stdout);
    // The duration is measured, so its value is taken from the output and put back into the
    // expected text; every other byte is fixed.
    const std::string expected =
        "{\"command\":\"logs.path\",\"durationMs\":" + parsed["durationMs"].dump() +
        ",\"ok\":true,\"result\":{\"path\":\"/r/Logs/runtime.log\"},\"schemaVersion\":1}\n";
    EXPECT_EQ(success.stdout, expected);

    // Empty details are still written as an empty object, while an error without guidance gets no
    // agent key, and a failure carries no duration.
    EXPECT_EQ(
        writeJSONEnvelope(CLIFailureEnvelope("cli", CLIError("invalid_usage", "Bad.", CLIExitCode::usage), "InkvaultApp"),
                          false),
        "{\"command\":\"cli\",\"error\":{\"code\":\"invalid_usage\",\"details\":{},\"message\":\"Bad.\"},"
        "\"ok\":false,\"schemaVersion\":1}\n");
    const std::string withAgent = writeJSONEnvelope(
        CLIFailureEnvelope("source.add", CLIError::bundledAppRequired("source.add"), "InkvaultApp"), false);
    // Without an agent key the first search gives npos, the largest position, and the comparison
    // fails, so this checks presence as well as order.
    EXPECT_LT(withAgent.find("\"agent\""), withAgent.find("\"code\""));
}

TEST(CLIEnvelopeTest, StreamLinesHaveTheirKeysInOrder) {
    EXPECT_EQ(writeJSONEnvelope(CLINDJSONFinishedEnvelope{"finished", 1, "logs.tail", "timeout", 0}, false),
              "{\"command\":\"logs.tail\",\"emittedCount\":0,\"reason\":\"timeout\",\"schemaVersion\":1,"
              "\"type\":\"finished\"}\n");
    // 1714557600 seconds are 19844 days and 36000 seconds after the epoch, which is ten o'clock on
    // 2024-05-01. A whole second is written without a fraction.
    EXPECT_EQ(writeJSONEnvelope(CLINDJSONHeartbeatEnvelope{"heartbeat", 1, "events.watch", Date(1714557600)},
                                false),
              "{\"command\":\"events.watch\",\"schemaVersion\":1,\"time\":\"2024-05-01T10:00:00Z\","
              "\"type\":\"heartbeat\"}\n");
    // The middle member of the context is empty and leaves no key behind, not even a null.
    EXPECT_EQ(
        writeJSONEnvelope(CLINDJSONStartedEnvelope<CLIWatchContext>{"started", 1, "logs.tail", {3, {}, 10.5}},
                          false),
        "{\"command\":\"logs.tail\",\"context\":{\"limit\":3,\"timeoutSeconds\":10.5},\"schemaVersion\":1,"
        "\"type\":\"started\"}\n");
}

TEST(CLIEnvelopeTest, DurationsAreWholeMillisecondsTruncated) {
    using namespace std::chrono;
    // 999.9 milliseconds give 999; rounding to the nearest would give 1000.
    EXPECT_EQ(durationMilliseconds(microseconds(999'900)), 999);
    EXPECT_EQ(durationMilliseconds(seconds(2)), 2000);
    EXPECT_EQ(durationMilliseconds(microseconds(1'234'500)), 1234);
    EXPECT_EQ(durationMilliseconds(microseconds(999)), 0);
    EXPECT_EQ(durationMilliseconds(microseconds(1'999)), 1);
}

}  // namespace
}  // namespace inkvault
