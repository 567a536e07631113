/* ktzdec: KTZ modules to raw audio through the viradaz C library.
 *
 * The sink pad takes the module's bytes: pulled whole when upstream can be
 * read at any offset (a file), else gathered until the end of the stream. The
 * library validates them, and a task on the source pad renders the song in
 * buffers of FRAMES_PER_BUFFER frames. At 44100 Hz the samples are those of
 * `ktz render` (seed 0 unless the seed property says otherwise), as floats or
 * as its 16-bit samples; at any other rate downstream asks for, from 8000 to
 * 192000, the same song through the library's resampler; mono is (left +
 * right) / 2. The stream ends at the song's audible end, which is also its
 * duration, as every viradaz program shows it.
 *
 * Seeking by time is exact: a seek to time T goes to the first frame whose
 * timestamp is at or after T, and that frame is the one an uninterrupted
 * render has there. The seek itself is done on the streaming thread, so the
 * application's call returns at once. */
#include "ktzdec.h"

#include <gst/audio/audio.h>
#include <gst/base/gstadapter.h>
#include <string.h>
#include <viradaz/viradaz.h>

#define SONG_RATE 44100
#define FRAMES_PER_BUFFER 1024
/* The module's bytes are kept in memory whole; no real module comes near. */
#define MAX_MODULE_BYTES (64u << 20)
#define PULL_BYTES 65536

typedef struct ViradazKtzDec {
    GstElement parent;
    GstPad* sinkpad;
    GstPad* srcpad;

    /* The input. */
    gboolean pull_mode;   /* upstream is read at offsets by the task */
    gboolean input_ended; /* push mode: upstream's end of stream has come */
    GstAdapter* adapter;  /* the bytes so far */

    /* The streaming thread's own (the task, or the seek handler while it
     * holds the stream lock with the task paused). */
    vz_module* module;
    vz_player* player;
    guint64 end44;          /* the audible end, samples at 44100 (set under the object lock) */
    GstAudioInfo info;      /* the output, once negotiated */
    guint64 position;       /* the next frame, at the output rate */
    guint64 stop;           /* the frame the output stops at: the segment's stop or the end */
    GstClockTime stop_time; /* the segment's stop that `stop` was made from */
    gboolean discont;       /* the next buffer follows a seek */
    gboolean started;       /* the length is known and the stream started */
    gboolean tags_pending;  /* the tags follow the first segment */
    gboolean error_posted;  /* the task has posted an error of its own */

    /* Shared with the application's threads, under the object lock. */
    struct {
        gboolean set; /* a seek the task has yet to make (in time) */
        GstSeekFlags flags;
        GstSeekType start_type, stop_type;
        gint64 start, stop;
        guint32 seqnum;
    } seek;
    GstSegment segment;    /* in time */
    gboolean seek_pending; /* the segment's start is where the task goes next */
    guint32 seqnum;        /* of the seek, for the events that follow it */
    GstClockTime duration; /* GST_CLOCK_TIME_NONE until the module is loaded */
    GstClockTime now;      /* the time of the next frame */
    gint rate;             /* the output rate; 0 until negotiated */
    guint seed;            /* the property, taken when the player opens */
} ViradazKtzDec;

typedef struct ViradazKtzDecClass {
    GstElementClass parent_class;
} ViradazKtzDecClass;

G_DEFINE_TYPE(ViradazKtzDec, viradaz_ktz_dec, GST_TYPE_ELEMENT)
#define VIRADAZ_KTZ_DEC(obj) ((ViradazKtzDec*)(obj))

enum { PROP_0, PROP_SEED };

static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE(
    "sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(VIRADAZ_KTZ_CAPS));

static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("audio/x-raw, format = (string) { " GST_AUDIO_NE(F32) ", " GST_AUDIO_NE(
        S16) " }, rate = (int) [ 8000, 192000 ], channels = (int) { 2, 1 }, "
             "layout = (string) interleaved"));

GST_DEBUG_CATEGORY_STATIC(ktzdec_debug);
#define GST_CAT_DEFAULT ktzdec_debug

/* ---- time and frames ----------------------------------------------------- */

/* A frame's timestamp: its time, rounded down to the nanosecond. */
static GstClockTime time_of(guint64 frame, gint rate) {
    return gst_util_uint64_scale_int(frame, GST_SECOND, rate);
}

/* The first frame whose timestamp is at or after `t`. */
static guint64 frame_at(GstClockTime t, gint rate) {
    return gst_util_uint64_scale_int_ceil(t, rate, GST_SECOND);
}

/* The audible end at the output rate: the frames that cover the song up to it. */
static guint64 end_frames(const ViradazKtzDec* self) {
    return gst_util_uint64_scale_int_ceil(self->end44, self->info.rate, SONG_RATE);
}

/* ---- the streaming thread -------------------------------------------------- */

static void post_library_error(ViradazKtzDec* self, const char* what, const char* message) {
    GST_ELEMENT_ERROR(self, STREAM, DECODE, ("%s: %s", what, message), (NULL));
    self->error_posted = TRUE;
}

/* The whole input into the adapter: pulled in pull mode, there already in push mode. */
static GstFlowReturn read_input(ViradazKtzDec* self) {
    guint64 offset = 0;
    if (!self->pull_mode) return GST_FLOW_OK;
    for (;;) {
        GstBuffer* chunk = NULL;
        GstFlowReturn ret = gst_pad_pull_range(self->sinkpad, offset, PULL_BYTES, &chunk);
        gsize size;
        if (ret == GST_FLOW_EOS) return GST_FLOW_OK;
        if (ret != GST_FLOW_OK) return ret;
        size = gst_buffer_get_size(chunk);
        if (size == 0) {
            gst_buffer_unref(chunk);
            return GST_FLOW_OK;
        }
        offset += size;
        gst_adapter_push(self->adapter, chunk);
        if (offset > MAX_MODULE_BYTES) return GST_FLOW_OK; /* refused below */
    }
}

/* The input as a module, validated by the library. In pull mode this runs
 * while the sink pad activates, so that a refusal fails the state change
 * (where decodebin, which tries elements with their errors held back, sees
 * it), and not a task that has already started. */
static GstFlowReturn take_module(ViradazKtzDec* self) {
    GstFlowReturn ret = read_input(self);
    gsize size;
    GstBuffer* bytes;
    GstMapInfo map;
    vz_error error;
    vz_status status;
    if (ret != GST_FLOW_OK) return ret;
    size = gst_adapter_available(self->adapter);
    if (size > MAX_MODULE_BYTES) {
        GST_ELEMENT_ERROR(self, STREAM, DECODE,
                          ("not a KTZ module: more than %u MiB", MAX_MODULE_BYTES >> 20), (NULL));
        self->error_posted = TRUE;
        return GST_FLOW_ERROR;
    }
    if (size == 0) {
        post_library_error(self, "not a KTZ module", "the stream holds no bytes");
        return GST_FLOW_ERROR;
    }
    bytes = gst_adapter_take_buffer(self->adapter, size);
    gst_buffer_map(bytes, &map, GST_MAP_READ);
    status = vz_module_load_memory(map.data, map.size, &self->module, &error);
    gst_buffer_unmap(bytes, &map);
    gst_buffer_unref(bytes);
    if (status != VZ_OK) {
        post_library_error(self, "not a valid KTZ module", error.message);
        return GST_FLOW_ERROR;
    }
    GST_INFO_OBJECT(self, "module of %" G_GSIZE_FORMAT " bytes", size);
    return GST_FLOW_OK;
}

/* The song's length, and the start of the stream. */
static GstFlowReturn start_stream(ViradazKtzDec* self) {
    vz_length length;
    vz_status status;
    /* One render of the whole song without output, some hundred times faster than real time. */
    status = vz_module_length(self->module, &length, sizeof length);
    if (status != VZ_OK) {
        post_library_error(self, "the song's length", vz_status_text(status));
        return GST_FLOW_ERROR;
    }
    GST_OBJECT_LOCK(self);
    self->end44 = length.end_samples;
    self->duration = gst_util_uint64_scale_int(length.end_samples, GST_SECOND, SONG_RATE);
    GST_OBJECT_UNLOCK(self);
    GST_INFO_OBJECT(self, "the song lasts %" GST_TIME_FORMAT, GST_TIME_ARGS(self->duration));
    gst_element_post_message(GST_ELEMENT(self), gst_message_new_duration_changed(GST_OBJECT(self)));

    {
        gchar* id = gst_pad_create_stream_id(self->srcpad, GST_ELEMENT(self), NULL);
        GstEvent* start = gst_event_new_stream_start(id);
        g_free(id);
        gst_event_set_group_id(start, gst_util_group_id_next());
        gst_pad_push_event(self->srcpad, start);
    }
    self->tags_pending = TRUE;
    self->started = TRUE;
    return GST_FLOW_OK;
}

/* Goes to the frame at time `start` (at most the end) and sets where the
 * output stops. */
static gboolean go_to(ViradazKtzDec* self, GstClockTime start, GstClockTime stop) {
    const guint64 end = end_frames(self);
    const guint64 target = MIN(frame_at(start, self->info.rate), end);
    const vz_status status = vz_seek(self->player, target);
    if (status != VZ_OK) {
        post_library_error(self, "seek", vz_player_error(self->player));
        return FALSE;
    }
    self->position = target;
    self->stop_time = stop;
    self->stop = GST_CLOCK_TIME_IS_VALID(stop) ? MIN(frame_at(stop, self->info.rate), end) : end;
    self->discont = TRUE;
    GST_OBJECT_LOCK(self);
    self->now = time_of(target, self->info.rate);
    GST_OBJECT_UNLOCK(self);
    return TRUE;
}

/* Picks the output from what downstream takes: 32-bit floats over 16-bit
 * integers, the rate nearest to 44100, stereo over mono. A player opens for
 * it; when downstream asks again for something else, a new player takes
 * over at the same time in the song. */
static gboolean negotiate(ViradazKtzDec* self) {
    GstCaps* caps = gst_pad_get_allowed_caps(self->srcpad);
    GstStructure* s;
    GstAudioInfo info;
    GstCaps* out;
    vz_player_options options;
    vz_player* player = NULL;
    vz_error error;
    if (!caps) return FALSE;
    if (gst_caps_is_empty(caps)) {
        gst_caps_unref(caps);
        return FALSE;
    }
    caps = gst_caps_make_writable(gst_caps_truncate(caps));
    s = gst_caps_get_structure(caps, 0);
    gst_structure_fixate_field_string(s, "format", GST_AUDIO_NE(F32));
    gst_structure_fixate_field_nearest_int(s, "rate", SONG_RATE);
    gst_structure_fixate_field_nearest_int(s, "channels", 2);
    caps = gst_caps_fixate(caps);
    if (!gst_audio_info_from_caps(&info, caps)) {
        gst_caps_unref(caps);
        return FALSE;
    }
    gst_caps_unref(caps);
    if (self->player && gst_audio_info_is_equal(&info, &self->info)) return TRUE;

    vz_player_options_init(&options);
    GST_OBJECT_LOCK(self);
    options.seed = self->seed;
    GST_OBJECT_UNLOCK(self);
    options.sample_rate = (uint32_t)info.rate;
    options.channels = (uint32_t)info.channels;
    options.format =
        GST_AUDIO_INFO_FORMAT(&info) == GST_AUDIO_FORMAT_S16 ? VZ_FORMAT_INT16 : VZ_FORMAT_FLOAT32;
    if (vz_player_open(self->module, &options, &player, &error) != VZ_OK) {
        post_library_error(self, "cannot open a player", error.message);
        return FALSE;
    }
    out = gst_audio_info_to_caps(&info);
    if (!gst_pad_set_caps(self->srcpad, out)) {
        gst_caps_unref(out);
        vz_player_close(player);
        return FALSE;
    }
    gst_caps_unref(out);
    if (self->player) {
        /* The same song time at the new rate. */
        const GstClockTime at = time_of(self->position, self->info.rate);
        vz_player_close(self->player);
        self->player = player;
        self->info = info;
        if (!go_to(self, at, self->stop_time)) return FALSE;
        self->discont = FALSE;
    } else {
        self->player = player;
        self->info = info;
    }
    GST_OBJECT_LOCK(self);
    self->rate = info.rate;
    GST_OBJECT_UNLOCK(self);
    return TRUE;
}

static void push_end(ViradazKtzDec* self, guint32 seqnum) {
    GstEvent* eos = gst_event_new_eos();
    if (seqnum != GST_SEQNUM_INVALID) gst_event_set_seqnum(eos, seqnum);
    gst_pad_push_event(self->srcpad, eos);
}

/* A seek asked for since the last turn: the segment it makes in `segment`
 * (the current one when there is none), the player moved to its start and
 * the segment pushed downstream. FALSE when the player cannot go there. */
static gboolean take_seek(ViradazKtzDec* self, GstPad* pad, GstSegment* segment, guint32* seqnum) {
    gboolean seek;
    GstEvent* event;

    GST_OBJECT_LOCK(self);
    if (self->seek.set) {
        self->seek.set = FALSE;
        gst_segment_do_seek(&self->segment, 1.0, GST_FORMAT_TIME, self->seek.flags,
                            self->seek.start_type, (guint64)self->seek.start, self->seek.stop_type,
                            (guint64)self->seek.stop, NULL);
        self->seek_pending = TRUE;
        self->seqnum = self->seek.seqnum;
    }
    seek = self->seek_pending;
    self->seek_pending = FALSE;
    *segment = self->segment;
    *seqnum = self->seqnum;
    GST_OBJECT_UNLOCK(self);
    if (!seek) return TRUE;
    if (!go_to(self, segment->start, segment->stop)) return FALSE;
    event = gst_event_new_segment(segment);
    if (*seqnum != GST_SEQNUM_INVALID) gst_event_set_seqnum(event, *seqnum);
    gst_pad_push_event(pad, event);
    if (self->tags_pending) {
        self->tags_pending = FALSE;
        gst_pad_push_event(
            pad, gst_event_new_tag(gst_tag_list_new(GST_TAG_AUDIO_CODEC, "KTZ module", NULL)));
    }
    return TRUE;
}

/* At the segment's stop: a segment seek is done, any other ends the stream. */
static void end_segment(ViradazKtzDec* self, GstPad* pad, const GstSegment* segment,
                        guint32 seqnum) {
    const GstClockTime at = time_of(self->stop, self->info.rate);
    gst_pad_pause_task(pad);
    if (segment->flags & GST_SEGMENT_FLAG_SEGMENT) {
        GstMessage* message =
            gst_message_new_segment_done(GST_OBJECT(self), GST_FORMAT_TIME, (gint64)at);
        GstEvent* event = gst_event_new_segment_done(GST_FORMAT_TIME, (gint64)at);
        if (seqnum != GST_SEQNUM_INVALID) {
            gst_message_set_seqnum(message, seqnum);
            gst_event_set_seqnum(event, seqnum);
        }
        gst_element_post_message(GST_ELEMENT(self), message);
        gst_pad_push_event(pad, event);
    } else {
        push_end(self, seqnum);
    }
}

/* Renders the next buffer and pushes it; GST_FLOW_OK when the stream goes
 * on (the frames pushed, or to be rendered anew after a reconfiguration). */
static GstFlowReturn push_frames(ViradazKtzDec* self, GstPad* pad) {
    const guint64 n = MIN(FRAMES_PER_BUFFER, self->stop - self->position);
    GstBuffer* buffer =
        gst_buffer_new_allocate(NULL, n * (guint64)GST_AUDIO_INFO_BPF(&self->info), NULL);
    GstMapInfo map;
    size_t rendered = 0;
    vz_status status;
    GstFlowReturn ret;

    gst_buffer_map(buffer, &map, GST_MAP_WRITE);
    status = vz_render(self->player, map.data, n, n, &rendered);
    gst_buffer_unmap(buffer, &map);
    if (status != VZ_OK) {
        gst_buffer_unref(buffer);
        post_library_error(self, "render", vz_player_error(self->player));
        return GST_FLOW_ERROR;
    }
    GST_BUFFER_PTS(buffer) = time_of(self->position, self->info.rate);
    GST_BUFFER_DURATION(buffer) =
        time_of(self->position + n, self->info.rate) - GST_BUFFER_PTS(buffer);
    GST_BUFFER_OFFSET(buffer) = self->position;
    GST_BUFFER_OFFSET_END(buffer) = self->position + n;
    if (self->discont) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);
    ret = gst_pad_push(pad, buffer);
    if (ret == GST_FLOW_OK) {
        self->discont = FALSE;
        self->position += n;
        GST_OBJECT_LOCK(self);
        self->now = time_of(self->position, self->info.rate);
        self->segment.position = self->now;
        GST_OBJECT_UNLOCK(self);
        return GST_FLOW_OK;
    }
    if (ret == GST_FLOW_NOT_NEGOTIATED && gst_pad_needs_reconfigure(pad)) {
        /* Downstream was linked or changed after the caps were chosen (as
         * behind decodebin): choose again and render these frames anew. */
        if (vz_seek(self->player, self->position) == VZ_OK) return GST_FLOW_OK;
        post_library_error(self, "seek", vz_player_error(self->player));
    }
    return ret;
}

static void loop(GstPad* pad) {
    ViradazKtzDec* self = VIRADAZ_KTZ_DEC(GST_PAD_PARENT(pad));
    GstFlowReturn ret = GST_FLOW_OK;
    GstSegment segment;
    guint32 seqnum = GST_SEQNUM_INVALID;

    if (!self->module) {
        if (!self->pull_mode && !self->input_ended) {
            gst_pad_pause_task(pad); /* started again at the input's end */
            return;
        }
        ret = take_module(self);
        if (ret != GST_FLOW_OK) goto pause;
    }
    if (!self->started) {
        ret = start_stream(self);
        if (ret != GST_FLOW_OK) goto pause;
    }
    if (!self->player || gst_pad_check_reconfigure(pad)) {
        if (!negotiate(self)) {
            ret = GST_FLOW_NOT_NEGOTIATED;
            if (GST_PAD_IS_FLUSHING(pad)) ret = GST_FLOW_FLUSHING;
            goto pause;
        }
    }
    if (!take_seek(self, pad, &segment, &seqnum)) {
        ret = GST_FLOW_ERROR;
        goto pause;
    }
    if (self->position >= self->stop) {
        end_segment(self, pad, &segment, seqnum);
        return;
    }
    ret = push_frames(self, pad);
    if (ret == GST_FLOW_OK) return;

pause:
    GST_DEBUG_OBJECT(self, "pausing: %s", gst_flow_get_name(ret));
    gst_pad_pause_task(pad);
    if (ret == GST_FLOW_EOS) {
        push_end(self, seqnum);
    } else if (ret == GST_FLOW_NOT_LINKED || ret < GST_FLOW_EOS) {
        if (!self->error_posted) GST_ELEMENT_FLOW_ERROR(self, ret);
        push_end(self, GST_SEQNUM_INVALID);
    }
}

/* ---- the source pad: seeks and queries ------------------------------------ */

static gboolean task_can_run(ViradazKtzDec* self) {
    return self->pull_mode || self->input_ended || self->module;
}

static gboolean handle_seek(ViradazKtzDec* self, GstEvent* event) {
    gdouble rate;
    GstFormat format;
    GstSeekFlags flags;
    GstSeekType start_type, stop_type;
    gint64 start, stop;
    GstSegment segment;
    const guint32 seqnum = gst_event_get_seqnum(event);
    gboolean flush;

    gst_event_parse_seek(event, &rate, &format, &flags, &start_type, &start, &stop_type, &stop);
    if (rate != 1.0) {
        GST_DEBUG_OBJECT(self, "refusing a seek at rate %g: the song plays forwards only", rate);
        return FALSE;
    }
    if (format == GST_FORMAT_DEFAULT) {
        /* Frames at the output rate. */
        gint out_rate;
        GST_OBJECT_LOCK(self);
        out_rate = self->rate;
        GST_OBJECT_UNLOCK(self);
        if (out_rate == 0) return FALSE;
        if (start_type != GST_SEEK_TYPE_NONE && start >= 0)
            start = (gint64)time_of((guint64)start, out_rate);
        if (stop_type != GST_SEEK_TYPE_NONE && stop >= 0)
            stop = (gint64)time_of((guint64)stop, out_rate);
    } else if (format != GST_FORMAT_TIME) {
        return FALSE;
    }
    /* Refused before anything is flushed, when the segment cannot take it. */
    GST_OBJECT_LOCK(self);
    segment = self->segment;
    GST_OBJECT_UNLOCK(self);
    if (!gst_segment_do_seek(&segment, rate, GST_FORMAT_TIME, flags, start_type, (guint64)start,
                             stop_type, (guint64)stop, NULL))
        return FALSE;

    /* The task makes the seek before its next buffer, on the segment as it
     * has left it, so that one without flushing carries the running time on
     * from the last buffer. A flushing seek first stops what is under way
     * downstream and waits for the task to pause; one without flushing waits
     * for nothing, so that an application pulling the buffers itself may
     * make it. */
    flush = (flags & GST_SEEK_FLAG_FLUSH) != 0;
    if (flush) {
        GstEvent* e = gst_event_new_flush_start();
        gst_event_set_seqnum(e, seqnum);
        gst_pad_push_event(self->srcpad, e);
        GST_PAD_STREAM_LOCK(self->srcpad);
    }
    GST_OBJECT_LOCK(self);
    self->seek.flags = flags;
    self->seek.start_type = start_type;
    self->seek.start = start;
    self->seek.stop_type = stop_type;
    self->seek.stop = stop;
    self->seek.seqnum = seqnum;
    self->seek.set = TRUE;
    GST_OBJECT_UNLOCK(self);
    if (flush) {
        GstEvent* e = gst_event_new_flush_stop(TRUE);
        gst_event_set_seqnum(e, seqnum);
        gst_pad_push_event(self->srcpad, e);
    }
    if (flags & GST_SEEK_FLAG_SEGMENT) {
        GstMessage* m =
            gst_message_new_segment_start(GST_OBJECT(self), GST_FORMAT_TIME, (gint64)segment.start);
        gst_message_set_seqnum(m, seqnum);
        gst_element_post_message(GST_ELEMENT(self), m);
    }
    if (task_can_run(self))
        gst_pad_start_task(self->srcpad, (GstTaskFunction)loop, self->srcpad, NULL);
    if (flush) GST_PAD_STREAM_UNLOCK(self->srcpad);
    return TRUE;
}

static gboolean src_event(GstPad* pad, GstObject* parent, GstEvent* event) {
    ViradazKtzDec* self = VIRADAZ_KTZ_DEC(parent);
    gboolean ok;
    switch (GST_EVENT_TYPE(event)) {
        case GST_EVENT_SEEK:
            ok = handle_seek(self, event);
            gst_event_unref(event);
            return ok;
        default:
            return gst_pad_event_default(pad, parent, event);
    }
}

static gboolean src_query(GstPad* pad, GstObject* parent, GstQuery* query) {
    ViradazKtzDec* self = VIRADAZ_KTZ_DEC(parent);
    GstFormat format;
    GstClockTime duration, now;
    guint64 end44;
    gint rate;
    GstSegment segment;

    GST_OBJECT_LOCK(self);
    end44 = self->end44;
    duration = self->duration;
    now = self->now;
    rate = self->rate;
    segment = self->segment;
    GST_OBJECT_UNLOCK(self);

    switch (GST_QUERY_TYPE(query)) {
        case GST_QUERY_DURATION:
            gst_query_parse_duration(query, &format, NULL);
            if (!GST_CLOCK_TIME_IS_VALID(duration)) return FALSE;
            if (format == GST_FORMAT_TIME) {
                gst_query_set_duration(query, format, (gint64)duration);
                return TRUE;
            }
            if (format == GST_FORMAT_DEFAULT && rate != 0) {
                gst_query_set_duration(
                    query, format, (gint64)gst_util_uint64_scale_int_ceil(end44, rate, SONG_RATE));
                return TRUE;
            }
            return FALSE;
        case GST_QUERY_POSITION:
            gst_query_parse_position(query, &format, NULL);
            if (format == GST_FORMAT_TIME) {
                gst_query_set_position(query, format, (gint64)now);
                return TRUE;
            }
            if (format == GST_FORMAT_DEFAULT && rate != 0) {
                gst_query_set_position(query, format, (gint64)frame_at(now, rate));
                return TRUE;
            }
            return FALSE;
        case GST_QUERY_SEEKING:
            gst_query_parse_seeking(query, &format, NULL, NULL, NULL);
            if (format == GST_FORMAT_TIME) {
                gst_query_set_seeking(query, format, TRUE, 0,
                                      GST_CLOCK_TIME_IS_VALID(duration) ? (gint64)duration : -1);
            } else {
                gst_query_set_seeking(query, format, FALSE, -1, -1);
            }
            return TRUE;
        case GST_QUERY_SEGMENT: {
            const gint64 start =
                (gint64)gst_segment_to_stream_time(&segment, GST_FORMAT_TIME, segment.start);
            const gint64 stop =
                GST_CLOCK_TIME_IS_VALID(segment.stop)
                    ? (gint64)gst_segment_to_stream_time(&segment, GST_FORMAT_TIME, segment.stop)
                    : (GST_CLOCK_TIME_IS_VALID(duration) ? (gint64)duration : -1);
            gst_query_set_segment(query, segment.rate, GST_FORMAT_TIME, start, stop);
            return TRUE;
        }
        default:
            return gst_pad_query_default(pad, parent, query);
    }
}

static gboolean src_activate_mode(GstPad* pad, GstObject* parent, GstPadMode mode,
                                  gboolean active) {
    (void)parent;
    if (mode == GST_PAD_MODE_PUSH && !active) return gst_pad_stop_task(pad);
    return TRUE;
}

/* ---- the sink pad ----------------------------------------------------------- */

static gboolean sink_activate(GstPad* pad, GstObject* parent) {
    GstQuery* query = gst_query_new_scheduling();
    gboolean pull = FALSE;
    (void)parent;
    if (gst_pad_peer_query(pad, query))
        pull = gst_query_has_scheduling_mode_with_flags(query, GST_PAD_MODE_PULL,
                                                        GST_SCHEDULING_FLAG_SEEKABLE);
    gst_query_unref(query);
    return gst_pad_activate_mode(pad, pull ? GST_PAD_MODE_PULL : GST_PAD_MODE_PUSH, TRUE);
}

static gboolean sink_activate_mode(GstPad* pad, GstObject* parent, GstPadMode mode,
                                   gboolean active) {
    ViradazKtzDec* self = VIRADAZ_KTZ_DEC(parent);
    (void)pad;
    if (mode == GST_PAD_MODE_PULL) {
        self->pull_mode = active;
        if (!active) return TRUE;
        if (!self->module && take_module(self) != GST_FLOW_OK) return FALSE;
        return gst_pad_start_task(self->srcpad, (GstTaskFunction)loop, self->srcpad, NULL);
    }
    if (mode == GST_PAD_MODE_PUSH && active) self->pull_mode = FALSE;
    return TRUE;
}

static GstFlowReturn sink_chain(GstPad* pad, GstObject* parent, GstBuffer* buffer) {
    ViradazKtzDec* self = VIRADAZ_KTZ_DEC(parent);
    (void)pad;
    if (self->input_ended) {
        gst_buffer_unref(buffer);
        return GST_FLOW_EOS;
    }
    gst_adapter_push(self->adapter, buffer);
    if (gst_adapter_available(self->adapter) > MAX_MODULE_BYTES) {
        GST_ELEMENT_ERROR(self, STREAM, DECODE,
                          ("not a KTZ module: more than %u MiB", MAX_MODULE_BYTES >> 20), (NULL));
        return GST_FLOW_ERROR;
    }
    return GST_FLOW_OK;
}

/* The element makes its own stream start, caps and segment; of the input's
 * events only the end matters: the module is then whole. */
static gboolean sink_event(GstPad* pad, GstObject* parent, GstEvent* event) {
    ViradazKtzDec* self = VIRADAZ_KTZ_DEC(parent);
    (void)pad;
    if (GST_EVENT_TYPE(event) == GST_EVENT_EOS && !self->input_ended) {
        self->input_ended = TRUE;
        GST_PAD_STREAM_LOCK(self->srcpad);
        gst_pad_start_task(self->srcpad, (GstTaskFunction)loop, self->srcpad, NULL);
        GST_PAD_STREAM_UNLOCK(self->srcpad);
    }
    gst_event_unref(event);
    return TRUE;
}

/* ---- the element ------------------------------------------------------------ */

static void reset(ViradazKtzDec* self) {
    vz_player_close(self->player);
    self->player = NULL;
    vz_module_free(self->module);
    self->module = NULL;
    gst_adapter_clear(self->adapter);
    gst_audio_info_init(&self->info);
    self->position = 0;
    self->stop = 0;
    self->stop_time = GST_CLOCK_TIME_NONE;
    self->discont = FALSE;
    self->started = FALSE;
    self->tags_pending = FALSE;
    self->error_posted = FALSE;
    self->input_ended = FALSE;
    GST_OBJECT_LOCK(self);
    gst_segment_init(&self->segment, GST_FORMAT_TIME);
    self->seek.set = FALSE;
    self->seek_pending = TRUE; /* from the start */
    self->seqnum = GST_SEQNUM_INVALID;
    self->end44 = 0;
    self->duration = GST_CLOCK_TIME_NONE;
    self->now = 0;
    self->rate = 0;
    GST_OBJECT_UNLOCK(self);
}

static GstStateChangeReturn change_state(GstElement* element, GstStateChange transition) {
    ViradazKtzDec* self = VIRADAZ_KTZ_DEC(element);
    GstStateChangeReturn ret;
    if (transition == GST_STATE_CHANGE_READY_TO_PAUSED) reset(self);
    ret = GST_ELEMENT_CLASS(viradaz_ktz_dec_parent_class)->change_state(element, transition);
    if (transition == GST_STATE_CHANGE_PAUSED_TO_READY) reset(self);
    return ret;
}

static void set_property(GObject* object, guint id, const GValue* value, GParamSpec* param) {
    ViradazKtzDec* self = VIRADAZ_KTZ_DEC(object);
    if (id != PROP_SEED) {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, param);
        return;
    }
    GST_OBJECT_LOCK(self);
    self->seed = g_value_get_uint(value);
    GST_OBJECT_UNLOCK(self);
}

static void get_property(GObject* object, guint id, GValue* value, GParamSpec* param) {
    ViradazKtzDec* self = VIRADAZ_KTZ_DEC(object);
    if (id != PROP_SEED) {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, param);
        return;
    }
    GST_OBJECT_LOCK(self);
    g_value_set_uint(value, self->seed);
    GST_OBJECT_UNLOCK(self);
}

static void finalize(GObject* object) {
    ViradazKtzDec* self = VIRADAZ_KTZ_DEC(object);
    vz_player_close(self->player);
    vz_module_free(self->module);
    g_object_unref(self->adapter);
    G_OBJECT_CLASS(viradaz_ktz_dec_parent_class)->finalize(object);
}

static void viradaz_ktz_dec_class_init(ViradazKtzDecClass* klass) {
    GObjectClass* object_class = G_OBJECT_CLASS(klass);
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
    object_class->set_property = set_property;
    object_class->get_property = get_property;
    object_class->finalize = finalize;
    g_object_class_install_property(
        object_class, PROP_SEED,
        g_param_spec_uint("seed", "Seed",
                          "Seed of the noise oscillators and random LFOs, as ktz render --seed "
                          "(taken when the stream starts)",
                          0, G_MAXUINT32, 0, G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));
    element_class->change_state = change_state;
    gst_element_class_add_static_pad_template(element_class, &sink_template);
    gst_element_class_add_static_pad_template(element_class, &src_template);
    gst_element_class_set_static_metadata(
        element_class, "KTZ module decoder", "Codec/Decoder/Audio",
        "Plays KTZ modules as raw audio, sample for sample as ktz render writes them, with the "
        "song's duration and exact seeking",
        "viradaz");
    GST_DEBUG_CATEGORY_INIT(ktzdec_debug, "ktzdec", 0, "KTZ module decoder");
}

static void viradaz_ktz_dec_init(ViradazKtzDec* self) {
    self->sinkpad = gst_pad_new_from_static_template(&sink_template, "sink");
    gst_pad_set_activate_function(self->sinkpad, sink_activate);
    gst_pad_set_activatemode_function(self->sinkpad, sink_activate_mode);
    gst_pad_set_chain_function(self->sinkpad, sink_chain);
    gst_pad_set_event_function(self->sinkpad, sink_event);
    gst_element_add_pad(GST_ELEMENT(self), self->sinkpad);

    self->srcpad = gst_pad_new_from_static_template(&src_template, "src");
    gst_pad_set_activatemode_function(self->srcpad, src_activate_mode);
    gst_pad_set_event_function(self->srcpad, src_event);
    gst_pad_set_query_function(self->srcpad, src_query);
    gst_element_add_pad(GST_ELEMENT(self), self->srcpad);

    self->adapter = gst_adapter_new();
    self->seed = 0;
    reset(self);
}

gboolean viradaz_ktz_dec_register(GstPlugin* plugin) {
    return gst_element_register(plugin, "ktzdec", GST_RANK_PRIMARY, viradaz_ktz_dec_get_type());
}
