#include "http/LoopbackHttpServer.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace testsupport {
namespace {

// The most bytes of generated body handed to the library in one write.
constexpr std::size_t kPatternRun = 1 << 20;
// How long a connection may wait for its client. A client that really went silent still ends
// well within a test's time limit, and lets stop() finish.
constexpr std::chrono::seconds kPatience{120};

// Header names compare without regard to case. The casts matter: tolower is undefined for a
// negative char.
bool namesEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The first header of that name wins when a script has several.
std::optional<std::string> headerOf(const ScriptedResponse& response, std::string_view name) {
  for (const auto& [key, value] : response.headers) {
    if (namesEqual(key, name)) return value;
  }
  return std::nullopt;
}

// Accepts a whole string of decimal digits only. "12x" leaves a rest, "-1" has no digit first and
// a value beyond 64 bits sets an error, so each of them gives none.
std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The [first, last] byte range a "Range" value asks of a body of `total` bytes: none when the
// value is not a single byte range, {1, 0} (empty) when it cannot be satisfied.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parseRange(std::string_view value,
                                                                  std::uint64_t total) {
  if (!value.starts_with("bytes=")) return std::nullopt;
  value.remove_prefix(6);
  if (value.find(',') != std::string_view::npos) return std::nullopt;
  // Splits at the first dash. With a total of 1000, "200-499" gives {200, 499}, "200-" gives {200,
  // 999} and "-300" gives {700, 999}.
  auto dash = value.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto firstText = value.substr(0, dash);
  auto lastText = value.substr(dash + 1);
  const std::pair<std::uint64_t, std::uint64_t> unsatisfiable{1, 0};
  if (firstText.empty()) {
    auto suffix = number(lastText);
    if (!suffix) return std::nullopt;
    if (*suffix == 0 || total == 0) return unsatisfiable;
    // A suffix longer than the body means the whole body; without the min the subtraction would
    // wrap around.
    return std::pair{total - std::min(*suffix, total), total - 1};
  }
  auto first = number(firstText);
  if (!first) return std::nullopt;
  // An empty body has no last byte, and total - 1 would wrap. The 0 is never returned, since any
  // first position is then unsatisfiable.
  std::uint64_t last = total == 0 ? 0 : total - 1;
  if (!lastText.empty()) {
    auto parsed = number(lastText);
    // A reversed range such as "5-2" counts as malformed, not as unsatisfiable, so it is ignored
    // and the whole body is sent.
    if (!parsed || *parsed < *first) return std::nullopt;
    last = std::min(*parsed, last);
  }
  // Checked after the syntax: with a total of 1000, "1000-" is well formed but starts past the
  // end, which leads to a 416.
  if (*first >= total) return unsatisfiable;
  return std::pair{*first, last};
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (namesEqual(key, name)) return value;
  }
  return std::nullopt;
}

// Sets both validators, the ones `serve` compares with a client's If-Range.
ScriptedResponse ScriptedResponse::file(std::string body, std::string etag) {
  ScriptedResponse response;
  response.body = std::move(body);
  response.header("ETag", std::move(etag));
  response.header("Last-Modified", "Wed, 21 Oct 2015 07:28:00 GMT");
  return response;
}

// Stores no bytes: `serve` computes them from their offset, so the length may be far larger than
// memory.
ScriptedResponse ScriptedResponse::generated(std::uint64_t length, std::string etag) {
  ScriptedResponse response = file({}, std::move(etag));
  response.generatedLength = length;
  return response;
}

ScriptedResponse ScriptedResponse::redirect(std::string location, int status) {
  ScriptedResponse response;
  response.status = status;
  response.header("Location", std::move(location));
  return response;
}

// Ranges are off, so even with status 200 the given body goes out whole.
ScriptedResponse ScriptedResponse::withStatus(int status, std::string body) {
  ScriptedResponse response;
  response.status = status;
  response.body = std::move(body);
  response.honourRanges = false;
  return response;
}

// Appends without replacing an earlier header of the same name. Returning the object allows calls
// to be chained.
ScriptedResponse& ScriptedResponse::header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

// Depends on the offset alone, so a test can check any part of a generated body without holding
// the rest. Offsets 0 and 251 both give 0x5a.
std::uint8_t ScriptedResponse::generatedByte(std::uint64_t offset) {
  // A period of 251 (a prime) keeps chunk boundaries from lining up with the pattern.
  return static_cast<std::uint8_t>((offset % 251) ^ 0x5a);
}

struct LoopbackHttpServer::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;

  // Guards `stopping`, `routes` and `received`, which the test's thread and the server's workers
  // share.
  mutable std::mutex mutex;
  std::condition_variable stopped;
  bool stopping = false;
  std::map<std::string, std::function<ScriptedResponse(const RecordedRequest&)>> routes;
  std::vector<RecordedRequest> received;
  // Workers add to this without the mutex.
  std::atomic<std::uint64_t> bytesSent{0};

  // Sleeps up to `duration`; false when the server is stopping.
  bool pause(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex);
    // The wait releases the mutex, so other requests go on meanwhile. If the server is already
    // stopping it returns false at once.
    return !stopped.wait_for(lock, duration, [&] { return stopping; });
  }

  static RecordedRequest record(const httplib::Request& request) {
    RecordedRequest recorded;
    recorded.method = request.method;
    recorded.path = request.path;
    for (const auto& [key, value] : request.headers) recorded.headers.emplace_back(key, value);
    return recorded;
  }

  void serve(const httplib::Request& request, httplib::Response& response);
};

void LoopbackHttpServer::Impl::serve(const httplib::Request& request, httplib::Response& reply) {
  const RecordedRequest recorded = record(request);
  std::function<ScriptedResponse(const RecordedRequest&)> handler;
  {
    // The handler is copied under the lock and called after it is released. It may therefore take
    // its time or use the server's own locking methods, and replacing the route does not disturb a
    // request in progress.
    std::lock_guard lock(mutex);
    auto it = routes.find(request.path);
    if (it != routes.end()) handler = it->second;
  }
  ScriptedResponse script =
      handler ? handler(recorded) : ScriptedResponse::withStatus(404, "not found");

  if (script.delayBeforeHeaders.count() > 0 && !pause(script.delayBeforeHeaders)) {
    reply.status = 503;
    return;
  }

  // A generated length takes precedence over the stored body.
  const std::uint64_t total = script.generatedLength.value_or(script.body.size());
  std::uint64_t first = 0;
  std::uint64_t length = total;
  int status = script.status;
  std::vector<std::pair<std::string, std::string>> headers = script.headers;

  // Only a plain 200 can become a partial answer; redirects and errors ignore the Range header.
  if (script.honourRanges && status == 200) {
    auto range = request.has_header("Range") ? std::optional(request.get_header_value("Range"))
                                             : std::nullopt;
    if (range && request.has_header("If-Range")) {
      const auto validator = request.get_header_value("If-Range");
      const auto etag = headerOf(script, "ETag");
      const auto modified = headerOf(script, "Last-Modified");
      // If-Range has to equal the ETag or the Last-Modified text exactly. Otherwise the client's
      // partial copy is out of date, and dropping the range sends the full body with 200.
      if (validator != etag.value_or("") && validator != modified.value_or("")) range.reset();
    }
    if (range) {
      if (auto bounds = parseRange(*range, total)) {
        if (bounds->first > bounds->second) {
          status = 416;
          length = 0;
          headers.emplace_back("Content-Range", "bytes */" + std::to_string(total));
        } else {
          status = 206;
          first = bounds->first;
          // Both ends are inclusive: 200 to 999 is 800 bytes, announced as "bytes 200-999/1000".
          length = bounds->second - bounds->first + 1;
          headers.emplace_back("Content-Range", "bytes " + std::to_string(bounds->first) + "-" +
                                                    std::to_string(bounds->second) + "/" +
                                                    std::to_string(total));
        }
      }
    }
  }

  reply.status = status;
  std::string contentType = "application/octet-stream";
  for (const auto& [key, value] : headers) {
    // The type is passed along with the body below; set here as well, it would be sent twice.
    if (namesEqual(key, "Content-Type")) {
      contentType = value;
    } else {
      reply.set_header(key, value);
    }
  }
  // Only a body of at least one byte gets a provider. Statuses 204 and 304 must not carry content
  // at all.
  if (length == 0) {
    if (status != 204 && status != 304) reply.set_content(std::string(), contentType);
    return;
  }

  // The library asks for the body after this function has returned, so the callback must share
  // ownership of what it reads.
  auto body = std::make_shared<std::string>(std::move(script.body));
  const bool generated = script.generatedLength.has_value();
  // Shared by all copies of the callback, so the stall happens once per response.
  auto stallDone = std::make_shared<bool>(false);
  const auto stallAfter = script.stallAfterBytes;
  const auto stallFor = script.stallFor;
  const auto dropAfter = script.dropAfterBytes;
  // A chunk size of 0 would write nothing and never advance.
  const std::size_t chunkSize = std::max<std::size_t>(1, script.chunkSize);

  // Sends one piece. `offset` counts from the start of this answer, not of the whole body, so
  // after a range request the drop and stall points are measured from the range's first byte.
  // Returning false makes the library break off the connection.
  auto send = [this, body, generated, first, stallDone, stallAfter, stallFor, dropAfter, chunkSize](
                  std::size_t offset, std::size_t left, httplib::DataSink& sink) {
    if (dropAfter && offset >= *dropAfter) return false;
    if (stallAfter && !*stallDone && offset >= *stallAfter) {
      *stallDone = true;
      if (!pause(stallFor)) return false;
    }
    std::size_t count = std::min(left, chunkSize);
    // Ends the piece exactly at the drop point: with a drop after 10 bytes and chunks of 4, the
    // writes are 4, 4 and 2, and the next call returns false.
    if (dropAfter) count = std::min<std::size_t>(count, *dropAfter - offset);
    // Likewise stops at the stall point, so the client holds exactly that many bytes while it
    // waits.
    if (stallAfter && !*stallDone && offset < *stallAfter) {
      count = std::min<std::size_t>(count, *stallAfter - offset);
    }
    // Position in the whole body, which differs from `offset` when a range was asked for.
    const std::uint64_t start = first + offset;
    if (generated) {
      // The pattern repeats every 251 bytes: copy from one long run of it, so that a large
      // generated body is served as fast as a stored one.
      static const std::string run = [] {
        // The extra 251 bytes leave room for a full write from any starting phase, 0 to 250.
        std::string bytes(kPatternRun + 251, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) {
          bytes[i] = static_cast<char>(ScriptedResponse::generatedByte(i));
        }
        return bytes;
      }();
      bool ok = true;
      for (std::size_t done = 0; ok && done < count;) {
        const std::size_t n = std::min(count - done, kPatternRun);
        // Reducing the absolute position modulo 251 keeps the pattern continuous across writes,
        // chunks and ranges.
        ok = sink.write(run.data() + (start + done) % 251, n);
        done += n;
      }
      // A piece counts only if all of it was accepted.
      bytesSent += ok ? count : 0;
      return ok;
    }
    const bool ok = sink.write(body->data() + start, count);
    bytesSent += ok ? count : 0;
    return ok;
  };
  if (script.chunked) {
    reply.set_chunked_content_provider(
        contentType, [send, length](std::size_t offset, httplib::DataSink& sink) {
          // A chunked answer announces no length, so the end has to be signalled. When a drop
          // comes first, the client never sees the closing chunk.
          if (offset >= length) {
            sink.done();
            return true;
          }
          return send(offset, static_cast<std::size_t>(length) - offset, sink);
        });
  } else {
    reply.set_content_provider(static_cast<std::size_t>(length), contentType, send);
  }
}

LoopbackHttpServer::LoopbackHttpServer() : impl_(std::make_unique<Impl>()) {
  Impl& impl = *impl_;
  // A connection occupies one worker for as long as it is delayed or stalled; 16 of them let other
  // requests through meanwhile.
  impl.server.new_task_queue = [] { return new httplib::ThreadPool(16); };
  // One request per connection: a connection idling in keep-alive would hold up stop().
  impl.server.set_keep_alive_max_count(1);
  // The library gives up on a client that has not sent its request, or not taken the next part
  // of a body, within 5 s: a client that a busy machine keeps off the processor is that slow,
  // and would see its connection lost. The clients' own time-outs are the ones under test.
  impl.server.set_keep_alive_timeout(kPatience.count());
  impl.server.set_read_timeout(kPatience);
  impl.server.set_write_timeout(kPatience);
  // Ranges are answered by the scripts themselves (so that they can be ignored or refused);
  // the library's own range handling would otherwise slice every body it sends.
  // Every request is recorded here, before routing, so that methods no route serves (a proxy
  // tunnel's CONNECT, for one) show up too.
  impl.server.set_pre_routing_handler([&impl](const httplib::Request& request, httplib::Response&) {
    {
      std::lock_guard lock(impl.mutex);
      impl.received.push_back(Impl::record(request));
    }
    // Unhandled lets routing continue with the request, now without its parsed ranges; the Range
    // header itself stays for `serve`.
    const_cast<httplib::Request&>(request).ranges.clear();
    return httplib::Server::HandlerResponse::Unhandled;
  });
  auto handler = [&impl](const httplib::Request& request, httplib::Response& response) {
    impl.serve(request, response);
  };
  impl.server.Get(".*", handler);
  // Binding before the thread starts makes the port known when the constructor ends, and the
  // system picks a free one.
  impl.port = impl.server.bind_to_any_port("127.0.0.1");
  impl.thread = std::thread([&impl] { impl.server.listen_after_bind(); });
  while (!impl.server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LoopbackHttpServer::~LoopbackHttpServer() { stop(); }

// The order matters: the flag and the notification wake workers in a scripted wait, then the
// server stops accepting, and only then is the thread joined. The joinable check lets the
// destructor call this again after a test has.
void LoopbackHttpServer::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->stopped.notify_all();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int LoopbackHttpServer::port() const { return impl_->port; }

std::string LoopbackHttpServer::baseURL() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

std::string LoopbackHttpServer::url(std::string_view path) const {
  return baseURL() + std::string(path);
}

void LoopbackHttpServer::route(std::string path, ScriptedResponse response) {
  routeHandler(std::move(path), [response](const RecordedRequest&) { return response; });
}

// Gives the answers in turn and then repeats the last: with three of them, requests 1 to 4 get
// entries 0, 1, 2 and 2. An empty list answers 404.
void LoopbackHttpServer::routeSequence(std::string path, std::vector<ScriptedResponse> responses) {
  // `serve` copies the handler for each request, so the counter and its mutex live behind a shared
  // pointer that all copies use.
  auto state = std::make_shared<std::pair<std::mutex, std::size_t>>();
  auto list = std::make_shared<std::vector<ScriptedResponse>>(std::move(responses));
  routeHandler(std::move(path), [state, list](const RecordedRequest&) {
    std::lock_guard lock(state->first);
    if (list->empty()) return ScriptedResponse::withStatus(404, "not found");
    const std::size_t index = std::min(state->second++, list->size() - 1);
    return (*list)[index];
  });
}

void LoopbackHttpServer::routeHandler(
    std::string path, std::function<ScriptedResponse(const RecordedRequest&)> handler) {
  std::lock_guard lock(impl_->mutex);
  // Replaces an earlier handler of the same path.
  impl_->routes[std::move(path)] = std::move(handler);
}

std::uint64_t LoopbackHttpServer::bytesSent() const { return impl_->bytesSent.load(); }

std::vector<RecordedRequest> LoopbackHttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  // Returns a copy, as workers may still be adding requests.
  return impl_->received;
}

std::vector<RecordedRequest> LoopbackHttpServer::requests(std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<RecordedRequest> result;
  for (const auto& request : impl_->received) {
    if (request.path == path) result.push_back(request);
  }
  return result;
}

}  // namespace testsupport
