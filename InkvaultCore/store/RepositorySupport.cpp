/*
 * Implements the shared helpers for matching identifiers in either letter case and for running a
 * statement over a list of any length.
 */
#include "InkvaultCore/store/RepositorySupport.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace inkvault {

void appendStoredIdentifierTexts(std::vector<SQLiteValue>& bindings, const UUID& id) {
    std::string canonical = id.uuidString();
    std::string lowerCase = canonical;
    for (char& c : lowerCase) {
        // tolower needs a value in the unsigned char range; a negative char would be undefined
        // behavior.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    bindings.emplace_back(std::move(canonical));
    bindings.emplace_back(std::move(lowerCase));
}

void executeForListInBatches(MetadataStore& store, const SQLText& head, const SQLText& tail,
                             const std::vector<SQLiteValue>& leadingBindings,
                             const std::vector<SQLiteValue>& listValues) {
    const auto runBatches = [&] {
        // With 1,200 values the slices hold 500, 500 and 200, each run with the leading bindings
        // repeated in front. An empty list never enters the loop.
        for (std::size_t start = 0; start < listValues.size(); start += listParameterBatchSize) {
            const std::size_t count = std::min(listParameterBatchSize, listValues.size() - start);
            std::vector<SQLiteValue> bindings = leadingBindings;
            const auto first = listValues.begin() + static_cast<std::ptrdiff_t>(start);
            bindings.insert(bindings.end(), first, first + static_cast<std::ptrdiff_t>(count));
            store.execute(head + SQLText::placeholders(count) + tail, bindings);
        }
    };
    // Exactly 500 values still fit one statement, which needs no transaction around it.
    if (listValues.size() <= listParameterBatchSize) {
        runBatches();
    } else {
        store.withImmediateTransaction(runBatches);
    }
}

}  // namespace inkvault
