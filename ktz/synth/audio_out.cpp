#include "ktz/synth/audio_out.h"

#include <alsa/asoundlib.h>
#include <jack/jack.h>
#include <jack/midiport.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "audio/audio_stream.h"
#include "audio/portaudio_output.h"
#include "audio/quiet_thread.h"
#include "engine/pcm.h"

namespace viradaz::ktz::synth {

namespace {

constexpr uint32_t kScratchFrames = 16384;  // the longest callback rendered in one piece
constexpr uint32_t kSilentBlock = 64;       // what the unheard output renders at a time
constexpr auto kWatchPeriod =
    std::chrono::milliseconds(20);  // the keeper's look when not rendering

void quietAlsa(const char*, int, const char*, int, const char*, ...) {}
void quietJack(const char*) {}

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// One client of the JACK server. Its callbacks render the session of the link
// it is attached to, and nothing once it is detached; it is freed by whoever
// closes it, after the close, so a callback never outlives it.
struct JackClient {
    jack_client_t* client = nullptr;
    jack_port_t* left = nullptr;
    jack_port_t* right = nullptr;
    jack_port_t* midi = nullptr;
    std::atomic<AudioOut::Link*> link{nullptr};  // attached: whose session the callback renders
    std::atomic<bool> inProcess{false};          // the callback is past its look at `link`
    std::atomic<bool> gone{false};               // the server shut down or dropped the client
    std::atomic<uint32_t> xruns{0};              // cycles missed since the keeper last took them
    std::string name;                            // the client's name, as the server gave it
    std::string description;                     // what plays, for the screen
    double latencyMs = 0;
};

// An open under way on a thread of its own, handed over to the keeper (or,
// once abandoned, closed again by the thread that made it).
struct JackOpen {
    std::mutex mutex;
    bool finished = false;
    bool abandoned = false;
    JackClient* client = nullptr;
};

struct AudioOut::Link {
    live::LiveSession* session = nullptr;
    AudioOut* out = nullptr;
    std::unique_ptr<float[]> scratch{new float[2 * kScratchFrames]};
    std::string clientName;  // what to open again
    std::string device;
    double latencyMs = 0;
    // keeper thread (and start, stop): what renders the session now
    AudioKind playing = AudioKind::none;
    AudioKind lostKind = AudioKind::none;  // lost, to be opened again; none when nothing is
    JackClient* jack = nullptr;            // attached while JACK plays
    PortAudioOutput* card = nullptr;       // attached while the card plays
    std::shared_ptr<JackOpen> jackOpening;
    std::shared_ptr<PortAudioOpen> cardOpening;
    std::chrono::steady_clock::time_point reopenTriedAt{};
    std::atomic<int64_t> renderedAtNs{0};  // when an output's callback last rendered
    std::thread keeper;
    std::atomic<bool> stopping{false};
};

namespace {

int jackProcess(jack_nframes_t frames, void* arg) {
    auto& c = *static_cast<JackClient*>(arg);
    auto* left = static_cast<float*>(jack_port_get_buffer(c.left, frames));
    auto* right = static_cast<float*>(jack_port_get_buffer(c.right, frames));
    void* midi = jack_port_get_buffer(c.midi, frames);
    c.inProcess.store(true);
    AudioOut::Link* link = c.link.load();
    if (!link || frames > kScratchFrames) {
        c.inProcess.store(false);
        std::memset(left, 0, sizeof(float) * frames);
        std::memset(right, 0, sizeof(float) * frames);
        if (link) c.xruns.fetch_add(1);
        return 0;
    }
    const uint32_t count = jack_midi_get_event_count(midi);
    for (uint32_t i = 0; i < count; ++i) {
        jack_midi_event_t ev;
        if (jack_midi_event_get(&ev, midi, i) == 0)
            live::sendMidi(*link->session, ev.time, ev.buffer, ev.size);
    }
    float* s = link->scratch.get();
    live::renderLive(*link->session, s, frames);
    for (uint32_t i = 0; i < frames; ++i) {
        left[i] = s[2 * i];
        right[i] = s[2 * i + 1];
    }
    link->out->blockFrames.store(frames, std::memory_order_relaxed);
    link->renderedAtNs.store(nowNs(), std::memory_order_relaxed);
    c.inProcess.store(false);
    return 0;
}

int jackXrun(void* arg) {
    static_cast<JackClient*>(arg)->xruns.fetch_add(1);
    return 0;
}

void jackShutdown(void* arg) {
    static_cast<JackClient*>(arg)->gone.store(true);
}

// Stops the callback from rendering the session; once this returns, it never will.
void detachJack(JackClient& c) {
    c.link.store(nullptr);
    while (c.inProcess.load()) std::this_thread::yield();
}

// Closes the client and frees it, on a thread of its own when `beside` (a
// server that went away may not answer the close).
void closeJack(JackClient* c, bool beside) {
    if (!c) return;
    auto close = [c] {
        if (c->client) {
            jack_deactivate(c->client);
            jack_client_close(c->client);
        }
        delete c;
    };
    if (!beside) {
        close();
        return;
    }
    try {
        startQuietThread(close).detach();
    } catch (...) {
        // left open, detached, until the process ends
    }
}

// A client named `name` with two audio outputs and a MIDI input, active and
// connected to the hardware's ports, rendering nothing until attached; null
// with the reason in `why`.
JackClient* openJack(const std::string& name, std::string& why) {
    jack_set_error_function(quietJack);
    jack_set_info_function(quietJack);
    auto* c = new JackClient;
    jack_status_t status{};
    c->client = jack_client_open(name.c_str(), JackNoStartServer, &status);
    if (!c->client) {
        why = "no JACK server runs";
        delete c;
        return nullptr;
    }
    auto fail = [&](const std::string& reason) -> JackClient* {
        why = reason;
        jack_client_close(c->client);
        delete c;
        return nullptr;
    };
    const jack_nframes_t rate = jack_get_sample_rate(c->client);
    if (rate != kSampleRate)
        return fail("the JACK server runs at " + std::to_string(rate) + " Hz, not 44100");
    c->left =
        jack_port_register(c->client, "out_left", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    c->right =
        jack_port_register(c->client, "out_right", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    c->midi = jack_port_register(c->client, "midi_in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    if (!c->left || !c->right || !c->midi ||
        jack_set_process_callback(c->client, jackProcess, c) != 0)
        return fail("JACK gave no ports");
    jack_set_xrun_callback(c->client, jackXrun, c);
    jack_on_shutdown(c->client, jackShutdown, c);
    if (jack_activate(c->client) != 0) return fail("the JACK client could not be activated");
    c->name = jack_get_client_name(c->client);
    // The outputs to the first two playback ports, the hardware's MIDI to ours.
    if (const char** ports = jack_get_ports(c->client, nullptr, JACK_DEFAULT_AUDIO_TYPE,
                                            JackPortIsPhysical | JackPortIsInput)) {
        if (ports[0]) jack_connect(c->client, jack_port_name(c->left), ports[0]);
        if (ports[0] && ports[1]) jack_connect(c->client, jack_port_name(c->right), ports[1]);
        jack_free(ports);
    }
    if (const char** ports = jack_get_ports(c->client, nullptr, JACK_DEFAULT_MIDI_TYPE,
                                            JackPortIsPhysical | JackPortIsOutput)) {
        for (int i = 0; ports[i]; ++i) jack_connect(c->client, ports[i], jack_port_name(c->midi));
        jack_free(ports);
    }
    jack_latency_range_t range{};
    jack_port_get_latency_range(c->left, JackPlaybackLatency, &range);
    const jack_nframes_t period = jack_get_buffer_size(c->client);
    c->latencyMs = 1000.0 * (range.max + period) / kSampleRate;
    c->description =
        "JACK, " + std::to_string(period) + "-frame periods, MIDI in at " + c->name + ":midi_in";
    return c;
}

std::shared_ptr<JackOpen> beginJackOpen(const std::string& name) {
    auto task = std::make_shared<JackOpen>();
    try {
        startQuietThread([task, name] {
            std::string why;
            JackClient* c = openJack(name, why);
            bool abandoned = false;
            {
                std::lock_guard<std::mutex> guard(task->mutex);
                abandoned = task->abandoned;
                if (!abandoned) task->client = c;
                task->finished = true;
            }
            if (abandoned) closeJack(c, false);
        }).detach();
    } catch (...) {
        return nullptr;
    }
    return task;
}

void abandonJackOpen(JackOpen& task) {
    JackClient* c = nullptr;
    {
        std::lock_guard<std::mutex> guard(task.mutex);
        task.abandoned = true;
        c = std::exchange(task.client, nullptr);
    }
    closeJack(c, true);
}

void cardRender(void* user, int16_t* pcm, unsigned long frames, bool underflow) {
    auto& link = *static_cast<AudioOut::Link*>(user);
    if (underflow) link.out->xruns.fetch_add(1);
    float* s = link.scratch.get();
    for (unsigned long done = 0; done < frames;) {
        const auto n =
            static_cast<uint32_t>(std::min<unsigned long>(frames - done, kScratchFrames));
        live::renderLive(*link.session, s, n);
        convertSamples(s, pcm + 2 * done, 2 * size_t{n}, kPcmFullScale);
        done += n;
    }
    link.out->blockFrames.store(static_cast<uint32_t>(frames), std::memory_order_relaxed);
    link.renderedAtNs.store(nowNs(), std::memory_order_relaxed);
}

std::shared_ptr<PortAudioOpen> beginCardOpen(AudioOut::Link& link) {
    PortAudioRendering how;
    how.outputName = link.device.c_str();
    how.latency = link.latencyMs / 1000.0;
    how.render = cardRender;
    how.user = &link;
    return beginPortAudioOpen(how);
}

// The keeper: renders the session by the clock while no output does; watches
// the output that does, and once it has gone (its server shut down, or it has
// not asked for sound for kOutputLostAfterMs) renders by the clock in its
// place and opens it again every kReopenEveryMs, handing the session back to
// it once it answers.
void keep(AudioOut::Link& link) {
    AudioOut& out = *link.out;
    auto next = std::chrono::steady_clock::now();
    const auto step = std::chrono::nanoseconds(1000000000LL * kSilentBlock / kSampleRate);
    while (!link.stopping.load()) {
        const auto now = std::chrono::steady_clock::now();
        if (link.playing == AudioKind::none) {
            live::renderLive(*link.session, link.scratch.get(), kSilentBlock);
            next += step;
            // A clock far behind (the process was stopped) starts again from now.
            if (next < now - std::chrono::seconds(1)) next = now;
        } else {
            next = now + kWatchPeriod;
        }
        if (link.jack) out.xruns.fetch_add(link.jack->xruns.exchange(0));
        // (A look at its position also tells a card that plays far faster than
        // the sample rate, which has lost its device.)
        if (link.card) portAudioHeardFrame(*link.card);
        const auto quiet = std::chrono::nanoseconds(nowNs() - link.renderedAtNs.load());
        const bool stalled = quiet > std::chrono::milliseconds(kOutputLostAfterMs);
        if ((link.playing == AudioKind::jack && (link.jack->gone.load() || stalled)) ||
            (link.playing == AudioKind::card && (portAudioEnded(*link.card) || stalled))) {
            if (link.jack) {
                detachJack(*link.jack);
                closeJack(std::exchange(link.jack, nullptr), true);
            }
            if (link.card) releasePortAudioOutput(std::exchange(link.card, nullptr), {});
            link.lostKind = link.playing;
            link.playing = AudioKind::none;
            link.reopenTriedAt = now;
            next = now;
            out.losses.fetch_add(1);
        }
        if (link.lostKind == AudioKind::jack) {
            if (link.jackOpening) {
                JackClient* c = nullptr;
                bool finished = false;
                {
                    std::lock_guard<std::mutex> guard(link.jackOpening->mutex);
                    finished = link.jackOpening->finished;
                    c = std::exchange(link.jackOpening->client, nullptr);
                }
                if (finished) {
                    link.jackOpening.reset();
                    link.reopenTriedAt = now;
                    if (c) {
                        link.renderedAtNs.store(nowNs());
                        c->link.store(&link);
                        link.jack = c;
                        link.playing = AudioKind::jack;
                        link.lostKind = AudioKind::none;
                        out.returns.fetch_add(1);
                    }
                }
            } else if (now - link.reopenTriedAt >= std::chrono::milliseconds(kReopenEveryMs)) {
                link.reopenTriedAt = now;
                link.jackOpening = beginJackOpen(link.clientName);
            }
        } else if (link.lostKind == AudioKind::card) {
            if (link.cardOpening) {
                if (portAudioOpenFinished(*link.cardOpening)) {
                    PortAudioOutput* card = takePortAudioOpen(*link.cardOpening, nullptr, 0);
                    link.cardOpening.reset();
                    link.reopenTriedAt = now;
                    if (card) {
                        link.renderedAtNs.store(nowNs());
                        attachPortAudioOutput(*card, 0);
                        link.card = card;
                        link.playing = AudioKind::card;
                        link.lostKind = AudioKind::none;
                        out.returns.fetch_add(1);
                    }
                }
            } else if (now - link.reopenTriedAt >= std::chrono::milliseconds(kReopenEveryMs)) {
                link.reopenTriedAt = now;
                link.cardOpening = beginCardOpen(link);
            }
        }
        std::this_thread::sleep_until(next);
    }
}

bool startJack(AudioOut& out, AudioOut::Link& link, std::string& why) {
    JackClient* c = openJack(link.clientName, why);
    if (!c) return false;
    out.jackName = c->name;
    out.latencyMs = c->latencyMs;
    out.description = c->description;
    out.kind = AudioKind::jack;
    link.renderedAtNs.store(nowNs());
    c->link.store(&link);
    link.jack = c;
    link.playing = AudioKind::jack;
    return true;
}

bool startCard(AudioOut& out, AudioOut::Link& link, std::string& why) {
    snd_lib_error_set_handler(quietAlsa);
    jack_set_error_function(quietJack);
    jack_set_info_function(quietJack);
    std::shared_ptr<PortAudioOpen> open = beginCardOpen(link);
    if (!open) {
        why = "cannot start a thread for the sound card";
        return false;
    }
    // Bounded, as every wait on a sound server.
    const auto until = std::chrono::steady_clock::now() + kDeviceOpenLimit;
    while (!portAudioOpenFinished(*open)) {
        if (std::chrono::steady_clock::now() >= until) {
            abandonPortAudioOpen(*open);
            why = "the sound server did not answer";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    char reason[160] = "";
    PortAudioOutput* card = takePortAudioOpen(*open, reason, sizeof reason);
    if (!card) {
        why = std::string("the sound card cannot be opened: ") + reason;
        return false;
    }
    out.latencyMs = portAudioLatency(*card) * 1000.0;
    out.description = std::string("sound card \"") + portAudioDeviceName(*card) + "\"";
    out.kind = AudioKind::card;
    link.renderedAtNs.store(nowNs());
    attachPortAudioOutput(*card, 0);
    link.card = card;
    link.playing = AudioKind::card;
    return true;
}

void startKeeper(AudioOut::Link& link) {
    link.keeper = startQuietThread([&link] { keep(link); });
}

}  // namespace

AudioOut::~AudioOut() {
    stopAudio(*this);
}

bool startAudio(AudioOut& out, AudioChoice choice, live::LiveSession& session, double latencyMs,
                const std::string& device, const std::string& clientName, std::string& error,
                std::string& note) {
    out.link = new AudioOut::Link;
    AudioOut::Link& link = *out.link;
    link.session = &session;
    link.out = &out;
    link.clientName = clientName;
    link.device = device;
    link.latencyMs = latencyMs;
    std::string why;
    bool started = false;
    if (choice == AudioChoice::automatic || choice == AudioChoice::jack) {
        started = startJack(out, link, why);
        if (!started && choice == AudioChoice::jack) {
            error = why;
            stopAudio(out);
            return false;
        }
        if (!started) note = why;
    }
    if (!started && (choice == AudioChoice::automatic || choice == AudioChoice::card)) {
        std::string cardWhy;
        started = startCard(out, link, cardWhy);
        if (!started && choice == AudioChoice::card) {
            error = cardWhy;
            stopAudio(out);
            return false;
        }
        if (!started) note = (note.empty() ? "" : note + "; ") + cardWhy + ": playing silently";
    }
    if (!started) {
        out.kind = AudioKind::none;
        out.description = "no sound (rendered in time, unheard)";
        out.latencyMs = 0;
    }
    try {
        startKeeper(link);
    } catch (...) {
        error = "cannot start a thread for the audio output";
        stopAudio(out);
        return false;
    }
    return true;
}

void stopAudio(AudioOut& out) {
    AudioOut::Link* link = out.link;
    if (!link) return;
    link->stopping.store(true);
    if (link->keeper.joinable()) link->keeper.join();
    if (link->jack) {
        detachJack(*link->jack);
        closeJack(std::exchange(link->jack, nullptr), false);
    }
    if (link->card) releasePortAudioOutput(std::exchange(link->card, nullptr), kDeviceCloseLimit);
    if (link->jackOpening) abandonJackOpen(*link->jackOpening);
    if (link->cardOpening) abandonPortAudioOpen(*link->cardOpening);
    delete link;
    out.link = nullptr;
}

}  // namespace viradaz::ktz::synth
