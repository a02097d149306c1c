/*
 * Shows how a failed download is turned into the error type of the model family that asked for it.
 * The helper throws a given failure, lets RetryPolicy::rethrowAs translate it and hands back what
 * came out, so a test can inspect the type and the text. Ordinary failures are converted, whereas
 * cancellation must keep its own type.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "Shared/ModelHub/DownloadError.h"
#include "Shared/ModelHub/RetryPolicy.h"
#include "platform/Error.h"

namespace drovan {
namespace {

// A family's error as the synthesis downloaders have it: a downloadFailed case with a text.
struct FamilyError : std::runtime_error {
  using std::runtime_error::runtime_error;
  static FamilyError downloadFailed(const std::string& message) {
    return FamilyError("Family download failed: " + message);
  }
};

template <class Failure>
std::exception_ptr rethrownAs(const Failure& failure, const std::string& prefix) {
  // The inner handler keeps the failure as the current exception while rethrowAs runs, since the
  // call is given just a prefix. The outer handler catches whatever leaves it; a null result would
  // mean nothing was thrown.
  try {
    try {
      throw failure;
    } catch (...) {
      RetryPolicy::rethrowAs<FamilyError>(prefix);
    }
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

TEST(RetryPolicyRethrowTest, FailuresBecomeTheFamilysDownloadFailure) {
  const auto notFound = rethrownAs(DownloadError::modelNotFound("voices/af.bin"), "voice af: ");
  try {
    // An exception of another type would not be caught below and would fail the test.
    std::rethrow_exception(notFound);
  } catch (const FamilyError& error) {
    EXPECT_EQ(std::string(error.what()),
              "Family download failed: voice af: " +
                  errorDescription(DownloadError::modelNotFound("voices/af.bin")));
  }
  try {
    std::rethrow_exception(rethrownAs(std::runtime_error("disk full"), ""));
  } catch (const FamilyError& error) {
    EXPECT_STREQ(error.what(), "Family download failed: disk full");
  }
}

TEST(RetryPolicyRethrowTest, CancellationPassesThroughUnchanged) {
  // Plain, and wrapped by the hub in a download failure: both stay what they were.
  const auto plain = rethrownAs(platform::CancellationError(), "prefix: ");
  EXPECT_THROW(std::rethrow_exception(plain), platform::CancellationError);
  const auto wrapped = rethrownAs(
      DownloadError::downloadFailed("model.bin", platform::CancellationError()), "prefix: ");
  // FamilyError is not a DownloadError, so converting the wrapped cancellation would fail this
  // check.
  EXPECT_THROW(std::rethrow_exception(wrapped), DownloadError);
}

}  // namespace
}  // namespace drovan
