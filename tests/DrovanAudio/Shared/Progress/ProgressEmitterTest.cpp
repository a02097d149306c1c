/*
 * Follows progress values from the emitter into the stream a caller reads. A run opens with
 * ensureSession, which puts 0.0 in the stream, and closes with finishSession, which adds 1.0, or
 * with failSession, which ends the stream with an error. Outside a run, reports and endings have
 * no effect.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "Shared/Progress/ProgressEmitter.h"

namespace drovan {
namespace {

// Everything left in a finished stream; rethrows its error.
std::vector<double> drain(const ProgressEmitter::Stream& stream) {
  std::vector<double> values;
  for (double value : stream) values.push_back(value);
  return values;
}

TEST(ProgressEmitterTest, ARunStartsAtZeroClampsAndEndsAtOne) {
  ProgressEmitter emitter;
  emitter.reportProgress(0.3);  // no run yet: dropped
  auto stream = emitter.ensureSession();
  emitter.ensureSession();  // same run, no second 0.0
  emitter.reportProgress(0.25);
  emitter.reportProgress(-0.5);
  emitter.reportProgress(1.7);
  emitter.reportProgress(0.5);
  emitter.finishSession();
  EXPECT_FALSE(emitter.isActive());
  // -0.5 is raised to 0.0 and 1.7 lowered to 1.0. The later 0.5 still arrives, so values are
  // clamped but not forced to rise; the last 1.0 comes from finishSession.
  EXPECT_EQ(drain(stream), (std::vector<double>{0.0, 0.25, 0.0, 1.0, 0.5, 1.0}));
  emitter.finishSession();  // idle: nothing
  emitter.reportProgress(0.9);
  EXPECT_FALSE(emitter.isActive());
}

TEST(ProgressEmitterTest, FailureEndsTheRunWithTheErrorAndANewRunStartsFresh) {
  ProgressEmitter emitter;
  emitter.failSession(std::make_exception_ptr(std::runtime_error("idle")));
  EXPECT_FALSE(emitter.isActive());
  auto first = emitter.ensureSession();
  emitter.reportProgress(0.4);
  emitter.failSession(std::make_exception_ptr(std::runtime_error("boom")));
  EXPECT_FALSE(emitter.isActive());
  std::vector<double> seen;
  try {
    // Read by hand rather than through drain, which would lose the collected values when the error
    // is thrown.
    for (double value : first) seen.push_back(value);
    FAIL() << "the stream should end with the error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "boom");
  }
  EXPECT_EQ(seen, (std::vector<double>{0.0, 0.4}));
  auto second = emitter.ensureSession();
  EXPECT_TRUE(emitter.isActive());
  emitter.finishSession();
  // Neither the 0.4 nor the error of the failed run carries over.
  EXPECT_EQ(drain(second), (std::vector<double>{0.0, 1.0}));
}

}  // namespace
}  // namespace drovan
