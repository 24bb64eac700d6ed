#include "platform/win32_internal.hpp"
// after windows.h
#include <shobjidl.h>

#include <string>

#include "platform/desktop.hpp"
#include "platform/fs.hpp"
#include "platform/library.hpp"
#include "platform/process.hpp"

namespace kelo::platform {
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

DesktopError failed(HRESULT hr) {
  return DesktopError{DesktopError::Kind::Failed, win32::os_error(static_cast<DWORD>(hr)).text};
}

}  // namespace

std::expected<std::optional<std::string>, DesktopError> pick_folder() {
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
  if (FAILED(hr)) return std::unexpected(failed(hr));
  FILEOPENDIALOGOPTIONS options = 0;
  dialog.p->GetOptions(&options);
  dialog.p->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM);
  hr = dialog.p->Show(GetActiveWindow());
  if (hr == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return std::nullopt;
  if (FAILED(hr)) return std::unexpected(failed(hr));
  ComPtr<IShellItem> item;
  hr = dialog.p->GetResult(&item.p);
  if (FAILED(hr)) return std::unexpected(failed(hr));
  wchar_t* path = nullptr;
  hr = item.p->GetDisplayName(SIGDN_FILESYSPATH, &path);
  if (FAILED(hr)) return std::unexpected(failed(hr));
  // Unpaired surrogates become U+FFFD on the way to UTF-8.
  std::string chosen = win32::utf8_from_wide(path);
  CoTaskMemFree(path);
  if (chosen.empty()) return std::nullopt;
  return chosen;
}

std::expected<void, DesktopError> show_folder(const std::filesystem::path& folder) {
  auto started = start_program("explorer", {path_text(folder)});
  if (!started) {
    if (started.error().not_found) return std::unexpected(DesktopError{DesktopError::Kind::NoFileManager, {}});
    return std::unexpected(DesktopError{DesktopError::Kind::Failed, started.error().text});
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
  // shcore.dll through the restricted search (never the current folder).
  if (auto shcore = SharedLibrary::load("shcore.dll")) {
    using SetAwareness = HRESULT(WINAPI*)(int);
    if (void* proc = shcore->function("SetProcessDpiAwareness"); proc != nullptr) {
      const auto set_awareness = reinterpret_cast<SetAwareness>(proc);
      if (SUCCEEDED(set_awareness(2))) return;  // PROCESS_PER_MONITOR_DPI_AWARE
    }
  }
  SetProcessDPIAware();
}

}  // namespace kelo::platform
