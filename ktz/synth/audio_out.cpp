#include "ktz/synth/audio_out.h"

#include <alsa/asoundlib.h>
#include <jack/jack.h>
#include <jack/midiport.h>
#include <portaudio.h>

#include <chrono>
#include <cstring>

#include "engine/pcm.h"

namespace viradaz::ktz::synth {

namespace {

constexpr uint32_t kScratchFrames = 16384;  // the longest callback rendered in one piece
constexpr uint32_t kSilentBlock = 64;       // what the unheard output renders at a time

void quietAlsa(const char*, int, const char*, int, const char*, ...) {}
void quietJack(const char*) {}

}  // namespace

struct AudioOut::Link {
    live::LiveSession* session = nullptr;
    AudioOut* out = nullptr;
    std::unique_ptr<float[]> scratch{new float[2 * kScratchFrames]};
    // JACK
    jack_client_t* client = nullptr;
    jack_port_t* left = nullptr;
    jack_port_t* right = nullptr;
    jack_port_t* midi = nullptr;
    // the sound card
    PaStream* stream = nullptr;
    bool paInitialised = false;
    // none
    std::thread clock;
    std::atomic<bool> stopping{false};
};

namespace {

int jackProcess(jack_nframes_t frames, void* arg) {
    auto& link = *static_cast<AudioOut::Link*>(arg);
    auto* left = static_cast<float*>(jack_port_get_buffer(link.left, frames));
    auto* right = static_cast<float*>(jack_port_get_buffer(link.right, frames));
    void* midi = jack_port_get_buffer(link.midi, frames);
    if (frames > kScratchFrames) {
        std::memset(left, 0, sizeof(float) * frames);
        std::memset(right, 0, sizeof(float) * frames);
        link.out->xruns.fetch_add(1);
        return 0;
    }
    const uint32_t count = jack_midi_get_event_count(midi);
    for (uint32_t i = 0; i < count; ++i) {
        jack_midi_event_t ev;
        if (jack_midi_event_get(&ev, midi, i) == 0)
            live::sendMidi(*link.session, ev.time, ev.buffer, ev.size);
    }
    float* s = link.scratch.get();
    live::renderLive(*link.session, s, frames);
    for (uint32_t i = 0; i < frames; ++i) {
        left[i] = s[2 * i];
        right[i] = s[2 * i + 1];
    }
    link.out->blockFrames.store(frames, std::memory_order_relaxed);
    return 0;
}

int jackXrun(void* arg) {
    static_cast<AudioOut::Link*>(arg)->out->xruns.fetch_add(1);
    return 0;
}

bool startJack(AudioOut& out, AudioOut::Link& link, const std::string& name, std::string& why) {
    jack_set_error_function(quietJack);
    jack_set_info_function(quietJack);
    jack_status_t status{};
    link.client = jack_client_open(name.c_str(), JackNoStartServer, &status);
    if (!link.client) {
        why = "no JACK server runs";
        return false;
    }
    const jack_nframes_t rate = jack_get_sample_rate(link.client);
    if (rate != kSampleRate) {
        why = "the JACK server runs at " + std::to_string(rate) + " Hz, not 44100";
        jack_client_close(link.client);
        link.client = nullptr;
        return false;
    }
    link.left =
        jack_port_register(link.client, "out_left", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    link.right =
        jack_port_register(link.client, "out_right", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    link.midi =
        jack_port_register(link.client, "midi_in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    if (!link.left || !link.right || !link.midi ||
        jack_set_process_callback(link.client, jackProcess, &link) != 0) {
        why = "JACK gave no ports";
        jack_client_close(link.client);
        link.client = nullptr;
        return false;
    }
    jack_set_xrun_callback(link.client, jackXrun, &link);
    if (jack_activate(link.client) != 0) {
        why = "the JACK client could not be activated";
        jack_client_close(link.client);
        link.client = nullptr;
        return false;
    }
    out.jackName = jack_get_client_name(link.client);
    // The outputs to the first two playback ports, the hardware's MIDI to ours.
    if (const char** ports = jack_get_ports(link.client, nullptr, JACK_DEFAULT_AUDIO_TYPE,
                                            JackPortIsPhysical | JackPortIsInput)) {
        if (ports[0]) jack_connect(link.client, jack_port_name(link.left), ports[0]);
        if (ports[0] && ports[1]) jack_connect(link.client, jack_port_name(link.right), ports[1]);
        jack_free(ports);
    }
    if (const char** ports = jack_get_ports(link.client, nullptr, JACK_DEFAULT_MIDI_TYPE,
                                            JackPortIsPhysical | JackPortIsOutput)) {
        for (int i = 0; ports[i]; ++i)
            jack_connect(link.client, ports[i], jack_port_name(link.midi));
        jack_free(ports);
    }
    jack_latency_range_t range{};
    jack_port_get_latency_range(link.left, JackPlaybackLatency, &range);
    const jack_nframes_t period = jack_get_buffer_size(link.client);
    out.latencyMs = 1000.0 * (range.max + period) / kSampleRate;
    out.description = "JACK, " + std::to_string(period) + "-frame periods, MIDI in at " +
                      out.jackName + ":midi_in";
    out.kind = AudioKind::jack;
    return true;
}

int cardCallback(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                 PaStreamCallbackFlags flags, void* arg) {
    auto& link = *static_cast<AudioOut::Link*>(arg);
    if (flags & (paOutputUnderflow | paOutputOverflow)) link.out->xruns.fetch_add(1);
    auto* pcm = static_cast<int16_t*>(output);
    float* s = link.scratch.get();
    for (unsigned long done = 0; done < frames;) {
        const auto n =
            static_cast<uint32_t>(std::min<unsigned long>(frames - done, kScratchFrames));
        live::renderLive(*link.session, s, n);
        convertSamples(s, pcm + 2 * done, 2 * size_t{n}, kPcmFullScale);
        done += n;
    }
    link.out->blockFrames.store(static_cast<uint32_t>(frames), std::memory_order_relaxed);
    return paContinue;
}

bool startCard(AudioOut& out, AudioOut::Link& link, double latencyMs, const std::string& device,
               std::string& why) {
    snd_lib_error_set_handler(quietAlsa);
    jack_set_error_function(quietJack);
    jack_set_info_function(quietJack);
    if (Pa_Initialize() != paNoError) {
        why = "the sound library cannot start";
        return false;
    }
    link.paInitialised = true;
    PaDeviceIndex index = Pa_GetDefaultOutputDevice();
    if (!device.empty()) {
        index = paNoDevice;
        for (PaDeviceIndex i = 0; i < Pa_GetDeviceCount(); ++i) {
            const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
            if (info && info->maxOutputChannels >= 2 && device == info->name) index = i;
        }
        if (index == paNoDevice) {
            why = "no output device named \"" + device + "\"";
            return false;
        }
    }
    if (index == paNoDevice) {
        why = "no sound card";
        return false;
    }
    PaStreamParameters params{};
    params.device = index;
    params.channelCount = 2;
    params.sampleFormat = paInt16;
    params.suggestedLatency = latencyMs / 1000.0;
    if (Pa_OpenStream(&link.stream, nullptr, &params, kSampleRate, paFramesPerBufferUnspecified,
                      paNoFlag, cardCallback, &link) != paNoError ||
        Pa_StartStream(link.stream) != paNoError) {
        why = "the sound card cannot be opened";
        if (link.stream) Pa_CloseStream(link.stream);
        link.stream = nullptr;
        return false;
    }
    const PaStreamInfo* info = Pa_GetStreamInfo(link.stream);
    out.latencyMs = info ? info->outputLatency * 1000.0 : latencyMs;
    out.description = std::string("sound card \"") + Pa_GetDeviceInfo(index)->name + "\"";
    out.kind = AudioKind::card;
    return true;
}

void startSilent(AudioOut& out, AudioOut::Link& link) {
    out.kind = AudioKind::none;
    out.description = "no sound (rendered in time, unheard)";
    out.latencyMs = 0;
    link.clock = std::thread([&link] {
        auto next = std::chrono::steady_clock::now();
        const auto step = std::chrono::nanoseconds(1000000000LL * kSilentBlock / kSampleRate);
        while (!link.stopping.load()) {
            live::renderLive(*link.session, link.scratch.get(), kSilentBlock);
            next += step;
            std::this_thread::sleep_until(next);
        }
    });
}

}  // namespace

AudioOut::~AudioOut() {
    stopAudio(*this);
}

bool startAudio(AudioOut& out, AudioChoice choice, live::LiveSession& session, double latencyMs,
                const std::string& device, const std::string& clientName, std::string& error,
                std::string& note) {
    out.link = new AudioOut::Link;
    out.link->session = &session;
    out.link->out = &out;
    std::string why;
    if (choice == AudioChoice::automatic || choice == AudioChoice::jack) {
        if (startJack(out, *out.link, clientName, why)) return true;
        if (choice == AudioChoice::jack) {
            error = why;
            return false;
        }
        note = why;
    }
    if (choice == AudioChoice::automatic || choice == AudioChoice::card) {
        std::string cardWhy;
        if (startCard(out, *out.link, latencyMs, device, cardWhy)) return true;
        if (choice == AudioChoice::card) {
            error = cardWhy;
            return false;
        }
        note = (note.empty() ? "" : note + "; ") + cardWhy + ": playing silently";
    }
    startSilent(out, *out.link);
    return true;
}

void stopAudio(AudioOut& out) {
    AudioOut::Link* link = out.link;
    if (!link) return;
    if (link->client) {
        jack_deactivate(link->client);
        jack_client_close(link->client);
    }
    if (link->stream) {
        Pa_StopStream(link->stream);
        Pa_CloseStream(link->stream);
    }
    if (link->paInitialised) Pa_Terminate();
    link->stopping.store(true);
    if (link->clock.joinable()) link->clock.join();
    delete link;
    out.link = nullptr;
}

}  // namespace viradaz::ktz::synth
