// What every call of an external media tool shares: the bounded capture of the
// tool's error output (tailWriter), its condensation into one line for a job's
// error text (lastLines), the byte cut at a character boundary that keeps
// stored texts short, the derived context that carries a time limit, and how
// an archive file reaches a tool.
//
// A tool reads only the file the rooted open approved: the open descriptor is
// handed to it, named in its "file:" form, under a protocol list of "file"
// alone and a list of demuxers that read one file and open nothing else (no
// playlists, concatenations, manifests or image sequences), with the decoders'
// pixel limit; and the tool runs with bounded memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "platform/command.h"
#include "platform/file.h"

namespace zelvora::media {

// The bytes of error output kept per tool call.
inline constexpr size_t kTailBytes = 8192;
// The longest condensed tool message and stored job error, in bytes, before "…".
inline constexpr size_t kMaxMessageBytes = 800;

// Keeps the last max bytes written to it. Write is called by the process
// runner while the tool runs, Tail afterwards; the mutex makes any mix of
// calls from any threads safe.
class tailWriter {
 public:
  explicit tailWriter(size_t max) : max_(max) {}
  // Takes all of data (reported as written); never fails.
  size_t Write(std::string_view data);
  // The last n non-empty lines held, condensed by lastLines.
  std::string Tail(int n) const;
  // The bytes held.
  std::string Bytes() const;

 private:
  mutable std::mutex mu_;
  size_t max_;
  std::string buf_;  // guarded by mu_
};

inline tailWriter newTailWriter(size_t max) { return tailWriter(max); }

// The last n non-empty lines of text (carriage returns count as line breaks,
// each line trimmed), in their order, joined with " | "; "(çıktı yok)" when
// there is none; longer than kMaxMessageBytes: cut by cutUTF8.
std::string lastLines(std::string_view text, int n);

// text when it has at most max bytes; otherwise its first bytes up to the
// largest position not above max that begins a UTF-8 character, and "…".
std::string cutUTF8(std::string_view text, size_t max);

// A context derived from ctx that also ends after d when d > 0, and its
// release function, which the caller runs when its work is done.
std::pair<Context, CancelFunc> withTimeout(const Context& ctx, Duration d);

// The demuxers for audio and video files: containers and raw streams.
inline constexpr std::string_view kMediaFormats =
    "mov,matroska,avi,mpegts,mpeg,mpegvideo,flv,asf,ogg,mxf,nut,dv,m4v,h264,hevc,ivf,obu,rm,wtv,gif,apng,"
    "mp3,aac,ac3,eac3,dts,truehd,flac,wav,w64,aiff,ape,wv,amr,mpc,mpc8,tta,au,caf,dsf";
// The demuxers for an image the decoders here refuse: single pictures read
// by their content.
inline constexpr std::string_view kImageFormats =
    "bmp_pipe,dds_pipe,dpx_pipe,exr_pipe,gif,gif_pipe,j2k_pipe,jpeg_pipe,jpegls_pipe,jpegxl_pipe,pam_pipe,"
    "pbm_pipe,pcx_pipe,pfm_pipe,pgm_pipe,pgx_pipe,phm_pipe,photocd_pipe,pictor_pipe,png_pipe,ppm_pipe,psd_pipe,"
    "qdraw_pipe,qoi_pipe,sgi_pipe,sunrast_pipe,tiff_pipe,webp_pipe,xbm_pipe,xpm_pipe,xwd_pipe,apng";

// The memory a probe or a frame grab may take, and an encoding.
inline constexpr int64_t kToolMemoryLimit = int64_t{2} << 30;
inline constexpr int64_t kEncoderMemoryLimit = int64_t{4} << 30;

// The input arguments that read the command's first inherited file through
// the demuxers listed in formats: they go right before the output options.
std::vector<std::string> toolInputArgs(std::string_view formats);

// A command for the tool at path that reads src (handed over open), with its
// error output going to tail and its memory bounded by memory_limit.
platform::Command toolCommand(const std::string& path, const platform::File& src, tailWriter& tail,
                              int64_t memory_limit);

}  // namespace zelvora::media
