// The process runner on Windows: CreateProcessW with the program's path and
// an escaped command line (no shell, no search), standard input from NUL,
// standard output and error through pipes (or NUL, or for standard error
// this process's own), and exactly those three handles inherited (a handle
// list). The program starts suspended and goes into a job
// object of its own before it runs, so every process it starts is in the job
// too: the job is ended on cancellation, on the time limit and when standard
// output grows past its bound, and since it kills what it holds when its last
// handle closes, a service that dies takes the tool and its children with it.
//
// A file handed over (inherit) reaches the program by name, since a Windows
// program cannot open a handle it was given by a name: for the run, the file
// is opened again from the caller's handle, sharing reading only, so that
// nobody can write, rename or delete it (nor rename a folder above it) while
// the program runs, and its name at that moment replaces InheritedPath(i) in
// the arguments.
#include "platform/command.h"

// windows.h first: the headers below build on its types.
#include "platform/windows/win_util.h"

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/cmdline.h"

namespace zelvora::platform {

const Error ErrOutputTooLarge = Error::New("çıktı sınırı aşıldı");

namespace {

// The exit code the processes of an ended job get.
constexpr UINT kKilledExitCode = 1;

// Closes the handles it holds when it goes out of scope.
struct Handles {
  HANDLE h[7] = {};
  ~Handles() {
    for (HANDLE& x : h) closeOne(x);
  }
  static void closeOne(HANDLE& x) {
    if (x != nullptr && x != INVALID_HANDLE_VALUE) CloseHandle(x);
    x = nullptr;
  }
};

// Ends the job when the context ends; the job handle stays open until the
// program has been waited for, so it always names this program's job.
struct Killer {
  std::mutex mu;
  HANDLE job = nullptr;
  bool killed = false;

  void kill() {
    std::lock_guard lk(mu);
    if (job == nullptr) return;
    TerminateJobObject(job, kKilledExitCode);
    killed = true;
  }
};

Error makePipe(HANDLE& read_end, HANDLE& write_end) {
  if (!CreatePipe(&read_end, &write_end, nullptr, 0)) return WinSysError("pipe", "", GetLastError());
  if (!SetHandleInformation(write_end, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
    return WinSysError("pipe", "", GetLastError());
  }
  return Error();
}

// A job whose processes die when its last handle closes, with the command's
// memory limit; a crash ends the process instead of waiting on a dialog.
Result<HANDLE> makeJob(const Command& cmd) {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return Fail(WinSysError("job", "", GetLastError()));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
  if (cmd.memory_limit > 0) {
    limits.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_JOB_MEMORY;
    limits.JobMemoryLimit = static_cast<SIZE_T>(cmd.memory_limit);
  }
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    const DWORD err = GetLastError();
    CloseHandle(job);
    return Fail(WinSysError("job", "", err));
  }
  return job;
}

// The command's own environment as the UTF-16 block CreateProcessW takes:
// each entry ended by a NUL, the whole by one more.
std::wstring environmentBlock(const std::vector<std::string>& env) {
  std::wstring block;
  for (const std::string& e : env) {
    block += Widen(e);
    block.push_back(L'\0');
  }
  if (block.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

// Whether two handles are of the same file (volume and file number).
bool sameFile(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION x{}, y{};
  return GetFileInformationByHandle(a, &x) && GetFileInformationByHandle(b, &y) &&
         x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh &&
         x.nFileIndexLow == y.nFileIndexLow;
}

// The files handed over for one run, each opened again sharing reading only
// (so it keeps its name and content while the program runs), closed when the
// run ends.
class HeldFiles {
 public:
  HeldFiles() = default;
  HeldFiles(const HeldFiles&) = delete;
  HeldFiles& operator=(const HeldFiles&) = delete;
  ~HeldFiles() {
    for (HANDLE h : held_) CloseHandle(h);
  }

  // Holds the file of h and gives the name the program opens it by.
  Result<std::string> hold(const std::string& program, File::Handle h) {
    HANDLE again = ReOpenFile(h, GENERIC_READ, FILE_SHARE_READ, 0);
    if (again == INVALID_HANDLE_VALUE) {
      const DWORD e = GetLastError();
      const std::string why = e == ERROR_SHARING_VIOLATION
                                  ? "dosya başka bir yerde yazılmak ya da taşınmak üzere açık"
                                  : WinSysError("reopen", "", e).text();
      return Fail(Error::New(fmt::format("fork/exec {}: devredilen dosya tutulamadı: {}", program, why)));
    }
    held_.push_back(again);
    std::wstring name(MAX_PATH, L'\0');
    for (;;) {
      const DWORD n = GetFinalPathNameByHandleW(again, name.data(), static_cast<DWORD>(name.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
      if (n == 0) return Fail(WinSysError("fork/exec", program, GetLastError()));
      if (n < name.size()) {
        name.resize(n);
        break;
      }
      name.resize(n + 1);
    }
    // The name comes as "\\?\C:\..." or "\\?\UNC\server\...": a short one is
    // given in its everyday form, which every program reads.
    constexpr std::wstring_view kUnc = L"\\\\?\\UNC\\", kLong = L"\\\\?\\";
    if (name.size() < MAX_PATH) {
      if (name.starts_with(kUnc)) {
        name = L"\\\\" + name.substr(kUnc.size());
      } else if (name.starts_with(kLong)) {
        name = name.substr(kLong.size());
      }
    }
    // The name must open this very file: a system that names a file by where
    // it was opened (Wine does) gives the old name of a file renamed since.
    HANDLE by_name = CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    const bool same = by_name != INVALID_HANDLE_VALUE && sameFile(by_name, h) && sameFile(again, h);
    if (by_name != INVALID_HANDLE_VALUE) CloseHandle(by_name);
    if (!same) {
      return Fail(Error::New(
          fmt::format("fork/exec {}: devredilen dosya açıldıktan sonra taşınmış: {}", program, Narrow(name))));
    }
    return Narrow(name);
  }

 private:
  std::vector<HANDLE> held_;
};

// Starts the program suspended with the given standard handles, puts it in
// job and lets it run. The process handle.
Result<HANDLE> startChild(const Command& cmd, const std::vector<std::string>& args, HANDLE job, HANDLE in, HANDLE out,
                          HANDLE err) {
  std::vector<HANDLE> inherited = {in};
  for (HANDLE h : {out, err}) {
    if (h != in && (inherited.size() < 2 || h != inherited[1])) inherited.push_back(h);
  }
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> attr_buf(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size)) {
    return Fail(WinSysError("fork/exec", cmd.path, GetLastError()));
  }
  struct Cleanup {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~Cleanup() { DeleteProcThreadAttributeList(a); }
  } cleanup{attrs};
  if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                 inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
    return Fail(WinSysError("fork/exec", cmd.path, GetLastError()));
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err;
  si.lpAttributeList = attrs;
  const std::wstring app = Widen(cmd.path);
  std::wstring line = Widen(WindowsCommandLine(cmd.path, args));
  PROCESS_INFORMATION pi{};
  // Its own process group: a Ctrl+C at the service's console is the
  // service's to handle, not the tool's.
  const DWORD flags = CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT | CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW |
                      CREATE_UNICODE_ENVIRONMENT;
  std::wstring env_block;
  if (cmd.env) env_block = environmentBlock(*cmd.env);
  if (!CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                      cmd.env ? static_cast<void*>(env_block.data()) : nullptr, nullptr, &si.StartupInfo, &pi)) {
    return Fail(WinSysError("fork/exec", cmd.path, GetLastError()));
  }
  if (!AssignProcessToJobObject(job, pi.hProcess)) {
    const DWORD e = GetLastError();
    TerminateProcess(pi.hProcess, kKilledExitCode);
    WaitForSingleObject(pi.hProcess, INFINITE);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return Fail(WinSysError("fork/exec", cmd.path, e));
  }
  // Set on the suspended process rather than by a creation flag, which Wine
  // lets go.
  if (cmd.background) SetPriorityClass(pi.hProcess, BELOW_NORMAL_PRIORITY_CLASS);
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);
  return pi.hProcess;
}

// Reads the pipe until every holder of its write end has closed it, handing
// each chunk to take until take says no more.
Error drainPipe(HANDLE pipe, std::string_view name, const std::function<bool(std::string_view)>& take) {
  char buf[65536];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(pipe, buf, sizeof buf, &got, nullptr)) {
      const DWORD e = GetLastError();
      return e == ERROR_BROKEN_PIPE ? Error() : WinSysError("read", name, e);
    }
    if (got > 0 && !take(std::string_view(buf, got))) return Error();
  }
}

}  // namespace

// A NUL cannot stand in a Windows command line, so no argument of a caller's
// own can hold the mark.
std::string InheritedPath(size_t i) { return fmt::format("{}inherited:{}{}", '\0', i, '\0'); }

Result<CommandExit> RunCommandExit(const Context& ctx, const Command& cmd) {
  if (Error err = ctx.Err()) return Fail(err);
  HeldFiles held;
  std::vector<std::string> args = cmd.args;
  for (size_t i = 0; i < cmd.inherit.size(); ++i) {
    auto name = held.hold(cmd.path, cmd.inherit[i]);
    if (!name) return Fail(name.error());
    const std::string mark = InheritedPath(i);
    for (std::string& a : args) {
      for (size_t at = a.find(mark); at != std::string::npos; at = a.find(mark, at + name->size())) {
        a.replace(at, mark.size(), *name);
      }
    }
  }
  for (const std::string& a : args) {
    if (a.find('\0') != std::string::npos) {
      return Fail(Error::New(fmt::format("fork/exec {}: argümanda NUL ya da verilmemiş bir dosya var", cmd.path)));
    }
  }

  enum { kNul, kOutRead, kOutWrite, kErrRead, kErrWrite, kJob, kOwnErr };
  Handles hs;
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  hs.h[kNul] = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                           OPEN_EXISTING, 0, nullptr);
  if (hs.h[kNul] == INVALID_HANDLE_VALUE) return Fail(WinSysError("open", "NUL", GetLastError()));
  if (cmd.collect_stdout) {
    if (Error err = makePipe(hs.h[kOutRead], hs.h[kOutWrite])) return Fail(err);
  }
  if (cmd.stderr_sink) {
    if (Error err = makePipe(hs.h[kErrRead], hs.h[kErrWrite])) return Fail(err);
  } else if (cmd.pass_stderr) {
    // Standard error passed on is an inheritable copy of this process's own,
    // while it has one.
    HANDLE own = GetStdHandle(STD_ERROR_HANDLE);
    if (own != nullptr && own != INVALID_HANDLE_VALUE &&
        !DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &hs.h[kOwnErr], 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
      hs.h[kOwnErr] = nullptr;
    }
  }
  auto job = makeJob(cmd);
  if (!job) return Fail(job.error());
  hs.h[kJob] = *job;

  HANDLE err_handle = hs.h[kErrWrite] ? hs.h[kErrWrite] : hs.h[kOwnErr] ? hs.h[kOwnErr] : hs.h[kNul];
  auto started =
      startChild(cmd, args, hs.h[kJob], hs.h[kNul], hs.h[kOutWrite] ? hs.h[kOutWrite] : hs.h[kNul], err_handle);
  if (!started) return Fail(started.error());
  HANDLE process = *started;
  Handles::closeOne(hs.h[kOutWrite]);
  Handles::closeOne(hs.h[kErrWrite]);
  Handles::closeOne(hs.h[kOwnErr]);
  Handles::closeOne(hs.h[kNul]);
  auto killer = std::make_shared<Killer>();
  {
    std::lock_guard lk(killer->mu);
    killer->job = hs.h[kJob];
  }
  Registration reg = ctx.OnDone([killer] { killer->kill(); });

  // Standard output on a thread of its own, standard error here (the sink is
  // the caller's thread's): both until every holder of their write ends has
  // closed them.
  std::string out;
  bool too_large = false;
  Error out_err;
  std::thread out_reader;
  if (hs.h[kOutRead] != nullptr) {
    out_reader = std::thread([&] {
      out_err = drainPipe(hs.h[kOutRead], "stdout", [&](std::string_view chunk) {
        if (cmd.max_stdout > 0 && out.size() + chunk.size() > cmd.max_stdout) {
          too_large = true;
          killer->kill();
          return false;
        }
        out.append(chunk);
        return true;
      });
      Handles::closeOne(hs.h[kOutRead]);
    });
  }
  Error err_err;
  if (hs.h[kErrRead] != nullptr) {
    err_err = drainPipe(hs.h[kErrRead], "stderr", [&](std::string_view chunk) {
      cmd.stderr_sink(chunk);
      return true;
    });
  }
  if (out_reader.joinable()) out_reader.join();
  if (err_err || out_err) killer->kill();
  WaitForSingleObject(process, INFINITE);
  reg.Stop();
  DWORD code = 0;
  const bool have_code = GetExitCodeProcess(process, &code);
  CloseHandle(process);
  bool killed;
  {
    std::lock_guard lk(killer->mu);
    killed = killer->killed;
  }
  // hs closes the job on the way out, which ends anything the program left
  // running.

  if (killed && ctx.Err()) return Fail(Error::Wrap("signal: killed", ctx.Err()));
  if (err_err) return Fail(err_err);
  if (out_err) return Fail(out_err);
  if (too_large) {
    return Fail(
        Error::WithCause(fmt::format("{}: en fazla {} bayt", ErrOutputTooLarge.text(), cmd.max_stdout), ErrOutputTooLarge));
  }
  if (!have_code) return Fail(WinSysError("wait", cmd.path, GetLastError()));
  CommandExit ended;
  ended.code = code;
  ended.out = std::move(out);
  return ended;
}

}  // namespace zelvora::platform
