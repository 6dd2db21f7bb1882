// Lexical standardisation of an executable path, as the policy reads it.
// The file system is never consulted: symbolic links are not resolved.
#pragma once

#include <string>
#include <string_view>

namespace ulmik::policy {

// Makes `path` absolute against `currentDirectory` (itself absolute) when it
// is relative, drops "." and empty components, resolves ".." against the
// component before it (at the root it stays at the root), and drops a
// trailing "/". The empty path has no standard form and gives "".
std::string standardizePath(std::string_view path, std::string_view currentDirectory);

// The same standard form, as a view of `path` itself when it already is
// one (absolute, no empty, "." or ".." component: the common case, which
// then costs no copy), else of `storage`, which receives it.
std::string_view standardizedPath(std::string_view path, std::string_view currentDirectory, std::string& storage);

}  // namespace ulmik::policy
