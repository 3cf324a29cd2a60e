#pragma once

#include <string>
#include <string_view>

namespace inkvault {

/// Text operations on file-system paths, as the rest of the system reads them.

/// The last component ("b" of "/a/b" and of "/a/b/"); "/" for the root; empty for an empty path.
std::string lastPathComponent(std::string_view path);

/// The path without its last component ("/a" of "/a/b"; "/" of "/a"; empty for a bare name).
std::string deletingLastPathComponent(std::string_view path);

/// The text after the last "." of the last component, or empty when the component has no ".".
std::string pathExtension(std::string_view path);

/// The path with the extension of its last component and its "." removed.
std::string deletingPathExtension(std::string_view path);

/// Joins two paths with exactly one "/" between them.
std::string appendingPathComponent(std::string_view path, std::string_view component);

/// Removes "." components, empty components and a trailing "/", and resolves ".." against the
/// component before it (at the root of an absolute path ".." is dropped; at the start of a
/// relative path it is kept). The file system is not consulted.
std::string standardizedPath(std::string_view path);

}  // namespace inkvault
