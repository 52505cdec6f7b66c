/* The C client: the same job as the C++ client, written against the flat
 * interface pelto.common alone. Its status client, transfer client and chunk
 * monitors are flat objects of its own, built with C callbacks under a tag of
 * its own, so the C++ board receives them as proxies. It keeps the flat
 * ownership rules: it releases every reference and frees every string it owns.
 */
#include "c_client.h"

#include <pelto/common.h>

#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <threads.h>
#include <time.h>

/* The tag of this client's flat objects. The C++ component builds its own
 * under tag 1; under any other tag they are foreign to it. */
enum { C_CLIENT_TAG = 7 };

/* The flat number of TRANSFERRESULT_OK. */
enum { C_TRANSFER_OK = 0 };

#define C_JOB_NAME "leaflet-a4"

typedef struct client {
    const job_options* options;
    job_report* report; /* its counters are kept on the client's own thread */

    /* What the last chunk's monitor and the transfer client heard. The board
     * answers a chunk before write_chunk returns, on this thread. */
    int monitor_calls;
    int last_accepted;
    int last_stored;
    int chunk_notices;
    int last_chunk;
    pelto_bitmap_t* prepared; /* borrowed from the call, only compared */

    /* The bitmap being transferred: written before prepare_for_transfer, read
     * by transfer_completed on the board's worker thread. */
    pelto_bitmap_t* current_bitmap;
    /* Written on the worker thread; transfers_completed last. */
    atomic_int transfers_completed;
    atomic_int transfers_same_bitmap;
    atomic_int transfers_ok;
    atomic_int last_result;

    int built;            /* flat objects this client built */
    atomic_int destroyed; /* ... and whose destroy callback ran, on any thread */
} client;

#if defined(__GNUC__)
#define PRINTF_LIKE(format_index, first_argument) __attribute__((format(printf, format_index, first_argument)))
#else
#define PRINTF_LIKE(format_index, first_argument)
#endif

static void say(const client* c, const char* format, ...) PRINTF_LIKE(2, 3);

static void say(const client* c, const char* format, ...) {
    if (!c->options->verbose) return;
    va_list arguments;
    va_start(arguments, format);
    fputs("  C client    ", stdout);
    vprintf(format, arguments);
    fputc('\n', stdout);
    va_end(arguments);
}

/* Zero and a failure when the step did not happen as expected. */
static int expect(client* c, int ok, const char* what) {
    if (!ok) {
        c->report->failures++;
        fflush(stdout);
        fprintf(stderr, "C client: FAILED: %s\n", what);
    }
    return ok;
}

/* ---- the client's flat objects ------------------------------------------- */

static void object_destroyed(client* c) { atomic_fetch_add(&c->destroyed, 1); }

static void on_connected(pelto_status_client_t* self) {
    client* c = pelto_status_client__data(self);
    c->report->connected++;
    say(c, "  heard connected");
}

static void on_disconnected(pelto_status_client_t* self) {
    client* c = pelto_status_client__data(self);
    c->report->disconnected++;
    say(c, "  heard disconnected");
}

static void on_status_client_destroyed(pelto_status_client_t* self) {
    object_destroyed(pelto_status_client__data(self));
}

static const pelto_status_client_callbacks_t status_client_callbacks = {on_connected, on_disconnected};

static void on_write_chunk_handled(pelto_write_chunk_monitor_t* self, pelto__boolean_t accepted,
                                   pelto__int_t scanlines_stored) {
    client* c = pelto_write_chunk_monitor__data(self);
    c->monitor_calls++;
    c->last_accepted = accepted != 0;
    c->last_stored = scanlines_stored;
}

static void on_monitor_destroyed(pelto_write_chunk_monitor_t* self) {
    object_destroyed(pelto_write_chunk_monitor__data(self));
}

static const pelto_write_chunk_monitor_callbacks_t monitor_callbacks = {on_write_chunk_handled};

static void on_chunk_write_completed(pelto_transfer_client_t* self, pelto__int_t chunk_index) {
    client* c = pelto_transfer_client__data(self);
    c->chunk_notices++;
    c->last_chunk = chunk_index;
}

static void on_bitmap_prepared(pelto_transfer_client_t* self, pelto_bitmap_t* bitmap) {
    client* c = pelto_transfer_client__data(self);
    c->prepared = bitmap;
}

/* Runs on the board's worker thread. */
static void on_transfer_completed(pelto_transfer_client_t* self, pelto_bitmap_t* bitmap,
                                  pelto_transfer_result_t result) {
    client* c = pelto_transfer_client__data(self);
    if (bitmap == c->current_bitmap) atomic_fetch_add(&c->transfers_same_bitmap, 1);
    if (result == C_TRANSFER_OK) atomic_fetch_add(&c->transfers_ok, 1);
    atomic_store(&c->last_result, result);
    atomic_fetch_add(&c->transfers_completed, 1); /* last: the client thread waits for it */
}

static void on_transfer_client_destroyed(pelto_transfer_client_t* self) {
    object_destroyed(pelto_transfer_client__data(self));
}

static const pelto_transfer_client_callbacks_t transfer_client_callbacks = {
    on_chunk_write_completed, on_bitmap_prepared, on_transfer_completed};

/* ---- flat values ----------------------------------------------------------- */

typedef void (*calibration_text_setter)(pelto_calibration_info_t*, pelto__string_h);
typedef void (*cmyk_curve_setter)(pelto_cmyk_curves_t*, pelto_curve_t*);

/* Setters keep their own copy, so the string and the curve go right away. */
static void set_text(pelto_calibration_info_t* info, calibration_text_setter set, const char* text) {
    pelto__string_h string = pelto_string__construct(text);
    set(info, string);
    pelto_string__destruct(string);
}

static void set_curve(pelto_cmyk_curves_t* curves, cmyk_curve_setter set, const int* points) {
    pelto_curve_t* curve = pelto_curve__construct(JOB_CURVE_POINTS);
    for (int i = 0; i < JOB_CURVE_POINTS; ++i) pelto_curve_set(curve, i, points[i]);
    set(curves, curve);
    pelto_curve__remove_ref(curve);
}

/* The job's bitmaps, as job.h describes them. */
static pelto_bitmap_info_t* new_bitmap_info(int scanlines) {
    static const int c_points[JOB_CURVE_POINTS] = JOB_CURVE_C;
    static const int m_points[JOB_CURVE_POINTS] = JOB_CURVE_M;
    static const int y_points[JOB_CURVE_POINTS] = JOB_CURVE_Y;
    static const int k_points[JOB_CURVE_POINTS] = JOB_CURVE_K;

    pelto_cmyk_curves_t* curves = pelto_cmyk_curves__construct();
    set_curve(curves, pelto_cmyk_curves_set_c, c_points);
    set_curve(curves, pelto_cmyk_curves_set_m, m_points);
    set_curve(curves, pelto_cmyk_curves_set_y, y_points);
    set_curve(curves, pelto_cmyk_curves_set_k, k_points);

    pelto_calibration_info_t* calibration = pelto_calibration_info__construct();
    set_text(calibration, pelto_calibration_info_set_text_cmset, JOB_TEXT_CMSET);
    set_text(calibration, pelto_calibration_info_set_text_halftone, JOB_TEXT_HALFTONE);
    set_text(calibration, pelto_calibration_info_set_non_text_cmset, JOB_NON_TEXT_CMSET);
    set_text(calibration, pelto_calibration_info_set_non_text_halftone, JOB_NON_TEXT_HALFTONE);
    set_text(calibration, pelto_calibration_info_set_graphics_cmset, JOB_GRAPHICS_CMSET);
    set_text(calibration, pelto_calibration_info_set_graphics_halftone, JOB_GRAPHICS_HALFTONE);
    pelto_calibration_info_set_job_curves(calibration, curves);
    pelto_calibration_info_set_reapply_previous_job_curves(calibration, 0);
    pelto_cmyk_curves__remove_ref(curves);

    pelto_ink_limit_info_t* ink_limits = pelto_ink_limit_info__construct();
    pelto_ink_limit_info_set_ink_limit_non_text(ink_limits, JOB_INK_LIMIT_NON_TEXT);
    pelto_ink_limit_info_set_ink_limit_text(ink_limits, JOB_INK_LIMIT_TEXT);

    pelto_bitmap_info_t* info = pelto_bitmap_info__construct();
    pelto_bitmap_info_set_cnt_pixels_per_scanline(info, JOB_PIXELS_PER_SCANLINE);
    pelto_bitmap_info_set_cnt_scanlines(info, scanlines);
    pelto_bitmap_info_set_calibration_info(info, calibration);
    pelto_bitmap_info_set_ink_limit_info(info, ink_limits);
    pelto_calibration_info__remove_ref(calibration);
    pelto_ink_limit_info__remove_ref(ink_limits);
    return info;
}

static pelto_coordinates_t* new_coordinates(int left, int top, int right, int bottom) {
    pelto_coordinates_t* coordinates = pelto_coordinates__construct();
    pelto_coordinates_set_left(coordinates, left);
    pelto_coordinates_set_top(coordinates, top);
    pelto_coordinates_set_right(coordinates, right);
    pelto_coordinates_set_bottom(coordinates, bottom);
    return coordinates;
}

static pelto_transfer_info_t* new_transfer_info(int scanlines) {
    pelto_coordinates_t* window =
        new_coordinates(JOB_CLIP_MARGIN, 0, JOB_PIXELS_PER_SCANLINE - JOB_CLIP_MARGIN, scanlines);
    pelto_coordinates_t* padding = new_coordinates(JOB_PADDING, JOB_PADDING, JOB_PADDING, JOB_PADDING);

    pelto_transfer_info_t* info = pelto_transfer_info__construct();
    pelto_transfer_info_set_clipping_window(info, window);
    pelto_transfer_info_set_padding(info, padding);
    pelto_transfer_info_set_rotate_180(info, 0);
    pelto_transfer_info_set_is_1200_dpi(info, 0);
    pelto_transfer_info_set_is_color(info, 1);
    pelto_coordinates__remove_ref(window);
    pelto_coordinates__remove_ref(padding);
    return info;
}

/* ---- the job ----------------------------------------------------------------- */

/* Writes one chunk with a monitor of its own and checks what came back. */
static int write_chunk(client* c, pelto_bitmap_t* bitmap, int chunk_index) {
    const int first_scanline = chunk_index * JOB_SCANLINES_PER_CHUNK;
    const int calls_before = c->monitor_calls;
    const int notices_before = c->chunk_notices;

    pelto_write_chunk_monitor_t* monitor =
        pelto_write_chunk_monitor__construct(monitor_callbacks, c, C_CLIENT_TAG, on_monitor_destroyed);
    c->built++;
    pelto_bitmap_write_chunk(bitmap, chunk_index, first_scanline, JOB_SCANLINES_PER_CHUNK, monitor);
    pelto_write_chunk_monitor__remove_ref(monitor);

    job_report* report = c->report;
    report->chunks_sent++;
    report->chunks_handled += c->monitor_calls - calls_before;
    if (c->monitor_calls > calls_before && c->last_accepted) report->chunks_accepted++;
    report->chunk_notices += c->chunk_notices - notices_before;
    say(c, "  write_chunk(%d, %d, %d, monitor) -> write_chunk_handled(%d, %d), chunk_write_completed(%d)",
        chunk_index, first_scanline, JOB_SCANLINES_PER_CHUNK, c->last_accepted, c->last_stored, c->last_chunk);

    return expect(c, c->monitor_calls == calls_before + 1, "the chunk's monitor was told once") &&
           expect(c, c->last_accepted && c->last_stored == first_scanline + JOB_SCANLINES_PER_CHUNK,
                  "the chunk was accepted with every scanline up to it stored") &&
           expect(c, c->chunk_notices == notices_before + 1 && c->last_chunk == chunk_index,
                  "chunk_write_completed named the chunk");
}

static int deadline_passed(const struct timespec* deadline) {
    struct timespec now;
    timespec_get(&now, TIME_UTC);
    return now.tv_sec > deadline->tv_sec || (now.tv_sec == deadline->tv_sec && now.tv_nsec >= deadline->tv_nsec);
}

/* Waits until the worker has told `count` transfers complete in all; zero on
 * timeout. C11's mtx_t and cnd_t are invisible to ThreadSanitizer, so the
 * client polls the atomic counter, yielding first, then sleeping briefly. */
static int wait_for_transfers(client* c, int count) {
    struct timespec deadline;
    timespec_get(&deadline, TIME_UTC);
    deadline.tv_sec += JOB_TIMEOUT_SECONDS;
    for (long round = 0; atomic_load(&c->transfers_completed) < count; ++round) {
        if (round < 1000) {
            thrd_yield();
            continue;
        }
        if (deadline_passed(&deadline)) return 0;
        const struct timespec pause = {0, 100000}; /* 0.1 ms */
        thrd_sleep(&pause, NULL);
    }
    return 1;
}

/* Sends one bitmap: its chunks, then the transfer, then waits for it. */
static int send_bitmap(client* c, pelto_bitmap_t* bitmap, pelto_transfer_info_t* transfer_info, int scanlines,
                       int bitmaps_before) {
    for (int chunk = 0; chunk < c->options->chunks; ++chunk) {
        if (!write_chunk(c, bitmap, chunk)) return 0;
    }

    c->prepared = NULL;
    c->current_bitmap = bitmap;
    pelto_bitmap_prepare_for_transfer(bitmap, transfer_info);
    say(c, "  prepare_for_transfer(transfer_info: clipping window [%d, %d, %d, %d], padding %d, colour) -> "
           "bitmap_prepared(%s)",
        JOB_CLIP_MARGIN, 0, JOB_PIXELS_PER_SCANLINE - JOB_CLIP_MARGIN, scanlines, JOB_PADDING,
        c->prepared == bitmap ? "the same bitmap handle" : "another handle");
    if (!expect(c, c->prepared == bitmap, "bitmap_prepared named the bitmap")) return 0;
    c->report->bitmaps_prepared++;

    if (!expect(c, wait_for_transfers(c, bitmaps_before + 1), "transfer_completed within the timeout")) return 0;
    const int same = atomic_load(&c->transfers_same_bitmap) == bitmaps_before + 1;
    const int result = atomic_load(&c->last_result);
    say(c, "  heard transfer_completed(%s, %d = %s) from the board's worker thread",
        same ? "the same bitmap handle" : "another handle", result,
        result == C_TRANSFER_OK ? "TRANSFERRESULT_OK" : "not TRANSFERRESULT_OK");
    if (!expect(c, same, "transfer_completed named the bitmap")) return 0;
    c->report->transfers_completed++;
    if (!expect(c, result == C_TRANSFER_OK, "the transfer succeeded")) return 0;
    c->report->transfers_ok++;
    return 1;
}

static void run_session(client* c, pelto_session_t* session) {
    pelto_transfer_client_t* transfer_client = pelto_transfer_client__construct(
        transfer_client_callbacks, c, C_CLIENT_TAG, on_transfer_client_destroyed);
    c->built++;
    say(c, "subscribe(transfer client %p)", (void*)transfer_client);
    pelto_session_subscribe(session, transfer_client);
    /* The session holds its own reference until it closes. */
    pelto_transfer_client__remove_ref(transfer_client);

    const int scanlines = c->options->chunks * JOB_SCANLINES_PER_CHUNK;
    pelto_bitmap_info_t* info = new_bitmap_info(scanlines);
    pelto_transfer_info_t* transfer_info = new_transfer_info(scanlines);
    for (int b = 0; b < c->options->bitmaps; ++b) {
        pelto_bitmap_t* bitmap = pelto_session_create_bitmap(session, info);
        say(c, "create_bitmap(bitmap_info: %d x %d pixels, calibration with job curves, ink limits %d/%d) -> %p",
            JOB_PIXELS_PER_SCANLINE, scanlines, JOB_INK_LIMIT_NON_TEXT, JOB_INK_LIMIT_TEXT, (void*)bitmap);
        if (!expect(c, bitmap != NULL, "create_bitmap gave a bitmap")) break;
        c->report->bitmaps_created++;

        const int sent = send_bitmap(c, bitmap, transfer_info, scanlines, b);
        pelto_bitmap_close(bitmap);
        pelto_bitmap__remove_ref(bitmap);
        say(c, "  close(), and the bitmap released");
        if (!sent) break;
        if (c->options->progress != NULL) c->options->progress(c->options->progress_context, b + 1);
    }
    pelto_transfer_info__remove_ref(transfer_info);
    pelto_bitmap_info__remove_ref(info);
}

int c_client_run(const job_options* options, job_report* report) {
    *report = (job_report){0};
    client* c = calloc(1, sizeof *c);
    if (c == NULL) {
        report->failures = 1;
        return 1;
    }
    c->options = options;
    c->report = report;
    atomic_init(&c->transfers_completed, 0);
    atomic_init(&c->transfers_same_bitmap, 0);
    atomic_init(&c->transfers_ok, 0);
    atomic_init(&c->last_result, 0);
    atomic_init(&c->destroyed, 0);

    pelto_transfer_t* transfer = pelto_transfer__connect();
    say(c, "pelto_transfer__connect() -> %p", (void*)transfer);

    pelto__string_h firmware = pelto_transfer_get_firmware_version(transfer);
    pelto__string_h driver = pelto_transfer_get_driver_version(transfer);
    snprintf(report->firmware_version, sizeof report->firmware_version, "%s", firmware);
    snprintf(report->driver_version, sizeof report->driver_version, "%s", driver);
    say(c, "get_firmware_version() -> \"%s\", get_driver_version() -> \"%s\"", firmware, driver);
    pelto_string__destruct(firmware);
    pelto_string__destruct(driver);

    pelto_status_client_t* status_client =
        pelto_status_client__construct(status_client_callbacks, c, C_CLIENT_TAG, on_status_client_destroyed);
    c->built++;
    pelto__string_h name = pelto_string__construct(C_CLIENT_NAME);
    say(c, "add_status_listener(\"%s\", status client %p), a flat object of the client's own", name,
        (void*)status_client);
    pelto_transfer_add_status_listener(transfer, name, status_client);
    say(c, "reset_board()");
    pelto_transfer_reset_board(transfer);

    pelto__string_h job = pelto_string__construct(C_JOB_NAME);
    pelto__int_t session_number = 0;
    pelto_session_t* session = pelto_transfer_open_session(transfer, name, job, JOB_PRIORITY, &session_number);
    report->session_number = session_number;
    say(c, "open_session(\"%s\", \"%s\", %d, &out) -> %p, out = %d", name, job, JOB_PRIORITY, (void*)session,
        (int)session_number);
    pelto_string__destruct(job);
    if (expect(c, session != NULL && session_number > 0, "open_session gave a session and its number")) {
        run_session(c, session);
        /* Closing also ends the subscription, once the transfers in flight are done. */
        pelto_session_close(session);
        pelto_session__remove_ref(session);
        say(c, "close() the session, and the session released");
    }

    say(c, "remove_status_listener(status client %p)", (void*)status_client);
    pelto_transfer_remove_status_listener(transfer, status_client);
    pelto_status_client__remove_ref(status_client);
    pelto_string__destruct(name);
    pelto_transfer__remove_ref(transfer);

    /* The board keeps nothing of the client's past close and
     * remove_status_listener, so every destroy callback has run by now. If one
     * has not, a callback may still come: the client's memory stays. */
    const int destroyed = atomic_load(&c->destroyed);
    say(c, "released everything it owned; %d of the %d flat objects it built are destroyed", destroyed, c->built);
    if (expect(c, destroyed == c->built, "every flat object of the client was destroyed")) free(c);
    return report->failures == 0 ? 0 : 1;
}
