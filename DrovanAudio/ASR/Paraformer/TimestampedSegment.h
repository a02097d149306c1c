/*
 * Carries one stretch of text with its start and end times; equality compares the times exactly,
 * without tolerance.
 */
#pragma once

#include <string>

namespace drovan {

struct TimestampedSegment {
  double startTime = 0;  // seconds, never negative
  double endTime = 0;
  std::string text;

  TimestampedSegment(double startTime, double endTime, std::string text)
      : startTime(startTime), endTime(endTime), text(std::move(text)) {}
  bool operator==(const TimestampedSegment&) const = default;
};

}  // namespace drovan
