#include <cmath>
#include <limits>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "InkvaultApp/cli/CLIEnvelopes.hpp"
#include "InkvaultApp/cli/CLIResultRecords.hpp"
#include "tests/cli/CLITestSupport.hpp"

namespace inkvault {
namespace {

TEST(CLIJSONWriterTest, KeysAreSortedAtEveryDepthAndEveryDocumentEndsWithOneLineFeed) {
    const auto document =
        nlohmann::json::parse(R"({"zeta":{"beta":{"z":1,"a":[{"y":true,"b":null}]},"alpha":"x"},
                                                    "alpha":[],"mid":{}})");
    EXPECT_EQ(writeJSONDocument(document, false),
              "{\"alpha\":[],\"mid\":{},\"zeta\":{\"alpha\":\"x\",\"beta\":{\"a\":[{\"b\":null,\"y\":true}],"
              "\"z\":1}}}\n");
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
    for (const double value : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        const CLIWatchContext context{std::nullopt, std::nullopt, value};
        EXPECT_THROW(writeJSONEnvelope(context, false), CLIJSONEncodingError);
    }
    // A cut UTF-8 sequence from an argument is written as U+FFFD rather than failing the output.
    const CLIError error = CLIError::unknownCommand("caf\xC3 \xFF");
    EXPECT_EQ(nlohmann::json::parse(
                  writeJSONEnvelope(CLIFailureEnvelope("cli", error), false))["error"]["details"]["syntax"],
              "caf\xEF\xBF\xBD \xEF\xBF\xBD");
}

TEST(CLIEnvelopeTest, SuccessAndFailureEnvelopesHaveTheirKeysInOrder) {
    const CLIInvocationResult success =
        emitSuccessEnvelope(testing::invocationOf({"logs", "path"}).command, false, ContinuousClock::now(),
                            CLIPathResult{"/r/Logs/runtime.log"});
    EXPECT_EQ(success.exitCode, CLIExitCode::success);
    EXPECT_TRUE(success.stderr.empty());
    const auto parsed = nlohmann::json::parse(success.stdout);
    const std::string expected =
        "{\"command\":\"logs.path\",\"durationMs\":" + parsed["durationMs"].dump() +
        ",\"ok\":true,\"result\":{\"path\":\"/r/Logs/runtime.log\"},\"schemaVersion\":1}\n";
    EXPECT_EQ(success.stdout, expected);

    EXPECT_EQ(
        writeJSONEnvelope(CLIFailureEnvelope("cli", CLIError("invalid_usage", "Bad.", CLIExitCode::usage)),
                          false),
        "{\"command\":\"cli\",\"error\":{\"code\":\"invalid_usage\",\"details\":{},\"message\":\"Bad.\"},"
        "\"ok\":false,\"schemaVersion\":1}\n");
    const std::string withAgent = writeJSONEnvelope(
        CLIFailureEnvelope("source.add", CLIError::bundledAppRequired("source.add")), false);
    EXPECT_LT(withAgent.find("\"agent\""), withAgent.find("\"code\""));
}

TEST(CLIEnvelopeTest, StreamLinesHaveTheirKeysInOrder) {
    EXPECT_EQ(writeJSONEnvelope(CLINDJSONFinishedEnvelope{"finished", 1, "logs.tail", "timeout", 0}, false),
              "{\"command\":\"logs.tail\",\"emittedCount\":0,\"reason\":\"timeout\",\"schemaVersion\":1,"
              "\"type\":\"finished\"}\n");
    EXPECT_EQ(writeJSONEnvelope(CLINDJSONHeartbeatEnvelope{"heartbeat", 1, "events.watch", Date(1714557600)},
                                false),
              "{\"command\":\"events.watch\",\"schemaVersion\":1,\"time\":\"2024-05-01T10:00:00Z\","
              "\"type\":\"heartbeat\"}\n");
    EXPECT_EQ(
        writeJSONEnvelope(CLINDJSONStartedEnvelope<CLIWatchContext>{"started", 1, "logs.tail", {3, {}, 10.5}},
                          false),
        "{\"command\":\"logs.tail\",\"context\":{\"limit\":3,\"timeoutSeconds\":10.5},\"schemaVersion\":1,"
        "\"type\":\"started\"}\n");
}

TEST(CLIEnvelopeTest, DurationsAreWholeMillisecondsTruncated) {
    using namespace std::chrono;
    EXPECT_EQ(durationMilliseconds(microseconds(999'900)), 999);
    EXPECT_EQ(durationMilliseconds(seconds(2)), 2000);
    EXPECT_EQ(durationMilliseconds(microseconds(1'234'500)), 1234);
    EXPECT_EQ(durationMilliseconds(microseconds(999)), 0);
    EXPECT_EQ(durationMilliseconds(microseconds(1'999)), 1);
}

}  // namespace
}  // namespace inkvault
