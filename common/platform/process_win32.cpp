// The process and the system on Windows.
// windows.h, with the oldest supported system declared, comes first.
#include "platform/win32_internal.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <utility>

#include "platform/console.hpp"
#include "platform/file.hpp"
#include "platform/fs.hpp"
#include "platform/library.hpp"
#include "platform/process.hpp"
#include "platform/win32_detail.hpp"

namespace kelo::platform {
namespace fs = std::filesystem;
using namespace win32;  // NOLINT(google-build-using-namespace)

namespace {

// The failure of CreateProcessW: some texts name the program by an insert
// ("%1 is not a valid Win32 application"), which the system leaves unfilled.
OsError start_failure(DWORD err, const fs::path& program) {
  OsError failed = os_error(err);
  const std::string name = path_text(program);
  for (auto at = failed.text.find("%1"); at != std::string::npos; at = failed.text.find("%1", at + name.size())) {
    failed.text.replace(at, 2, name);
  }
  return failed;
}

// The environment entry naming the inherited handle of a start report's pipe.
constexpr std::wstring_view START_REPORT_VARIABLE = L"KELO_START_REPORT";
// The write end of the starter's pipe in a program started to report.
std::atomic<HANDLE> start_report_handle{nullptr};

// Takes the report channel out of the environment, before any thread runs:
// accepted only when the named handle is a pipe, and kept from every program
// this one starts (as the POSIX twin does with its descriptor).
void take_start_report_channel() {
  auto value = environment_wide(std::wstring(START_REPORT_VARIABLE));
  if (!value) return;
  ::SetEnvironmentVariableW(std::wstring(START_REPORT_VARIABLE).c_str(), nullptr);
  std::uint64_t number = 0;
  if (value->empty() || value->size() > 19) return;
  for (const wchar_t c : *value) {
    if (c < L'0' || c > L'9') return;
    number = number * 10 + static_cast<std::uint64_t>(c - L'0');
  }
  const auto handle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(number));
  if (::GetFileType(handle) != FILE_TYPE_PIPE) return;
  ::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0);
  start_report_handle.store(handle);
}

}  // namespace

void prepare_process() {
  take_start_report_channel();
  // No system error boxes (a missing disk, a failed load): failures come
  // back to the caller as results. Writes to closed pipes already do.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  // Absent standard handles need nothing: a handle opened later never takes
  // a standard handle's place (GetStdHandle keeps answering null), and
  // writes to an absent stream are dropped.
}

void ignore_broken_pipes() {
  // Nothing to do: Windows reports a write to a closed pipe or socket as an error.
}

OsResult<void> system_random(std::span<std::uint8_t> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(buffer.size() - filled, 1u << 20));
    const NTSTATUS status = ::BCryptGenRandom(nullptr, buffer.data() + filled, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) return std::unexpected(OsError{"BCryptGenRandom failed"});
    filled += chunk;
  }
  return {};
}

std::optional<std::string> environment(const std::string& name) {
  auto value = environment_wide(wide_from_utf8(name));
  if (!value) return std::nullopt;
  return utf8_from_wide(*value);
}

namespace {
std::wstring command_line(const std::string& program, const std::vector<std::string>& args) {
  std::wstring line = win32::quote_argument(wide_from_utf8(program));
  for (const auto& a : args) {
    line.push_back(L' ');
    line += win32::quote_argument(wide_from_utf8(a));
  }
  return line;
}

// The program file found by name in the system folders, then along PATH
// (".exe" added). Unlike the system's default order, neither the program's own
// folder nor the current folder is searched, so a file planted beside the
// launcher (a downloads folder) is never started in place of a system program.
OsResult<std::wstring> find_program(const std::string& program) {
  const std::wstring name = wide_from_utf8(program);
  std::wstring folders;
  std::array<wchar_t, MAX_PATH> system{};
  UINT n = ::GetSystemDirectoryW(system.data(), static_cast<UINT>(system.size()));
  if (n > 0 && n < system.size()) folders.append(system.data(), n).push_back(L';');
  n = ::GetWindowsDirectoryW(system.data(), static_cast<UINT>(system.size()));
  if (n > 0 && n < system.size()) folders.append(system.data(), n).push_back(L';');
  if (auto path = environment_wide(L"PATH")) folders += *path;
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD found = ::SearchPathW(folders.c_str(), name.c_str(), L".exe", static_cast<DWORD>(buffer.size()),
                                      buffer.data(), nullptr);
    if (found == 0) return std::unexpected(last_error());
    if (found < buffer.size()) {
      buffer.resize(found);
      return buffer;
    }
    buffer.resize(found);
  }
}
}  // namespace

OsResult<void> start_program(const std::string& program, const std::vector<std::string>& args) {
  auto file = find_program(program);
  if (!file) return std::unexpected(file.error());
  std::wstring line = command_line(program, args);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(file->c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    return std::unexpected(last_error());
  }
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return {};
}

namespace {

// Runs the program file with the command line, collecting its output (see
// run_program_capture and run_program_file_confined).
OsResult<ProgramOutput> capture_output(const std::wstring& file, std::wstring line, bool empty_environment,
                                       std::optional<std::chrono::milliseconds> deadline,
                                       std::optional<std::size_t> max_output) {
  SECURITY_ATTRIBUTES inherit{};
  inherit.nLength = sizeof inherit;
  inherit.bInheritHandle = TRUE;
  HANDLE read_raw = nullptr;
  HANDLE write_raw = nullptr;
  if (!::CreatePipe(&read_raw, &write_raw, &inherit, 0)) return std::unexpected(last_error());
  Handle read_end(read_raw);
  Handle write_end(write_raw);
  ::SetHandleInformation(read_end.h, HANDLE_FLAG_INHERIT, 0);
  Handle nul(::CreateFileW(L"NUL", GENERIC_READ, share_all, &inherit, OPEN_EXISTING, 0, nullptr));
  if (!nul.valid()) return std::unexpected(last_error());

  // Only the three standard handles are handed to the program.
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<std::uint8_t> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return std::unexpected(last_error());
  std::array<HANDLE, 3> handed{nul.h, write_end.h, ::GetStdHandle(STD_ERROR_HANDLE)};
  std::size_t count = 2;
  HANDLE error_handle = handed[2];
  Handle error_copy;
  if (error_handle != nullptr && error_handle != INVALID_HANDLE_VALUE) {
    HANDLE copy = nullptr;
    if (::DuplicateHandle(::GetCurrentProcess(), error_handle, ::GetCurrentProcess(), &copy, 0, TRUE,
                          DUPLICATE_SAME_ACCESS)) {
      error_copy.h = copy;
      handed[2] = copy;
      count = 3;
    }
  }
  ::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handed.data(), count * sizeof(HANDLE),
                              nullptr, nullptr);
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = nul.h;
  startup.StartupInfo.hStdOutput = write_end.h;
  startup.StartupInfo.hStdError = count == 3 ? handed[2] : nullptr;
  startup.lpAttributeList = attributes;
  PROCESS_INFORMATION process{};
  // An environment block of no variables: the terminating NUL of an empty list.
  wchar_t no_environment[2] = {L'\0', L'\0'};
  const DWORD flags =
      EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW | (empty_environment ? CREATE_UNICODE_ENVIRONMENT : DWORD{0});
  const BOOL started =
      ::CreateProcessW(file.c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                       empty_environment ? no_environment : nullptr, nullptr, &startup.StartupInfo, &process);
  const DWORD start_error = ::GetLastError();
  ::DeleteProcThreadAttributeList(attributes);
  if (!started) return std::unexpected(start_failure(start_error, fs::path(file)));
  Handle process_handle(process.hProcess);
  ::CloseHandle(process.hThread);
  ::CloseHandle(write_end.h);
  write_end.h = INVALID_HANDLE_VALUE;

  ProgramOutput result;
  std::array<char, 4096> buffer{};
  const auto until = std::chrono::steady_clock::now() + deadline.value_or(std::chrono::milliseconds(0));
  for (;;) {
    if (deadline) {
      // An anonymous pipe has no waitable read: it is asked how much waits,
      // so that the read below never blocks past the deadline (the POSIX side
      // polls the pipe for the same rule).
      DWORD waiting = 0;
      if (!::PeekNamedPipe(read_end.h, nullptr, 0, nullptr, &waiting, nullptr)) break;
      if (waiting == 0) {
        if (std::chrono::steady_clock::now() >= until) {
          ::TerminateProcess(process_handle.h, 1);
          ::WaitForSingleObject(process_handle.h, INFINITE);
          return std::unexpected(os_error(ERROR_TIMEOUT));
        }
        ::Sleep(10);
        continue;
      }
    }
    DWORD n = 0;
    if (!::ReadFile(read_end.h, buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr) || n == 0) break;
    if (max_output && result.out.size() + n > *max_output) {
      ::TerminateProcess(process_handle.h, 1);
      ::WaitForSingleObject(process_handle.h, INFINITE);
      return std::unexpected(os_error(ERROR_BUFFER_OVERFLOW));
    }
    result.out.append(buffer.data(), n);
  }
  ::WaitForSingleObject(process_handle.h, INFINITE);
  DWORD code = 0;
  if (!::GetExitCodeProcess(process_handle.h, &code)) return std::unexpected(last_error());
  result.exit_code = static_cast<int>(code);
  return result;
}

}  // namespace

OsResult<ProgramOutput> run_program_capture(const std::string& program, const std::vector<std::string>& args,
                                            std::optional<std::chrono::milliseconds> deadline) {
  auto file = find_program(program);
  if (!file) return std::unexpected(file.error());
  return capture_output(*file, command_line(program, args), false, deadline, std::nullopt);
}

OsResult<ProgramOutput> run_program_file_confined(const fs::path& program, const std::vector<std::string>& args,
                                                  std::chrono::milliseconds deadline, std::size_t max_output) {
  // Windows has no user to fall back to here: the program runs as the caller.
  return capture_output(program.wstring(), command_line(program.string(), args), true, deadline, max_output);
}

ProgramSystem program_system() { return ProgramSystem::Windows; }

OsResult<fs::path> running_executable() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::unexpected(last_error());
    if (n < buffer.size()) {
      buffer.resize(n);
      return fs::path(buffer);
    }
    if (buffer.size() >= 32768) return std::unexpected(OsError{"program path too long"});
    buffer.resize(buffer.size() * 2);
  }
}

OsResult<FileInfo> running_image_info() {
  OsError unknown;
  unknown.text = "the running image's file is not known";
  unknown.not_found = true;
  return std::unexpected(unknown);
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::GetCurrentProcessId()); }

// The twin of the POSIX pidfd: a process handle, which keeps the process
// object (and so its number) until it is closed.
OsResult<WatchedProcess> WatchedProcess::open(std::uint32_t id) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(id));
  if (h == nullptr) return std::unexpected(last_error());
  return WatchedProcess(reinterpret_cast<std::intptr_t>(h));
}

WatchedProcess::WatchedProcess(WatchedProcess&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}
WatchedProcess& WatchedProcess::operator=(WatchedProcess&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}
WatchedProcess::~WatchedProcess() { close(); }

void WatchedProcess::close() {
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
}

bool WatchedProcess::wait_for_end(std::chrono::milliseconds wait) const {
  if (handle_ == -1) return false;
  const auto ms = std::clamp<long long>(wait.count(), 0, 24LL * 3600 * 1000);
  return ::WaitForSingleObject(reinterpret_cast<HANDLE>(handle_), static_cast<DWORD>(ms)) == WAIT_OBJECT_0;
}

bool report_started(std::string_view text) {
  HANDLE handle = start_report_handle.exchange(nullptr);
  if (handle == nullptr) return false;
  // One small write arrives whole; an empty text still reports.
  const std::string bytes = text.empty() ? std::string(1, '\x01') : std::string(text.substr(0, MAX_START_REPORT));
  DWORD written = 0;
  (void)::WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  ::CloseHandle(handle);
  return true;
}

namespace {

// The environment block of this process with the report entry replaced.
std::wstring report_environment(HANDLE write_end) {
  std::wstring block;
  const std::wstring prefix = std::wstring(START_REPORT_VARIABLE) + L"=";
  if (wchar_t* strings = ::GetEnvironmentStringsW(); strings != nullptr) {
    for (const wchar_t* entry = strings; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
      if (std::wstring_view(entry).starts_with(prefix)) continue;
      block.append(entry).push_back(L'\0');
    }
    ::FreeEnvironmentStringsW(strings);
  }
  block += prefix + std::to_wstring(reinterpret_cast<std::uintptr_t>(write_end));
  block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

}  // namespace

OsResult<StartReport> start_and_await_report(const fs::path& program, const std::vector<std::string>& args,
                                             std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  SECURITY_ATTRIBUTES inherit{};
  inherit.nLength = sizeof inherit;
  inherit.bInheritHandle = TRUE;
  HANDLE read_raw = nullptr;
  HANDLE write_raw = nullptr;
  if (!::CreatePipe(&read_raw, &write_raw, &inherit, 0)) return std::unexpected(last_error());
  Handle read_end(read_raw);
  Handle write_end(write_raw);
  ::SetHandleInformation(read_end.h, HANDLE_FLAG_INHERIT, 0);

  // The pipe's write end is handed to the program, and this program's
  // standard output and error where it has them (a command's output goes
  // where this one's goes, as the POSIX twin's does); nothing else.
  std::vector<HANDLE> handed{write_end.h};
  std::array<Handle, 2> outputs;
  const std::array<DWORD, 2> streams{STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (std::size_t i = 0; i < streams.size(); ++i) {
    const HANDLE own = ::GetStdHandle(streams[i]);
    HANDLE copy = nullptr;
    if (own != nullptr && own != INVALID_HANDLE_VALUE &&
        ::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
      outputs[i].h = copy;
      handed.push_back(copy);
    }
  }
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<std::uint8_t> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return std::unexpected(last_error());
  ::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handed.data(),
                              handed.size() * sizeof(HANDLE), nullptr, nullptr);
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = nullptr;
  startup.StartupInfo.hStdOutput = outputs[0].valid() ? outputs[0].h : nullptr;
  startup.StartupInfo.hStdError = outputs[1].valid() ? outputs[1].h : nullptr;
  startup.lpAttributeList = attributes;
  std::wstring environment_block = report_environment(write_end.h);
  std::wstring line = quote_argument(program.wstring());
  for (const auto& a : args) {
    line.push_back(L' ');
    line += quote_argument(wide_from_utf8(a));
  }
  PROCESS_INFORMATION process{};
  const BOOL started = ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                                        EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT,
                                        environment_block.data(), nullptr, &startup.StartupInfo, &process);
  const DWORD start_error = ::GetLastError();
  ::DeleteProcThreadAttributeList(attributes);
  if (!started) {
    return std::unexpected(start_failure(start_error, program));
  }
  Handle process_handle(process.hProcess);
  ::CloseHandle(process.hThread);
  ::CloseHandle(write_end.h);
  write_end.h = INVALID_HANDLE_VALUE;

  // Anonymous pipes have no waiting read with a deadline: the pipe is looked
  // at between short waits on the process.
  StartReport report;
  for (;;) {
    DWORD available = 0;
    const BOOL peeked = ::PeekNamedPipe(read_end.h, nullptr, 0, nullptr, &available, nullptr);
    if (peeked && available > 0) {
      std::array<char, MAX_START_REPORT> text{};
      DWORD got = 0;
      const DWORD wanted = std::min<DWORD>(available, static_cast<DWORD>(text.size()));
      if (::ReadFile(read_end.h, text.data(), wanted, &got, nullptr)) report.reported.assign(text.data(), got);
      report.outcome = StartOutcome::Reported;
      return report;
    }
    const bool ended = ::WaitForSingleObject(process_handle.h, 0) == WAIT_OBJECT_0;
    if (ended || !peeked) {
      // The program ended, or closed its end without a report.
      const auto left = until - std::chrono::steady_clock::now();
      const auto wait_ms = std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
      if (ended || ::WaitForSingleObject(process_handle.h, static_cast<DWORD>(wait_ms)) == WAIT_OBJECT_0) {
        DWORD code = 0;
        report.outcome = StartOutcome::Exited;
        report.exit_code = ::GetExitCodeProcess(process_handle.h, &code) ? static_cast<int>(code) : -1;
        return report;
      }
      break;
    }
    if (std::chrono::steady_clock::now() >= until) break;
    ::WaitForSingleObject(process_handle.h, 25);
  }
  ::TerminateProcess(process_handle.h, 1);
  ::WaitForSingleObject(process_handle.h, 5000);
  return report;
}

void return_free_memory() {
  // The process heap gives back whole free regions by itself; compacting it
  // coalesces the rest.
  (void)::HeapCompact(::GetProcessHeap(), 0);
}

// As on POSIX, committed and touched at once; large pages need a privilege
// few accounts hold, so the ordinary pages serve.
OsResult<HeldMemory> HeldMemory::reserve(std::size_t bytes) {
  void* base = ::VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (base == nullptr) return std::unexpected(last_error());
  std::memset(base, 0, bytes);
  return HeldMemory(base, bytes, static_cast<std::uint8_t*>(base), bytes);
}

void HeldMemory::release() {
  if (base_ != nullptr) ::VirtualFree(base_, 0, MEM_RELEASE);
  base_ = nullptr;
  data_ = nullptr;
}

// As sched_getaffinity on POSIX: the processors the process's affinity mask
// allows (those of its processor group).
std::size_t usable_cores() {
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask) != 0 && process_mask != 0) {
    std::size_t count = 0;
    for (; process_mask != 0; process_mask &= process_mask - 1) ++count;
    return count;
  }
  SYSTEM_INFO info{};
  ::GetSystemInfo(&info);
  return std::max<std::size_t>(info.dwNumberOfProcessors, 1);
}

void name_current_thread(const std::string& name) {
  // SetThreadDescription exists from Windows 10 1607 on; looked up so that an
  // older system simply leaves the thread unnamed.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set_description = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set_description != nullptr) set_description(::GetCurrentThread(), wide_from_utf8(name).c_str());
}

bool debugger_attached() { return ::IsDebuggerPresent() != FALSE; }

namespace {
// Set by the console handler, reset by the wait that reports it (auto-reset).
HANDLE stop_event = nullptr;

BOOL WINAPI on_console_event(DWORD) {
  ::SetEvent(stop_event);
  return TRUE;
}
}  // namespace

ServiceRequest wait_for_service_request(std::chrono::milliseconds wait) {
  static std::once_flag once;
  std::call_once(once, [] {
    stop_event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
  });
  if (stop_event == nullptr) {
    ::Sleep(static_cast<DWORD>(wait.count()));
    return ServiceRequest::None;
  }
  const auto waited = ::WaitForSingleObject(stop_event, static_cast<DWORD>(std::max<std::int64_t>(wait.count(), 0)));
  return waited == WAIT_OBJECT_0 ? ServiceRequest::Stop : ServiceRequest::None;
}

std::vector<std::string> command_line_arguments(int, char**) {
  // The C runtime's argv is in the ANSI code page; the wide command line is
  // split by the same rules and turned into UTF-8.
  std::vector<std::string> args;
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return args;
  for (int i = 0; i < count; ++i) args.push_back(utf8_from_wide(wide[i]));
  ::LocalFree(wide);
  return args;
}

}  // namespace kelo::platform
