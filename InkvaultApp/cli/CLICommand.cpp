#include "InkvaultApp/cli/CLICommand.hpp"

#include <array>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "InkvaultCore/model/UnicodeText.hpp"

namespace inkvault {

namespace {

template <class T, class Variant>
struct AlternativeIndex;

template <class T, class... Alternatives>
struct AlternativeIndex<T, std::variant<Alternatives...>> {
    static constexpr std::size_t value = [] {
        constexpr std::array<bool, sizeof...(Alternatives)> matches{std::is_same_v<T, Alternatives>...};
        for (std::size_t i = 0; i < matches.size(); ++i) {
            if (matches[i]) {
                return i;
            }
        }
        return matches.size();
    }();
};

/// The index of payload type `P` in `CLICommand::Payload`.
template <class P>
constexpr std::size_t indexOf() {
    constexpr std::size_t index = AlternativeIndex<P, CLICommand::Payload>::value;
    static_assert(index < std::variant_size_v<CLICommand::Payload>);
    return index;
}

}  // namespace

bool CLIText::operator==(const CLIText& other) const {
    return value == other.value || nfcNormalized(value) == nfcNormalized(other.value);
}

std::size_t payloadIndex(CLICommandCase commandCase) {
    using enum CLICommandCase;
    using namespace CLIPayload;
    switch (commandCase) {
        case logsRecent:
        case eventsList:
            return indexOf<Limit>();
        case logsTail:
        case eventsWatch:
            return indexOf<Stream>();
        case sourceGet:
        case sourceEnable:
        case sourceDisable:
        case sourceRemove:
        case sourceScan:
        case sourceReveal:
        case adminBrokerScanSource:
            return indexOf<Source>();
        case sourceAdd:
            return indexOf<OptionalPath>();
        case sourceReplace:
        case sourceReauthorize:
            return indexOf<SourcePath>();
        case historyGet:
        case historyDelete:
        case snapshotList:
            return indexOf<History>();
        case snapshotPreview:
            return indexOf<SnapshotPreview>();
        case snapshotOperations:
        case snapshotRecoverThroughWord:
        case snapshotRetryLatestOperation:
        case snapshotRevealLatestArtifact:
        case snapshotOpenRecoveryFolder:
            return indexOf<Snapshot>();
        case snapshotRestoreCopy:
            return indexOf<SnapshotRestoreCopy>();
        case adminStagedCandidates:
            return indexOf<StagedCandidates>();
        case adminProtectedActions:
            return indexOf<ProtectedActions>();
        default:
            return indexOf<std::monostate>();
    }
}

CLICommand::CLICommand(CLICommandCase commandCase) : CLICommand(commandCase, std::monostate{}) {}

CLICommand::CLICommand(CLICommandCase commandCase, Payload payload)
    : commandCase_(commandCase), payload_(std::move(payload)) {
    if (payload_.index() != payloadIndex(commandCase_)) {
        throw std::invalid_argument("the payload does not belong to the command");
    }
}

}  // namespace inkvault
