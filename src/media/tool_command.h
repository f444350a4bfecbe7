// How an external media tool is started: the derived context that carries
// its time limit, its memory bounds, and how an archive file reaches it.
//
// A tool reads only the file the rooted open approved: the open descriptor is
// handed to it, named in its "file:" form, under a protocol list of "file"
// alone and a list of demuxers that read one file and open nothing else (no
// playlists, concatenations, manifests or image sequences), with the decoders'
// pixel limit; and the tool runs with bounded memory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "media/tool_text.h"
#include "platform/command.h"
#include "platform/file.h"

namespace zelvora::media {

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
