#pragma once

#include <exception>
#include <string>

namespace platform {

// Common base of every error the system throws. Each component derives one exception type
// whose cases form an enum; `description()` is the exact human-readable text.
class Error : public std::exception {
 public:
  Error() = default;
  Error(std::string domain, long code, std::string description);

  // The human-readable text shown to users and in logs.
  virtual std::string description() const { return description_; }
  // Platform-style error domain and numeric code ("NSURLErrorDomain", -1001, ...).
  virtual std::string domain() const { return domain_; }
  virtual long code() const { return code_; }
  // True when this error means the work was cancelled rather than failed.
  virtual bool isCancellation() const { return false; }

  const char* what() const noexcept override;

 protected:
  std::string domain_;
  long code_ = 0;
  std::string description_;

 private:
  mutable std::string what_;
};

// Thrown by cooperative cancellation checks.
class CancellationError : public Error {
 public:
  CancellationError();
  bool isCancellation() const override { return true; }
};

// The one shared cancellation test: a cancelled task, a cancelled URL request or a
// user-cancelled file operation all answer true here.
bool isCancellation(const std::exception& error) noexcept;
bool isCancellation(const std::exception_ptr& error) noexcept;

}  // namespace platform
