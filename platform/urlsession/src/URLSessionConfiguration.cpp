/*
 * Builds the default configuration, which differs from the plain field defaults only in a user
 * agent naming the libcurl version in use at run time.
 */
#include "urlsession/URLSessionConfiguration.h"

#include <curl/curl.h>

namespace urlsession {

URLSessionConfiguration URLSessionConfiguration::defaultConfiguration() {
  URLSessionConfiguration configuration;
  configuration.userAgent = defaultUserAgent();
  return configuration;
}

std::string URLSessionConfiguration::defaultUserAgent() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  return std::string("DrovanAudio (Linux) libcurl/") + (info != nullptr ? info->version : "");
}

}  // namespace urlsession
