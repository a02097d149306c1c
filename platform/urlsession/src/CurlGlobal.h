#pragma once

#include <curl/curl.h>

namespace urlsession::detail {

// Initialises libcurl once per process and returns the share handle through which every
// session's transfers reuse DNS answers and TLS sessions.
CURLSH* curlShare();

}  // namespace urlsession::detail
