#include "authoring/song/time_map.h"

#include <algorithm>
#include <cmath>
#include <sstream>

namespace viradaz::authoring {

namespace {

// Beats that are this close to a whole number of ticks are taken as it:
// 0.333333 beats at 96 ticks per quarter is 32 ticks.
constexpr double kTickTolerance = 1e-4;

bool allDigits(const std::string& s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<uint64_t> plainTicks(const std::string& s) {
    for (const char* unit : {" ticks", " tick"}) {
        std::string u(unit);
        if (s.size() > u.size() && s.compare(s.size() - u.size(), u.size(), u) == 0) {
            std::string n = s.substr(0, s.size() - u.size());
            if (!allDigits(n) || n.size() > 10) return std::nullopt;
            return std::stoull(n);
        }
    }
    return std::nullopt;
}

TimeMap::TimeMap(uint32_t ticksPerQuarter) : tpq_(ticksPerQuarter ? ticksPerQuarter : 1) {
    segments_.push_back({0, 4, 4, 1});
}

bool TimeMap::hasBars(const Segment& s) const {
    return s.num > 0 && s.den > 0 && (static_cast<int64_t>(tpq_) * 4) % s.den == 0;
}

int64_t TimeMap::beatLength(const Segment& s) const {
    return static_cast<int64_t>(tpq_) * 4 / s.den;
}

int64_t TimeMap::barLength(const Segment& s) const {
    return beatLength(s) * s.num;
}

size_t TimeMap::segmentIndex(uint32_t tick) const {
    // The last segment that starts at or before `tick`; the first starts at 0.
    auto after = std::upper_bound(segments_.begin() + 1, segments_.end(), tick,
                                  [](uint32_t t, const Segment& s) { return t < s.tick; });
    return static_cast<size_t>(after - segments_.begin()) - 1;
}

std::optional<TimeMap::Bar> TimeMap::barAt(uint32_t tick) const {
    const size_t i = segmentIndex(tick);
    const Segment& s = segments_[i];
    if (!hasBars(s)) return std::nullopt;
    const int64_t length = barLength(s);
    const uint64_t start = s.tick + (tick - s.tick) / length * length;
    uint64_t end = start + length;
    if (i + 1 < segments_.size()) end = std::min<uint64_t>(end, segments_[i + 1].tick);
    return Bar{static_cast<uint32_t>(start), end};
}

void TimeMap::add(uint32_t tick, int num, int den) {
    Segment& last = segments_.back();
    if (tick <= last.tick) {
        last.num = num;
        last.den = den;
        return;
    }
    // The bar the change falls in, if it is not its first tick, is cut short:
    // the change starts the next bar number.
    int64_t bar = last.startBar;
    if (hasBars(last)) {
        int64_t barTicks = barLength(last);
        bar += (static_cast<int64_t>(tick - last.tick) + barTicks - 1) / barTicks;
    }
    segments_.push_back({tick, num, den, bar});
}

std::pair<int, int> TimeMap::signatureAt(uint32_t tick) const {
    const Segment& s = segmentAt(tick);
    return {s.num, s.den};
}

std::optional<uint32_t> TimeMap::ticksOfBeats(double beats, const std::string& where,
                                              Diagnostics& diag, const char* what) const {
    double ticks = beats * tpq_;
    double r = std::round(ticks);
    if (std::fabs(ticks - r) > kTickTolerance) {
        std::ostringstream os;
        os << what << " " << beats << " beats is not a whole number of ticks (ticksPerQuarter "
           << tpq_ << ")";
        diag.error(where, os.str());
        return std::nullopt;
    }
    if (r > kLastUsableTick) {
        diag.error(where, std::string(what) + " is beyond the last tick a module can hold");
        return std::nullopt;
    }
    return static_cast<uint32_t>(r);
}

std::optional<uint32_t> TimeMap::parse(const Json& v, const std::string& where,
                                       Diagnostics& diag) const {
    if (v.is_number()) {
        double beats = v.get<double>();
        if (!std::isfinite(beats) || beats < 0) {
            diag.error(where, "time must be 0 or more beats, got " + brief(v));
            return std::nullopt;
        }
        return ticksOfBeats(beats, where, diag, "time");
    }
    if (!v.is_string()) {
        diag.error(where,
                   "expected beats (a number), \"bar:beat:tick\" or \"N ticks\", got " + brief(v));
        return std::nullopt;
    }
    std::string s = v.get<std::string>();
    if (auto ticks = plainTicks(s)) {
        if (*ticks > kLastUsableTick) {
            diag.error(where, "time \"" + s + "\" is beyond the last tick a module can hold");
            return std::nullopt;
        }
        return static_cast<uint32_t>(*ticks);
    }
    int64_t parts[3] = {0, 1, 0};
    int count = 0;
    std::stringstream ss(s);
    std::string item;
    bool bad = false;
    while (std::getline(ss, item, ':')) {
        if (count >= 3 || !allDigits(item) || item.size() > 10) {
            bad = true;
            break;
        }
        parts[count++] = std::stoll(item);
    }
    if (bad || count < 2 || s.back() == ':') {
        diag.error(where,
                   "time \"" + s + "\" is not \"bar:beat\", \"bar:beat:tick\" or \"N ticks\"");
        return std::nullopt;
    }
    int64_t bar = parts[0], beat = parts[1], tick = parts[2];
    if (bar < 1 || beat < 1) {
        diag.error(where, "time \"" + s + "\": bars and beats count from 1");
        return std::nullopt;
    }
    size_t i = segments_.size() - 1;
    while (i > 0 && segments_[i].startBar > bar) --i;
    const Segment& seg = segments_[i];
    auto misfit = [&](const std::string& why) {
        if (!unreliable_) diag.error(where, "time \"" + s + "\": " + why);
        return std::nullopt;
    };
    if (!hasBars(seg))
        return misfit("time signature " + std::to_string(seg.num) + "/" + std::to_string(seg.den) +
                      " has no whole number of ticks per beat; use beats or ticks");
    int64_t beatTicks = beatLength(seg);
    if (beat > seg.num)
        return misfit("beat " + std::to_string(beat) + " is beyond the bar's " +
                      std::to_string(seg.num) + " beats");
    if (tick >= beatTicks)
        return misfit("tick " + std::to_string(tick) + " is out of range 0.." +
                      std::to_string(beatTicks - 1) + " (a beat of " + std::to_string(seg.num) +
                      "/" + std::to_string(seg.den) + " has " + std::to_string(beatTicks) +
                      (beatTicks == 1 ? " tick)" : " ticks)"));
    int64_t t = static_cast<int64_t>(seg.tick) + (bar - seg.startBar) * barLength(seg) +
                (beat - 1) * beatTicks + tick;
    if (t > kLastUsableTick) {
        diag.error(where, "time \"" + s + "\" is beyond the last tick a module can hold");
        return std::nullopt;
    }
    return static_cast<uint32_t>(t);
}

std::optional<uint32_t> TimeMap::parseLength(const Json& v, const std::string& where,
                                             Diagnostics& diag) const {
    if (v.is_string()) {
        auto ticks = plainTicks(v.get<std::string>());
        if (ticks && *ticks > 0 && *ticks <= kLastUsableTick) return static_cast<uint32_t>(*ticks);
    } else if (v.is_number() && std::isfinite(v.get<double>()) && v.get<double>() > 0) {
        auto ticks = ticksOfBeats(v.get<double>(), where, diag, "length");
        if (!ticks) return std::nullopt;
        if (*ticks == 0) {
            diag.error(where, "length is shorter than one tick");
            return std::nullopt;
        }
        return ticks;
    }
    diag.error(where, "length must be a number of beats above 0 or \"N ticks\", got " + brief(v));
    return std::nullopt;
}

Json TimeMap::format(uint32_t tick) const {
    const Segment& seg = segmentAt(tick);
    if (!hasBars(seg)) return std::to_string(tick) + (tick == 1 ? " tick" : " ticks");
    int64_t rel = tick - seg.tick;
    int64_t barTicks = barLength(seg);
    int64_t beatTicks = beatLength(seg);
    int64_t bar = seg.startBar + rel / barTicks;
    int64_t inBar = rel % barTicks;
    std::string s = std::to_string(bar);
    s += ':';
    s += std::to_string(inBar / beatTicks + 1);
    if (inBar % beatTicks) {
        s += ':';
        s += std::to_string(inBar % beatTicks);
    }
    return s;
}

Json TimeMap::beats(uint32_t ticks) const {
    if (ticks % tpq_ == 0) return ticks / tpq_;
    return static_cast<double>(ticks) / tpq_;
}

}  // namespace viradaz::authoring
