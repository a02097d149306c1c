/*
 * Brings the files of one manifest to disk: what is already there is skipped, missing parts are
 * downloaded in parallel tasks, and each unfinished file is then joined from its parts. A part's
 * bytes sit in a ".partial" file until size and digest match, move to the part's cache name, and
 * are copied into an ".incomplete" file that is moved to the target. The download tasks and the
 * reporter share one Meter. Setup holds references, so the caller's objects must outlive the
 * PartTransfers.
 */
#include "Fetcher/PartTransfers.h"

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "Fetcher/PartWriter.h"
#include "cryptokit/SHA256.h"
#include "dispatch/Task.h"
#include "dispatch/TaskGroup.h"
#include "foundation/FileError.h"
#include "foundation/FileHandle.h"
#include "foundation/FileManager.h"
#include "platform/Error.h"
#include "urlsession/URLError.h"
#include "urlsession/URLRequest.h"
#include "urlsession/URLSession.h"

namespace parlune {

namespace fs = std::filesystem;
using foundation::FileManager;
using urlsession::URL;
using urlsession::URLError;

namespace {

constexpr std::size_t kChunkSize = 8 * 1024 * 1024;

// Must not throw, since TemporaryFileGuard's destructor calls it.
void removeQuietly(const fs::path& path) noexcept {
  try {
    FileManager::removeItemIfExists(path);
  } catch (...) {
    // Whatever stays behind is planned from, or replaced, by the next fetch.
  }
}

// The size of a regular file, none when it is missing or not a file.
std::optional<std::int64_t> regularFileSize(const fs::path& path) {
  if (!FileManager::isRegularFile(path)) return std::nullopt;
  try {
    return static_cast<std::int64_t>(FileManager::fileSize(path));
  } catch (const foundation::FileError&) {
    return std::nullopt;
  }
}

// Appends instead of replacing, so "a.bin" becomes "a.bin.partial" and "a.bin" and "a.txt" keep
// separate temporary files.
fs::path withExtension(fs::path path, const char* extension) {
  path += ".";
  path += extension;
  return path;
}

// Removes a file under construction unless it was handed over.
class TemporaryFileGuard {
 public:
  explicit TemporaryFileGuard(fs::path path) : path_(std::move(path)) {}
  ~TemporaryFileGuard() {
    if (!released_) removeQuietly(path_);
  }
  TemporaryFileGuard(const TemporaryFileGuard&) = delete;
  TemporaryFileGuard& operator=(const TemporaryFileGuard&) = delete;
  void release() { released_ = true; }

 private:
  fs::path path_;
  bool released_ = false;
};

}  // namespace

PartTransfers::PartTransfers(Setup setup) : setup_(setup), cache_(setup.folder / ".parts") {}

fs::path PartTransfers::cacheFile(const ModelFetcher::Part& part) const {
  return cache_ / ModelFetcher::cacheName(part.key);
}

void PartTransfers::report(double fraction) const {
  if (setup_.onProgress) setup_.onProgress(fraction);
}

bool PartTransfers::cachedPartIsValid(const ModelFetcher::Part& part) const {
  const fs::path cached = cacheFile(part);
  // A missing file yields none, which equals no size, not even 0, so an empty part still needs its
  // file in the cache for assemble to open.
  if (regularFileSize(cached) != part.size) return false;
  // A part left by an earlier fetch may belong to an older manifest of the variant: the right
  // size alone does not make it this part.
  const auto token = dispatch::Task::currentToken();
  try {
    return cryptokit::sha256OfFile(cached, &token) == part.sha256;
  } catch (const std::exception& error) {
    // Taken as false, a cancellation would merely queue the part for download and planning would
    // go on.
    if (platform::isCancellation(error)) throw;
    return false;
  }
}

void PartTransfers::run() {
  const auto& manifest = setup_.manifest;
  // Declared before the reporter, which refers to it: locals are destroyed in reverse order, so
  // the reporter has ended before the meter goes.
  Meter meter(manifest.bytes);

  std::vector<const ModelFetcher::Entry*> assembly;
  std::vector<const ModelFetcher::Part*> downloads;
  for (const auto& entry : manifest.files) {
    if (regularFileSize(setup_.folder / entry.path) == entry.size) {
      meter.addFinished(entry.size);
      continue;
    }
    assembly.push_back(&entry);
    for (const auto& part : entry.parts) {
      if (cachedPartIsValid(part)) {
        meter.addFinished(part.size);
      } else {
        downloads.push_back(&part);
      }
    }
  }
  report(meter.fraction());

  const auto interval = setup_.options.reportInterval;
  const auto& onProgress = setup_.onProgress;
  // Destroying the handle cancels the reporter and waits for it, on success and failure alike.
  auto reporter = dispatch::TaskHandle<void>::run([&meter, &onProgress, interval] {
    const auto token = dispatch::Task::currentToken();
    while (!token.isCancelled()) {
      try {
        dispatch::Task::sleep(interval, token);
      } catch (const platform::CancellationError&) {
        // Cut short: the report still goes out.
      }
      if (onProgress) onProgress(meter.fraction());
    }
  });

  if (!downloads.empty()) {
    dispatch::TaskGroup<void> group(ModelFetcher::maxConcurrentParts);
    for (const auto* part : downloads) {
      group.addTask([this, part, &meter] { runPart(*part, meter); });
    }
    group.waitForAll();
  }

  for (const auto* entry : assembly) assemble(*entry);

  // Reached only when the whole assembly list is done; an exception earlier leaves the cache for
  // the next fetch to plan from.
  removeQuietly(cache_);
  report(1.0);
}

// Tries the part until it is verified, moving one site on after each failure: with two sites the
// attempts go to 0, 1, 0, 1 and so on. The site list must not be empty.
void PartTransfers::runPart(const ModelFetcher::Part& part, Meter& meter) const {
  const auto token = dispatch::Task::currentToken();
  const auto& sites = setup_.sites;
  std::size_t site = 0;
  for (int attemptNumber = 0;; ++attemptNumber) {
    try {
      token.checkCancellation();
      if (attemptNumber > 0) {
        dispatch::Task::sleep(setup_.options.retryDelay(attemptNumber), token);
      }
      attempt(ModelFetcher::resourceURL(sites[site], setup_.variant, part.key), part, meter);
      return;
    } catch (...) {
      const auto error = std::current_exception();
      // A cancelled transfer can surface as another error, so the token is asked as well;
      // otherwise, on the last attempt, that error would reach the caller in place of the
      // cancellation.
      if (platform::isCancellation(error) || token.isCancelled()) {
        throw platform::CancellationError();
      }
      if (attemptNumber + 1 >= ModelFetcher::maxAttempts) throw;
      site = (site + 1) % sites.size();
    }
  }
}

void PartTransfers::attempt(const URL& url, const ModelFetcher::Part& part, Meter& meter) const {
  const fs::path cached = cacheFile(part);
  const fs::path partial = withExtension(cached, "partial");

  std::optional<std::int64_t> have = regularFileSize(partial);
  // More bytes than the part has cannot be a prefix of it, so the transfer starts over.
  if (have && *have > part.size) {
    removeQuietly(partial);
    have.reset();
  }
  // A missing partial file is fetched even for an empty part, so that there is a file to
  // verify and promote.
  if (!have || *have < part.size) {
    // A part of 100 bytes with 40 on disk resumes at 40; with all 100 on disk the transfer is
    // skipped and only the check runs.
    download(url, partial, have.value_or(0), part.size,
             [&meter, &key = part.key](std::int64_t bytes) { meter.setActive(key, bytes); });
  }

  // Measured on disk, since a transfer that ended without an error may still have been short.
  const std::int64_t now = regularFileSize(partial).value_or(0);
  meter.setActive(part.key, now);
  const auto token = dispatch::Task::currentToken();
  if (now != part.size || cryptokit::sha256OfFile(partial, &token) != part.sha256) {
    // Bytes that failed the check must not be resumed, so the next attempt starts at 0. When
    // download throws instead, the partial file stays and is continued.
    removeQuietly(partial);
    meter.setActive(part.key, 0);
    throw URLError(URLError::Code::cannotDecodeContentData, url.absoluteString());
  }

  // A cached file that failed its check during planning may still hold this name.
  removeQuietly(cached);
  FileManager::moveItem(partial, cached);
  meter.promote(part.key, part.size);
}

void PartTransfers::download(const URL& url, const fs::path& partial, std::int64_t offset,
                             std::int64_t size,
                             const std::function<void(std::int64_t)>& received) const {
  urlsession::URLRequest request(url, setup_.options.partTimeout);
  if (offset > 0) request.setValue("bytes=" + std::to_string(offset) + "-", "Range");
  auto writer = std::make_shared<PartWriter>(partial, offset, size, received);
  urlsession::URLSession session(setup_.config);
  const auto transportError = session.stream(request, writer, dispatch::Task::currentToken());
  session.finishTasksAndInvalidate();
  // The writer's outcome already covers the transport's error; transportError matters only if the
  // transfer ended without reaching didComplete.
  if (writer->completed()) {
    if (auto error = writer->outcome()) std::rethrow_exception(error);
    return;
  }
  if (transportError) throw *transportError;
}

void PartTransfers::assemble(const ModelFetcher::Entry& entry) const {
  dispatch::Task::checkCancellation();
  const fs::path target = setup_.folder / entry.path;
  FileManager::createDirectory(target.parent_path(), true);
  const fs::path temporary = withExtension(target, "incomplete");
  removeQuietly(temporary);
  TemporaryFileGuard guard(temporary);
  {
    auto output = foundation::FileHandle::creatingTruncated(temporary);
    for (const auto& part : entry.parts) {
      auto input = foundation::FileHandle::forReading(cacheFile(part));
      for (;;) {
        const std::string chunk = input.read(kChunkSize);
        if (chunk.empty()) break;
        output.write(chunk);
      }
      input.close();
    }
    output.close();
  }
  removeQuietly(target);
  FileManager::moveItem(temporary, target);
  // Only after the move: an exception before this point makes the guard delete the temporary file.
  guard.release();
  // Manifest decoding refuses keys that share a cache file, so no other entry needs these. If a
  // later file fails, the next run skips this one by its size.
  for (const auto& part : entry.parts) removeQuietly(cacheFile(part));
}

}  // namespace parlune
