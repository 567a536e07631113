/* seek_check: ktzdec through the GStreamer API as a player drives it. For
 * each output in the table, after every seek the frames the application
 * receives are those the library renders from the first frame at or after
 * the seek's time, bit for bit, and the first buffer's timestamp is that
 * frame's time; a seek with a stop ends exactly there; the stream ends at the
 * song's end and its duration is the song's length; a seek past the end ends
 * at once; a seek without flushing lands as exactly; segment seeks loop
 * without a gap. When downstream asks
 * for another format mid-stream, the song goes on at the same time in it. At
 * 44100 Hz the frames after a seek to START equal REF.raw, which is `ktz
 * render --start START` as 16-bit raw.
 *
 * Usage: seek_check MODULE START REF.raw (GST_PLUGIN_PATH finds the plugin) */
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <viradaz/viradaz.h>

#define SONG_RATE 44100
#define FRAMES 3000 /* compared after each seek: a few buffers and a part of one */

typedef struct {
    const char* format; /* as GStreamer names it */
    int rate;
    int channels;
} Output;

static const Output outputs[] = {
    {"F32LE", 44100, 2}, /* the engine's own samples */
    {"S16LE", 44100, 2}, /* ktz render's 16-bit samples */
    {"S16LE", 48000, 2}, /* through the library's resampler */
    {"F32LE", 22050, 1}, /* mono, downsampled */
};

/* Seek times in seconds, in this order: ahead, back, on a frame of no rate,
 * near the start, far ahead. */
static const double seeks[] = {12.5, 2.0, 33.3333333, 0.0001, 60.0};

static int failures = 0;

static void fail(const Output* o, const char* what) {
    fprintf(stderr, "FAIL: %s %d Hz %d channel(s): %s\n", o->format, o->rate, o->channels, what);
    ++failures;
}

static GstClockTime time_of(guint64 frame, int rate) {
    return gst_util_uint64_scale_int(frame, GST_SECOND, rate);
}

static guint64 frame_at(GstClockTime t, int rate) {
    return gst_util_uint64_scale_int_ceil(t, rate, GST_SECOND);
}

/* Up to `frames` frames from the sink into `out` (NULL: counted only), until
 * the end of the stream; the first buffer's timestamp in *first. */
static size_t pull(GstAppSink* sink, size_t bpf, guint8* out, size_t frames, GstClockTime* first) {
    size_t got = 0;
    *first = GST_CLOCK_TIME_NONE;
    while (got < frames) {
        GstSample* sample = gst_app_sink_pull_sample(sink);
        GstBuffer* buffer;
        GstMapInfo map;
        size_t n;
        if (!sample) break; /* the end */
        buffer = gst_sample_get_buffer(sample);
        if (got == 0) *first = GST_BUFFER_PTS(buffer);
        gst_buffer_map(buffer, &map, GST_MAP_READ);
        n = map.size / bpf;
        if (n > frames - got) n = frames - got;
        if (out) memcpy(out + got * bpf, map.data, n * bpf);
        got += n;
        gst_buffer_unmap(buffer, &map);
        gst_sample_unref(sample);
    }
    return got;
}

static int seek_with(GstElement* pipeline, GstSeekFlags flags, double seconds, GstClockTime stop) {
    const GstClockTime t = (GstClockTime)(seconds * GST_SECOND);
    return gst_element_seek(pipeline, 1.0, GST_FORMAT_TIME, flags, GST_SEEK_TYPE_SET, (gint64)t,
                            GST_SEEK_TYPE_SET, GST_CLOCK_TIME_IS_VALID(stop) ? (gint64)stop : -1);
}

static int seek(GstElement* pipeline, double seconds, GstClockTime stop) {
    return seek_with(pipeline, GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE, seconds, stop);
}

/* Drops what the sink holds from before a seek without flushing: the
 * samples whose segment does not start at `start`. The first one of the new
 * segment is returned. */
static GstSample* first_of_segment(GstAppSink* sink, GstClockTime start) {
    for (;;) {
        GstSample* sample = gst_app_sink_pull_sample(sink);
        if (!sample || gst_sample_get_segment(sample)->start == start) return sample;
        gst_sample_unref(sample);
    }
}

/* The library's frames from `frame` on, in the output's format. */
static void render_at(vz_player* player, guint64 frame, guint8* out, size_t frames) {
    if (vz_seek(player, frame) != VZ_OK || vz_render(player, out, frames, frames, NULL) != VZ_OK) {
        fprintf(stderr, "FAIL: the library: %s\n", vz_player_error(player));
        exit(1);
    }
}

static void check(const char* path, const vz_module* module, guint64 end44, const Output* o,
                  double start, const guint8* ref, size_t ref_frames) {
    const size_t bpf = (size_t)o->channels * (strcmp(o->format, "S16LE") == 0 ? 2 : 4);
    const guint64 end = gst_util_uint64_scale_int_ceil(end44, o->rate, SONG_RATE);
    guint8* got = g_malloc(FRAMES * bpf);
    guint8* want = g_malloc(FRAMES * bpf);
    gchar* description = g_strdup_printf(
        "filesrc location=\"%s\" ! ktzdec ! audio/x-raw,format=%s,rate=%d,channels=%d ! "
        "appsink name=sink sync=false max-buffers=8",
        path, o->format, o->rate, o->channels);
    GError* error = NULL;
    GstElement* pipeline = gst_parse_launch(description, &error);
    GstAppSink* sink;
    vz_player_options options;
    vz_player* player;
    vz_error verror;
    GstClockTime first;
    gint64 duration = -1;
    size_t i, n;
    char what[160];

    g_free(description);
    if (!pipeline) {
        fprintf(stderr, "FAIL: %s\n", error->message);
        exit(1);
    }
    sink = GST_APP_SINK(gst_bin_get_by_name(GST_BIN(pipeline), "sink"));
    vz_player_options_init(&options);
    options.sample_rate = (uint32_t)o->rate;
    options.channels = (uint32_t)o->channels;
    options.format = bpf / (size_t)o->channels == 2 ? VZ_FORMAT_INT16 : VZ_FORMAT_FLOAT32;
    if (vz_player_open(module, &options, &player, &verror) != VZ_OK) {
        fprintf(stderr, "FAIL: %s\n", verror.message);
        exit(1);
    }

    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    if (gst_element_get_state(pipeline, NULL, NULL, 10 * GST_SECOND) == GST_STATE_CHANGE_FAILURE) {
        fail(o, "the pipeline does not start");
        goto done;
    }
    if (!gst_element_query_duration(pipeline, GST_FORMAT_TIME, &duration) ||
        duration != (gint64)time_of(end44, SONG_RATE))
        fail(o, "the duration is not the song's length");
    if (!gst_element_query_duration(pipeline, GST_FORMAT_DEFAULT, &duration) ||
        duration != (gint64)end)
        fail(o, "the duration in samples is not the song's end");

    /* From the start, before any seek. */
    n = pull(sink, bpf, got, FRAMES, &first);
    render_at(player, 0, want, FRAMES);
    if (n != FRAMES || first != 0 || memcmp(got, want, FRAMES * bpf) != 0)
        fail(o, "the first frames differ from the library's");

    for (i = 0; i < sizeof seeks / sizeof seeks[0]; ++i) {
        const guint64 frame = frame_at((GstClockTime)(seeks[i] * GST_SECOND), o->rate);
        snprintf(what, sizeof what, "after a seek to %.7f s (frame %" G_GUINT64_FORMAT ")",
                 seeks[i], frame);
        if (!seek(pipeline, seeks[i], GST_CLOCK_TIME_NONE)) {
            fail(o, what);
            continue;
        }
        n = pull(sink, bpf, got, FRAMES, &first);
        render_at(player, frame, want, FRAMES);
        if (n != FRAMES || first != time_of(frame, o->rate) || memcmp(got, want, FRAMES * bpf) != 0)
            fail(o, what);
    }

    /* A seek without flushing: what comes after the old buffers is the new
     * segment, from the frame at its start. */
    {
        const double at = 7.25;
        const guint64 frame = frame_at((GstClockTime)(at * GST_SECOND), o->rate);
        GstSample* sample;
        if (!seek_with(pipeline, GST_SEEK_FLAG_ACCURATE, at, GST_CLOCK_TIME_NONE) ||
            !(sample = first_of_segment(sink, (GstClockTime)(at * GST_SECOND)))) {
            fail(o, "a seek without flushing");
        } else {
            GstBuffer* buffer = gst_sample_get_buffer(sample);
            GstMapInfo map;
            gst_buffer_map(buffer, &map, GST_MAP_READ);
            n = map.size / bpf;
            render_at(player, frame, want, n);
            if (GST_BUFFER_PTS(buffer) != time_of(frame, o->rate) || n == 0 ||
                memcmp(map.data, want, n * bpf) != 0)
                fail(o, "after a seek without flushing");
            gst_buffer_unmap(buffer, &map);
            gst_sample_unref(sample);
        }
    }

    /* A seek with a stop ends at the first frame at or after the stop. */
    {
        const GstClockTime stop = (GstClockTime)(5.01 * GST_SECOND);
        const guint64 from = frame_at(4 * GST_SECOND, o->rate);
        const size_t frames = (size_t)(frame_at(stop, o->rate) - from);
        guint8* all = g_malloc(frames * bpf + bpf);
        guint8* lib = g_malloc(frames * bpf);
        if (!seek(pipeline, 4.0, stop)) {
            fail(o, "a seek with a stop");
        } else {
            n = pull(sink, bpf, all, frames + 1, &first);
            render_at(player, from, lib, frames);
            if (n != frames || memcmp(all, lib, frames * bpf) != 0)
                fail(o, "a seek with a stop does not end there");
        }
        g_free(all);
        g_free(lib);
    }

    /* A segment seek ends its segment with segment-done at the stop, with no
     * end of stream, and the next one, without flushing, plays the same
     * frames again on the running time where the first one ended: a loop
     * without a gap. */
    {
        const GstSeekFlags flags = GST_SEEK_FLAG_ACCURATE | GST_SEEK_FLAG_SEGMENT;
        const GstClockTime stop = (GstClockTime)(4.5 * GST_SECOND);
        const guint64 from = frame_at(4 * GST_SECOND, o->rate);
        const size_t frames = (size_t)(frame_at(stop, o->rate) - from);
        guint8* lib = g_malloc(frames * bpf);
        guint8* round = g_malloc(frames * bpf);
        GstBus* bus = gst_element_get_bus(pipeline);
        GstClockTime end_running = GST_CLOCK_TIME_NONE;
        int r;
        render_at(player, from, lib, frames);
        for (r = 0; r < 2; ++r) {
            GstSample* sample;
            GstMessage* done;
            size_t taken = 0;
            if (!seek_with(pipeline, flags | (r == 0 ? GST_SEEK_FLAG_FLUSH : 0), 4.0, stop)) {
                fail(o, "a segment seek");
                break;
            }
            while (taken < frames && (sample = first_of_segment(sink, 4 * GST_SECOND)) != NULL) {
                GstBuffer* buffer = gst_sample_get_buffer(sample);
                const GstSegment* segment = gst_sample_get_segment(sample);
                GstMapInfo map;
                if (taken == 0 && r == 1) {
                    const GstClockTime running = gst_segment_to_running_time(
                        segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer));
                    if (running < end_running || running - end_running >= time_of(1, o->rate))
                        fail(o, "the second segment does not follow on the first");
                }
                gst_buffer_map(buffer, &map, GST_MAP_READ);
                n = MIN(map.size / bpf, frames - taken);
                memcpy(round + taken * bpf, map.data, n * bpf);
                taken += n;
                if (taken == frames)
                    end_running = gst_segment_to_running_time(
                        segment, GST_FORMAT_TIME,
                        GST_BUFFER_PTS(buffer) + GST_BUFFER_DURATION(buffer));
                gst_buffer_unmap(buffer, &map);
                gst_sample_unref(sample);
                if (taken == frames) break;
            }
            done = gst_bus_timed_pop_filtered(bus, 10 * GST_SECOND, GST_MESSAGE_SEGMENT_DONE);
            if (taken != frames || memcmp(round, lib, frames * bpf) != 0 || !done)
                fail(o, "a segment seek's frames");
            if (done) gst_message_unref(done);
            /* Nothing past the stop: a buffer after it would have been
             * pushed, and so queued in the sink, before segment-done. */
            if ((sample = gst_app_sink_try_pull_sample(sink, 0)) != NULL) {
                fail(o, "a segment goes on past its stop");
                gst_sample_unref(sample);
            }
        }
        gst_object_unref(bus);
        g_free(lib);
        g_free(round);
    }

    /* The end of the stream is the song's end. */
    if (!seek(pipeline, (double)end44 / SONG_RATE - 0.5, GST_CLOCK_TIME_NONE)) {
        fail(o, "a seek before the end");
    } else {
        const guint64 from =
            frame_at((GstClockTime)(((double)end44 / SONG_RATE - 0.5) * GST_SECOND), o->rate);
        n = pull(sink, bpf, NULL, (size_t)(end - from) + 1000, &first);
        if (n != end - from) fail(o, "the stream does not end at the song's end");
    }
    if (!seek(pipeline, (double)end44 / SONG_RATE + 10, GST_CLOCK_TIME_NONE) ||
        pull(sink, bpf, NULL, 1, &first) != 0)
        fail(o, "a seek past the end does not end the stream");

    /* Against ktz render --start. */
    if (ref && o->rate == SONG_RATE && options.format == VZ_FORMAT_INT16 && o->channels == 2) {
        guint8* all = g_malloc(ref_frames * bpf);
        if (!seek(pipeline, start, GST_CLOCK_TIME_NONE) ||
            pull(sink, bpf, all, ref_frames, &first) != ref_frames ||
            memcmp(all, ref, ref_frames * bpf) != 0)
            fail(o, "after a seek the frames differ from ktz render --start");
        g_free(all);
    }

done:
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    vz_player_close(player);
    g_free(got);
    g_free(want);
}

/* Downstream asks for another format mid-stream (the caps filter changes):
 * the first buffer in it is at the time where the last one in the old
 * format ended (to the frame), with the library's frames of the new format
 * from there. */
static void check_new_format(const char* path, const vz_module* module) {
    static const Output from = {"F32LE", 44100, 2}, to = {"S16LE", 48000, 2};
    gchar* description = g_strdup_printf(
        "filesrc location=\"%s\" ! ktzdec ! capsfilter name=filter caps=audio/x-raw,format=%s,"
        "rate=%d,channels=2 ! appsink name=sink sync=false max-buffers=8",
        path, from.format, from.rate);
    GstElement* pipeline = gst_parse_launch(description, NULL);
    GstElement* filter = gst_bin_get_by_name(GST_BIN(pipeline), "filter");
    GstAppSink* sink = GST_APP_SINK(gst_bin_get_by_name(GST_BIN(pipeline), "sink"));
    GstCaps* caps = gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, to.format, "rate",
                                        G_TYPE_INT, to.rate, "channels", G_TYPE_INT, 2, NULL);
    GstClockTime old_end = 0;
    vz_player_options options;
    vz_player* player;
    GstSample* sample;
    int i;

    g_free(description);
    vz_player_options_init(&options);
    options.sample_rate = (uint32_t)to.rate;
    options.format = VZ_FORMAT_INT16;
    if (vz_player_open(module, &options, &player, NULL) != VZ_OK) exit(1);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    for (i = 0; i < 40; ++i) { /* about a second in the old format */
        sample = gst_app_sink_pull_sample(sink);
        if (!sample) break;
        old_end = GST_BUFFER_PTS(gst_sample_get_buffer(sample)) +
                  GST_BUFFER_DURATION(gst_sample_get_buffer(sample));
        gst_sample_unref(sample);
    }
    g_object_set(filter, "caps", caps, NULL);
    while ((sample = gst_app_sink_pull_sample(sink)) != NULL) {
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        if (gst_caps_is_subset(gst_sample_get_caps(sample), caps)) {
            const GstClockTime t = GST_BUFFER_PTS(buffer);
            const guint64 frame = frame_at(old_end, to.rate);
            GstMapInfo map;
            guint8* want;
            gst_buffer_map(buffer, &map, GST_MAP_READ);
            want = g_malloc(map.size);
            render_at(player, frame, want, map.size / 4);
            if (t != time_of(frame, to.rate) || memcmp(map.data, want, map.size) != 0)
                fail(&to, "after a change of format mid-stream");
            g_free(want);
            gst_buffer_unmap(buffer, &map);
            gst_sample_unref(sample);
            break;
        }
        old_end = GST_BUFFER_PTS(buffer) + GST_BUFFER_DURATION(buffer);
        gst_sample_unref(sample);
    }
    if (!sample) fail(&to, "no buffer in the new format");
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_caps_unref(caps);
    gst_object_unref(filter);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    vz_player_close(player);
}

int main(int argc, char** argv) {
    vz_module* module;
    vz_error error;
    vz_length length;
    gchar* ref = NULL;
    gsize ref_size = 0;
    size_t i;
    gst_init(&argc, &argv);
    if (argc != 4) {
        fprintf(stderr, "usage: seek_check MODULE START REF.raw\n");
        return 2;
    }
    if (vz_module_load_file(argv[1], &module, &error) != VZ_OK) {
        fprintf(stderr, "FAIL: %s\n", error.message);
        return 1;
    }
    if (vz_module_length(module, &length, sizeof length) != VZ_OK) return 1;
    if (!g_file_get_contents(argv[3], &ref, &ref_size, NULL) || ref_size == 0) {
        fprintf(stderr, "FAIL: cannot read %s\n", argv[3]);
        return 1;
    }
    for (i = 0; i < sizeof outputs / sizeof outputs[0]; ++i)
        check(argv[1], module, length.end_samples, &outputs[i], atof(argv[2]), (guint8*)ref,
              ref_size / 4);
    check_new_format(argv[1], module);
    g_free(ref);
    vz_module_free(module);
    return failures == 0 ? 0 : 1;
}
