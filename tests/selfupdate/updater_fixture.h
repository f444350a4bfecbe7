// What the updater tests share: an installation folder with an executable, an
// in-memory meta store, a release server with signed manifests, a restart
// function that records its calls, a fixed clock and a captured log.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "base/hex.h"
#include "selfupdate/digest.h"
#include "selfupdate/errors.h"
#include "selfupdate/sign.h"
#include "selfupdate/updater.h"
#include "testing/log_capture.h"
#include "testing/release_server.h"
#include "testing/temp_tree.h"

namespace zelvora::selfupdate {

// The meta table in memory; reads or writes can be made to fail.
class MemMeta : public MetaStore {
 public:
  Result<std::optional<std::string>> Meta(const Context&, std::string_view key) override {
    if (on_read) on_read(key);
    std::lock_guard lk(mu_);
    if (read_err) return Fail(read_err);
    auto it = values_.find(std::string(key));
    if (it == values_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Error SetMeta(const Context&, std::string_view key, std::string_view value) override {
    std::lock_guard lk(mu_);
    if (write_err) return write_err;
    values_[std::string(key)] = std::string(value);
    return Error();
  }
  std::string Get(const std::string& key) {
    std::lock_guard lk(mu_);
    auto it = values_.find(key);
    return it == values_.end() ? "<yok>" : it->second;
  }
  void Put(const std::string& key, const std::string& value) {
    std::lock_guard lk(mu_);
    values_[key] = value;
  }

  Error read_err, write_err;
  // Called at each read, before it (set it before the store is shared).
  std::function<void(std::string_view key)> on_read;

 private:
  std::mutex mu_;
  std::map<std::string, std::string> values_;
};

// Named points that test threads and the release server's held answers
// reach; a held one waits there until the test opens it.
class Stages {
 public:
  void Reach(const std::string& name) {
    std::lock_guard lk(mu_);
    reached_.insert(name);
    cv_.notify_all();
  }
  void Hold(const std::string& name) {
    std::unique_lock lk(mu_);
    reached_.insert(name);
    cv_.notify_all();
    cv_.wait(lk, [&] { return opened_.contains(name); });
  }
  void Open(const std::string& name) {
    std::lock_guard lk(mu_);
    opened_.insert(name);
    cv_.notify_all();
  }
  // One of names once it is reached; "" when none is within a minute (a test
  // that went wrong ends instead of hanging).
  std::string WaitAny(std::initializer_list<std::string> names) {
    std::unique_lock lk(mu_);
    std::string got;
    cv_.wait_for(lk, std::chrono::minutes(1), [&] {
      for (const std::string& n : names) {
        if (reached_.contains(n)) got = n;
      }
      return !got.empty();
    });
    return got;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> reached_, opened_;
};

// The restart function's calls and the error it gives.
struct RestartRecorder {
  std::mutex mu;
  std::vector<RestartRequest> calls;
  Error result;

  RestartFunc Func() {
    return [this](const RestartRequest& r) {
      std::lock_guard lk(mu);
      calls.push_back(r);
      return result;
    };
  }
};

// The secret whose public key is kTestPub (RFC 8032's first test vector).
inline const KeyBytes kTestSecret = *HexDecode("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
inline const KeyBytes kTestPub = *HexDecode("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
inline constexpr int64_t kNow = 1765000000;

inline std::string sha256Hex(std::string_view data) {
  SHA256 h;
  h.Update(data);
  return h.Hex();
}

class UpdaterTest : public ::testing::Test {
 protected:
  UpdaterTest() {
    exe_ = dir_.File("bin/zelvora", "eski ikili 1.0.0");
    std::filesystem::permissions(exe_, std::filesystem::perms(0755));
  }

  Options Opts() {
    Options o;
    o.Enabled = true;
    o.ManifestURL = server_.URL("/m.json");
    o.CurrentVersion = "1.0.0";
    o.ExePath = exe_;
    o.ServiceName = "Zelvora";
    o.PublicKey = kTestPub;
    o.Meta = meta_;
    o.Logger = Logger(log_, LogLevel::Debug);
    o.Restart = restart_.Func();
    o.Now = [] { return WallTime(std::chrono::seconds(kNow)); };
    return o;
  }

  struct Release {
    std::string version = "1.1.0";
    std::string binary = "yeni ikili 1.1.0";
    std::string channel;
    std::string min;
    std::string notes = "Yenilikler:\n• hızlı arama";
    std::string digest;  // empty: the binary's
    std::string url;     // empty: the server's path for the binary
  };
  static Release R(std::string version, std::string channel = "", std::string min = "") {
    Release r;
    r.version = std::move(version);
    r.channel = std::move(channel);
    r.min = std::move(min);
    return r;
  }
  // Signs and serves a manifest for r at /m.json and its binary; gives the manifest.
  Manifest Publish(const Release& r) {
    const std::string path = "/zelvora-" + r.version;
    server_.Set(path, {200, r.binary, std::nullopt, false});
    Manifest m;
    m.Version = r.version;
    m.URL = r.url.empty() ? server_.URL(path) : r.url;
    m.SHA256 = r.digest.empty() ? sha256Hex(r.binary) : r.digest;
    m.Notes = r.notes;
    m.Channel = r.channel;
    m.MinUpgradableFrom = r.min;
    EXPECT_FALSE(SignManifest(m, kTestSecret));
    server_.Set("/m.json", {200, ManifestJSON(m), std::nullopt, false});
    return m;
  }

  std::string Content(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The update files beside the executable; the lock file, which stays once
  // an update has run, is not listed.
  std::vector<std::string> Files() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.Path("bin"))) {
      if (e.path().extension() == ".update-lock") continue;
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string Log() { return log_->all(); }

  testing::TempTree dir_;
  std::string exe_;
  std::shared_ptr<MemMeta> meta_ = std::make_shared<MemMeta>();
  std::shared_ptr<testing::CaptureSink> log_ = std::make_shared<testing::CaptureSink>();
  RestartRecorder restart_;
  testing::ReleaseServer server_;
};

}  // namespace zelvora::selfupdate
