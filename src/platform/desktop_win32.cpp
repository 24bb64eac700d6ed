#include <shobjidl.h>
#include <windows.h>

#include <string>

#include "platform/platform.hpp"
#include "platform/desktop.hpp"
#include "ui/model/texts.hpp"

namespace kelo::ui {
namespace {

// Releases a COM interface pointer.
template <typename T>
struct ComPtr {
  T* p = nullptr;
  ComPtr() = default;
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ~ComPtr() {
    if (p != nullptr) p->Release();
  }
};

std::string utf8(const wchar_t* text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<std::size_t>(n - 1));
  return out;
}

std::string hresult_text(HRESULT hr) {
  wchar_t* buffer = nullptr;
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                 static_cast<DWORD>(hr), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text = buffer != nullptr ? utf8(buffer) : "HRESULT " + std::to_string(static_cast<long>(hr));
  if (buffer != nullptr) LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> pick_folder() {
  const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  const bool uninit = SUCCEEDED(init);
  struct Uninit {
    bool on;
    ~Uninit() {
      if (on) CoUninitialize();
    }
  } guard{uninit};

  ComPtr<IFileOpenDialog> dialog;
  HRESULT hr = CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&dialog.p));
  if (FAILED(hr)) return std::unexpected(std::string(text::PICKER_FAILED) + hresult_text(hr));
  FILEOPENDIALOGOPTIONS options = 0;
  dialog.p->GetOptions(&options);
  dialog.p->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM);
  hr = dialog.p->Show(GetActiveWindow());
  if (hr == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return std::nullopt;
  if (FAILED(hr)) return std::unexpected(std::string(text::PICKER_FAILED) + hresult_text(hr));
  ComPtr<IShellItem> item;
  hr = dialog.p->GetResult(&item.p);
  if (FAILED(hr)) return std::unexpected(std::string(text::PICKER_FAILED) + hresult_text(hr));
  wchar_t* path = nullptr;
  hr = item.p->GetDisplayName(SIGDN_FILESYSPATH, &path);
  if (FAILED(hr)) return std::unexpected(std::string(text::PICKER_FAILED) + hresult_text(hr));
  // Unpaired surrogates become U+FFFD on the way to UTF-8.
  std::string chosen = utf8(path);
  CoTaskMemFree(path);
  if (chosen.empty()) return std::nullopt;
  return chosen;
}

std::expected<void, std::string> show_folder(const std::filesystem::path& folder) {
  auto started = platform::start_program("explorer", {platform::path_text(folder)});
  if (!started) {
    if (started.error().not_found) return std::unexpected(std::string(text::NO_FILE_MANAGER));
    return std::unexpected(started.error().text);
  }
  return {};
}

void become_dpi_aware() {
  // Windows 10 1703 and later: per-monitor aware, version 2 (the window is
  // told of every DPI change and lays itself out again). Earlier systems
  // take the older per-monitor or system-wide awareness. Looked up at run
  // time: the functions are missing from older systems.
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  if (user32 != nullptr) {
    using SetContext = BOOL(WINAPI*)(HANDLE);
    if (FARPROC proc = GetProcAddress(user32, "SetProcessDpiAwarenessContext"); proc != nullptr) {
      const auto set_context = reinterpret_cast<SetContext>(reinterpret_cast<void (*)()>(proc));
      // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2
      if (set_context(reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-4))) != FALSE) return;
    }
  }
  if (HMODULE shcore = LoadLibraryW(L"shcore.dll"); shcore != nullptr) {
    using SetAwareness = HRESULT(WINAPI*)(int);
    if (FARPROC proc = GetProcAddress(shcore, "SetProcessDpiAwareness"); proc != nullptr) {
      const auto set_awareness = reinterpret_cast<SetAwareness>(reinterpret_cast<void (*)()>(proc));
      if (SUCCEEDED(set_awareness(2))) return;  // PROCESS_PER_MONITOR_DPI_AWARE
    }
  }
  SetProcessDPIAware();
}

}  // namespace kelo::ui
