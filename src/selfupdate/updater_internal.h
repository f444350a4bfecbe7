// What the updater's own units (updater, download, boot) share and no other
// code uses: the pending-update record and the redirect rule of its requests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/client.h"

namespace zelvora::selfupdate {

// The pending-update record kept in "update_pending".
struct pendingRecord {
  std::string from;
  std::string to;
  int64_t at = 0;
};

// The record read back from its JSON ("from", "to", "at"; absent keys stay
// empty).
Result<pendingRecord> decodePending(std::string_view text);

// Lets req follow up to five redirects, each hop under the address rule of
// CheckDownloadURL (https, or http to a loopback host); the client itself
// never goes from https to http nor carries Authorization to another origin.
void followRedirects(http::ClientRequest& req);

}  // namespace zelvora::selfupdate
