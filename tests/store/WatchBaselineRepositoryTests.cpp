#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "InkvaultCore/store/WatchBaselineRepository.hpp"
#include "tests/support/RepositoryTestSupport.hpp"

namespace inkvault {
namespace {

using testing::RepositoryFixture;
using testing::uuidNumber;

TEST(WatchBaselineRepositoryTest, KeepsTheFirstPassAndWhatWasAccountedForPerSource) {
    RepositoryFixture fixture;
    const WatchBaselineRepository repository(fixture.store());
    const UUID source = uuidNumber(1);
    const UUID other = uuidNumber(2);
    // A Linux file name is bytes: one that is not UTF-8 reads back as it was written.
    const std::string odd = "/w/AutoRecovery save of Caf\xE9.asd";
    EXPECT_EQ(repository.baseline(source), std::nullopt);

    // A first pass over an empty folder is remembered too: a file that appears later is new.
    repository.seed(other, "/elsewhere", {}, Date(5));
    EXPECT_EQ(repository.baseline(other), (WatchBaseline{"/elsewhere", {}}));

    repository.seed(source, "/w", {{"/w/a.asd", "1|1"}, {odd, "2|2"}}, Date(10));
    repository.record(source, "/w/b.asd", "3|3", Date(11));
    repository.record(source, "/w/a.asd", "1|9", Date(12));
    EXPECT_EQ(repository.baseline(source),
              (WatchBaseline{"/w", {{"/w/a.asd", "1|9"}, {"/w/b.asd", "3|3"}, {odd, "2|2"}}}));
    repository.forget(source, {odd, "/w/never.asd"});
    EXPECT_EQ(repository.baseline(source), (WatchBaseline{"/w", {{"/w/a.asd", "1|9"}, {"/w/b.asd", "3|3"}}}));

    // Another process seeding the same folder adds what it found; another folder starts afresh.
    repository.seed(source, "/w", {{"/w/c.asd", "4|4"}}, Date(20));
    EXPECT_EQ(repository.baseline(source)->fingerprints.size(), 3u);
    repository.seed(source, "/v", {{"/v/a.asd", "5|5"}}, Date(30));
    EXPECT_EQ(repository.baseline(source), (WatchBaseline{"/v", {{"/v/a.asd", "5|5"}}}));
    EXPECT_EQ(fixture.scalar("SELECT seeded_at FROM watch_baseline WHERE source_id = '" +
                             source.uuidString() + "';"),
              "30.0");
    EXPECT_EQ(repository.baseline(other), (WatchBaseline{"/elsewhere", {}}));
}

}  // namespace
}  // namespace inkvault
