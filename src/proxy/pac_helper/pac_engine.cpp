// One evaluation in a fresh Duktape heap: the capped allocator, the timeout
// check the engine calls (patched in through duk_config.h), the native
// helper functions and the call of FindProxyForURL.
#include "proxy/pac_helper/pac_engine.h"

#include <duktape.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "proxy/pac_helper/pac_library.h"
#include "proxy/pac_protocol.h"

namespace quenta::pac_helper {
namespace {

using Clock = std::chrono::steady_clock;

// What the engine's callbacks need; the heap's user data. Only the one
// thread of the helper touches it.
struct HeapState {
  Clock::time_point deadline;
  std::size_t used = 0;  // bytes handed out by the allocator
  Channel* channel = nullptr;
  int questions = 0;
  int alerts = 0;
};

// Each block carries its size in front, so that realloc and free can count.
constexpr std::size_t kBlockHeader = alignof(std::max_align_t);

std::size_t blockSize(const void* raw) {
  std::size_t n = 0;
  std::memcpy(&n, raw, sizeof n);
  return n;
}

void* capAlloc(void* udata, duk_size_t size) {
  auto* st = static_cast<HeapState*>(udata);
  if (size > kHeapCap - st->used) return nullptr;
  void* raw = std::malloc(kBlockHeader + size);
  if (raw == nullptr) return nullptr;
  std::memcpy(raw, &size, sizeof size);
  st->used += size;
  return static_cast<char*>(raw) + kBlockHeader;
}

void capFree(void* udata, void* ptr) {
  if (ptr == nullptr) return;
  auto* st = static_cast<HeapState*>(udata);
  void* raw = static_cast<char*>(ptr) - kBlockHeader;
  st->used -= blockSize(raw);
  std::free(raw);
}

void* capRealloc(void* udata, void* ptr, duk_size_t size) {
  if (ptr == nullptr) return capAlloc(udata, size);
  auto* st = static_cast<HeapState*>(udata);
  void* raw = static_cast<char*>(ptr) - kBlockHeader;
  const std::size_t old = blockSize(raw);
  if (size > old && size - old > kHeapCap - st->used) return nullptr;
  void* grown = std::realloc(raw, kBlockHeader + size);
  if (grown == nullptr) return nullptr;
  std::memcpy(grown, &size, sizeof size);
  st->used = st->used - old + size;
  return static_cast<char*>(grown) + kBlockHeader;
}

// The engine cannot go on (an error while handling an error, say).
[[noreturn]] void fatal(void* udata, const char* msg) {
  auto* st = static_cast<HeapState*>(udata);
  if (st != nullptr && st->channel != nullptr) {
    st->channel->Fatal(std::string("script engine failure: ") + (msg == nullptr ? "" : msg));
  }
  _exit(3);
}

HeapState* state(duk_context* ctx) {
  duk_memory_functions funcs;
  duk_get_memory_functions(ctx, &funcs);
  return static_cast<HeapState*>(funcs.udata);
}

// dnsResolve(host): the worker's answer, or null.
duk_ret_t nativeDnsResolve(duk_context* ctx) {
  HeapState* st = state(ctx);
  duk_size_t len = 0;
  const char* host = duk_to_lstring(ctx, 0, &len);
  if (len == 0 || len > proxy::pac_protocol::kMaxHostName || st->questions >= kMaxQuestions) {
    duk_push_null(ctx);
    return 1;
  }
  ++st->questions;
  const std::optional<std::string> addr = st->channel->AskAddress(std::string_view(host, len));
  if (!addr || addr->empty()) {
    duk_push_null(ctx);
  } else {
    duk_push_lstring(ctx, addr->data(), addr->size());
  }
  return 1;
}

// myIpAddress(): the worker's answer, or the loopback address.
duk_ret_t nativeMyIpAddress(duk_context* ctx) {
  HeapState* st = state(ctx);
  std::optional<std::string> addr;
  if (st->questions < kMaxQuestions) {
    ++st->questions;
    addr = st->channel->AskMyAddress();
  }
  if (!addr || addr->empty()) addr = "127.0.0.1";
  duk_push_lstring(ctx, addr->data(), addr->size());
  return 1;
}

// alert(text): passed to the worker's log, shortened, a few per evaluation.
duk_ret_t nativeAlert(duk_context* ctx) {
  HeapState* st = state(ctx);
  duk_size_t len = 0;
  const char* text = duk_to_lstring(ctx, 0, &len);
  if (st->alerts < kMaxAlerts) {
    ++st->alerts;
    st->channel->Alert(std::string_view(text, len < kMaxAlertLength ? len : kMaxAlertLength));
  }
  return 0;
}

// The text of the value on top (an error, usually), shortened.
std::string topText(duk_context* ctx) {
  duk_size_t len = 0;
  const char* text = duk_safe_to_lstring(ctx, -1, &len);
  constexpr duk_size_t kMax = 512;
  return std::string(text == nullptr ? "" : text, len < kMax ? len : kMax);
}

Outcome failure(duk_context* ctx, const char* where) {
  return {false, std::string(where) + ": " + topText(ctx)};
}

const char* typeName(duk_context* ctx, duk_idx_t idx) {
  switch (duk_get_type(ctx, idx)) {
    case DUK_TYPE_UNDEFINED: return "undefined";
    case DUK_TYPE_NULL: return "null";
    case DUK_TYPE_BOOLEAN: return "a boolean";
    case DUK_TYPE_NUMBER: return "a number";
    case DUK_TYPE_OBJECT: return "an object";
    case DUK_TYPE_BUFFER: return "a buffer";
    case DUK_TYPE_POINTER: return "a pointer";
    default: return "a value of another kind";
  }
}

}  // namespace

Outcome Evaluate(std::string_view script, std::string_view url, std::string_view host,
                 std::chrono::milliseconds budget, Channel& channel) {
  // Lives as long as the process: the heap is never destroyed (destroying it
  // would run the script's finalizers), the process simply ends.
  static HeapState st;
  st.deadline = Clock::now() + budget;
  st.channel = &channel;

  duk_context* ctx = duk_create_heap(capAlloc, capRealloc, capFree, &st, fatal);
  if (ctx == nullptr) return {false, "cannot create the script engine"};

  const struct {
    const char* name;
    duk_c_function fn;
    duk_idx_t args;
  } natives[] = {
      {"dnsResolve", nativeDnsResolve, 1},
      {"myIpAddress", nativeMyIpAddress, 0},
      {"alert", nativeAlert, 1},
  };
  for (const auto& n : natives) {
    duk_push_c_function(ctx, n.fn, n.args);
    duk_put_global_string(ctx, n.name);
  }

  duk_push_string(ctx, "pac-library");
  if (duk_pcompile_lstring_filename(ctx, 0, kLibrary, sizeof kLibrary - 1) != 0 ||
      duk_pcall(ctx, 0) != 0) {
    return failure(ctx, "helper functions");
  }
  duk_pop(ctx);

  duk_push_string(ctx, "proxy.pac");
  if (duk_pcompile_lstring_filename(ctx, 0, script.data(), script.size()) != 0) {
    return failure(ctx, "compiling the script");
  }
  if (duk_pcall(ctx, 0) != 0) return failure(ctx, "running the script");
  duk_pop(ctx);

  duk_get_global_string(ctx, "FindProxyForURL");
  if (!duk_is_function(ctx, -1)) return {false, "the script defines no function FindProxyForURL"};
  duk_push_lstring(ctx, url.data(), url.size());
  duk_push_lstring(ctx, host.data(), host.size());
  if (duk_pcall(ctx, 2) != 0) return failure(ctx, "FindProxyForURL");
  if (!duk_is_string(ctx, -1)) {
    return {false, std::string("FindProxyForURL returned ") + typeName(ctx, -1) + ", not a string"};
  }
  duk_size_t len = 0;
  const char* result = duk_get_lstring(ctx, -1, &len);
  if (len > kMaxResult) return {false, "FindProxyForURL returned a string that is too long"};
  return {true, std::string(result, len)};
}

}  // namespace quenta::pac_helper

// The engine's execution-timeout check (DUK_USE_EXEC_TIMEOUT_CHECK): true once
// the budget is spent, and from then on every time, so that the error keeps
// coming back until the script has left every try/catch.
extern "C" int quenta_pac_timed_out(void* udata) {
  const auto* st = static_cast<const quenta::pac_helper::HeapState*>(udata);
  return st != nullptr && std::chrono::steady_clock::now() >= st->deadline ? 1 : 0;
}
