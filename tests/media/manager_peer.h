// The media tests' window on the manager's internal steps: each call forwards
// to the private member of the same name. Only tests include this header.
#pragma once

#include <memory>

#include "media/manager.h"

namespace zelvora::media {

// Reaches private members, which compiles only while Manager names this struct as a friend. It
// holds a plain reference, so the manager must outlive it.
struct ManagerPeer {
  Manager& m;

  Error canQueue(std::string_view kind, const index::File& file) const { return m.canQueue(kind, file); }
  // The const here covers only the peer: m is a reference, so the forwarded call can still change
  // the manager. Leaving out cols passes default preview columns.
  Error finish(const Context& ctx, const Job& job, const Error& err, const index::PreviewColumns& cols = {}) const {
    return m.finish(ctx, job, err, cols);
  }
  std::string relativeText(std::string_view text) const { return m.relativeText(text); }
  void cleanupLoop(const Context& ctx) const { m.cleanupLoop(ctx); }
  Result<Meta> probe(const Context& ctx, const platform::File& src) const { return m.probe(ctx, src); }
  std::vector<std::string> transcodeArgs(const std::string& out, int64_t durationMS) const {
    return m.transcodeArgs(out, durationMS);
  }
  // Static, as it needs no manager; it can be called without building a peer.
  static Duration transcodeLimit(int64_t durationMS) { return Manager::transcodeLimit(durationMS); }
  int64_t outputLimit(int64_t durationMS) const { return m.outputLimit(durationMS); }
  bool outputExists(std::string_view rel) const { return m.outputExists(rel); }
  Error writeOutput(std::string_view rel, const std::function<Error(platform::File&)>& write) const {
    return m.writeOutput(rel, write);
  }
  Result<TempOutput> tempPath(std::string_view rel) const { return m.tempPath(rel); }
  Error promote(const std::string& tmp, std::string_view rel) const { return m.promote(tmp, rel); }
  Error removeOutput(const platform::RootDir& handle, std::string_view rel) const {
    return m.removeOutput(handle, rel);
  }

  // The resolved settings.
  const TranscodeOptions& transcodeOptions() const { return m.tc_; }
  Duration pollInterval() const { return m.poll_; }
  // Returns a reference into the manager, valid no longer than the manager itself.
  const std::string& ffmpegPath() const { return m.ffmpeg_; }
  const std::string& ffprobePath() const { return m.ffprobe_; }
};

inline ManagerPeer peer(Manager& m) { return ManagerPeer{m}; }
// Takes no share of ownership and dereferences at once, so the pointer must not be null and the
// caller must keep its own copy while the peer is in use.
inline ManagerPeer peer(const std::shared_ptr<Manager>& m) { return ManagerPeer{*m}; }

}  // namespace zelvora::media
