#pragma once

#include <string>
#include <utility>

namespace drovan {

// Marks named intervals for profiling tools. This platform has no signpost service, so the
// intervals are only a trace point: constructing and ending them costs nothing.
class Signposter {
 public:
  Signposter(std::string subsystem, std::string category)
      : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

  // Ends the interval when it goes out of scope.
  class Interval {
   public:
    explicit Interval(const char* name) : name_(name) {}
    Interval(const Interval&) = delete;
    Interval& operator=(const Interval&) = delete;

   private:
    [[maybe_unused]] const char* name_;
  };

  Interval beginInterval(const char* name) const { return Interval(name); }

  static Signposter diarization() {
    return Signposter("com.drovanaudio.diarization", "PointsOfInterest");
  }

 private:
  std::string subsystem_;
  std::string category_;
};

}  // namespace drovan
