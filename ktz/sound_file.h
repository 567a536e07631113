// The sound file formats `ktz render` writes, and the writer that puts a
// render into one of them.
//
// WAV and raw hold the output exactly: its 16-bit samples, or with --float
// the engine's 32-bit floats. FLAC holds the 16-bit samples losslessly. Ogg
// Vorbis, Opus and MP3 are lossy, encoded by libsndfile from the 16-bit
// samples at a quality from 0 (smallest) to 10 (best); Opus runs at 48000 Hz
// only, so its input is resampled first. The lossy formats are offered when
// the installed libsndfile can write them.
//
// A seekable file gets a complete header; WAV becomes RF64 when its data
// may pass 4 GiB. A pipe or a device gets WAV whose
// size fields say "unknown length" (0xFFFFFFFF, as streaming readers expect),
// or raw samples; the other formats need a seekable file.
//
// Identical samples and settings give identical bytes: float WAV carries no
// PEAK chunk (it holds a time stamp), and the Ogg formats get a fixed stream
// serial number instead of a random one.
#pragma once

#include <samplerate.h>
#include <sndfile.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace viradaz::ktz {

enum class SoundFormat { kWav, kFlac, kVorbis, kOpus, kMp3, kRaw };

struct SoundFormatInfo {
    SoundFormat format;
    const char* name;        // the --format value
    const char* extensions;  // space-separated, the first is the default one
    bool lossy;
    double defaultQuality;  // 0..10 (lossy formats only)
};

const SoundFormatInfo& soundFormatInfo(SoundFormat format);

// By --format name, or by a path's extension (any case); nothing if unknown.
std::optional<SoundFormat> soundFormatNamed(const std::string& name);
std::optional<SoundFormat> soundFormatOfPath(const std::string& path);

// The extension of `path` (".wav"), or "" when it has none.
std::string extensionOf(const std::string& path);

// ".wav .flac .ogg ...": every extension known, for messages.
std::string knownExtensions();

// Whether this build writes the format (the installed libsndfile can); false
// with the reason. The Windows build writes no Ogg Vorbis: its encoder takes
// decisions by the C library's mathematics there, and its files would not be
// the Linux build's byte for byte.
bool soundFormatAvailable(SoundFormat format, std::string& why);
// The formats this build writes, in the order of the --format names.
std::vector<SoundFormat> writableFormats();

struct SoundSettings {
    SoundFormat format = SoundFormat::kWav;
    bool floatSamples = false;      // WAV and raw: the engine's floats, not 16-bit samples
    std::optional<double> quality;  // lossy formats: 0..10; unset: the format's default
    // The most samples that will be written; unset when not known. WAV whose
    // data may pass 4 GiB, or whose length is not known, is written as RF64:
    // from the start when exactly maxSamples will be written, else as WAV
    // that becomes RF64 at the end when its data has passed 4 GiB.
    std::optional<uint64_t> maxSamples;
    bool lengthExact = false;
};

// Whether WAV of up to `samples` samples (unset: not known) needs RF64.
bool wavNeedsRf64(std::optional<uint64_t> samples, bool floatSamples);

// Writes consecutive stretches of interleaved stereo floats at 44100 Hz to
// an open descriptor, which it does not close.
class SoundWriter {
public:
    SoundWriter() = default;
    SoundWriter(const SoundWriter&) = delete;
    SoundWriter& operator=(const SoundWriter&) = delete;
    ~SoundWriter();

    bool open(int fd, bool seekable, const SoundSettings& settings, std::string& error);
    bool write(const float* samples, uint32_t count, std::string& error);
    // Writes what is pending and completes the file's header.
    bool finish(std::string& error);
    // After finish: the file was written as RF64.
    bool wroteRf64() const { return rf64_; }

private:
    bool writeBytes(const void* data, size_t size, std::string& error);
    bool writeResampled(const float* samples, size_t frames, bool last, std::string& error);
    std::string sndfileError();

    int fd_ = -1;
    SoundSettings settings_;
    bool seekable_ = false;
    bool rf64_ = false;
    SNDFILE* file_ = nullptr;         // the formats written by libsndfile
    SRC_STATE* resampler_ = nullptr;  // Opus: 44100 to 48000 Hz
    std::vector<int16_t> pcm_;
    std::vector<float> floats_, resampled_;
    std::vector<uint8_t> bytes_;
};

}  // namespace viradaz::ktz
