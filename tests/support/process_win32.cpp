// The test helpers on Windows: programs started with CreateProcessW and their
// output read through pipes, temporary folders under GetTempPathW.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <array>
#include <stdexcept>
#include <thread>

#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/win32_detail.hpp"
#include "support/process.hpp"

namespace kelo::test {
namespace {

using platform::win32::quote_argument;
using platform::win32::wide_from_utf8;

// Owns both ends of a pipe. A null handle means closed, so an end can be closed early by hand and
// the destructor passes over it. Both ends start out inheritable.
struct Pipe {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  Pipe() {
    SECURITY_ATTRIBUTES inherit{};
    inherit.nLength = sizeof inherit;
    inherit.bInheritHandle = TRUE;
    if (!::CreatePipe(&read, &write, &inherit, 0)) throw std::runtime_error("CreatePipe failed");
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (read != nullptr) ::CloseHandle(read);
    read = nullptr;
  }
  void close_write() {
    if (write != nullptr) ::CloseHandle(write);
    write = nullptr;
  }
};

// Reads until ReadFile fails, which it does once every write end is closed and the pipe is empty.
void drain(HANDLE h, std::string& out) {
  std::array<char, 65536> buffer{};
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h, buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr) || n == 0) return;
    out.append(buffer.data(), n);
  }
}

// The environment block of this process with NAME=value entries added
// (replacing the same names).
std::wstring environment_block(const std::vector<std::string>& extra_env) {
  std::vector<std::wstring> entries;
  wchar_t* current = ::GetEnvironmentStringsW();
  // The block is a row of null-terminated strings that ends with an empty one, so each step skips
  // a string and its null.
  for (const wchar_t* e = current; e != nullptr && *e != L'\0'; e += std::wcslen(e) + 1) entries.emplace_back(e);
  ::FreeEnvironmentStringsW(current);
  for (const auto& extra : extra_env) {
    const std::wstring wide = wide_from_utf8(extra);
    // The name keeps its "=": "PATH=x" gives "PATH=", which does not match "PATHEXT=...". Each
    // extra entry must contain "=", as an empty name would match every entry.
    const std::wstring name = wide.substr(0, wide.find(L'=') + 1);
    // Windows treats variable names without regard to case, so the comparison does too.
    std::erase_if(entries, [&](const std::wstring& e) { return _wcsnicmp(e.c_str(), name.c_str(), name.size()) == 0; });
    entries.push_back(wide);
  }
  std::wstring block;
  for (const auto& e : entries) {
    block += e;
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input,
                          const std::vector<std::string>& extra_env) {
  // A program path without an extension names the .exe beside it.
  std::filesystem::path program = std::u8string(argv[0].begin(), argv[0].end());
  if (!program.has_extension()) program += L".exe";
  // CreateProcessW may write into its command line, so this string must be a modifiable one.
  std::wstring line = quote_argument(program.native());
  for (std::size_t i = 1; i < argv.size(); ++i) line += L" " + quote_argument(wide_from_utf8(argv[i]));

  // The parent's three ends are taken out of inheritance below. A child that inherited in.write
  // would hold its own input open and never see it end.
  Pipe in;
  Pipe out;
  Pipe err;
  ::SetHandleInformation(in.write, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(out.read, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(err.read, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in.read;
  startup.hStdOutput = out.write;
  startup.hStdError = err.write;
  std::wstring env = environment_block(extra_env);
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT, env.data(),
                        nullptr, &startup, &process)) {
    throw std::runtime_error("cannot start " + argv[0]);
  }
  ::CloseHandle(process.hThread);
  // The child has its own copies by now. While the parent held out.write or err.write, drain would
  // not return.
  in.close_read();
  out.close_write();
  err.close_write();

  ProcessResult result;
  // Both outputs are read at the same time: a child blocked on a full error pipe could not finish
  // its standard output, and the other way round.
  std::thread err_reader([&] { drain(err.read, result.err); });
  if (!input.empty()) {
    DWORD n = 0;
    ::WriteFile(in.write, input.data(), static_cast<DWORD>(input.size()), &n, nullptr);
  }
  in.close_write();
  drain(out.read, result.out);
  // result.err belongs to the reader thread until this join.
  err_reader.join();
  ::WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(process.hProcess, &code);
  ::CloseHandle(process.hProcess);
  result.exit_code = static_cast<int>(code);
  return result;
}

TempDir::TempDir() {
  std::array<std::uint8_t, 6> random{};
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (!platform::system_random(random)) throw std::runtime_error("no random bytes");
    std::wstring name = L"kelo-test-";
    // Each random byte becomes one letter from a to z: 27 gives "b", since 27 % 26 is 1.
    for (auto b : random) name.push_back(static_cast<wchar_t>(L'a' + b % 26));
    path_ = platform::temp_directory() / name;
    // Creation fails when the name is taken, so a folder that already exists is never used; the
    // next round draws new bytes.
    if (::CreateDirectoryW(path_.c_str(), nullptr)) return;
  }
  throw std::runtime_error("cannot create a temporary folder");
}

// A destructor has nobody to report to, so the result is dropped.
TempDir::~TempDir() { (void)platform::remove_tree(path_); }

}  // namespace kelo::test
