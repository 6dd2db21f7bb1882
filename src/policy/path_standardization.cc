/*
 * Reduces a path to its standard form by text alone, through a list of components. standardizePath
 * cuts the path, after the current directory for a relative one, into that list and joins it again
 * with slashes. standardizedPath asks isStandard first, so a path already in that form skips the
 * rebuild.
 */
#include "policy/path_standardization.h"

#include <vector>

namespace ulmik::policy {
namespace {

// Appends to what the list already holds, so ".." in a relative path can remove components of the
// current directory: "../x" from "/a/b" gives "/a/x". The list holds views, so both texts must
// outlive it.
void appendComponents(std::string_view path, std::vector<std::string_view>& components) {
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view component = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (component.empty() || component == ".") {
      continue;
    }
    if (component == "..") {
      if (!components.empty()) {
        components.pop_back();
      }
      continue;
    }
    components.push_back(component);
  }
}

// Standardisation would give the path back unchanged.
bool isStandard(std::string_view path) {
  if (path.empty() || path.front() != '/') {
    return false;
  }
  std::string_view rest = path.substr(1);
  // The root alone is standard; after any other trailing slash the last component is empty and the
  // loop answers false.
  if (rest.empty()) {
    return true;
  }
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::string_view component = rest.substr(0, slash);
    if (component.empty() || component == "." || component == "..") {
      return false;
    }
    if (slash == std::string_view::npos) {
      return true;
    }
    rest.remove_prefix(slash + 1);
  }
}

}  // namespace

std::string_view standardizedPath(std::string_view path, std::string_view currentDirectory, std::string& storage) {
  if (isStandard(path)) {
    return path;
  }
  storage = standardizePath(path, currentDirectory);
  return storage;
}

std::string standardizePath(std::string_view path, std::string_view currentDirectory) {
  if (path.empty()) {
    return {};
  }
  std::vector<std::string_view> components;
  if (path.front() != '/') {
    appendComponents(currentDirectory, components);
  }
  appendComponents(path, components);
  std::string standardized;
  standardized.reserve(path.size() + (path.front() == '/' ? 0 : currentDirectory.size() + 1));
  for (const std::string_view component : components) {
    standardized += '/';
    standardized += component;
  }
  // An empty list stands for the root, as for "/a/..".
  return standardized.empty() ? std::string("/") : standardized;
}

}  // namespace ulmik::policy
