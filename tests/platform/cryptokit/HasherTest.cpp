/*
 * Checks the SHA-256 and SHA-1 hashers against fixed digests, then against each other's entry
 * points: one-shot hash(), repeated update() calls closed by finalizeHex(), and the helpers that
 * feed a file through a hasher. The one-shot result serves as the reference for the streamed and
 * file results. Failures are part of the contract too: an update after finalizing, a cancelled
 * token and an unreadable file each have their own expected error.
 */
#include <gtest/gtest.h>

#include <string>

#include "cryptokit/CryptoError.h"
#include "cryptokit/Hasher.h"
#include "cryptokit/SHA1.h"
#include "cryptokit/SHA256.h"
#include "foundation/FileManager.h"
#include "foundation/TemporaryDirectory.h"

namespace {

TEST(HasherTest, KnownVectors) {
  struct Case {
    std::string input, sha256, sha1;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cryptokit::SHA256::hash(c.input), c.sha256) << c.input;
    EXPECT_EQ(cryptokit::SHA1::hash(c.input), c.sha1) << c.input;
  }
}

TEST(HasherTest, StreamingEqualsOneShotAndGitBlobIds) {
  std::string data(100000, '\0');
  // 251 is prime, so the pattern repeats every 251 bytes. Pieces of 777 bytes start at shifting
  // points in it, and a lost or swapped piece changes the digest.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 % 251);
  cryptokit::SHA256 streaming;
  for (std::size_t at = 0; at < data.size(); at += 777) {
    streaming.update(std::string_view(data).substr(at, 777));
  }
  EXPECT_EQ(streaming.finalizeHex(), cryptokit::SHA256::hash(data));
  EXPECT_THROW(streaming.update("more"), cryptokit::CryptoError);

  // git's blob id of "hello world\n": SHA-1 over "blob <size>\0" and the content.
  cryptokit::SHA1 blob;
  // The explicit length 8 keeps the trailing NUL, which a view built from the bare literal would
  // drop: "blob 12" is 7 characters plus the NUL.
  blob.update(std::string_view("blob 12\0", 8));
  blob.update("hello world\n");
  EXPECT_EQ(blob.finalizeHex(), "3b18e512dba79e4c8300dd08aeb37f8e728b8dad");
}

TEST(HasherTest, FilesAreHashedInChunks) {
  foundation::TemporaryDirectory dir;
  auto file = dir.path() / "model.bin";
  std::string data(3 * 1024 * 1024 + 17, 'x');
  foundation::FileManager::writeFile(file, data);
  EXPECT_EQ(cryptokit::sha256OfFile(file), cryptokit::SHA256::hash(data));
  cryptokit::SHA256 hasher;
  // 3 MiB + 17 bytes read 4096 at a time gives 768 full chunks and a last one of 17, so the
  // returned count also covers a short final read.
  EXPECT_EQ(cryptokit::updateWithFile(hasher, file, nullptr, 4096), data.size());

  platform::CancellationToken cancelled;
  cancelled.cancel();
  EXPECT_THROW(cryptokit::sha256OfFile(file, &cancelled), platform::CancellationError);
  try {
    cryptokit::sha256OfFile(dir.path() / "missing.bin");
    FAIL();
  } catch (const cryptokit::CryptoError& e) {
    EXPECT_EQ(e.kind(), cryptokit::CryptoError::Code::fileUnreadable);
    EXPECT_NE(e.description().find("missing.bin"), std::string::npos);
  }
}

}  // namespace
