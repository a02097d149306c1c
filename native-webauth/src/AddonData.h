#pragma once

#include <memory>

#include "MainQueue.h"

namespace webauth {

// What the addon keeps per Node-API environment. Its teardown lets go of every thread waiting
// for the JavaScript thread (a sign-in's reader handing over its outcome).
struct AddonData {
  explicit AddonData(std::shared_ptr<MainQueue> queue) : mainQueue(std::move(queue)) {}
  ~AddonData() { mainQueue->close(); }

  std::shared_ptr<MainQueue> mainQueue;
};

}  // namespace webauth
