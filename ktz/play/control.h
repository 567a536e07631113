// What the keys of `ktz play` do, the play list, and `--watch`: the part of
// the player that runs on the main thread, between the keys and the screen
// on one side and the Session (play_session.h) on the other.
//
// A seek, a start past the beginning or a rebuilt version that the snapshots
// have not yet reached waits, while the song plays on, until the preparing
// thread has come that far; so a change never makes the output wait for
// more than one snapshot interval of rendering.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ktz/play/keys.h"
#include "ktz/play/load.h"
#include "ktz/play/screen.h"
#include "ktz/play/session.h"

namespace viradaz::ktz::play {

struct PlayOptions {
    std::vector<std::string> files;
    LoopMode loop = LoopMode::off;
    bool shuffle = false;
    uint64_t start = 0;     // song sample each file starts at
    std::string startText;  // --start as given, for messages
    float gain = 1.0f;      // --gain as a factor, times the volume
    float volume = 1.0f;
    std::optional<uint32_t> seed = 0;  // as ktz render: 0 unless given; none: free-running
    bool watch = false;
    uint32_t shuffleSeed = 0;  // order of --shuffle
    std::string bank;          // --bank for MIDI files; empty: the bundled one
};

inline constexpr uint64_t kSeekStep = 5 * kSampleRate;       // left and right
inline constexpr uint64_t kLongSeekStep = 60 * kSampleRate;  // up and down
inline constexpr float kVolumeStep = 0.05f;
inline constexpr float kMaxVolume = 2.0f;
inline constexpr auto kWatchPeriod = std::chrono::milliseconds(200);
inline constexpr auto kNoteTime = std::chrono::seconds(4);  // a note stays this long on screen
// Seek keys pressed within this time of the last one add up.
inline constexpr auto kSeekRun = std::chrono::milliseconds(400);

class Controller {
public:
    using Clock = std::chrono::steady_clock;

    Controller(Session& session, PlayOptions options);
    ~Controller();
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    // Starts the first file that loads; false when none does.
    bool begin();
    void key(const Key& key);
    // Waiting changes, the end of a song, the watched file. Call often.
    void tick(Clock::time_point now = Clock::now());
    bool finished() const { return quit_; }
    // 0, or 1 when a file could not be played.
    int exitStatus() const { return failures_ ? 1 : 0; }

    ScreenState screen();
    // Lines for a standard output that is not a terminal, and errors for
    // standard error, gathered since the last call.
    std::vector<std::string> takeFileLines();
    std::vector<std::string> takeErrors();
    // At the end of the run: the line of a file whose length was still
    // being measured, once it is known.
    void settleLines();
    // Warnings and what an import did, for standard error ("FILE: ...").
    std::vector<std::string> takeNotes();
    // With holdWatchErrors, the errors of the watched file's latest save
    // when it does not build (none once a later save builds): what to say
    // at the end of the run, in place of every error seen on the way.
    bool holdWatchErrors = false;
    std::vector<std::string> standingErrors() const;

    // For tests.
    Version* current() { return current_.get(); }
    uint32_t mutedMask() const;
    const std::string& message() const { return message_; }

private:
    bool load(const std::string& path, LoadedFile& file, std::vector<std::string>& errors);
    bool loadAt(size_t orderIndex, std::unique_ptr<Version>& out);
    bool moveTo(int direction, bool interrupt, bool wrap);
    bool readyToStart(Version& version);
    void start(std::unique_ptr<Version> version, bool interrupt);
    void requestSeek(uint64_t target);
    void seekBy(int64_t delta);
    void applyMute();
    void checkWatch(Clock::time_point now);
    void note(const std::string& text, bool error, Clock::time_point now = Clock::now());
    uint64_t heardPosition();

    Session& session_;
    PlayOptions options_;
    BankSource bank_;
    std::vector<size_t> order_;  // indexes into options_.files
    size_t at_ = 0;              // where in order_ the current file is
    std::unique_ptr<Version> current_;
    std::unique_ptr<Version> waitingStart_;  // to start at options_.start once prepared
    bool waitingInterrupt_ = true;
    std::unique_ptr<Version> rebuilt_;  // to take over once prepared to the position
    std::optional<uint64_t> pendingSeek_;
    std::optional<uint64_t> seekBase_;  // the target of the last seek key, within kSeekRun
    Clock::time_point seekAt_{};
    uint32_t generation_ = 0;
    uint16_t muted_ = 0, solo_ = 0;
    float volume_ = 1.0f;
    bool help_ = false;
    bool soloArmed_ = false;
    bool quit_ = false;
    bool lineDue_ = false;         // the current file's line waits for its length
    bool waitingForGood_ = false;  // --watch: the file did not build at the start
    bool deletedNoted_ = false;    // --watch: the file's disappearance is shown
    std::vector<std::string> watchErrors_;
    uint64_t startedAt_ = 0;  // where the current file started
    int failures_ = 0;
    std::string message_;
    bool messageIsError_ = false;
    Clock::time_point messageUntil_{};  // a note goes away then; an error stays
    Clock::time_point nextWatch_{};
    platform::FileStamp seenStamp_;    // the watched file as last looked at
    platform::FileStamp failedStamp_;  // the version of it that did not build
    std::vector<std::string> fileLines_, errors_, notes_;
};

}  // namespace viradaz::ktz::play
