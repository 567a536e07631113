#include "ktz/play/sinks.h"

#include <chrono>
#include <cstdlib>

#if defined(VIRADAZ_PULSE)
#include <pulse/pulseaudio.h>
#endif

namespace viradaz::ktz::play {

#if defined(VIRADAZ_PULSE)

namespace {

constexpr auto kServerWait = std::chrono::seconds(2);

struct Listing {
    std::vector<std::string> names;
    bool done = false;
};

void onSink(pa_context*, const pa_sink_info* info, int eol, void* user) {
    auto& listing = *static_cast<Listing*>(user);
    if (eol != 0) {
        listing.done = true;
        return;
    }
    if (info && info->name) listing.names.emplace_back(info->name);
}

}  // namespace

std::vector<std::string> soundServerSinks() {
    Listing listing;
    pa_mainloop* loop = pa_mainloop_new();
    if (!loop) return {};
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "ktz");
    // No server is started for a listing.
    if (!context || pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        if (context) pa_context_unref(context);
        pa_mainloop_free(loop);
        return {};
    }
    pa_operation* op = nullptr;
    const auto deadline = std::chrono::steady_clock::now() + kServerWait;
    while (!listing.done && std::chrono::steady_clock::now() < deadline) {
        const pa_context_state_t state = pa_context_get_state(context);
        if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) break;
        if (state == PA_CONTEXT_READY && !op) {
            op = pa_context_get_sink_info_list(context, onSink, &listing);
            if (!op) break;
        }
        // At most 100 ms at a time, so that the deadline holds.
        pa_mainloop_prepare(loop, 100000);
        if (pa_mainloop_poll(loop) < 0 || pa_mainloop_dispatch(loop) < 0) break;
    }
    if (op) {
        pa_operation_cancel(op);
        pa_operation_unref(op);
    }
    pa_context_disconnect(context);
    pa_context_unref(context);
    pa_mainloop_free(loop);
    if (!listing.done) return {};
    return listing.names;
}

void chooseSink(const std::string& name) {
    setenv("PULSE_SINK", name.c_str(), 1);
}

#else

std::vector<std::string> soundServerSinks() {
    return {};
}

void chooseSink(const std::string&) {}

#endif

}  // namespace viradaz::ktz::play
