// An in-memory service manager for the control commands: services that
// start and stop after a few status queries (or hang), failures to inject,
// the calls made, and a count of open service handles. The error texts are
// the Windows service manager's.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/service.h"
#include "service/control.h"

namespace zelvora::service::testing {

// The manager's own record of a service. Handles look it up in the map by name, so a field that a
// test changes is seen by the next call, even through an open handle.
struct FakeService {
  platform::ServiceSettings settings;
  uint32_t state = platform::kServiceStopped;
  uint32_t pid = 0;
  uint32_t start_type = platform::kStartAutomatic;
  bool delayed = true;
  std::string command_line;
  platform::RecoveryActions recovery;
  // Queries a pending state lasts before it settles; -1: it never settles.
  int settle_after = 2;
  // Queries since the last Start or Stop. With settle_after at 2 the first query still reports the
  // pending state and the second the settled one; 0 and 1 both settle on the first.
  int pending_queries = 0;
  // When set, QueryConfig fails while Query goes on working.
  Error fail_query_config;
};

class FakeManager : public platform::ServiceManager {
 public:
  std::map<std::string, FakeService> services;
  bool event_source = false;
  // Empty errors let the calls succeed. A set one makes its call fail after the call has been
  // recorded and before anything is changed.
  Error fail_create, fail_recovery, fail_add_source, fail_remove_source, fail_delete;
  // Query and QueryConfig leave no entry, so the number of polls does not disturb a comparison of
  // the order.
  std::vector<std::string> calls;
  int open_handles = 0;

  // Keeps the manager by reference and the service by name, so the manager must outlive its
  // handles. Construction and destruction keep open_handles in step, which lets a test find a
  // handle that was not released.
  class Handle : public platform::Service {
   public:
    Handle(FakeManager& m, std::string name) : m_(m), name_(std::move(name)) { ++m_.open_handles; }
    ~Handle() override { --m_.open_handles; }

    // Time plays no part here: asking is what moves a pending service on. The status returned is
    // the one after the move, so the settling query already reports the new state and its pid.
    Result<platform::ServiceStatus> Query() override {
      FakeService& s = svc();
      if (s.state == platform::kServiceStartPending || s.state == platform::kServiceStopPending) {
        if (s.settle_after >= 0 && ++s.pending_queries >= s.settle_after) {
          s.state = s.state == platform::kServiceStartPending ? platform::kServiceRunning : platform::kServiceStopped;
          s.pid = s.state == platform::kServiceRunning ? 4242 : 0;
        }
      }
      platform::ServiceStatus st;
      st.state = s.state;
      st.pid = s.pid;
      return st;
    }
    Result<platform::ServiceStartConfig> QueryConfig() override {
      FakeService& s = svc();
      if (s.fail_query_config) return Fail(s.fail_query_config);
      return platform::ServiceStartConfig{s.start_type, s.delayed, s.command_line};
    }
    // Accepted only from the stopped state; a pending start or stop is refused as well. The query
    // count restarts, so each start takes its full number of queries.
    Error Start() override {
      m_.calls.push_back("Start");
      FakeService& s = svc();
      if (s.state != platform::kServiceStopped) {
        return Error::New("StartService: An instance of the service is already running.");
      }
      s.state = platform::kServiceStartPending;
      s.pending_queries = 0;
      s.pid = 4242;
      return Error();
    }
    // Refuses only a stopped service. One that is still starting is accepted and turns to
    // stop-pending.
    Error Stop() override {
      m_.calls.push_back("Stop");
      FakeService& s = svc();
      if (s.state == platform::kServiceStopped) return Error::New("ControlService: The service has not been started.");
      s.state = platform::kServiceStopPending;
      s.pending_queries = 0;
      return Error();
    }
    // The record goes at once, even though this handle is still open. Destroying the handle
    // afterwards is fine, since that touches just the counter.
    Error Delete() override {
      m_.calls.push_back("Delete");
      if (m_.fail_delete) return m_.fail_delete;
      m_.services.erase(name_);
      return Error();
    }
    Error SetRecoveryActions(const platform::RecoveryActions& a) override {
      m_.calls.push_back("SetRecoveryActions");
      if (m_.fail_recovery) return m_.fail_recovery;
      svc().recovery = a;
      return Error();
    }

   private:
    // Looked up anew on each call; at() throws once the service has been deleted, so a call on a
    // stale handle fails the test.
    FakeService& svc() { return m_.services.at(name_); }
    FakeManager& m_;
    std::string name_;
  };

  Result<std::unique_ptr<platform::Service>> Open(const std::string& name) override {
    calls.push_back("Open");
    if (!services.contains(name)) {
      return Fail(Error::New("OpenService: The specified service does not exist as an installed service."));
    }
    return std::unique_ptr<platform::Service>(std::make_unique<Handle>(*this, name));
  }
  // An existing service of the same name is replaced without an error, so callers must detect
  // duplicates themselves. The new one starts out stopped, with an empty command_line.
  Result<std::unique_ptr<platform::Service>> Create(const platform::ServiceSettings& s) override {
    calls.push_back("Create");
    if (fail_create) return Fail(fail_create);
    FakeService svc;
    svc.settings = s;
    services[s.name] = svc;
    return std::unique_ptr<platform::Service>(std::make_unique<Handle>(*this, s.name));
  }
  Error AddEventSource(const std::string&) override {
    calls.push_back("AddEventSource");
    if (fail_add_source) return fail_add_source;
    event_source = true;
    return Error();
  }
  Error RemoveEventSource(const std::string&) override {
    calls.push_back("RemoveEventSource");
    if (fail_remove_source) return fail_remove_source;
    event_source = false;
    return Error();
  }
};

// Output streams, an executable path and a clock that sleeping moves on.
struct FakeEnv {
  std::ostringstream out, err;
  std::string exe = "/opt/zelvora/zelvora";
  Clock::time_point t{};
  // The functions capture this, so the object must stay where it was made. A test changes exe or t
  // directly and the next call sees the new value.
  ControlEnv env{out, err, [this] { return exe; }, [this] { return t; }, [this](Duration d) { t += d; }};
};

}  // namespace zelvora::service::testing
