// A process for the thread-team tests: loads a model, predicts once on inputs made from the
// model's description and writes every output's values (float32, outputs in name order) to a
// file. The tests start it under OpenMP settings and process limits they may not set on
// themselves.
//
//   coreml_team_child MODEL THREADS OUT [PARKED]
//
// PARKED threads are started between the load and the prediction and kept until it ends (as
// many as the process may start): an application's own threads taking the room left after the
// model's load. COREML_TEAM_CHILD_THREAD_LIMIT=N makes thread creation fail (EAGAIN, as under
// RLIMIT_NPROC or a pids cgroup) once the process holds N threads, the main one included,
// whoever is running the test.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "coreml/CpuThreads.h"
#include "coreml/MLDictionaryFeatureProvider.h"
#include "coreml/MLModel.h"
#include "coreml/MLModelError.h"

namespace {

std::atomic<int> liveThreads{1};

int threadLimit() {
  static const int limit = [] {
    const char* text = std::getenv("COREML_TEAM_CHILD_THREAD_LIMIT");
    return text ? std::atoi(text) : 0;
  }();
  return limit;
}

struct Start {
  void* (*routine)(void*);
  void* arg;
};

// Counts the thread as gone however it ends (a return or pthread_exit).
struct LiveThread {
  ~LiveThread() { liveThreads.fetch_sub(1); }
};

void* startCounted(void* raw) {
  const Start start = *static_cast<Start*>(raw);
  delete static_cast<Start*>(raw);
  thread_local LiveThread counted;
  return start.routine(start.arg);
}

}  // namespace

// Taken over from the C library for the whole process (libgomp's workers included).
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                              void* (*routine)(void*), void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto next = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
  if (threadLimit() <= 0) return next(thread, attr, routine, arg);
  if (liveThreads.fetch_add(1) >= threadLimit()) {
    liveThreads.fetch_sub(1);
    return EAGAIN;
  }
  const int result = next(thread, attr, startCounted, new Start{routine, arg});
  if (result != 0) liveThreads.fetch_sub(1);
  return result;
}

namespace {

class ParkedThreads {
 public:
  explicit ParkedThreads(int count) {
    for (int k = 0; k < count; ++k) {
      pthread_t t;
      if (pthread_create(&t, nullptr, park, this) != 0) break;
      threads_.push_back(t);
    }
  }
  ~ParkedThreads() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    released.notify_all();
    for (pthread_t t : threads_) pthread_join(t, nullptr);
  }

 private:
  static void* park(void* raw) {
    auto* self = static_cast<ParkedThreads*>(raw);
    std::unique_lock<std::mutex> lock(self->mutex_);
    self->released.wait(lock, [self] { return self->released_; });
    return nullptr;
  }
  std::mutex mutex_;
  std::condition_variable released;
  bool released_ = false;
  std::vector<pthread_t> threads_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) {
    std::cerr << "usage: coreml_team_child MODEL THREADS OUT [PARKED]\n";
    return 2;
  }
  try {
    coreml::setCpuThreadCount(std::atoi(argv[2]));
    auto model = coreml::MLModel::load(argv[1]);
    std::map<std::string, std::shared_ptr<coreml::MLMultiArray>> inputs;
    for (const auto& [name, feature] : model->modelDescription().inputDescriptionsByName) {
      auto array = coreml::MLMultiArray::make(feature.multiArrayConstraint->shape,
                                              coreml::MLMultiArrayDataType::float32);
      std::vector<float> values(static_cast<std::size_t>(array->count()));
      for (std::size_t k = 0; k < values.size(); ++k) values[k] = std::sin(0.37f * k + 0.1f);
      array->copyFromFloats(values.data());
      inputs[name] = array;
    }
    const ParkedThreads parked(argc > 4 ? std::atoi(argv[4]) : 0);
    auto result = model->prediction(coreml::MLDictionaryFeatureProvider(inputs));
    std::ofstream out(argv[3], std::ios::binary);
    for (const auto& name : model->modelDescription().outputNames) {
      const auto values = result->featureValue(name)->multiArrayValue()->toFloats();
      out.write(reinterpret_cast<const char*>(values.data()),
                static_cast<std::streamsize>(values.size() * sizeof(float)));
    }
    return out ? 0 : 1;
  } catch (const coreml::MLModelError& e) {
    std::cerr << e.description() << "\n";
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
  }
  return 1;
}
