// The sound server's sinks, by name, for `ktz play --list-devices` and
// `--device SINK`. A sink is chosen by giving its name to the sound
// server's client library as the default sink of this program
// (PULSE_SINK), so that the default output device plays on it.
#pragma once

#include <string>
#include <vector>

namespace viradaz::ktz::play {

// The names of the sinks of the sound server this program would reach;
// none when there is no server (or this build has no client library for
// one). Gives up after a short wait for a server that does not answer.
std::vector<std::string> soundServerSinks();

// Makes the default output device play on sink `name`.
void chooseSink(const std::string& name);

}  // namespace viradaz::ktz::play
