// Response bodies read from an open file in pieces while they are sent.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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

// One piece of a composed body: the text, then length bytes of the file from
// offset on.
struct FilePiece {
  std::string text;
  int64_t offset = 0;
  int64_t length = 0;
};

// A source yielding the pieces in order (a multipart answer: each part's
// header, then its range). Unlike FileRangeSource it fails when the file ends
// before a range does, so a later piece can never be sent in a shortened
// one's place.
std::unique_ptr<BodySource> FilePiecesSource(std::shared_ptr<const platform::File> file,
                                             std::vector<FilePiece> pieces);

// The bytes FilePiecesSource yields for these pieces.
int64_t FilePiecesLength(const std::vector<FilePiece>& pieces);

}  // namespace zelvora::http
