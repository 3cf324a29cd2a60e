#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "InkvaultCore/store/MetadataStore.hpp"
#include "platform/FileManager.hpp"
#include "platform/ProcessScope.hpp"
#include "platform/ProcessTable.hpp"

namespace inkvault {

/// Who holds a lock on a storage root's database, in words. One of the storage root's own processes
/// (those of `scope` that run the application or the helper) is "a Quillstash process" with its role
/// and pid and program: "a Quillstash process (the helper, pid 812, <program>)", and likewise "the
/// hidden broker", "the window", or "the command-line run \"<its command's words>\"". Any other is
/// "another process (pid 812, <program>)", its program as far as the system shows it (from `table`,
/// else `FileManager::processProgram` of `files`), with its user when it is another user's ("…, run
/// by root (uid 0))"); "another process" when no pid is known.
std::string databaseLockHolderText(const std::optional<DatabaseLockHolder>& holder, const ProcessTable& table,
                                   const ProcessScope& scope, const FileManager& files);

/// The program of `holder`'s process as far as the system shows it (from `table`, else
/// `FileManager::processProgram` of `files`); nothing for a holder without a pid or a program that
/// cannot be told.
std::optional<std::string> holderProgram(const std::optional<DatabaseLockHolder>& holder,
                                         const ProcessTable& table, const FileManager& files);

/// Whether `holder` is one of the storage root's own processes (of `scope` in `table`) that runs the
/// application (a command-line run too) or the helper; another program, and a lock of an open file
/// description (no pid), are none.
bool isStorageRootProcess(const std::optional<DatabaseLockHolder>& holder, const ProcessTable& table,
                          const ProcessScope& scope);

/// Whether `holder` is one of the storage root's runtimes (of `scope` in `table`): its helper, a
/// hidden broker or a window of the application. Their heartbeats are judged by one rule: each
/// counts as present while its process runs and another program's hold of the database keeps its
/// heartbeat waiting, which one of them holding the database never excuses. A command-line run of
/// the root, another program and a lock of an open file description (no pid) are none.
bool isStorageRootRuntime(const std::optional<DatabaseLockHolder>& holder, const ProcessTable& table,
                          const ProcessScope& scope);

/// `lookUp()` when it finds a holder and still finds the same one after `confirmation`, looking
/// again every 50 ms: a lock taken for a moment (a writer's short transaction, the lock the last
/// connection of a process takes when it closes) is let go within it. Nothing otherwise.
std::optional<DatabaseLockHolder> confirmedLockHolder(
    const std::function<std::optional<DatabaseLockHolder>()>& lookUp, std::chrono::milliseconds confirmation);

}  // namespace inkvault
