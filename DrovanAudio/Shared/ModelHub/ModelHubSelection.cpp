// ModelHub: which listed entries a download takes.
#include <algorithm>

#include "Shared/ModelHub/ModelHub.h"

namespace drovan {
namespace {

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}
bool startsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// The slash is part of the test, so with sub-path "v2" the path "v2/enc.mlmodelc" becomes
// "enc.mlmodelc" while "v2b/enc.mlmodelc" comes back unchanged.
std::string stripSubPath(const std::string& p, const std::optional<std::string>& subPath) {
  if (subPath && startsWith(p, *subPath + "/")) return p.substr(subPath->size() + 1);
  return p;
}

}  // namespace

// ---- Selection rules ----

namespace {
// Bundles are directories, so the entries inside one count as well: "enc.mlmodelc/weights/w.bin"
// matches through ".mlmodelc/".
bool isBundlePath(const std::string& p) {
  return endsWith(p, ".mlmodelc") || endsWith(p, ".mlpackage") ||
         p.find(".mlmodelc/") != std::string::npos || p.find(".mlpackage/") != std::string::npos;
}
}  // namespace

bool ModelHub::shouldInclude(const std::string& p, bool isDirectory,
                             const std::optional<std::string>& subPath,
                             const std::vector<std::string>& prefixes, bool includeRootMetadata) {
  const auto any = [&](auto pred) { return std::any_of(prefixes.begin(), prefixes.end(), pred); };
  const bool bundle = isBundlePath(p);
  if (isDirectory) {
    if (!subPath) {
      if (prefixes.empty()) return true;
      // Prefixes are tested both ways: with prefix "a/enc.mlmodelc/", directory "a" passes as a
      // parent of the prefix, and "a/enc.mlmodelc/weights" passes as lying below it.
      return any([&](const std::string& a) { return startsWith(p, a) || startsWith(a, p + "/"); });
    }
    // A bundle must match a prefix even inside the sub-path; the looser rule below would accept
    // every bundle there. The added slash lets directory "enc.mlmodelc" match prefix
    // "enc.mlmodelc/".
    if (bundle && !prefixes.empty()) {
      return any(
          [&](const std::string& a) { return startsWith(p + "/", a) || startsWith(a, p + "/"); });
    }
    return p == *subPath || startsWith(p, *subPath + "/") ||
           any([&](const std::string& a) { return startsWith(p, a) || startsWith(a, p + "/"); });
  }
  if (!subPath) {
    if (prefixes.empty()) return true;
    if (any([&](const std::string& a) { return startsWith(p, a) || a == p + "/"; })) return true;
    return includeRootMetadata && (endsWith(p, ".json") || endsWith(p, ".txt"));
  }
  if (!startsWith(p, *subPath + "/")) return false;
  if (prefixes.empty() || any([&](const std::string& a) { return startsWith(p, a); })) return true;
  // Small companion files under the sub-path pass on their extension alone. Files inside a bundle
  // do not, so a .json of a bundle nobody asked for stays out.
  return !bundle && (endsWith(p, ".json") || endsWith(p, ".model") || endsWith(p, ".bin"));
}

bool ModelHub::shouldIncludeLegacy(const std::string& p, bool isDirectory,
                                   const std::optional<std::string>& subPath,
                                   const NameSet& bundles, const NameSet& files) {
  const std::string r = stripSubPath(p, subPath);
  for (const auto& b : bundles) {
    // An empty bundle name selects everything. A directory also passes when it is a parent of a
    // wanted bundle.
    if (b.empty() || r == b || startsWith(r, b + "/") || (isDirectory && startsWith(b, r + "/"))) {
      return true;
    }
  }
  if (files.count(r)) return true;
  if (isDirectory) {
    for (const auto& f : files) {
      if (startsWith(f, r + "/")) return true;
    }
  }
  return false;
}

ModelHub::NameSet ModelHub::missingPlainNames(const NameSet& required,
                                              const NameSet& listedFileNames) {
  NameSet missing;
  for (const auto& name : required) {
    // Bundles never appear as single files in a listing, so they are not reported missing here.
    if (endsWith(name, ".mlmodelc") || endsWith(name, ".mlpackage")) continue;
    const auto slash = name.rfind('/');
    // Only the last component is compared: "a/vocab.json" counts as present when "vocab.json" is
    // listed, whatever its folder.
    const std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
    if (!listedFileNames.count(last)) missing.insert(name);
  }
  return missing;
}

ModelHub::NameSet ModelHub::topLevelNames(const NameSet& names) {
  NameSet top;
  for (const auto& n : names) {
    if (n.find('/') == std::string::npos) top.insert(n);
  }
  return top;
}

}  // namespace drovan
