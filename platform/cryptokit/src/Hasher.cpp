/*
 * Computes SHA-256 and SHA-1 digests through OpenSSL's EVP calls, from memory or from a file. A
 * Hasher owns one EVP context, which update feeds and finalize closes; the one-shot functions run
 * that sequence on a local hasher and return hex. Files go through updateWithFile, which reads
 * chunks into a hasher that the caller still has to finalize.
 */
#include "cryptokit/Hasher.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "cryptokit/CryptoError.h"
#include "cryptokit/SHA1.h"
#include "cryptokit/SHA256.h"

namespace cryptokit {

// The high half of a byte comes first, so 0xe3 gives e and then 3.
std::string hexString(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (auto byte : bytes) {
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 0x0f]);
  }
  return text;
}

// Owning the EVP context here means it is also freed when the Hasher constructor throws after
// allocating it.
struct Hasher::Context {
  EVP_MD_CTX* ctx = nullptr;
  bool finalized = false;
  ~Context() {
    if (ctx) EVP_MD_CTX_free(ctx);
  }
};

Hasher::Hasher(Algorithm algorithm) : context_(std::make_unique<Context>()), algorithm_(algorithm) {
  context_->ctx = EVP_MD_CTX_new();
  const EVP_MD* md = algorithm == Algorithm::sha256 ? EVP_sha256() : EVP_sha1();
  if (!context_->ctx || EVP_DigestInit_ex(context_->ctx, md, nullptr) != 1) {
    throw CryptoError(CryptoError::Code::digestFailed, "The digest could not be started.");
  }
}

// Defaulted here, where Context is a complete type, as unique_ptr needs to destroy it.
Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

std::size_t Hasher::digestSize() const noexcept {
  return algorithm_ == Algorithm::sha256 ? 32 : 20;
}

void Hasher::update(std::span<const std::uint8_t> data) {
  // A moved-from hasher has no context and is refused with the same error. The test comes before
  // the one for empty data, so even an empty update after finalize throws.
  if (!context_ || context_->finalized) {
    throw CryptoError(CryptoError::Code::digestFailed, "The digest was already finalized.");
  }
  if (data.empty()) return;
  if (EVP_DigestUpdate(context_->ctx, data.data(), data.size()) != 1) {
    throw CryptoError(CryptoError::Code::digestFailed, "The digest could not be updated.");
  }
}

void Hasher::update(std::string_view data) {
  update(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

std::basic_string<std::uint8_t> Hasher::finalize() {
  if (!context_ || context_->finalized) {
    throw CryptoError(CryptoError::Code::digestFailed, "The digest was already finalized.");
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Set before the call, so a finalize that fails cannot be tried again.
  context_->finalized = true;
  if (EVP_DigestFinal_ex(context_->ctx, out, &length) != 1) {
    throw CryptoError(CryptoError::Code::digestFailed, "The digest could not be finalized.");
  }
  return std::basic_string<std::uint8_t>(out, out + length);
}

std::string Hasher::finalizeHex() {
  auto digest = finalize();
  return hexString(std::span(digest.data(), digest.size()));
}

std::string SHA256::hash(std::string_view data) {
  SHA256 hasher;
  hasher.update(data);
  return hasher.finalizeHex();
}

std::string SHA256::hash(std::span<const std::uint8_t> data) {
  SHA256 hasher;
  hasher.update(data);
  return hasher.finalizeHex();
}

std::string SHA1::hash(std::string_view data) {
  SHA1 hasher;
  hasher.update(data);
  return hasher.finalizeHex();
}

std::string SHA1::hash(std::span<const std::uint8_t> data) {
  SHA1 hasher;
  hasher.update(data);
  return hasher.finalizeHex();
}

namespace {

// Closes the file on every way out of updateWithFile, including a cancellation or read error that
// throws.
struct FileDescriptor {
  int fd = -1;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

[[noreturn]] void throwUnreadable(const std::filesystem::path& path, int error) {
  throw CryptoError(CryptoError::Code::fileUnreadable,
                    "Cannot read " + path.string() + ": " + std::strerror(error));
}

}  // namespace

// If this throws midway, the hasher has already taken in the chunks read so far, so its digest
// would cover only part of the file.
std::uint64_t updateWithFile(Hasher& hasher, const std::filesystem::path& path,
                             const platform::CancellationToken* cancellation,
                             std::size_t chunkSize) {
  FileDescriptor file;
  file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file.fd < 0) throwUnreadable(path, errno);
  // A chunk size of 0 falls back to 1 MiB: reading into an empty buffer returns 0, which the loop
  // would take for the end of the file.
  std::vector<std::uint8_t> buffer(chunkSize == 0 ? 1 << 20 : chunkSize);
  std::uint64_t total = 0;
  for (;;) {
    if (cancellation) cancellation->checkCancellation();
    ssize_t n = ::read(file.fd, buffer.data(), buffer.size());
    if (n < 0) {
      // A signal interrupted the read before it got any data, so it is repeated, after another
      // look at the cancellation.
      if (errno == EINTR) continue;
      throwUnreadable(path, errno);
    }
    if (n == 0) break;
    // A read may return less than a full buffer, so just the n bytes it filled are hashed.
    hasher.update(std::span(buffer.data(), static_cast<std::size_t>(n)));
    total += static_cast<std::uint64_t>(n);
  }
  return total;
}

std::string sha256OfFile(const std::filesystem::path& path,
                         const platform::CancellationToken* cancellation) {
  SHA256 hasher;
  updateWithFile(hasher, path, cancellation);
  return hasher.finalizeHex();
}

}  // namespace cryptokit
