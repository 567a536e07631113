/* The viradaz GStreamer plugin: a type finder for KTZ modules and ktzdec,
 * the element that plays them. With it, playbin, decodebin and the players
 * built on them open modules like any other sound file. */
#include <gst/gst.h>
#include <viradaz/viradaz.h>

#include "ktzdec.h"

/* A module's bytes the type finder validates whole; larger ones are only
 * walked. */
#define MAX_VALIDATED_BYTES (16u << 20)
#define MAX_TIME_DIVISION 429496 /* as the player's: the tick scale must fit 32 bits */
#define MIN_MASTER_BYTES 21      /* the master block's settings */

static void suggest(GstTypeFind* find, guint probability) {
    gst_type_find_suggest_empty_simple(find, probability, VIRADAZ_KTZ_CAPS);
}

/* A module has no magic number: it is recognised by its structure. The walk
 * follows the counts from the front as the player's index does: ticks per
 * quarter in range, the tempo track and the sixteen channel tracks inside
 * the file, a master block of at least 21 bytes, then the patch block. When
 * the walk holds and the whole file is at hand, the library validates it: a
 * module it accepts is certain, one it refuses is not taken (decodebin then
 * reports a stream of unknown type; ktzdec itself, or ktz check, names the
 * fault). When only the start of the stream is at hand, the walk alone
 * decides. Most foreign files fail at the first count. */
static void ktz_type_find(GstTypeFind* find, gpointer unused) {
    const guint64 length = gst_type_find_get_length(find); /* 0: not known */
    const guint8* p = gst_type_find_peek(find, 0, 12);
    guint64 at;
    gboolean notes = FALSE;
    guint32 value;
    int channel, stream;
    vz_module* module = NULL;
    (void)unused;

    if (!p) return;
    value = GST_READ_UINT32_LE(p);
    if (value == 0 || value > MAX_TIME_DIVISION) return;
    at = 12 + 10 * (guint64)GST_READ_UINT32_LE(p + 8);
    if (length != 0 && at > length) return;
    for (channel = 0; channel < 16; ++channel) {
        for (stream = 0; stream < 10; ++stream) {
            /* Notes and pitch bends take 5 bytes an event, the rest 4. */
            const guint64 bytes = stream == 0 || stream == 2 ? 5 : 4;
            p = gst_type_find_peek(find, (gint64)at, 4);
            if (!p) goto out_of_data;
            value = GST_READ_UINT32_LE(p);
            at += 4 + bytes * value;
            if (length != 0 && at > length) return;
            if (stream == 0 && value == 0) break; /* a channel without notes ends here */
            if (stream == 0) notes = TRUE;
        }
    }
    p = gst_type_find_peek(find, (gint64)at, 4);
    if (!p) goto out_of_data;
    value = GST_READ_UINT32_LE(p);
    if (value < MIN_MASTER_BYTES) return;
    at += 4 + (guint64)value + 4;               /* the master block and the patch block's size */
    if (length != 0 && at + 4 > length) return; /* the patch block's first offset */

    if (length == 0 || length > MAX_VALIDATED_BYTES) {
        suggest(find, GST_TYPE_FIND_LIKELY);
        return;
    }
    p = gst_type_find_peek(find, 0, (guint)length);
    if (!p) {
        suggest(find, GST_TYPE_FIND_LIKELY);
        return;
    }
    if (vz_module_load_memory(p, (size_t)length, &module, NULL) == VZ_OK) {
        vz_module_free(module);
        suggest(find, GST_TYPE_FIND_MAXIMUM);
    }
    return;

out_of_data:
    /* Only the start of the stream is at hand: as far as it goes it is a module. */
    if (notes) suggest(find, GST_TYPE_FIND_POSSIBLE);
}

static gboolean plugin_init(GstPlugin* plugin) {
    GstCaps* caps = gst_caps_new_empty_simple(VIRADAZ_KTZ_CAPS);
    const gboolean found = gst_type_find_register(plugin, VIRADAZ_KTZ_CAPS, GST_RANK_PRIMARY,
                                                  ktz_type_find, "ktz", caps, NULL, NULL);
    gst_caps_unref(caps);
    return found && viradaz_ktz_dec_register(plugin);
}

/* The plugin description names its source package by this macro. */
#define PACKAGE "viradaz"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, viradaz,
                  "KTZ modules: the type finder and the decoder (ktzdec)", plugin_init,
                  VIRADAZ_VERSION, "unknown", "viradaz", "viradaz")
