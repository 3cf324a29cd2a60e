#pragma once

#include <functional>
#include <stop_token>
#include <string>

#include "InkvaultCore/store/MetadataStore.hpp"

namespace inkvault::testing {

/// A view whose one row is a count over an endless recursive sequence: reading it never ends until
/// the statement is interrupted.
inline constexpr const char* endlessViewScript =
    "CREATE VIEW IF NOT EXISTS endless AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) "
    "SELECT count(*) AS c FROM n;";

/// A trigger that makes `timing` (such as "BEFORE DELETE" or "AFTER UPDATE") on `table` read the
/// endless view, so the statement of the code under test that fires it runs until it is
/// interrupted. Run `endlessViewScript` first.
std::string endlessTriggerScript(const std::string& name, const std::string& timing,
                                 const std::string& table);

/// Runs `work` on a thread of its own, lets it work for a moment (so that it is inside its long
/// statement), requests a stop through the token it was given, and waits for it to end. Returns
/// "cancelled" when it threw `CancellationError`, "finished" when it returned, and the text of any
/// other exception. When the work goes on long after the stop, its statement is interrupted
/// directly so that the test ends, and a failure is recorded.
std::string stopWhileRunning(MetadataStore& store, const std::function<void(std::stop_token)>& work);

}  // namespace inkvault::testing
