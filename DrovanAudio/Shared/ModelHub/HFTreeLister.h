/*
 * Declares a stateless interface that turns a repository folder into one list of RemoteFile
 * values. A listing call gets its page source as an argument, either a callable or a session, and
 * the class holds no data between calls. The response travels with the body because the link to
 * the next page is read from the response.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "Shared/ModelHub/RemoteFile.h"
#include "urlsession/HTTPURLResponse.h"
#include "urlsession/URL.h"
#include "urlsession/URLSession.h"

namespace drovan {

// Lists a hub repository's files page by page ("Link: <…>; rel=next"), descending into the
// folders the caller wants.
class HFTreeLister {
 public:
  using Page = std::pair<std::vector<std::uint8_t>, urlsession::HTTPURLResponse>;
  using FetchPage = std::function<Page(const urlsession::URL&)>;
  using Include = std::function<bool(const std::string& path, bool isDirectory)>;

  // Pages come only through the callable here, so a listing can run on prepared bytes and
  // responses without a session.
  static std::vector<RemoteFile> listTree(const std::string& repo, const std::string& revision,
                                          const std::string& path, const Include& include,
                                          const FetchPage& fetchPage);
  static std::vector<RemoteFile> listTree(const std::string& repo, const std::string& revision,
                                          const std::string& path, const Include& include,
                                          urlsession::URLSession& session);

  static Page fetchPage(const urlsession::URL& url, urlsession::URLSession& session);
  static std::optional<urlsession::URL> nextPageURL(const urlsession::HTTPURLResponse& response);
  static void ensureNotHTML(std::span<const std::uint8_t> body, const std::string& path);
};

}  // namespace drovan
