// A live session's recording as a module or a song. The module counts one
// tick per sample (22050 ticks per quarter note at 120 a minute) and holds
// every event at the sample the session served it, so `ktz render` of it
// gives what the session produced, sample for sample, from the same seed
// (unless LiveRecording::exact says an edit under sounding notes could only
// be recorded late). Channels that never played a note leave nothing behind
// (nothing they received is heard); notes still held at the end end there.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "authoring/song/song_format.h"
#include "live/live_session.h"
#include "player/module.h"

namespace viradaz::live {

// The module's events, patches and master settings; nothing (with `error`)
// when more than 128 patch versions play, or two program changes of one
// channel lie further apart than a module can say.
std::optional<ModuleData> recordingModule(const LiveRecording& recording, std::string& error);

// The module's bytes, validated; empty (with `error`) on failure.
std::vector<uint8_t> recordingBytes(const LiveRecording& recording, std::string& error);

// The recording as a song file's text, its patches named after `bank`'s
// where they are equal (when given).
std::optional<std::string> recordingSong(const LiveRecording& recording,
                                         const authoring::Bank* bank, std::string& error);

}  // namespace viradaz::live
