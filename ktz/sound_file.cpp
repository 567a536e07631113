#include "ktz/sound_file.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "engine/pcm.h"
#include "ktz/output_file.h"
#include "platform/files.h"
#include "player/offline_render.h"

namespace viradaz::ktz {

namespace {

constexpr int kRate = static_cast<int>(kSampleRate);
constexpr int kOpusRate = 48000;
constexpr int kSoundChannels = 2;
constexpr uint32_t kUnknownLength = 0xFFFFFFFFu;
// The Ogg formats: every stream gets this serial number, for identical files.
constexpr uint32_t kOggSerial = 0x315A544Bu;

const SoundFormatInfo kFormats[] = {
    {SoundFormat::kWav, "wav", ".wav .wave", false, 0.0},
    {SoundFormat::kFlac, "flac", ".flac", false, 0.0},
    {SoundFormat::kVorbis, "ogg", ".ogg .oga", true, 6.0},
    {SoundFormat::kOpus, "opus", ".opus", true, 3.0},
    {SoundFormat::kMp3, "mp3", ".mp3", true, 8.0},
    {SoundFormat::kRaw, "raw", ".raw .pcm", false, 0.0},
};

int sndfileFormat(const SoundSettings& s) {
    switch (s.format) {
        case SoundFormat::kWav:
            return SF_FORMAT_WAV | (s.floatSamples ? SF_FORMAT_FLOAT : SF_FORMAT_PCM_16);
        case SoundFormat::kFlac:
            return SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
        case SoundFormat::kVorbis:
            return SF_FORMAT_OGG | SF_FORMAT_VORBIS;
        case SoundFormat::kOpus:
            return SF_FORMAT_OGG | SF_FORMAT_OPUS;
        case SoundFormat::kMp3:
            return SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
        case SoundFormat::kRaw:
            break;
    }
    return 0;
}

void putLe16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void putLe32(std::vector<uint8_t>& out, uint32_t v) {
    putLe16(out, v & 0xFFFF);
    putLe16(out, v >> 16);
}

void putTag(std::vector<uint8_t>& out, const char* tag) {
    out.insert(out.end(), tag, tag + 4);
}

// A WAV header for a stream of unknown length.
std::vector<uint8_t> streamingWavHeader(bool floatSamples) {
    const uint32_t bytesPerSample = floatSamples ? 4 : 2;
    std::vector<uint8_t> h;
    putTag(h, "RIFF");
    putLe32(h, kUnknownLength);
    putTag(h, "WAVE");
    putTag(h, "fmt ");
    putLe32(h, floatSamples ? 18 : 16);
    putLe16(h, floatSamples ? 3 : 1);  // IEEE float or PCM
    putLe16(h, kSoundChannels);
    putLe32(h, kRate);
    putLe32(h, kRate * kSoundChannels * bytesPerSample);
    putLe16(h, kSoundChannels * bytesPerSample);
    putLe16(h, 8 * bytesPerSample);
    if (floatSamples) putLe16(h, 0);  // no extension
    putTag(h, "data");
    putLe32(h, kUnknownLength);
    return h;
}

// The CRC of an Ogg page: polynomial 0x04C11DB7, no reflection, start 0.
uint32_t oggCrc(const uint8_t* data, size_t size) {
    static const auto table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t r = i << 24;
            for (int k = 0; k < 8; ++k) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
            t[i] = r;
        }
        return t;
    }();
    uint32_t crc = 0;
    for (size_t i = 0; i < size; ++i) crc = (crc << 8) ^ table[((crc >> 24) ^ data[i]) & 0xFF];
    return crc;
}

// Gives every page of the Ogg file in `fd` the serial number kOggSerial and
// its new checksum.
bool fixOggSerial(int fd, std::string& error) {
    std::vector<uint8_t> page;
    int64_t at = 0;
    for (;;) {
        uint8_t head[27 + 255];
        const long long got = platform::readAt(fd, head, 27, at);
        if (got == 0) return true;
        if (got != 27 || std::memcmp(head, "OggS", 4) != 0) {
            error = "cannot finish writing it: unexpected data in the Ogg stream";
            return false;
        }
        const size_t segments = head[26];
        if (platform::readAt(fd, head + 27, segments, at + 27) !=
            static_cast<long long>(segments)) {
            error = "cannot finish writing it: the Ogg stream ends early";
            return false;
        }
        size_t size = 27 + segments;
        for (size_t i = 0; i < segments; ++i) size += head[27 + i];
        page.resize(size);
        if (platform::readAt(fd, page.data(), size, at) != static_cast<long long>(size)) {
            error = "cannot finish writing it: the Ogg stream ends early";
            return false;
        }
        for (int i = 0; i < 4; ++i) page[14 + i] = static_cast<uint8_t>(kOggSerial >> (8 * i));
        std::memset(&page[22], 0, 4);
        const uint32_t crc = oggCrc(page.data(), page.size());
        for (int i = 0; i < 4; ++i) page[22 + i] = static_cast<uint8_t>(crc >> (8 * i));
        if (platform::writeAt(fd, page.data() + 14, 12, at + 14) != 12) {
            error = std::string("cannot write: ") + std::strerror(errno);
            return false;
        }
        at += static_cast<int64_t>(size);
    }
}

// libsndfile's message, without its "System error : " and final stop.
std::string sndfileText(SNDFILE* file) {
    std::string text = sf_strerror(file);
    const std::string prefix = "System error : ";
    if (text.compare(0, prefix.size(), prefix) == 0) text.erase(0, prefix.size());
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

}  // namespace

const SoundFormatInfo& soundFormatInfo(SoundFormat format) {
    for (const SoundFormatInfo& f : kFormats)
        if (f.format == format) return f;
    return kFormats[0];
}

std::optional<SoundFormat> soundFormatNamed(const std::string& name) {
    for (const SoundFormatInfo& f : kFormats)
        if (name == f.name) return f.format;
    return std::nullopt;
}

std::string extensionOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    if (dot == 0 || (slash != std::string::npos && dot == slash + 1)) return "";  // ".wav"
    return path.substr(dot);
}

std::optional<SoundFormat> soundFormatOfPath(const std::string& path) {
    std::string ext = extensionOf(path);
    if (ext.empty()) return std::nullopt;
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const SoundFormatInfo& f : kFormats) {
        std::istringstream list(f.extensions);
        for (std::string e; list >> e;)
            if (e == ext) return f.format;
    }
    return std::nullopt;
}

std::string knownExtensions() {
    std::string out;
    for (const SoundFormatInfo& f : kFormats) {
        if (!out.empty()) out += ' ';
        out += f.extensions;
    }
    return out;
}

namespace {

// Whether libsndfile lists the container among those it was built with: a
// build without its external codecs accepts FLAC and Ogg settings as valid,
// yet cannot write them.
bool majorFormatBuiltIn(int major) {
    int count = 0;
    sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
    for (int i = 0; i < count; ++i) {
        SF_FORMAT_INFO f{};
        f.format = i;
        if (sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &f, sizeof f) == 0 &&
            (f.format & SF_FORMAT_TYPEMASK) == major)
            return true;
    }
    return false;
}

}  // namespace

bool soundFormatAvailable(SoundFormat format, std::string& why) {
    SoundSettings s;
    s.format = format;
    if (format == SoundFormat::kRaw) return true;
#if defined(_WIN32)
    if (format == SoundFormat::kVorbis) {
        why =
            "ogg is not available on Windows: its encoder there would not write the bytes it "
            "writes on Linux";
        return false;
    }
#endif
    SF_INFO info{};
    info.samplerate = format == SoundFormat::kOpus ? kOpusRate : kRate;
    info.channels = kSoundChannels;
    info.format = sndfileFormat(s);
    if (sf_format_check(&info) && majorFormatBuiltIn(info.format & SF_FORMAT_TYPEMASK)) return true;
    why = std::string(soundFormatInfo(format).name) +
          " is not available: the installed libsndfile cannot write it";
    return false;
}

std::vector<SoundFormat> writableFormats() {
    std::vector<SoundFormat> out;
    std::string why;
    for (const SoundFormatInfo& f : kFormats)
        if (soundFormatAvailable(f.format, why)) out.push_back(f.format);
    return out;
}

bool wavNeedsRf64(std::optional<uint64_t> samples, bool floatSamples) {
    // The RIFF and data sizes are 32 bits; the header takes less than this.
    constexpr uint64_t kRiffData = 0xFFFFFFFFull - 1024;
    const uint64_t bytesPerSample = floatSamples ? 8 : 4;
    return !samples || *samples > kRiffData / bytesPerSample;
}

SoundWriter::~SoundWriter() {
    if (file_) sf_close(file_);
    if (resampler_) src_delete(resampler_);
}

std::string SoundWriter::sndfileError() {
    // A failed write leaves the system's reason in errno, or libsndfile
    // says "System error : REASON.".
    if (errno != 0) return std::strerror(errno);
    return sndfileText(file_);
}

bool SoundWriter::open(int fd, bool seekable, const SoundSettings& settings, std::string& error) {
    fd_ = fd;
    settings_ = settings;
    seekable_ = seekable;
    const SoundFormat format = settings.format;
    if (format == SoundFormat::kRaw) return true;
    if (!seekable) {
        if (format != SoundFormat::kWav) {
            error = std::string(soundFormatInfo(format).name) +
                    " needs a seekable file; a pipe or a device takes wav or raw";
            return false;
        }
        const std::vector<uint8_t> header = streamingWavHeader(settings.floatSamples);
        return writeBytes(header.data(), header.size(), error);
    }
    SF_INFO info{};
    info.samplerate = format == SoundFormat::kOpus ? kOpusRate : kRate;
    info.channels = kSoundChannels;
    info.format = sndfileFormat(settings);
    const bool rf64 =
        format == SoundFormat::kWav && wavNeedsRf64(settings.maxSamples, settings.floatSamples);
    if (rf64) info.format = (info.format & ~SF_FORMAT_TYPEMASK) | SF_FORMAT_RF64;
    errno = 0;
    file_ = sf_open_fd(fd, SFM_WRITE, &info, SF_FALSE);
    if (!file_) {
        error = "cannot write: " + sndfileText(nullptr);
        return false;
    }
    if (rf64 && !settings.lengthExact) sf_command(file_, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
    sf_command(file_, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    const SoundFormatInfo& about = soundFormatInfo(format);
    if (about.lossy) {
        // libsndfile's compression level runs the other way: 0 is the best.
        double level = 1.0 - settings.quality.value_or(about.defaultQuality) / 10.0;
        // The MP3 encoder refuses the end of the scale; 0.99 is its smallest.
        if (format == SoundFormat::kMp3) level = std::min(level, 0.99);
        if (sf_command(file_, SFC_SET_COMPRESSION_LEVEL, &level, sizeof level) != SF_TRUE) {
            error = "cannot set the quality: " + sndfileText(file_);
            return false;
        }
    }
    if (format == SoundFormat::kOpus) {
        int code = 0;
        resampler_ = src_new(SRC_SINC_MEDIUM_QUALITY, kSoundChannels, &code);
        if (!resampler_) {
            error = std::string("cannot resample for Opus: ") + src_strerror(code);
            return false;
        }
    }
    return true;
}

bool SoundWriter::writeBytes(const void* data, size_t size, std::string& error) {
    if (writeAll(fd_, data, size)) return true;
    error = std::string("cannot write: ") + std::strerror(errno);
    return false;
}

bool SoundWriter::writeResampled(const float* samples, size_t frames, bool last,
                                 std::string& error) {
    SRC_DATA job{};
    job.data_in = samples;
    job.input_frames = static_cast<long>(frames);
    job.src_ratio = static_cast<double>(kOpusRate) / kRate;
    job.end_of_input = last ? 1 : 0;
    resampled_.resize(2 * (frames * kOpusRate / kRate + 1024));
    for (;;) {
        job.data_out = resampled_.data();
        job.output_frames = static_cast<long>(resampled_.size() / kSoundChannels);
        const int code = src_process(resampler_, &job);
        if (code != 0) {
            error = std::string("cannot resample for Opus: ") + src_strerror(code);
            return false;
        }
        if (job.output_frames_gen > 0) {
            errno = 0;
            if (sf_writef_float(file_, resampled_.data(), job.output_frames_gen) !=
                job.output_frames_gen) {
                error = "cannot write: " + sndfileError();
                return false;
            }
        }
        job.data_in += job.input_frames_used * kSoundChannels;
        job.input_frames -= job.input_frames_used;
        // Done when the input is used up, and at the end when nothing more
        // comes out of the filter.
        if (job.input_frames == 0 && (!last || job.output_frames_gen == 0)) return true;
    }
}

bool SoundWriter::write(const float* samples, uint32_t count, std::string& error) {
    const size_t values = kSoundChannels * static_cast<size_t>(count);
    const bool own = file_ == nullptr;  // raw, or WAV to a pipe
    if (settings_.floatSamples) {
        if (!own) {
            errno = 0;
            if (sf_writef_float(file_, samples, count) != count) {
                error = "cannot write: " + sndfileError();
                return false;
            }
            return true;
        }
        bytes_.resize(4 * values);
        for (size_t i = 0; i < values; ++i) {
            uint32_t bits;
            std::memcpy(&bits, &samples[i], 4);
            for (int k = 0; k < 4; ++k) bytes_[4 * i + k] = static_cast<uint8_t>(bits >> (8 * k));
        }
        return writeBytes(bytes_.data(), bytes_.size(), error);
    }
    pcm_.resize(values);
    convertSamples(samples, pcm_.data(), values, kPcmFullScale);
    if (own) {
        bytes_.resize(2 * values);
        for (size_t i = 0; i < values; ++i) {
            const auto v = static_cast<uint16_t>(pcm_[i]);
            bytes_[2 * i] = static_cast<uint8_t>(v);
            bytes_[2 * i + 1] = static_cast<uint8_t>(v >> 8);
        }
        return writeBytes(bytes_.data(), bytes_.size(), error);
    }
    // The lossy encoders get the 16-bit output as floats at full scale 1.0
    // (libsndfile's MP3 encoder does not give identical files from 16-bit
    // input).
    const SoundFormatInfo& about = soundFormatInfo(settings_.format);
    if (about.lossy) {
        floats_.resize(values);
        for (size_t i = 0; i < values; ++i) floats_[i] = static_cast<float>(pcm_[i]) / 32768.0f;
        if (resampler_) return writeResampled(floats_.data(), count, false, error);
        errno = 0;
        if (sf_writef_float(file_, floats_.data(), count) != count) {
            error = "cannot write: " + sndfileError();
            return false;
        }
        return true;
    }
    errno = 0;
    if (sf_writef_short(file_, pcm_.data(), count) != count) {
        error = "cannot write: " + sndfileError();
        return false;
    }
    return true;
}

bool SoundWriter::finish(std::string& error) {
    if (!file_) return true;
    if (resampler_ && !writeResampled(nullptr, 0, true, error)) return false;
    errno = 0;
    const int rc = sf_close(file_);
    file_ = nullptr;
    if (rc != 0) {
        error = std::string("cannot finish writing it: ") +
                (errno != 0 ? std::strerror(errno) : sf_error_number(rc));
        return false;
    }
    if (settings_.format == SoundFormat::kVorbis || settings_.format == SoundFormat::kOpus)
        return fixOggSerial(fd_, error);
    char tag[4] = {};
    rf64_ = settings_.format == SoundFormat::kWav && platform::readAt(fd_, tag, 4, 0) == 4 &&
            std::memcmp(tag, "RF64", 4) == 0;
    return true;
}

}  // namespace viradaz::ktz
