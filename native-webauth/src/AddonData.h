#pragma once

#include <memory>

#include "MainQueue.h"
#include "authenticationservices/UiThread.h"

namespace webauth {

// What the addon keeps per Node-API environment. Its teardown first lets go of every thread
// waiting for the JavaScript thread, then stops the UI thread (which may be one of them).
struct AddonData {
  explicit AddonData(std::shared_ptr<MainQueue> queue) : mainQueue(std::move(queue)) {}
  ~AddonData() { mainQueue->close(); }

  std::shared_ptr<MainQueue> mainQueue;
  authservices::UiThread::Lease uiLease;
};

}  // namespace webauth
