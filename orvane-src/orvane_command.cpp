// The command interface: services control the node with a command name and
// a parameter text, and get a text (or none) back. A text result lives in
// the calling context's `result` buffer until its next command, except the
// names of NAME and REG (the registry's copy) and GETENV values (the store's).
#include <charconv>
#include <cinttypes>
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "orvane.h"
#include "orvane_env.h"
#include "orvane_handle.h"
#include "orvane_log.h"
#include "orvane_harbor.h"
#include "orvane_module.h"
#include "orvane_mq.h"
#include "orvane_context.h"
#include "orvane_shutdown.h"
#include "orvane_clock.h"
#include "orvane_stop.h"
#include "orvane_timer.h"
#include "orvane_watch.h"

namespace {

typedef const char *(*command_fn)(orvane_context *context, const char *param);

struct command_func {
  const char *name;
  command_fn func;
  bool needs_param;  // given none, the command does nothing and returns none
};

__attribute__((format(printf, 2, 3))) const char *result(orvane_context *context, const char *fmt,
                                                          ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(context->result, sizeof(context->result), fmt, ap);
  va_end(ap);
  return context->result;
}

// ":hex" or ".name" to a handle; 0 when the text is neither or the name is
// unbound. A number beyond 32 bits is no handle: cut to 32 bits it would
// name some other service.
uint32_t tohandle(orvane_context *context, const char *param) {
  if (param[0] == ':') {
    unsigned long long handle = strtoull(param + 1, nullptr, 16);
    if (handle <= UINT32_MAX) return static_cast<uint32_t>(handle);
  } else if (param[0] == '.') {
    return orvane_handle_findname(param + 1);
  }
  orvane_error(context, "Can't convert %s to handle", param);
  return 0;
}

// A killed service's module hears of it at once, so that a callback it may
// be running on another worker (an endless loop, say) can be cut short. A
// service ending itself is running its own callback and needs no telling.
void tell_killed(orvane_context *ctx, void *killer) {
  if (ctx != killer) orvane_module_instance_signal(ctx->mod, ctx->instance, ORVANE_SIGNAL_KILL);
}

// Ends `handle` (the caller itself when 0), telling the exit monitor first;
// its watchers hear `reason` once it is deleted.
void handle_exit(orvane_context *context, uint32_t handle, const char *reason) {
  if (handle == 0) {
    handle = context->handle;
    orvane_error(context, "KILL self");
  } else {
    orvane_error(context, "KILL :%0x", handle);
  }
  uint32_t monitor = orvane_exit_monitor();
  if (monitor) orvane_send(context, handle, monitor, MTYPE_EXIT, 0, nullptr, 0);
  orvane_context *target = orvane_handle_grab(handle);
  if (orvane_handle_retire(handle)) {
    orvane_watch_reason(handle, reason);
    if (target) tell_killed(target, context);
  }
  if (target) orvane_context_release(target);
}

const char *cmd_timeout(orvane_context *context, const char *param) {
  long ticks = strtol(param, nullptr, 10);
  // Out-of-range counts saturate instead of wrapping into a negative count,
  // which would fire at once.
  if (ticks > INT_MAX) ticks = INT_MAX;
  if (ticks < INT_MIN) ticks = INT_MIN;
  int session = orvane_context_newsession(context);
  orvane_timeout(context->handle, static_cast<int>(ticks), session);
  return result(context, "%d", session);
}

// The result of binding `name`: the caller's copy of it, valid until its next
// REG or NAME, or none when the name was taken.
const char *bound(orvane_context *context, uint32_t handle, const char *name) {
  if (orvane_handle_namehandle(handle, name) == nullptr) return nullptr;
  context->bound_name = name;
  return context->bound_name.c_str();
}

const char *cmd_reg(orvane_context *context, const char *param) {
  if (param == nullptr || param[0] == '\0') return result(context, ":%x", context->handle);
  if (param[0] == '.') return bound(context, context->handle, param + 1);
  orvane_error(context, "Can't register global name %s in C", param);
  return nullptr;
}

const char *cmd_query(orvane_context *context, const char *param) {
  if (param[0] != '.') return nullptr;
  uint32_t handle = orvane_handle_findname(param + 1);
  if (handle == 0) return nullptr;
  return result(context, ":%x", handle);
}

// The next white-space separated word of `rest`, consumed from it.
std::string_view next_word(std::string_view &rest) {
  constexpr std::string_view space = " \t\n\v\f\r";
  size_t begin = rest.find_first_not_of(space);
  if (begin == std::string_view::npos) begin = rest.size();
  size_t end = rest.find_first_of(space, begin);
  if (end == std::string_view::npos) end = rest.size();
  std::string_view word = rest.substr(begin, end - begin);
  rest.remove_prefix(end);
  return word;
}

const char *cmd_name(orvane_context *context, const char *param) {
  std::string_view rest = param;
  std::string name(next_word(rest));
  std::string address(next_word(rest));
  if (name.empty() || address.empty() || address[0] != ':') return nullptr;
  uint32_t handle = static_cast<uint32_t>(strtoul(address.c_str() + 1, nullptr, 16));
  if (handle == 0) return nullptr;
  if (name[0] == '.') return bound(context, handle, name.c_str() + 1);
  orvane_error(context, "Can't set global name %s in C", name.c_str());
  return nullptr;
}

// EXIT [message]: a message is the error the service ends with.
const char *cmd_exit(orvane_context *context, const char *param) {
  if (param == nullptr || param[0] == '\0') {
    handle_exit(context, 0, "exit");
  } else {
    handle_exit(context, 0, (std::string("error ") + param).c_str());
  }
  return nullptr;
}

const char *cmd_kill(orvane_context *context, const char *param) {
  uint32_t handle = tohandle(context, param);
  if (handle) handle_exit(context, handle, "killed");
  return nullptr;
}

const char *cmd_launch(orvane_context *context, const char *param) {
  std::string_view text = param;
  size_t sep = text.find_first_of(" \t\r\n");
  std::string mod(text.substr(0, sep));
  std::string args;
  const char *argp = nullptr;
  if (sep != std::string_view::npos) {
    std::string_view rest = text.substr(sep + 1);
    args = rest.substr(0, rest.find_first_of("\r\n"));
    argp = args.c_str();
  }
  uint32_t handle = orvane_context_launch(mod.c_str(), argp);
  if (handle == 0) return nullptr;
  return result(context, ":%08" PRIX32, handle);
}

const char *cmd_getenv(orvane_context *, const char *param) { return orvane_getenv(param); }

const char *cmd_setenv(orvane_context *, const char *param) {
  const char *space = strchr(param, ' ');
  if (space == nullptr) return nullptr;
  std::string key(param, space - param);
  // A key that is set keeps its value: the store is write-once.
  orvane_setenv(key.c_str(), space + 1);
  return nullptr;
}

const char *cmd_starttime(orvane_context *context, const char *) {
  return result(context, "%u", orvane_starttime());
}

// ABORT [status]: an exit status 0-255 for the process once the node has
// stopped; any other text still stops the node, as failed (1).
const char *cmd_abort(orvane_context *context, const char *param) {
  if (param != nullptr && param[0] != '\0') {
    std::string_view text = param;
    int status = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), status);
    bool valid = ec == std::errc() && end == text.data() + text.size() && status >= 0 &&
                 status <= 255;
    orvane_exit_status_set(valid ? status : 1);
  }
  char reason[32];
  snprintf(reason, sizeof(reason), "by service :%08x (ABORT)", context->handle);
  orvane_stop_node(context, reason);
  return nullptr;
}

const char *cmd_monitor(orvane_context *context, const char *param) {
  if (param == nullptr || param[0] == '\0') {
    uint32_t monitor = orvane_exit_monitor();
    if (monitor == 0) return nullptr;
    return result(context, ":%x", monitor);
  }
  orvane_exit_monitor_set(tohandle(context, param));
  return nullptr;
}

const char *cmd_stat(orvane_context *context, const char *param) {
  std::string_view key = param;
  if (key == "mqlen")
    return result(context, "%d", orvane_mq_length(context->queue.load(std::memory_order_acquire)));
  if (key == "endless")
    // Set by the watchdog thread, read and cleared here.
    return result(context, "%s", context->endless.exchange(false, std::memory_order_relaxed) ? "1" : "0");
  if (key == "cpu")
    return result(context, "%lf", static_cast<double>(orvane_clock_us(context->cpu_cost)) / 1000000.0);
  if (key == "time") {
    if (!context->profile) return result(context, "0");
    uint64_t spent = orvane_clock_us(orvane_clock_ticks() - context->cpu_start);
    return result(context, "%lf", static_cast<double>(spent) / 1000000.0);
  }
  if (key == "message") return result(context, "%d", context->message_count);
  context->result[0] = '\0';
  return context->result;
}

// The live service an address names, with a reference the caller releases.
orvane_context *grab_address(orvane_context *context, const char *param) {
  uint32_t handle = tohandle(context, param);
  return handle ? orvane_handle_grab(handle) : nullptr;
}

const char *cmd_logon(orvane_context *context, const char *param) {
  orvane_context *target = grab_address(context, param);
  if (target == nullptr) return nullptr;
  orvane_log_on(context, target->handle, target->logfile);
  orvane_context_release(target);
  return nullptr;
}

const char *cmd_logoff(orvane_context *context, const char *param) {
  orvane_context *target = grab_address(context, param);
  if (target == nullptr) return nullptr;
  orvane_log_off(context, target->handle, target->logfile);
  orvane_context_release(target);
  return nullptr;
}

// SIGNAL ":hex [number]" or ".name [number]": the address ends at the first
// space, so a named service can be signalled with a number too.
const char *cmd_signal(orvane_context *context, const char *param) {
  const char *space = strchr(param, ' ');
  std::string address = space ? std::string(param, space - param) : std::string(param);
  orvane_context *target = grab_address(context, address.c_str());
  if (target == nullptr) return nullptr;
  int sig = space ? static_cast<int>(strtol(space, nullptr, 0)) : 0;
  orvane_module_instance_signal(target->mod, target->instance, sig);
  orvane_context_release(target);
  return nullptr;
}

// WATCH address: the session of a new watch; a global name names no service
// here (and is not reported: watching one is no mistake).
const char *cmd_watch(orvane_context *context, const char *param) {
  uint32_t target = param[0] == ':' || param[0] == '.' ? tohandle(context, param) : 0;
  return result(context, "%d", orvane_watch_add(context, target));
}

const char *cmd_unwatch(orvane_context *context, const char *param) {
  int session = static_cast<int>(strtol(param, nullptr, 10));
  // Not a watch of this node's: it may be one of a service on another.
  if (!orvane_watch_remove(context->handle, session)) orvane_harbor_unwatch(context->handle, session);
  return nullptr;
}

// SHUTDOWN: starts the orderly stop; SHUTDOWN hold: the stop waits for the
// caller to finish (SHUTDOWN done, or its end); SHUTDOWN state: only asks.
// Every form answers the node's state afterwards.
const char *cmd_shutdown(orvane_context *context, const char *param) {
  std::string_view what = param ? param : "";
  if (what.empty()) {
    orvane_shutdown_request(context->handle);
  } else if (what == "hold") {
    orvane_shutdown_hold(context->handle, true);
  } else if (what == "done") {
    orvane_shutdown_hold(context->handle, false);
  } else if (what != "state") {
    return nullptr;
  }
  return orvane_shutdown_stopping() ? "stopping" : "running";
}

const command_func cmd_funcs[] = {
    {"TIMEOUT", cmd_timeout, true},
    {"REG", cmd_reg, false},
    {"QUERY", cmd_query, true},
    {"NAME", cmd_name, true},
    {"EXIT", cmd_exit, false},
    {"KILL", cmd_kill, true},
    {"LAUNCH", cmd_launch, true},
    {"GETENV", cmd_getenv, true},
    {"SETENV", cmd_setenv, true},
    {"STARTTIME", cmd_starttime, false},
    {"ABORT", cmd_abort, false},
    {"MONITOR", cmd_monitor, false},
    {"STAT", cmd_stat, true},
    {"LOGON", cmd_logon, true},
    {"LOGOFF", cmd_logoff, true},
    {"SIGNAL", cmd_signal, true},
    {"WATCH", cmd_watch, true},
    {"UNWATCH", cmd_unwatch, true},
    {"SHUTDOWN", cmd_shutdown, false},
    {nullptr, nullptr, false},
};

}  // namespace

extern "C" const char *orvane_command(orvane_context *context, const char *cmd, const char *param) {
  for (const command_func *method = cmd_funcs; method->name; ++method) {
    if (strcmp(cmd, method->name) == 0) {
      if (method->needs_param && param == nullptr) return nullptr;
      return method->func(context, param);
    }
  }
  return nullptr;
}
