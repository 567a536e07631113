#include "ktz/synth/midi_in.h"

#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace viradaz::ktz::synth {

// ---- raw bytes ----------------------------------------------------------------------

bool MidiParser::feed(uint8_t byte) {
    if (byte >= 0xF8) return false;  // real time: clock, start, stop, active sensing
    if (byte >= 0x80) {
        sysex_ = byte == 0xF0;
        // Other system common messages cancel running status; their data is skipped.
        status_ = byte < 0xF0 ? byte : 0;
        have_ = 0;
        return false;
    }
    if (sysex_ || status_ == 0) return false;
    message_[0] = status_;
    message_[1 + have_++] = byte;
    const int kind = status_ >> 4;
    const int need = (kind == 0xC || kind == 0xD) ? 1 : 2;
    if (have_ < need) return false;
    have_ = 0;
    size_ = 1 + need;
    return true;
}

RawMidiInput::~RawMidiInput() {
    stop();
}

bool RawMidiInput::start(const std::string& path, live::LiveSession& session, std::string& error) {
    path_ = path;
    session_ = &session;
    if (path == "-") {
        fd_ = STDIN_FILENO;
    } else {
        fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) {
            error = std::strerror(errno);
            return false;
        }
        // A FIFO is held open for writing too, so that a writer closing it
        // is no end: the next writer's bytes are read as they come.
        struct stat st {};
        if (fstat(fd_, &st) == 0 && S_ISFIFO(st.st_mode))
            keep_ = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    }
    if (pipe(wake_) != 0) {
        error = "cannot make a pipe";
        return false;
    }
    thread_ = std::thread([this] { run(); });
    return true;
}

void RawMidiInput::stop() {
    if (thread_.joinable()) {
        const char c = 1;
        (void)!write(wake_[1], &c, 1);
        thread_.join();
    }
    for (int& fd : wake_)
        if (fd >= 0) ::close(fd), fd = -1;
    if (fd_ > STDIN_FILENO) ::close(fd_);
    if (keep_ >= 0) ::close(keep_);
    fd_ = keep_ = -1;
}

void RawMidiInput::run() {
    MidiParser parser;
    uint8_t buffer[256];
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = read(fd_, buffer, sizeof buffer);
        if (n > 0) {
            for (ssize_t i = 0; i < n; ++i)
                if (parser.feed(buffer[i])) {
                    live::postMidi(*session_, parser.message(), static_cast<size_t>(parser.size()));
                    messages_.fetch_add(1);
                }
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        return;  // the end of the input
    }
}

// ---- the sequencer --------------------------------------------------------------------

struct SequencerInput::Handle {
    snd_seq_t* seq = nullptr;
    snd_midi_event_t* decoder = nullptr;
    int port = -1;
};

SequencerInput::~SequencerInput() {
    stop();
}

bool SequencerInput::start(live::LiveSession& session, std::string& error) {
    session_ = &session;
    auto* h = new Handle;
    if (snd_seq_open(&h->seq, "default", SND_SEQ_OPEN_INPUT, SND_SEQ_NONBLOCK) < 0) {
        delete h;
        error = "no ALSA sequencer";
        return false;
    }
    snd_seq_set_client_name(h->seq, "ktz synth");
    h->port = snd_seq_create_simple_port(
        h->seq, "midi in", SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
        SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    if (h->port < 0 || snd_midi_event_new(16, &h->decoder) < 0) {
        snd_seq_close(h->seq);
        delete h;
        error = "the ALSA sequencer gave no port";
        return false;
    }
    snd_midi_event_no_status(h->decoder, 1);
    address_ = std::to_string(snd_seq_client_id(h->seq)) + ":" + std::to_string(h->port);
    handle_ = h;
    thread_ = std::thread([this] { run(); });
    return true;
}

void SequencerInput::stop() {
    stopping_.store(true);
    if (thread_.joinable()) thread_.join();
    if (handle_) {
        snd_midi_event_free(handle_->decoder);
        snd_seq_close(handle_->seq);
        delete handle_;
        handle_ = nullptr;
    }
}

void SequencerInput::run() {
    const int count = snd_seq_poll_descriptors_count(handle_->seq, POLLIN);
    std::unique_ptr<pollfd[]> fds(new pollfd[static_cast<size_t>(count)]);
    snd_seq_poll_descriptors(handle_->seq, fds.get(), static_cast<unsigned>(count), POLLIN);
    MidiParser parser;
    while (!stopping_.load()) {
        if (poll(fds.get(), static_cast<nfds_t>(count), 50) <= 0) continue;
        snd_seq_event_t* ev = nullptr;
        while (snd_seq_event_input(handle_->seq, &ev) >= 0 && ev) {
            unsigned char bytes[16];
            const long n = snd_midi_event_decode(handle_->decoder, bytes, sizeof bytes, ev);
            for (long i = 0; i < n; ++i)
                if (parser.feed(bytes[i]))
                    live::postMidi(*session_, parser.message(), static_cast<size_t>(parser.size()));
        }
    }
}

}  // namespace viradaz::ktz::synth
