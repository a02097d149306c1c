#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ASR/Streaming/ModelPredictor.h"
#include "avf/AVAudioFormat.h"
#include "avf/AVAudioPCMBuffer.h"
#include "coreml/MLDictionaryFeatureProvider.h"
#include "coreml/MLFeatureValue.h"
#include "coreml/MLModel.h"
#include "coreml/MLMultiArray.h"
#include "oslog/LogCapture.h"

namespace drovan::streamingtest {

// A 16 kHz mono float buffer holding `samples`.
inline std::unique_ptr<avf::AVAudioPCMBuffer> monoBuffer(const std::vector<float>& samples) {
  const avf::AVAudioFormat format(16000, 1);
  auto buffer = avf::AVAudioPCMBuffer::make(
      format, static_cast<avf::AVAudioFrameCount>(std::max<std::size_t>(samples.size(), 1)));
  std::copy(samples.begin(), samples.end(), buffer->floatChannelData()[0]);
  buffer->setFrameLength(static_cast<avf::AVAudioFrameCount>(samples.size()));
  return buffer;
}

// Quiet noise, so that chunks differ.
inline std::vector<float> audio(std::size_t samples) {
  std::vector<float> out(samples);
  std::uint32_t state = 12345;
  for (auto& v : out) {
    state = state * 1664525u + 1013904223u;
    v = (static_cast<float>(state >> 8) / 16777216.0f - 0.5f) * 0.02f;
  }
  return out;
}

// Runs predictions as the standard predictor does, recording each model role, and throws once
// on the `failAt`-th prediction (counted from 1) when set.
class RecordingPredictor : public ModelPredictor {
 public:
  explicit RecordingPredictor(std::optional<int> failAt = std::nullopt) : failAt_(failAt) {}
  std::shared_ptr<coreml::MLFeatureProvider> predict(const coreml::MLModel& model,
                                                     const coreml::MLFeatureProvider& input,
                                                     std::string_view role) override {
    roles.emplace_back(role);
    std::map<std::string, double> firsts;
    for (const auto& name : input.featureNames()) {
      if (auto value = input.featureValue(name); value && value->multiArrayValue()) {
        firsts[name] = value->multiArrayValue()->number(0);
      }
    }
    firstInputs.push_back(std::move(firsts));
    if (failAt_ && static_cast<int>(roles.size()) == *failAt_) {
      failAt_.reset();
      throw std::runtime_error("prediction failed");
    }
    return ModelPredictor::predict(model, input, role);
  }
  std::vector<std::string> roles;
  // Element 0 of every array input, per prediction.
  std::vector<std::map<std::string, double>> firstInputs;

 private:
  std::optional<int> failAt_;
};

// Holds the first thread that calls hold() until the test releases it, so that the test can
// act while a recognizer is inside its work. The long waits are only a guard that turns a
// deadlock into a failed test (waitUntilHeld() or wasReleased() false), never a timing.
class WorkHold {
 public:
  void hold() {
    std::unique_lock lock(mutex_);
    if (held_) return;
    held_ = true;
    changed_.notify_all();
    released_ = changed_.wait_for(lock, std::chrono::seconds(60), [&] { return open_; });
  }
  // Waits until hold() has been called; false if it never was.
  bool waitUntilHeld() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return held_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Whether the held thread went on because the test released it.
  bool wasReleased() const {
    std::lock_guard lock(mutex_);
    return released_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false, open_ = false, released_ = false;
};

// Runs predictions as RecordingPredictor does, except that the first prediction of `role` is
// held (see WorkHold) until the test releases it.
class HeldPredictor : public RecordingPredictor, public WorkHold {
 public:
  explicit HeldPredictor(std::string role) : role_(std::move(role)) {}
  std::shared_ptr<coreml::MLFeatureProvider> predict(const coreml::MLModel& model,
                                                     const coreml::MLFeatureProvider& input,
                                                     std::string_view role) override {
    if (role == role_) hold();
    return RecordingPredictor::predict(model, input, role);
  }

 private:
  std::string role_;
};

// Runs predictions as usual, then lets the test rewrite one role's outputs.
class RewritingPredictor : public RecordingPredictor {
 public:
  using Rewrite = std::function<std::map<std::string, std::shared_ptr<coreml::MLMultiArray>>(
      std::map<std::string, std::shared_ptr<coreml::MLMultiArray>>)>;
  RewritingPredictor(std::string role, Rewrite rewrite)
      : role_(std::move(role)), rewrite_(std::move(rewrite)) {}
  std::shared_ptr<coreml::MLFeatureProvider> predict(const coreml::MLModel& model,
                                                     const coreml::MLFeatureProvider& input,
                                                     std::string_view role) override {
    auto output = RecordingPredictor::predict(model, input, role);
    if (role != role_) return output;
    std::map<std::string, std::shared_ptr<coreml::MLMultiArray>> arrays;
    for (const auto& name : output->featureNames()) {
      arrays[name] = output->featureValue(name)->multiArrayValue();
    }
    return std::make_shared<coreml::MLDictionaryFeatureProvider>(rewrite_(std::move(arrays)));
  }

 private:
  std::string role_;
  Rewrite rewrite_;
};

// Sets an environment variable for the scope's life.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

inline std::vector<std::string> logMessages(const oslog::LogCapture& capture,
                                            const std::string& category) {
  std::vector<std::string> lines;
  for (const auto& r : capture.records()) {
    if (r.category == category) lines.push_back(r.message);
  }
  return lines;
}

}  // namespace drovan::streamingtest
