// Response bodies read from an open file in pieces while they are sent.
#pragma once

#include <cstdint>
#include <memory>

#include "http/types.h"
#include "platform/file.h"

namespace zelvora::http {

// A source yielding length bytes of the file from offset on (fewer when the
// file ends early). The file may be shared by several sources (a multipart
// answer); reads at an offset keep them independent.
std::unique_ptr<BodySource> FileRangeSource(std::shared_ptr<const platform::File> file, int64_t offset,
                                            int64_t length);

// Makes the response stream that range of the file with a Content-Length.
void SetFileBody(Response& res, std::shared_ptr<const platform::File> file, int64_t offset, int64_t length);

}  // namespace zelvora::http
