/*
 * Works on paths purely as text, so a path need not exist and no link is followed. The functions
 * for components and extensions cut trailing slashes first, so "/a/b/" and "/a/b" give the same
 * answer, while `standardizedPath` rebuilds the path from its components. Results are new strings
 * that don't depend on the caller's text.
 */
#include "platform/PathUtilities.hpp"

#include <vector>

namespace inkvault {
namespace {

std::string_view trimmingTrailingSlashes(std::string_view path) {
    // The size check spares the last character, so "///" shrinks to "/" and not to an empty,
    // relative path.
    while (path.size() > 1 && path.back() == '/') {
        path.remove_suffix(1);
    }
    return path;
}

}  // namespace

std::string lastPathComponent(std::string_view path) {
    path = trimmingTrailingSlashes(path);
    if (path == "/") {
        return "/";
    }
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string deletingLastPathComponent(std::string_view path) {
    path = trimmingTrailingSlashes(path);
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) {
        return "";
    }
    if (slash == 0) {
        return "/";
    }
    // Doubled slashes leave one at the end of the cut: "/a//b" is cut to "/a/" and trimmed to
    // "/a".
    return std::string(trimmingTrailingSlashes(path.substr(0, slash)));
}

std::string pathExtension(std::string_view path) {
    const std::string name = lastPathComponent(path);
    const auto dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

std::string deletingPathExtension(std::string_view path) {
    path = trimmingTrailingSlashes(path);
    const auto slash = path.rfind('/');
    const auto dot = path.rfind('.');
    // A dot before the last slash belongs to a directory: "/a.b/c" comes back whole.
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
        return std::string(path);
    }
    return std::string(path.substr(0, dot));
}

std::string appendingPathComponent(std::string_view path, std::string_view component) {
    std::string result(trimmingTrailingSlashes(path));
    // Slashes in front of the component would double the separator, or make the result absolute
    // when `path` is empty.
    while (!component.empty() && component.front() == '/') {
        component.remove_prefix(1);
    }
    if (result.empty()) {
        return std::string(component);
    }
    if (result.back() != '/') {
        result += '/';
    }
    return result + std::string(component);
}

std::string standardizedPath(std::string_view path) {
    const bool absolute = !path.empty() && path.front() == '/';
    std::vector<std::string_view> components;
    std::size_t start = 0;
    // Reaching `path.size()` yields one last empty component, which is skipped; `start` then
    // passes the size and the loop ends, also for an empty path.
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        const auto component = path.substr(start, end - start);
        if (component.empty() || component == ".") {
            // skipped
        } else if (component == "..") {
            // A kept ".." can't be cancelled by the next one: "a/../../b" drops "a", keeps the
            // second ".." and gives "../b", where "/a/../../b" gives "/b".
            if (!components.empty() && components.back() != "..") {
                components.pop_back();
            } else if (!absolute) {
                components.push_back(component);
            }
        } else {
            components.push_back(component);
        }
        start = end + 1;
    }
    std::string result = absolute ? "/" : "";
    for (std::size_t i = 0; i < components.size(); ++i) {
        if (i > 0) {
            result += '/';
        }
        result += components[i];
    }
    return result;
}

}  // namespace inkvault
