/*
 * Hands out one process-wide libcurl share handle, built on first use, with a separate mutex for
 * each kind of shared data.
 */
#include "CurlGlobal.h"

#include <array>
#include <mutex>

namespace urlsession::detail {
namespace {

std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks;

void lockShare(CURL*, curl_lock_data data, curl_lock_access, void*) {
  shareLocks[static_cast<std::size_t>(data)].lock();
}

void unlockShare(CURL*, curl_lock_data data, void*) {
  shareLocks[static_cast<std::size_t>(data)].unlock();
}

}  // namespace

CURLSH* curlShare() {
  static std::once_flag once;
  static CURLSH* share = nullptr;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share = curl_share_init();
    // The once flag is spent even when creation fails, so later calls return null too instead of
    // trying again.
    if (share == nullptr) return;
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lockShare);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlockShare);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  });
  return share;
}

}  // namespace urlsession::detail
