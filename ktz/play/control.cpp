#include "ktz/play/control.h"

#include <algorithm>
#include <numeric>
#include <random>
#include <utility>

#include "ktz/input_file.h"

namespace viradaz::ktz::play {

namespace {

// The channel a mute key stands for: '1'..'9' are 1..9, 'a'..'g' 10..16; 0 otherwise.
int channelOfKey(char c) {
    if (c >= '1' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'g') return c - 'a' + 10;
    return 0;
}

}  // namespace

Controller::Controller(Session& session, PlayOptions options)
    : session_(session), options_(std::move(options)), bank_(options_.bank) {
    order_.resize(options_.files.size());
    std::iota(order_.begin(), order_.end(), size_t{0});
    if (options_.shuffle) {
        std::mt19937 rng(options_.shuffleSeed);
        std::shuffle(order_.begin(), order_.end(), rng);
    }
    volume_ = options_.volume;
}

Controller::~Controller() {
    switchTo(session_, nullptr, 0, true);
    dropVersion(waitingStart_);
    dropVersion(rebuilt_);
    dropVersion(current_);
}

uint32_t Controller::mutedMask() const {
    uint32_t mask = 0;
    for (uint32_t ch = 0; ch < kStrips; ++ch) {
        const uint16_t bit = static_cast<uint16_t>(1u << ch);
        const bool heard = (muted_ & bit) == 0 && (solo_ == 0 || (solo_ & bit) != 0);
        if (!heard) mask |= bit;
    }
    return mask;
}

void Controller::note(const std::string& text, bool error, Clock::time_point now) {
    message_ = text;
    messageIsError_ = error;
    messageUntil_ = error ? Clock::time_point::max() : now + kNoteTime;
}

bool Controller::load(const std::string& path, LoadedFile& file, std::vector<std::string>& errors) {
    InputOptions how;
    how.bank = &bank_;
    InputMessages messages;
    const bool ok = loadFile(path, how, file, messages);
    errors = errorLines(messages);
    for (const FileMessages& m : messages) {
        for (const std::string& w : m.warnings) notes_.push_back(m.file + ": warning: " + w);
        for (const std::string& line : m.summary) notes_.push_back(m.file + ": " + line);
    }
    return ok;
}

bool Controller::loadAt(size_t orderIndex, std::unique_ptr<Version>& out) {
    const std::string& path = options_.files[order_[orderIndex]];
    LoadedFile file;
    std::vector<std::string> errors;
    if (!load(path, file, errors)) {
        for (const std::string& e : errors) errors_.push_back(e);
        note(errors.empty() ? inputName(path) + ": cannot be played" : errors.front(), true);
        ++failures_;
        return false;
    }
    const platform::FileStamp stamp = file.stamp;
    out = makeVersion(std::move(file), ++generation_, options_.seed);
    if (!out) {
        errors_.push_back(inputName(path) + ": not enough memory to play it");
        note(errors_.back(), true);
        ++failures_;
        return false;
    }
    // Short of memory the store is smaller than the song asks for: its
    // snapshots will lie further apart, so seeks take longer.
    if (out->playback.storeBytes < playbackConfigFor(out->endLimit, options_.seed).snapshotMemory)
        note(inputName(path) + ": less memory than it asks for; seeks may take longer", false);
    seenStamp_ = stamp;
    failedStamp_ = platform::FileStamp{};
    return true;
}

// Whether `version` can start at options_.start now: the snapshots have
// come that far and, for a start past the beginning, the length is known.
bool Controller::readyToStart(Version& version) {
    if (options_.start > 0 && version.length.load() == 0) return false;
    return seekIsShort(*&version, std::min(options_.start, version.file.facts.lastEventSample));
}

void Controller::start(std::unique_ptr<Version> version, bool interrupt) {
    muted_ = solo_ = 0;
    soloArmed_ = false;
    pendingSeek_.reset();
    seekBase_.reset();
    dropVersion(rebuilt_);
    if (!readyToStart(*version)) {
        dropVersion(waitingStart_);
        waitingStart_ = std::move(version);
        waitingInterrupt_ = interrupt;
        return;  // started again once ready
    }
    const uint64_t length = version->length.load();
    if (options_.start > 0 && options_.start >= length) {
        errors_.push_back(inputName(version->file.path) + ": --start " + options_.startText +
                          " is past the end of the song (" + clockText(length) + ")");
        note(errors_.back(), true);
        ++failures_;
        dropVersion(version);
        if (!moveTo(1, interrupt, false)) quit_ = !options_.watch || !current_;
        return;
    }
    const uint64_t at = std::min(options_.start, length);
    startedAt_ = at;
    lineDue_ = true;
    switchTo(session_, version.get(), at, interrupt);
    std::unique_ptr<Version> old = std::move(current_);
    current_ = std::move(version);
    dropVersion(old);
}

// Moves `direction` files on (+1, -1; 0: the current one), skipping files
// that fail; wraps around with `wrap`. False when there is nowhere to go.
bool Controller::moveTo(int direction, bool interrupt, bool wrap) {
    const size_t n = order_.size();
    size_t index = at_;
    for (size_t tried = 0; tried < n; ++tried) {
        if (direction > 0) {
            if (index + 1 >= n && !wrap) return false;
            index = (index + 1) % n;
        } else if (direction < 0) {
            if (index == 0 && !wrap) return false;
            index = (index + n - 1) % n;
        }
        std::unique_ptr<Version> v;
        if (loadAt(index, v)) {
            at_ = index;
            start(std::move(v), interrupt);
            return true;
        }
        if (direction == 0) direction = 1;
    }
    return false;
}

bool Controller::begin() {
    setVolume(session_, volume_ * options_.gain);
    setLoopSong(session_, options_.loop == LoopMode::song);
    at_ = 0;
    if (order_.empty()) return false;
    std::unique_ptr<Version> v;
    if (loadAt(0, v)) {
        start(std::move(v), true);
        return true;
    }
    // Watching one file that does not build yet: wait for a good save.
    if (options_.watch && order_.size() == 1 && options_.files[0] != "-") {
        waitingForGood_ = true;
        seenStamp_ = failedStamp_ = platform::stampOf(options_.files[0]);
        if (holdWatchErrors) {
            watchErrors_ = std::move(errors_);
            errors_.clear();
        }
        message_ += "; waiting for a good save";
        return true;
    }
    return moveTo(1, true, false);
}

uint64_t Controller::heardPosition() {
    const Heard h = heardNow(session_);
    if (current_ && h.started && h.generation == current_->generation) return h.position;
    return current_ ? songPosition(session_) : 0;
}

void Controller::requestSeek(uint64_t target) {
    if (!current_) return;
    target = std::min(target, current_->file.facts.lastEventSample);
    seekBase_ = target;
    seekAt_ = Clock::now();
    if (seekIsShort(*current_, target)) {
        pendingSeek_.reset();
        seekTo(session_, target);
    } else {
        pendingSeek_ = target;
    }
}

// A seek key: by `delta` from what is heard at the moment the seek takes
// effect, or from the last one's target while the keys come in a run.
void Controller::seekBy(int64_t delta) {
    if (!current_) return;
    const uint64_t last = current_->file.facts.lastEventSample;
    if (seekBase_ && Clock::now() - seekAt_ < kSeekRun) {
        requestSeek(
            static_cast<uint64_t>(std::max<int64_t>(0, static_cast<int64_t>(*seekBase_) + delta)));
        return;
    }
    // Where it will about land, a second of latency allowed for.
    const auto guess = static_cast<uint64_t>(std::clamp<int64_t>(
        static_cast<int64_t>(heardPosition()) + delta, 0, static_cast<int64_t>(last)));
    seekAt_ = Clock::now();
    if (!seekIsShort(*current_, std::min(last, guess + kSampleRate))) {
        seekBase_ = guess;
        pendingSeek_ = guess;
        return;
    }
    pendingSeek_.reset();
    seekBase_ = play::seekBy(session_, delta, last);
}

void Controller::applyMute() {
    if (current_) setMuted(session_, mutedMask());
}

void Controller::key(const Key& k) {
    if (k.kind == KeyKind::character && (k.character == 'q' || k.character == 'Q')) {
        quit_ = true;
        return;
    }
    if (help_) {
        help_ = false;
        return;
    }
    if (soloArmed_) {
        soloArmed_ = false;
        const int ch = k.kind == KeyKind::character ? channelOfKey(k.character) : 0;
        if (ch != 0) {
            solo_ ^= static_cast<uint16_t>(1u << (ch - 1));
            applyMute();
        }
        return;
    }
    switch (k.kind) {
        case KeyKind::left:
            return seekBy(-static_cast<int64_t>(kSeekStep));
        case KeyKind::right:
            return seekBy(static_cast<int64_t>(kSeekStep));
        case KeyKind::up:
            return seekBy(static_cast<int64_t>(kLongSeekStep));
        case KeyKind::down:
            return seekBy(-static_cast<int64_t>(kLongSeekStep));
        case KeyKind::home:
            return requestSeek(0);
        case KeyKind::character:
            break;
        default:
            return;
    }
    const char c = k.character;
    if (const int ch = channelOfKey(c)) {
        muted_ ^= static_cast<uint16_t>(1u << (ch - 1));
        applyMute();
        return;
    }
    switch (c) {
        case ' ':
            // At the end of a song, space plays it again.
            if (reachedEnd(session_)) return requestSeek(0);
            setPaused(session_, !isPaused(session_));
            return;
        case '0':
            return requestSeek(0);
        case 'n':
            if (!moveTo(1, true, options_.loop == LoopMode::list)) quit_ = true;
            return;
        case 'p':
            if (!moveTo(-1, true, options_.loop == LoopMode::list)) requestSeek(0);
            return;
        case 'l':
            options_.loop = options_.loop == LoopMode::off    ? LoopMode::song
                            : options_.loop == LoopMode::song ? LoopMode::list
                                                              : LoopMode::off;
            setLoopSong(session_, options_.loop == LoopMode::song);
            return;
        case '+':
        case '=':
            volume_ = std::min(kMaxVolume, volume_ + kVolumeStep);
            setVolume(session_, volume_ * options_.gain);
            return;
        case '-':
        case '_':
            volume_ = std::max(0.0f, volume_ - kVolumeStep);
            setVolume(session_, volume_ * options_.gain);
            return;
        case 's':
            soloArmed_ = true;
            return;
        case '!':
            muted_ = solo_ = 0;
            applyMute();
            return;
        case '?':
            help_ = true;
            return;
        default:
            return;
    }
}

void Controller::checkWatch(Clock::time_point now) {
    if (!options_.watch || (!current_ && !waitingForGood_) || now < nextWatch_) return;
    const std::string path = current_ ? current_->file.path : options_.files[order_[at_]];
    if (path == "-") return;
    nextWatch_ = now + kWatchPeriod;
    const platform::FileStamp stamp = platform::stampOf(path);
    const std::string name = inputName(path);
    const std::string keeping =
        current_ ? "playing the last good version" : "waiting for a good save";
    if (!stamp.exists) {
        if (!deletedNoted_) note(name + ": the file is gone; " + keeping, true, now);
        deletedNoted_ = true;
        seenStamp_ = stamp;
        return;
    }
    deletedNoted_ = false;
    // Rebuilt once the file has stayed the same for one look, so that a
    // save in several writes is read whole.
    const bool settled = stamp == seenStamp_;
    seenStamp_ = stamp;
    const platform::FileStamp playing = rebuilt_   ? rebuilt_->file.stamp
                                        : current_ ? current_->file.stamp
                                                   : platform::FileStamp{};
    if (!settled || stamp == playing || stamp == failedStamp_) return;
    LoadedFile file;
    std::vector<std::string> errors;
    if (!load(path, file, errors)) {
        failedStamp_ = stamp;
        if (holdWatchErrors)
            watchErrors_ = errors;
        else
            errors_.insert(errors_.end(), errors.begin(), errors.end());
        std::string text = errors.empty() ? name + ": cannot be played" : errors.front();
        if (errors.size() > 1) text += " (and " + std::to_string(errors.size() - 1) + " more)";
        note(text + "; " + keeping, true, now);
        return;
    }
    watchErrors_.clear();
    file.stamp = stamp;
    std::unique_ptr<Version> v = makeVersion(std::move(file), ++generation_, options_.seed);
    if (!v) {
        note(name + ": not enough memory to rebuild it", true, now);
        return;
    }
    if (!current_) {
        // The first good save of a file that did not build at the start.
        waitingForGood_ = false;
        --failures_;
        message_.clear();
        start(std::move(v), true);
        return;
    }
    dropVersion(rebuilt_);
    rebuilt_ = std::move(v);
}

void Controller::tick(Clock::time_point now) {
    if (!message_.empty() && now >= messageUntil_) message_.clear();
    if (waitingStart_ && readyToStart(*waitingStart_))
        start(std::move(waitingStart_), waitingInterrupt_);
    // The file's line, once its length is known.
    if (lineDue_ && current_ && current_->length.load() != 0) {
        lineDue_ = false;
        fileLines_.push_back(fileLine(inputName(current_->file.path), current_->file.facts,
                                      current_->length.load()));
    }
    if (pendingSeek_ && current_ && seekIsShort(*current_, *pendingSeek_)) {
        const uint64_t target = *pendingSeek_;
        pendingSeek_.reset();
        seekTo(session_, target);
    }
    checkWatch(now);
    if (rebuilt_ && current_) {
        // Ready once the snapshots reach past where it will take over.
        const uint64_t here = heardPosition() + 2 * kSampleRate;
        if (seekIsShort(*rebuilt_, std::min(here, rebuilt_->file.facts.lastEventSample))) {
            rebuilt_->playback.mutedChannels.store(mutedMask());
            switchTo(session_, rebuilt_.get(), std::nullopt, true);
            std::unique_ptr<Version> old = std::move(current_);
            current_ = std::move(rebuilt_);
            dropVersion(old);
            lineDue_ = true;
            // A save that became the file gone or unplayable since stays on
            // the screen: the version that takes over is still the last good one.
            const bool fileFailed = deletedNoted_ || seenStamp_ == failedStamp_;
            if (!fileFailed) note(inputName(current_->file.path) + ": rebuilt", false, now);
        }
    }
    // The end of a song: the next one, or the end of the run once it is heard.
    if (current_ && !waitingStart_ && reachedEnd(session_)) {
        if (options_.loop == LoopMode::list || at_ + 1 < order_.size()) {
            if (!moveTo(1, false, options_.loop == LoopMode::list)) quit_ = true;
        } else if (!options_.watch) {
            // (While watching, the end waits for the next edit or key.)
            const Heard h = heardNow(session_);
            if (h.started && h.generation == current_->generation &&
                h.transport == Transport::ended)
                quit_ = true;
        }
    }
}

ScreenState Controller::screen() {
    ScreenState s;
    const Heard h = heardNow(session_);
    Version* v = current_ ? current_.get() : waitingStart_.get();
    s.fileCount = static_cast<uint32_t>(order_.size());
    s.fileIndex = static_cast<uint32_t>(at_);
    s.loop = options_.loop;
    s.watching = options_.watch;
    s.volume = volume_;
    s.load = session_.load.load();
    s.help = help_;
    s.soloArmed = soloArmed_;
    s.message = message_;
    s.messageIsError = messageIsError_;
    if (waitingStart_) s.waiting = "starting";
    if (pendingSeek_) s.waiting = "seeking";
    if (!v) {
        if (waitingForGood_) s.name = inputName(options_.files[order_[at_]]);
        return s;
    }
    s.name = inputName(v->file.path);
    s.lastEvent = v->file.facts.lastEventSample;
    const bool heardHere = h.started && h.generation == v->generation;
    // Before its first sample is heard, a file stands where it starts (what
    // has been rendered lies a ring ahead).
    s.position = heardHere ? h.position : (v == current_.get() ? startedAt_ : options_.start);
    s.transport =
        heardHere ? h.transport : (isPaused(session_) ? Transport::paused : Transport::playing);
    // Until it is measured, the length is at least what has been heard.
    s.length = v->length.load();
    s.lengthKnown = s.length != 0;
    if (!s.lengthKnown) s.length = std::max(s.lastEvent, s.position);
    s.clipped = heardHere ? h.clipped : 0;
    s.place = placeAt(v->file.facts, s.position);
    s.voices = heardHere ? h.voices : 0;
    s.masterPeak = heardHere ? h.masterPeak : 0.0f;
    const uint32_t mask = mutedMask();
    for (uint32_t ch = 0; ch < kStrips; ++ch) {
        if ((v->file.facts.channelsWithNotes & (1u << ch)) == 0) continue;
        ChannelRow row;
        row.channel = ch + 1;
        row.muted = (muted_ >> ch) & 1u;
        row.solo = (solo_ >> ch) & 1u;
        row.silent = (mask >> ch) & 1u;
        row.peak = heardHere ? h.channelPeaks[ch] : 0.0f;
        row.patch = v->file.facts.patchNames[ch];
        s.channels.push_back(row);
    }
    return s;
}

void Controller::settleLines() {
    if (!lineDue_ || !current_) return;
    lineDue_ = false;
    if (current_->measurer.joinable()) current_->measurer.join();
    const uint64_t length = current_->length.load();
    if (length != 0)
        fileLines_.push_back(
            fileLine(inputName(current_->file.path), current_->file.facts, length));
}

std::vector<std::string> Controller::takeFileLines() {
    return std::exchange(fileLines_, {});
}

std::vector<std::string> Controller::takeErrors() {
    return std::exchange(errors_, {});
}

std::vector<std::string> Controller::standingErrors() const {
    return watchErrors_;
}

std::vector<std::string> Controller::takeNotes() {
    return std::exchange(notes_, {});
}

}  // namespace viradaz::ktz::play
