/*
 * Gives each binding state a short title and a longer explanation to show to the user. Both
 * functions return views of string literals, so the results stay valid after the call.
 */
#include "InkvaultCore/model/History.hpp"

namespace inkvault {

std::string_view displayName(BindingState state) {
    switch (state) {
        case BindingState::highConfidence:
            return "Same Document";
        case BindingState::lowConfidence:
            return "Grouped by Name";
        case BindingState::unbound:
            return "Standalone";
    }
    // Reached only by a value that is none of the enumerators, such as one cast from a number; the
    // result is then empty text.
    return {};
}

std::string_view explanation(BindingState state) {
    switch (state) {
        case BindingState::highConfidence:
            return "Quillstash found stronger evidence that these snapshots belong to the same document.";
        case BindingState::lowConfidence:
            return "Quillstash grouped these snapshots by repeated recovery-file naming from the same watched folder. "
                   "This is currently the normal path for many Office recovery captures.";
        case BindingState::unbound:
            return "Quillstash kept this snapshot, but it did not have enough stable naming evidence to group it "
                   "with other versions.";
    }
    return {};
}

}  // namespace inkvault
