// The Player: at output rates other than 44100, the song rendered as `ktz
// render` renders it and then resampled by a straightforward reference (the
// same filter evaluated in double precision, tap by tap, with the library's
// sin), seeks that land on the uninterrupted render's samples, and the bits
// of a 48000 Hz render pinned, so that every build and platform that runs
// this suite (Wine included) is held to the same samples; the musical
// position across tempo and meter changes; the end it finds; its store under
// a memory limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#if defined(__unix__)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "engine/synth_engine.h"
#include "player/module_player.h"
#include "player/offline_render.h"
#include "player/player.h"
#include "player/song_length.h"
#include "tests/golden_songs.h"

using namespace viradaz;

namespace {

constexpr uint32_t kSeed = 99;

std::vector<float> songAt44100(const std::vector<uint8_t>& image, uint64_t samples) {
    OfflineRenderOptions options;
    options.lengthSamples = samples;
    options.seed = kSeed;
    auto engine = std::make_unique<SynthEngine>();
    std::vector<float> out;
    renderOffline(image.data(), image.size(), *engine, options,
                  [&](const float* s, uint32_t count) {
                      out.insert(out.end(), s, s + 2 * size_t{count});
                      return true;
                  });
    return out;
}

// The filter the resampler is built from, straight from its definition.
double besselI0(double x) {
    double term = 1.0, sum = 1.0;
    for (int k = 1; k < 40; ++k) {
        term *= x / 2 / k;
        sum += term * term;
    }
    return sum;
}

double filterAt(double u) {
    constexpr double kPi = 3.14159265358979323846;
    constexpr double kCutoff = (0.4535 + 0.5) / 2;
    constexpr double kBeta = 10.5;
    if (u >= kHalfWidth) return 0.0;
    const double x = 2 * kCutoff * u;
    const double sinc = x == 0.0 ? 1.0 : std::sin(kPi * x) / (kPi * x);
    const double w = u / kHalfWidth;
    return 2 * kCutoff * sinc * besselI0(kBeta * std::sqrt(1 - w * w)) / besselI0(kBeta);
}

// Output sample n at `rate` from the 44100 Hz samples, tap by tap.
std::vector<double> referenceResample(const std::vector<float>& in, uint32_t rate, uint64_t first,
                                      uint64_t count) {
    const double lower = std::min<uint32_t>(rate, 44100);
    const double reach = kHalfWidth * 44100 / lower;
    std::vector<double> out(2 * count);
    for (uint64_t i = 0; i < count; ++i) {
        const double t = static_cast<double>(first + i) * 44100 / rate;
        const auto from = static_cast<int64_t>(std::ceil(t - reach));
        const auto to = static_cast<int64_t>(std::floor(t + reach));
        for (int64_t k = std::max<int64_t>(from, 0); k <= to; ++k) {
            if (2 * static_cast<size_t>(k) >= in.size()) break;
            const double h = lower / 44100 * filterAt(std::fabs(k - t) * lower / 44100);
            out[2 * i] += h * in[2 * k];
            out[2 * i + 1] += h * in[2 * k + 1];
        }
    }
    return out;
}

struct Opened {
    std::unique_ptr<Player> player = std::make_unique<Player>();
};

Opened openAt(const std::vector<uint8_t>& image, uint32_t rate, uint32_t interval = 44100) {
    Opened o;
    PlayerConfig config;
    config.playback.seed = kSeed;
    config.playback.snapshotInterval = interval;
    config.sampleRate = rate;
    EXPECT_TRUE(open(*o.player, image.data(), image.size(), config));
    return o;
}

std::vector<float> renderPieces(Player& p, uint64_t count, uint32_t piece) {
    std::vector<float> out(2 * count);
    for (uint64_t done = 0; done < count;) {
        const auto n = static_cast<uint32_t>(std::min<uint64_t>(piece, count - done));
        render(p, out.data() + 2 * done, n);
        done += n;
        piece = piece * 7 % 3001 + 1;
    }
    return out;
}

// Every sample within 1e-5 (100 dB below full scale) of the reference: the
// table's interpolation and single precision are all that part them. A
// sample's offset, a wrong phase or gain would be far larger.
TEST(Player, OtherRatesAreTheSongResampled) {
    const std::vector<uint8_t> image = fixtures::makeModule(golden::busySong());
    const std::vector<float> song = songAt44100(image, 44100);
    for (uint32_t rate : {48000u, 8000u}) {
        SCOPED_TRACE(rate);
        const uint64_t count = rate / 3;
        Opened o = openAt(image, rate);
        const std::vector<float> out = renderPieces(*o.player, count, 333);
        const std::vector<double> ref = referenceResample(song, rate, 0, count);
        double worst = 0, level = 0;
        for (size_t i = 0; i < out.size(); ++i) {
            worst = std::max(worst, std::fabs(out[i] - ref[i]));
            level = std::max(level, std::fabs(ref[i]));
        }
        EXPECT_LT(worst, 1e-5);
        EXPECT_GT(level, 0.05) << "the song should sound";
        EXPECT_EQ(o.player->position, count);
    }
    PlayerConfig config;
    config.sampleRate = 7999;
    Player refused;
    EXPECT_FALSE(open(refused, image.data(), image.size(), config));
}

// A seek anywhere (before the first input sample's reach, inside the song,
// back and forth, with thinned snapshots) and a restart give the samples of
// the uninterrupted render.
TEST(Player, SeeksAtOtherRatesAreExact) {
    const std::vector<uint8_t> image = fixtures::makeModule(golden::busySong());
    for (uint32_t rate : {48000u, 22050u}) {
        SCOPED_TRACE(rate);
        const uint64_t count = 2 * rate;
        Opened whole = openAt(image, rate);
        const std::vector<float> reference = renderPieces(*whole.player, count, 4096);
        Opened o = openAt(image, rate, 2000);
        std::vector<float> out(2 * 5000);
        for (uint64_t target : {uint64_t{30000}, uint64_t{3}, uint64_t{17777}, uint64_t{0},
                                count - 5000, uint64_t{100}}) {
            SCOPED_TRACE(target);
            seek(*o.player, target);
            render(*o.player, out.data(), 5000);
            EXPECT_TRUE(std::equal(out.begin(), out.end(), reference.begin() + 2 * target));
        }
        restart(*o.player, kSeed);
        render(*o.player, out.data(), 5000);
        EXPECT_TRUE(std::equal(out.begin(), out.end(), reference.begin()));
    }
}

// Mono at another rate is the mix converted: within single precision of the
// mix of the converted sides.
TEST(Player, MonoIsMixedBeforeTheResampler) {
    const std::vector<uint8_t> image = fixtures::makeModule(golden::busySong());
    Opened stereo = openAt(image, 48000);
    const std::vector<float> lr = renderPieces(*stereo.player, 20000, 4096);
    PlayerConfig config;
    config.playback.seed = kSeed;
    config.sampleRate = 48000;
    config.channels = 1;
    Player mono;
    ASSERT_TRUE(open(mono, image.data(), image.size(), config));
    std::vector<float> m(20000);
    renderFormatted(mono, m.data(), m.size(), 0, 20000, SampleType::float32);
    double worst = 0;
    for (size_t i = 0; i < m.size(); ++i)
        worst = std::max(worst, std::fabs(m[i] - (lr[2 * i] + lr[2 * i + 1]) * 0.5));
    EXPECT_LT(worst, 4e-6);
    EXPECT_GT(worst, 0.0) << "mixed after the resampler, not before";
}

uint64_t hashFloats(const std::vector<float>& samples) {
    uint64_t h = 14695981039346656037ull;
    for (float f : samples) {
        uint32_t bits;
        std::memcpy(&bits, &f, sizeof bits);
        for (int b = 0; b < 4; ++b) {
            h ^= (bits >> (8 * b)) & 0xFFu;
            h *= 1099511628211ull;
        }
    }
    return h;
}

// The bits of a resampled render: the same on every compiler and platform.
TEST(Player, ResampledBitsArePinned) {
    const std::vector<uint8_t> image = fixtures::makeModule(golden::busySong());
    struct Case {
        uint32_t rate;
        uint64_t hash;
    };
    for (const Case& c : {Case{48000, 0x5c96ad2b9937d315}, Case{44101, 0xe25b8db4258b59a6},
                          Case{11025, 0x6a907d99b212f776}}) {
        Opened o = openAt(image, c.rate);
        const std::vector<float> out = renderPieces(*o.player, c.rate / 4, 1000);
        EXPECT_EQ(hashFloats(out), c.hash) << c.rate << ": " << std::hex << hashFloats(out);
    }
}

}  // namespace

namespace {

// The samples at which the sequencer serves each distinct event tick.
std::vector<std::pair<uint64_t, uint32_t>> eventSamples(const std::vector<uint8_t>& image) {
    std::vector<std::pair<uint64_t, uint32_t>> out;
    auto player = std::make_unique<ModulePlayer>();
    open(*player, image.data(), image.size(), nullptr);
    play(*player);
    uint64_t sample = 0;
    while (player->playing.load() != 0) {
        serviceEvents(*player);
        if (out.empty() || out.back().second != player->curTime)
            out.push_back({sample, player->curTime});
        if (player->playing.load() == 0) break;
        sample += nextGapSamples(*player);
    }
    return out;
}

// 96 ticks a quarter; the tempo track starts at tick 384 (bar 2: the ticks
// before the first event take no time but count), 3/4 from bar 3 (tick
// 768), 6/8 from tick 1000, inside bar 3, which starts bar 4 there; tempo
// changes with them.
std::vector<uint8_t> meteredSong() {
    ModuleData d = fixtures::makeModuleData();
    d.tempos = {{384, 500000, 4, 4}, {768, 400000, 3, 4}, {1000, 600000, 6, 8}};
    for (uint32_t tick : {384u, 500u, 768u, 1000u, 1100u, 1400u})
        fixtures::addNote(d, 0, tick, 60, 100, 10);
    return fixtures::makeModule(d);
}

}  // namespace

// At the sample where an event is served the position is that event's tick,
// with the bar and beat the time signatures give; between events the ticks
// grow with the samples; the map holds the tempo and time signatures.
TEST(Player, MusicalPositionAcrossTempoAndMeterChanges) {
    const std::vector<uint8_t> image = meteredSong();
    struct Place {
        uint32_t tick, bar, beat, tickInBeat, tempo, num, den;
    };
    const Place places[] = {
        {384, 2, 1, 0, 500000, 4, 4},  {500, 2, 2, 20, 500000, 4, 4},
        {768, 3, 1, 0, 400000, 3, 4},  {1000, 4, 1, 0, 600000, 6, 8},
        {1100, 4, 3, 4, 600000, 6, 8}, {1400, 5, 3, 16, 600000, 6, 8},
    };
    Player p;
    PlayerConfig config;
    config.playback.seed = kSeed;
    config.playback.snapshotInterval = 5000;
    ASSERT_TRUE(open(p, image.data(), image.size(), config));
    std::map<uint32_t, uint64_t> sampleOf;
    for (const auto& [sample, tick] : eventSamples(image)) sampleOf[tick] = sample;
    std::vector<float> out(2 * 3000);
    for (int pass = 0; pass < 2; ++pass) {
        for (const Place& want : places) {
            SCOPED_TRACE(want.tick);
            ASSERT_TRUE(sampleOf.count(want.tick));
            // By a seek, then by rendering up to the sample from before it.
            const uint64_t at = sampleOf[want.tick];
            if (pass == 0) {
                seek(p, at);
            } else {
                const uint64_t from = at > 2999 ? at - 2999 : 0;
                seek(p, from);
                render(p, out.data(), static_cast<uint32_t>(at - from));
            }
            const MusicalPosition m = musicalPosition(p);
            EXPECT_EQ(m.place.tick, want.tick);
            EXPECT_EQ(m.place.bar, want.bar);
            EXPECT_EQ(m.place.beat, want.beat);
            EXPECT_EQ(m.place.tickInBeat, want.tickInBeat);
            EXPECT_EQ(m.tempo, want.tempo);
            EXPECT_EQ(m.place.numerator, want.num);
            EXPECT_EQ(m.place.denominator, want.den);
        }
    }
    // Between two events: half the gap's samples, half its ticks.
    seek(p, (sampleOf[768] + sampleOf[1000]) / 2);
    EXPECT_NEAR(static_cast<double>(musicalPosition(p).place.tick), 884.0, 1.0);

    const SongMap& map = p.map;
    ASSERT_EQ(map.marks.size(), 3u);
    EXPECT_EQ(map.marks[0].sample, 0u);
    EXPECT_EQ(map.marks[0].tick, 384u);
    EXPECT_EQ(map.marks[1].sample, sampleOf[768]);
    EXPECT_EQ(map.marks[1].tempo, 400000u);
    EXPECT_EQ(map.marks[2].sample, sampleOf[1000]);
    EXPECT_EQ(map.marks[2].numerator, 6);
    EXPECT_EQ(map.marks[2].denominator, 8);
}

// The end a player finds as it renders (or prepares) is the song's length as
// measured: whatever the seed, after a seek past the last event (the watch
// comes back with the snapshot), and when the tail limit cuts a sound that
// does not die away.
TEST(Player, TheEndFoundIsTheSongLength) {
    const std::vector<uint8_t> busy = fixtures::makeModule(golden::busySong());
    ModuleData held = fixtures::makeModuleData();
    held.channels[0].notes = {{0, 60, 100}, {300, 64, 100}};
    const std::vector<uint8_t> drone = fixtures::makeModule(held);
    auto engine = std::make_unique<SynthEngine>();
    struct Case {
        const std::vector<uint8_t>* image;
        uint32_t seed;
        uint64_t tail;
        bool byPrepare;
    };
    for (const Case& c :
         {Case{&busy, 0, kDefaultTailSamples, false}, Case{&busy, 7, kDefaultTailSamples, true},
          Case{&drone, 0, 40000, false}, Case{&drone, 3, 40000, true}}) {
        SongLengthOptions how;
        how.seed = c.seed;
        how.tailSamples = c.tail;
        const SongLength length = measureSongLength(c.image->data(), c.image->size(), *engine, how);
        Player p;
        PlayerConfig config;
        config.playback.seed = c.seed;
        config.playback.tailSamples = c.tail;
        config.playback.snapshotInterval = 4000;
        config.stopAtEnd = true;
        ASSERT_TRUE(open(p, c.image->data(), c.image->size(), config));
        EXPECT_EQ(endSample(p), kEndUnknown);
        if (c.byPrepare) {
            bool failed = true;
            while (!prepare(p, 10000, nullptr, failed)) ASSERT_FALSE(failed);
        } else {
            // Past the last event by a seek, then on to the end by rendering.
            seek(p, length.lastEventSample + 1000);
            std::vector<float> out(2 * 4096);
            while (render(p, out.data(), 4096) == 4096) {
            }
        }
        EXPECT_EQ(endSample(p), length.endSample) << c.seed;
        EXPECT_EQ(length.tailLimited, c.image == &drone);
    }
}

#if defined(__unix__) && !defined(__SANITIZE_ADDRESS__)
// Under a limit on the address space the store is reserved smaller, down to
// what fits, and plays exactly; it is committed as it fills. Run in a child
// process, whose limit the test's own allocations do not share.
TEST(Player, AStoreUnderAMemoryLimit) {
    const std::vector<uint8_t> image = fixtures::makeModule(golden::busySong());
    const std::vector<float> ref = songAt44100(image, 60000);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        long pages = 0;
        if (FILE* f = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
            std::fclose(f);
        }
        const rlim_t limit = static_cast<rlim_t>(pages) * 4096 + (200ull << 20);
        const rlimit r{limit, limit};
        if (pages == 0 || setrlimit(RLIMIT_AS, &r) != 0) _exit(2);
        int failures = 0;
        Player p;
        PlayerConfig config;
        config.playback.seed = kSeed;
        config.playback.snapshotMemory = 4ull << 30;  // 4 GiB: more than the limit
        config.playback.smallerStoreWhenShort = false;
        if (open(p, image.data(), image.size(), config)) ++failures;  // refused
        config.playback.smallerStoreWhenShort = true;
        if (!open(p, image.data(), image.size(), config)) _exit(3);
        const Playback& pb = p.playback;
        if (pb.storeBytes >= (4ull << 30) || pb.storeBytes < minSnapshotMemory()) ++failures;
        if (pb.store.committed > 2 * kCommitStep) ++failures;  // one snapshot so far
        std::vector<float> out(2 * 60000);
        render(p, out.data(), 60000);
        seek(p, 1234);
        render(p, out.data() + 2 * 1234, 20000);
        if (std::memcmp(out.data(), ref.data(), sizeof(float) * 2 * 60000) != 0) ++failures;
        if (pb.store.committed < pb.storeUsed || pb.store.committed > pb.storeBytes) ++failures;
        _exit(failures);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif
