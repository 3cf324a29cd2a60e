#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "InkvaultApp/app/CLISnapshotPreviewMode.hpp"
#include "InkvaultCore/model/EnumTable.hpp"
#include "InkvaultCore/model/ProtectedActionRequest.hpp"
#include "InkvaultCore/model/StagedCandidate.hpp"
#include "platform/Date.hpp"
#include "platform/UUID.hpp"

namespace inkvault {

struct CLICommandMetadata;

/// The commands of the command line (`CLICommandCase.hpp`). Declared here without its cases so that
/// only a file that names a case compiles them, and a new case rebuilds only those files.
enum class CLICommandCase;

/// Text that the user typed (a path), compared by canonical equivalence: a precomposed and a
/// decomposed accent are the same text; the bytes are kept exactly as given.
struct CLIText {
    std::string value;

    bool operator==(const CLIText& other) const;
};

/// The values the payload cases carry. A count is at least 1; an optional field is absent exactly
/// when its option was not given.
namespace CLIPayload {

struct Limit {
    std::int64_t limit = 20;
    bool operator==(const Limit&) const = default;
};
struct Stream {
    std::optional<std::int64_t> limit;
    std::optional<Date> since;
    bool operator==(const Stream&) const = default;
};
struct Source {
    UUID sourceID;
    bool operator==(const Source&) const = default;
};
struct OptionalPath {
    std::optional<CLIText> path;
    bool operator==(const OptionalPath&) const = default;
};
struct SourcePath {
    UUID sourceID;
    std::optional<CLIText> path;
    bool operator==(const SourcePath&) const = default;
};
struct History {
    UUID historyID;
    bool operator==(const History&) const = default;
};
struct Snapshot {
    UUID snapshotID;
    bool operator==(const Snapshot&) const = default;
};
struct SnapshotPreview {
    UUID historyID;
    UUID snapshotID;
    CLISnapshotPreviewMode mode = CLISnapshotPreviewMode::full;
    bool operator==(const SnapshotPreview&) const = default;
};
struct SnapshotRestoreCopy {
    UUID snapshotID;
    std::optional<CLIText> destinationPath;
    bool operator==(const SnapshotRestoreCopy&) const = default;
};
struct StagedCandidates {
    std::optional<StagedCandidateStatus> status;
    std::optional<std::int64_t> limit;
    bool operator==(const StagedCandidates&) const = default;
};
struct ProtectedActions {
    std::optional<ProtectedActionStatus> status;
    std::optional<std::int64_t> limit;
    bool operator==(const ProtectedActions&) const = default;
};

}  // namespace CLIPayload

/// One command of the command line with the values it needs. Only the argument parser makes them;
/// the dispatcher runs the handler of the case's row, which reads the payload of that case.
class CLICommand {
  public:
    using Payload =
        std::variant<std::monostate, CLIPayload::Limit, CLIPayload::Stream, CLIPayload::Source,
                     CLIPayload::OptionalPath, CLIPayload::SourcePath, CLIPayload::History,
                     CLIPayload::Snapshot, CLIPayload::SnapshotPreview, CLIPayload::SnapshotRestoreCopy,
                     CLIPayload::StagedCandidates, CLIPayload::ProtectedActions>;

    /// A case without a payload. Throws `std::invalid_argument` for a case that needs one.
    explicit CLICommand(CLICommandCase commandCase);
    /// A case with its payload. Throws `std::invalid_argument` when the payload is not that case's.
    CLICommand(CLICommandCase commandCase, Payload payload);

    CLICommandCase commandCase() const { return commandCase_; }
    const Payload& payload() const { return payload_; }
    /// The payload of this case; `std::bad_variant_access` for another payload type.
    template <class P>
    const P& as() const {
        return std::get<P>(payload_);
    }

    /// The dotted identifier ("snapshot.restoreCopy"); depends on the case only.
    std::string_view commandID() const;
    /// A copy of the command's catalogue row; depends on the case only.
    CLICommandMetadata metadata() const;

    bool operator==(const CLICommand&) const = default;

  private:
    CLICommandCase commandCase_;
    Payload payload_;
};

/// The payload type index (in `CLICommand::Payload`) that a case carries, as its row reads it.
std::size_t payloadIndex(CLICommandCase commandCase);

/// The index of payload type `P` in `CLICommand::Payload`.
template <class P>
constexpr std::size_t payloadIndexOf() {
    constexpr std::array<bool, std::variant_size_v<CLICommand::Payload>> matches =
        []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<bool, sizeof...(I)>{
            std::is_same_v<P, std::variant_alternative_t<I, CLICommand::Payload>>...};
    }
    (std::make_index_sequence<std::variant_size_v<CLICommand::Payload>>{});
    for (std::size_t i = 0; i < matches.size(); ++i) {
        if (matches[i]) {
            return i;
        }
    }
    throw "not a payload type";
}

/// The flags that may accompany any command.
struct CLIGlobalOptions {
    /// Greater than 0; absent unless `--timeout` was given.
    std::optional<Seconds> timeoutSeconds;
    bool interactive = false;
    bool pretty = false;
    bool noOpen = false;
    bool force = false;

    bool operator==(const CLIGlobalOptions&) const = default;
};

/// One command-line run: the command and its global options.
struct CLIInvocation {
    CLICommand command;
    CLIGlobalOptions options;

    /// Parses the argument vector (program path first). Throws `CLIError` (exit class `usage`).
    static CLIInvocation fromArguments(const std::vector<std::string>& arguments);

    bool operator==(const CLIInvocation&) const = default;
};

}  // namespace inkvault
