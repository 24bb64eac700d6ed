// libcurl, loaded when the first request is made instead of when the program
// starts. libcurl brings some twenty-five libraries of its own (TLS, LDAP,
// Kerberos, SSH, IDN, ...); loading them all before the window could show
// its first frame cost a tenth of the start-up time, and made every library
// loaded later (the OpenGL driver) slower to bind.
//
// This file defines the libcurl functions the client calls, each forwarding
// to the same function of the loaded library; a library that cannot be
// loaded makes every call fail as libcurl itself fails when it cannot start
// (no handle, CURLE_FAILED_INIT), and its error text names the reason.
// Windows links libcurl into the program and does not use this file.
#define CURL_DISABLE_TYPECHECK  // the forwarders below are the functions the checking macros wrap
#include <curl/curl.h>

#include <cstdarg>
#include <memory>
#include <optional>
#include <string>

#include "platform/library.hpp"

namespace {

struct Curl {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_free) free;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_pause) easy_pause;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_strerror) multi_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
};

constexpr const char* LIBRARY_NAME = "libcurl.so.4";

struct Loaded {
  std::optional<kelo::platform::SharedLibrary> library;
  Curl curl{};
  bool ready = false;
  std::string error;  // why it is not ready
};

template <typename F>
bool bind(const kelo::platform::SharedLibrary& library, F& slot, const char* name, std::string& error) {
  slot = reinterpret_cast<F>(library.function(name));
  if (slot == nullptr) error = "网络库 " + std::string(LIBRARY_NAME) + " 缺少 " + name;
  return slot != nullptr;
}

std::unique_ptr<Loaded> load() {
  auto made = std::make_unique<Loaded>();
  Loaded& loaded = *made;
  auto library = kelo::platform::SharedLibrary::load(LIBRARY_NAME);
  if (!library) {
    loaded.error = "无法加载网络库 " + std::string(LIBRARY_NAME) + ": " + library.error().text;
    return made;
  }
  Curl& c = loaded.curl;
  std::string& e = loaded.error;
  const bool all =
      bind(*library, c.global_init, "curl_global_init", e) && bind(*library, c.free, "curl_free", e) &&
      bind(*library, c.easy_init, "curl_easy_init", e) && bind(*library, c.easy_setopt, "curl_easy_setopt", e) &&
      bind(*library, c.easy_getinfo, "curl_easy_getinfo", e) &&
      bind(*library, c.easy_cleanup, "curl_easy_cleanup", e) && bind(*library, c.easy_reset, "curl_easy_reset", e) &&
      bind(*library, c.easy_pause, "curl_easy_pause", e) && bind(*library, c.easy_strerror, "curl_easy_strerror", e) &&
      bind(*library, c.multi_init, "curl_multi_init", e) &&
      bind(*library, c.multi_add_handle, "curl_multi_add_handle", e) &&
      bind(*library, c.multi_remove_handle, "curl_multi_remove_handle", e) &&
      bind(*library, c.multi_perform, "curl_multi_perform", e) && bind(*library, c.multi_poll, "curl_multi_poll", e) &&
      bind(*library, c.multi_info_read, "curl_multi_info_read", e) &&
      bind(*library, c.multi_cleanup, "curl_multi_cleanup", e) &&
      bind(*library, c.multi_strerror, "curl_multi_strerror", e) &&
      bind(*library, c.slist_append, "curl_slist_append", e) &&
      bind(*library, c.slist_free_all, "curl_slist_free_all", e) && bind(*library, c.url, "curl_url", e) &&
      bind(*library, c.url_cleanup, "curl_url_cleanup", e) && bind(*library, c.url_set, "curl_url_set", e) &&
      bind(*library, c.url_get, "curl_url_get", e);
  if (!all) return made;
  loaded.library.emplace(std::move(*library));
  loaded.ready = true;
  return made;
}

const Loaded& loaded() {
  // Never destroyed: requests of background tasks may still be running while
  // the process exits.
  static const Loaded* const once = load().release();
  return *once;
}

// The library's functions, or null when it could not be loaded.
const Curl* curl() {
  const Loaded& l = loaded();
  return l.ready ? &l.curl : nullptr;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  const Curl* c = curl();
  return c != nullptr ? c->global_init(flags) : CURLE_FAILED_INIT;
}

void curl_free(void* p) {
  if (const Curl* c = curl()) c->free(p);
}

CURL* curl_easy_init() {
  const Curl* c = curl();
  return c != nullptr ? c->easy_init() : nullptr;
}

// The value's type follows from the option's number, as libcurl reads it.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  const Curl* c = curl();
  if (c == nullptr) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  CURLcode code = CURLE_OK;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    code = c->easy_setopt(handle, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    code = c->easy_setopt(handle, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    using Function = void (*)();
    code = c->easy_setopt(handle, option, va_arg(args, Function));
  } else if (option < CURLOPTTYPE_BLOB) {
    code = c->easy_setopt(handle, option, va_arg(args, curl_off_t));
  } else {
    code = c->easy_setopt(handle, option, va_arg(args, void*));
  }
  va_end(args);
  return code;
}

// Every piece of information is returned through one pointer.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  const Curl* c = curl();
  if (c == nullptr) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  void* out = va_arg(args, void*);
  va_end(args);
  return c->easy_getinfo(handle, info, out);
}

void curl_easy_cleanup(CURL* handle) {
  if (const Curl* c = curl()) c->easy_cleanup(handle);
}

void curl_easy_reset(CURL* handle) {
  if (const Curl* c = curl()) c->easy_reset(handle);
}

CURLcode curl_easy_pause(CURL* handle, int bitmask) {
  const Curl* c = curl();
  return c != nullptr ? c->easy_pause(handle, bitmask) : CURLE_FAILED_INIT;
}

const char* curl_easy_strerror(CURLcode code) {
  const Curl* c = curl();
  return c != nullptr ? c->easy_strerror(code) : loaded().error.c_str();
}

CURLM* curl_multi_init() {
  const Curl* c = curl();
  return c != nullptr ? c->multi_init() : nullptr;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* handle) {
  const Curl* c = curl();
  return c != nullptr ? c->multi_add_handle(multi, handle) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* handle) {
  const Curl* c = curl();
  return c != nullptr ? c->multi_remove_handle(multi, handle) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  const Curl* c = curl();
  return c != nullptr ? c->multi_perform(multi, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM* multi, struct curl_waitfd extra_fds[], unsigned int extra_nfds, int timeout_ms,
                          int* ret) {
  const Curl* c = curl();
  return c != nullptr ? c->multi_poll(multi, extra_fds, extra_nfds, timeout_ms, ret) : CURLM_INTERNAL_ERROR;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* msgs_in_queue) {
  const Curl* c = curl();
  return c != nullptr ? c->multi_info_read(multi, msgs_in_queue) : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  const Curl* c = curl();
  return c != nullptr ? c->multi_cleanup(multi) : CURLM_INTERNAL_ERROR;
}

const char* curl_multi_strerror(CURLMcode code) {
  const Curl* c = curl();
  return c != nullptr ? c->multi_strerror(code) : loaded().error.c_str();
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* data) {
  const Curl* c = curl();
  return c != nullptr ? c->slist_append(list, data) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
  if (const Curl* c = curl()) c->slist_free_all(list);
}

CURLU* curl_url() {
  const Curl* c = curl();
  return c != nullptr ? c->url() : nullptr;
}

void curl_url_cleanup(CURLU* handle) {
  if (const Curl* c = curl()) c->url_cleanup(handle);
}

CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
  const Curl* c = curl();
  return c != nullptr ? c->url_set(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags) {
  const Curl* c = curl();
  return c != nullptr ? c->url_get(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

}  // extern "C"
