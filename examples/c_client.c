/* The C client: the same job as the C++ client, written against the flat
 * interface pelto.common alone. Its status client, transfer client and chunk
 * monitors are flat objects of its own, built with C callbacks under a tag of
 * its own, so the C++ board receives them as proxies. It keeps the flat
 * ownership rules: it releases every reference and frees every string it owns.
 * If the board goes away mid-job, it says so once and stops: it calls the board
 * no more and gives back what it holds.
 */
#include "c_client.h"

#include <pelto/common.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <threads.h>
#include <time.h>

/* The tag of this client's flat objects. The C++ component builds its own
 * under tag 1; under any other tag they are foreign to it. */
enum { C_CLIENT_TAG = 7 };

/* The flat numbers of TRANSFERRESULT_OK and TRANSFERRESULT_FAILED_RESET_REQUIRED. */
enum { C_TRANSFER_OK = 0, C_TRANSFER_FAILED_RESET_REQUIRED = 1 };

/* No result: the bitmap was aborted, or a step failed. */
enum { C_NO_RESULT = -1 };

#define C_JOB_NAME "leaflet-a4"

typedef struct client {
    const job_options* options;
    job_report* report; /* kept on the client's own thread */
    pelto_transfer_t* transfer;

    /* What the last chunk's monitor and the transfer client heard. The board
     * answers a chunk, and tells bitmap_prepared, before the call returns. */
    int monitor_calls;
    int last_accepted;
    int last_stored;
    long chunk_notices;
    int last_chunk;
    long prepared_notices;
    pelto_bitmap_t* prepared; /* borrowed from the call, only compared */

    /* The bitmap being transferred: written before prepare_for_transfer, read
     * by transfer_completed on the board's worker thread. */
    pelto_bitmap_t* current_bitmap;
    /* Written on the worker thread; transfers_completed last. */
    atomic_int transfers_completed;
    atomic_int transfers_same_bitmap;
    atomic_int last_result;
    int transfers_awaited;

    /* Status notices come at any time, from any thread. */
    atomic_long connected;
    atomic_long disconnected;

    int built;            /* flat objects this client built */
    atomic_int destroyed; /* ... and whose destroy callback ran, on any thread */
    int mid_job_told;
} client;

#if defined(__GNUC__)
#define PRINTF_LIKE(format_index, first_argument) __attribute__((format(printf, format_index, first_argument)))
#else
#define PRINTF_LIKE(format_index, first_argument)
#endif

/* One whole line in one call: C11 locks the stream for each call, so lines
 * from other threads (notices come on them) never mix with it. */
static void print_line(FILE* stream, const char* prefix, const char* format, va_list arguments) {
    char text[512];
    vsnprintf(text, sizeof text, format, arguments);
    fprintf(stream, "%s%s\n", prefix, text);
    fflush(stream);
}

static void say(const client* c, const char* format, ...) PRINTF_LIKE(2, 3);

static void say(const client* c, const char* format, ...) {
    if (!c->options->verbose) return;
    va_list arguments;
    va_start(arguments, format);
    print_line(stdout, c->options->line_prefix, format, arguments);
    va_end(arguments);
}

static void fail(client* c, const char* format, ...) PRINTF_LIKE(2, 3);

static void fail(client* c, const char* format, ...) {
    c->report->failures++;
    char line[512];
    snprintf(line, sizeof line, "FAILED: %s", format);
    va_list arguments;
    va_start(arguments, format);
    print_line(stderr, c->options->line_prefix, line, arguments);
    va_end(arguments);
}

/* Zero and a failure when the step did not happen as expected. */
static int expect(client* c, int ok, const char* what) {
    if (!ok) fail(c, "%s", what);
    return ok;
}

static void call(client* c, job_call called) { c->report->calls[called]++; }

/* Whether the board has gone: said once, as a failure, by the first step that
 * finds it so, before it checks what the call gave. */
static int lost(client* c) {
    if (c->report->lost_board) return 1;
    if (c->options->board_reachable == NULL || c->options->board_reachable(c->options->context)) return 0;
    c->report->lost_board = 1;
    fail(c, "lost the board with %d bitmap(s) created: the job stops here", c->report->bitmaps);
    return 1;
}

static const char* result_name(int result) {
    return result == C_TRANSFER_OK                      ? "TRANSFERRESULT_OK"
           : result == C_TRANSFER_FAILED_RESET_REQUIRED ? "TRANSFERRESULT_FAILED_RESET_REQUIRED"
                                                        : "another result";
}

/* ---- the client's flat objects ------------------------------------------- */

static void object_destroyed(client* c) { atomic_fetch_add(&c->destroyed, 1); }

static void on_connected(pelto_status_client_t* self) {
    client* c = pelto_status_client__data(self);
    atomic_fetch_add(&c->connected, 1);
    say(c, "  heard connected");
}

static void on_disconnected(pelto_status_client_t* self) {
    client* c = pelto_status_client__data(self);
    atomic_fetch_add(&c->disconnected, 1);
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
    c->prepared_notices++;
    c->prepared = bitmap;
}

/* Runs on the board's worker thread. */
static void on_transfer_completed(pelto_transfer_client_t* self, pelto_bitmap_t* bitmap,
                                  pelto_transfer_result_t result) {
    client* c = pelto_transfer_client__data(self);
    if (bitmap == c->current_bitmap) atomic_fetch_add(&c->transfers_same_bitmap, 1);
    atomic_store(&c->last_result, result);
    atomic_fetch_add(&c->transfers_completed, 1); /* last: the client thread waits for it */
}

static void on_transfer_client_destroyed(pelto_transfer_client_t* self) {
    object_destroyed(pelto_transfer_client__data(self));
}

static const pelto_transfer_client_callbacks_t transfer_client_callbacks = {on_chunk_write_completed,
                                                                            on_bitmap_prepared, on_transfer_completed};

/* What the client's own objects heard so far, into the report. */
static void count_heard(client* c) {
    job_report* report = c->report;
    report->calls[JOB_CALL_transfer_client__chunk_write_completed] = c->chunk_notices;
    report->calls[JOB_CALL_transfer_client__bitmap_prepared] = c->prepared_notices;
    report->calls[JOB_CALL_transfer_client__transfer_completed] = atomic_load(&c->transfers_completed);
    report->calls[JOB_CALL_status_client__connected] = atomic_load(&c->connected);
    report->calls[JOB_CALL_status_client__disconnected] = atomic_load(&c->disconnected);
}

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

/* A bitmap of the job, as job.h describes it. */
static pelto_bitmap_info_t* new_bitmap_info(const job_bitmap* bitmap) {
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
    pelto_bitmap_info_set_cnt_pixels_per_scanline(info, bitmap->pixels_per_scanline);
    pelto_bitmap_info_set_cnt_scanlines(info, bitmap->scanlines);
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

static pelto_transfer_info_t* new_transfer_info(const job_bitmap* bitmap) {
    const int margin = job_clip_margin(bitmap);
    pelto_coordinates_t* window = new_coordinates(margin, 0, bitmap->pixels_per_scanline - margin, bitmap->scanlines);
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

/* Writes one chunk with a monitor of its own and checks what came back: a
 * chunk past the bitmap's end is refused. */
static int write_chunk(client* c, pelto_bitmap_t* bitmap, const job_bitmap* line, int chunk) {
    const int first = job_chunk_first(line, chunk);
    const int count = job_chunk_scanlines(line, chunk);
    const int in_range = chunk < line->chunks;
    const int calls_before = c->monitor_calls;
    const long notices_before = c->chunk_notices;

    pelto_write_chunk_monitor_t* monitor =
        pelto_write_chunk_monitor__construct(monitor_callbacks, c, C_CLIENT_TAG, on_monitor_destroyed);
    c->built++;
    call(c, JOB_CALL_bitmap__write_chunk);
    pelto_bitmap_write_chunk(bitmap, chunk, first, count, monitor);
    pelto_write_chunk_monitor__remove_ref(monitor);

    job_report* report = c->report;
    const int told = c->monitor_calls - calls_before;
    report->calls[JOB_CALL_write_chunk_monitor__write_chunk_handled] += told;
    if (told > 0) {
        if (c->last_accepted) {
            report->chunks_accepted++;
        } else {
            report->chunks_refused++;
        }
    }
    const int noticed = c->chunk_notices > notices_before;
    if (lost(c)) return 0;
    if (noticed) {
        say(c, "  write_chunk(%d, %d, %d, monitor) -> write_chunk_handled(%d, %d), chunk_write_completed(%d)", chunk,
            first, count, c->last_accepted, c->last_stored, c->last_chunk);
    } else {
        say(c, "  write_chunk(%d, %d, %d, monitor) -> write_chunk_handled(%d, %d)%s", chunk, first, count,
            c->last_accepted, c->last_stored, in_range ? "" : ": past the last scanline, refused");
    }

    int ok = expect(c, told == 1, "the chunk's monitor was told once");
    if (in_range) {
        ok = expect(c, c->last_accepted && c->last_stored == first + count,
                    "the chunk was accepted with every scanline up to it stored") &&
             expect(c, c->chunk_notices == notices_before + 1 && c->last_chunk == chunk,
                    "chunk_write_completed named the chunk") &&
             ok;
    } else {
        ok = expect(c, !c->last_accepted && c->last_stored == line->scanlines,
                    "the chunk past the end was refused, nothing more stored") &&
             expect(c, !noticed, "no chunk_write_completed for a refused chunk") && ok;
    }

    if (report->bitmaps == 2 && chunk == 0 && !c->mid_job_told && c->options->mid_job != NULL) {
        c->mid_job_told = 1;
        count_heard(c);
        c->options->mid_job(c->options->context, report);
    }
    return ok;
}

static int deadline_passed(const struct timespec* deadline) {
    struct timespec now;
    timespec_get(&now, TIME_UTC);
    return now.tv_sec > deadline->tv_sec || (now.tv_sec == deadline->tv_sec && now.tv_nsec >= deadline->tv_nsec);
}

/* Waits until the worker has told `count` transfers complete in all; zero on
 * timeout, or once the board has gone. C11's mtx_t and cnd_t are invisible to
 * ThreadSanitizer, so the client polls the atomic counter, yielding first,
 * then sleeping briefly. */
static int wait_for_transfers(client* c, int count) {
    struct timespec deadline;
    timespec_get(&deadline, TIME_UTC);
    deadline.tv_sec += JOB_TIMEOUT_SECONDS;
    for (long round = 0; atomic_load(&c->transfers_completed) < count; ++round) {
        if (round < 1000) {
            thrd_yield();
            continue;
        }
        if (deadline_passed(&deadline) || lost(c)) return 0;
        const struct timespec pause = {0, 100000}; /* 0.1 ms */
        thrd_sleep(&pause, NULL);
    }
    return 1;
}

/* Transfers a bitmap whose chunks are written: its result, or C_NO_RESULT. */
static int transfer(client* c, pelto_bitmap_t* bitmap, const job_bitmap* line, int number) {
    pelto_transfer_info_t* transfer_info = new_transfer_info(line);
    c->prepared = NULL;
    c->current_bitmap = bitmap;
    call(c, JOB_CALL_bitmap__prepare_for_transfer);
    pelto_bitmap_prepare_for_transfer(bitmap, transfer_info);
    pelto_transfer_info__remove_ref(transfer_info);
    if (lost(c)) return C_NO_RESULT;
    const int margin = job_clip_margin(line);
    if (c->prepared == bitmap) {
        say(c,
            "  prepare_for_transfer(transfer_info: clipping window [%d, 0, %d, %d], padding %d, colour) -> "
            "bitmap_prepared(bitmap %d)",
            margin, line->pixels_per_scanline - margin, line->scanlines, JOB_PADDING, number);
    } else {
        say(c, "  prepare_for_transfer(...) -> bitmap_prepared(another handle)");
    }
    if (!expect(c, c->prepared == bitmap, "bitmap_prepared named the bitmap")) return C_NO_RESULT;

    const int completed = wait_for_transfers(c, ++c->transfers_awaited);
    if (lost(c) || !expect(c, completed, "transfer_completed within the timeout")) return C_NO_RESULT;
    const int same = atomic_load(&c->transfers_same_bitmap) == c->transfers_awaited;
    const int result = atomic_load(&c->last_result);
    if (same) {
        say(c, "  heard transfer_completed(bitmap %d, %d = %s) from the board's worker thread", number, result,
            result_name(result));
    } else {
        say(c, "  heard transfer_completed(another handle, %d = %s)", result, result_name(result));
    }
    if (!expect(c, same, "transfer_completed named the bitmap")) return C_NO_RESULT;
    if (result == C_TRANSFER_OK) {
        c->report->transfers_ok++;
    } else {
        c->report->transfers_failed++;
    }
    call(c, JOB_CALL_bitmap__close);
    pelto_bitmap_close(bitmap);
    say(c, "  close()");
    return result;
}

/* Sends one bitmap of the job's line: its result, or C_NO_RESULT when it was
 * aborted or a step failed. */
static int send_bitmap(client* c, pelto_session_t* session, const job_bitmap* line) {
    pelto_bitmap_info_t* info = new_bitmap_info(line);
    call(c, JOB_CALL_session__create_bitmap);
    pelto_bitmap_t* bitmap = pelto_session_create_bitmap(session, info);
    pelto_bitmap_info__remove_ref(info);
    if (lost(c) || !expect(c, bitmap != NULL, "create_bitmap gave a bitmap")) {
        pelto_bitmap__remove_ref(bitmap);
        return C_NO_RESULT;
    }
    const int number = ++c->report->bitmaps;
    say(c, "create_bitmap(bitmap_info: %d x %d pixels, calibration with job curves, ink limits %d/%d) -> bitmap %d",
        line->pixels_per_scanline, line->scanlines, JOB_INK_LIMIT_NON_TEXT, JOB_INK_LIMIT_TEXT, number);

    int result = C_NO_RESULT;
    const int chunks = line->abort_after != 0 ? line->abort_after : line->chunks;
    int written = 1;
    for (int chunk = 0; chunk < chunks && written; ++chunk) written = write_chunk(c, bitmap, line, chunk);
    if (written && line->abort_after != 0) {
        say(c, "  abort() after %d of %d chunks", line->abort_after, line->chunks);
        call(c, JOB_CALL_bitmap__abort);
        pelto_bitmap_abort(bitmap);
    } else if (written) {
        for (int chunk = line->chunks; chunk < line->chunks + line->chunks_past_end && written; ++chunk) {
            written = write_chunk(c, bitmap, line, chunk);
        }
        if (written) result = transfer(c, bitmap, line, number);
    }
    pelto_bitmap__remove_ref(bitmap);
    return result;
}

static void run_session(client* c, pelto_session_t* session) {
    pelto_transfer_client_t* transfer_client =
        pelto_transfer_client__construct(transfer_client_callbacks, c, C_CLIENT_TAG, on_transfer_client_destroyed);
    c->built++;
    say(c, "subscribe(transfer client)");
    call(c, JOB_CALL_session__subscribe);
    pelto_session_subscribe(session, transfer_client);
    /* The session holds its own reference until the client unsubscribes. */
    pelto_transfer_client__remove_ref(transfer_client);

    const job_description* job = &c->options->job;
    for (int i = 0; i < job->count && !lost(c); ++i) {
        const job_bitmap* line = &job->bitmaps[i];
        const int result = send_bitmap(c, session, line);
        if (lost(c)) break;
        if (line->abort_after == 0 && result != C_NO_RESULT) {
            if (result != line->expected_result) {
                fail(c, "line %d of the job: %s, expected %s", i + 1, result_name(result),
                     result_name(line->expected_result));
            }
            if (result == C_TRANSFER_FAILED_RESET_REQUIRED) {
                say(c, "reset_board(), then the same bitmap again");
                call(c, JOB_CALL_transfer__reset_board);
                pelto_transfer_reset_board(c->transfer);
                c->report->repeats++;
                if (send_bitmap(c, session, line) != C_TRANSFER_OK && !lost(c)) {
                    fail(c, "line %d of the job: the repeat after the reset did not succeed", i + 1);
                }
            }
        }
        if (c->options->progress != NULL) c->options->progress(c->options->context, i + 1, job->count);
    }

    if (lost(c)) return;
    say(c, "unsubscribe(), then close() the session");
    call(c, JOB_CALL_session__unsubscribe);
    pelto_session_unsubscribe(session);
    call(c, JOB_CALL_session__close);
    pelto_session_close(session);
}

/* Opens a session and runs the job in it. */
static void run_job(client* c, pelto__string_h name) {
    pelto__string_h job = pelto_string__construct(C_JOB_NAME);
    pelto__int_t session_number = 0;
    call(c, JOB_CALL_transfer__open_session);
    pelto_session_t* session = pelto_transfer_open_session(c->transfer, name, job, JOB_PRIORITY, &session_number);
    c->report->session_number = session_number;
    c->report->sessions = session_number > 0 ? 1 : 0;
    if (lost(c)) {
        pelto_string__destruct(job);
        pelto_session__remove_ref(session);
        return;
    }
    if (session != NULL) {
        say(c, "open_session(\"%s\", \"%s\", %d, &out) -> session %d, out = %d", name, job, JOB_PRIORITY,
            (int)session_number, (int)session_number);
    } else {
        say(c, "open_session(\"%s\", \"%s\", %d, &out) -> no session, out = %d", name, job, JOB_PRIORITY,
            (int)session_number);
    }
    pelto_string__destruct(job);
    if (expect(c, session != NULL && session_number > 0, "open_session gave a session and its number")) {
        run_session(c, session);
    }
    pelto_session__remove_ref(session);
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
    atomic_init(&c->last_result, 0);
    atomic_init(&c->connected, 0);
    atomic_init(&c->disconnected, 0);
    atomic_init(&c->destroyed, 0);

    c->transfer = pelto_transfer__connect();
    say(c, "pelto_transfer__connect() -> the board's transfer object");

    say(c, "initialize_after_low_power(): the board takes no session in low power");
    call(c, JOB_CALL_transfer__initialize_after_low_power);
    pelto_transfer_initialize_after_low_power(c->transfer);

    call(c, JOB_CALL_transfer__get_firmware_version);
    pelto__string_h firmware = pelto_transfer_get_firmware_version(c->transfer);
    call(c, JOB_CALL_transfer__get_driver_version);
    pelto__string_h driver = pelto_transfer_get_driver_version(c->transfer);
    if (!lost(c)) {
        say(c, "get_firmware_version() -> \"%s\", get_driver_version() -> \"%s\"", firmware, driver);
        expect(c, strcmp(firmware, JOB_FIRMWARE_VERSION) == 0 && strcmp(driver, JOB_DRIVER_VERSION) == 0,
               "the board's versions");
    }
    pelto_string__destruct(firmware);
    pelto_string__destruct(driver);

    if (!lost(c)) {
        pelto_status_client_t* status_client =
            pelto_status_client__construct(status_client_callbacks, c, C_CLIENT_TAG, on_status_client_destroyed);
        c->built++;
        pelto__string_h name = pelto_string__construct(C_CLIENT_NAME);
        say(c, "add_status_listener(\"%s\", status client), a flat object of the client's own", name);
        call(c, JOB_CALL_transfer__add_status_listener);
        pelto_transfer_add_status_listener(c->transfer, name, status_client);

        run_job(c, name);

        if (!lost(c)) {
            say(c, "remove_status_listener(status client)");
            call(c, JOB_CALL_transfer__remove_status_listener);
            pelto_transfer_remove_status_listener(c->transfer, status_client);
        }
        pelto_status_client__remove_ref(status_client);
        pelto_string__destruct(name);
    }
    pelto_transfer__remove_ref(c->transfer);
    count_heard(c);

    /* The board keeps nothing of the client's past close and
     * remove_status_listener; once let_go has ended what may still hold them,
     * every destroy callback has run. If one has not, a callback may still
     * come: the client's memory stays. */
    if (options->let_go != NULL) options->let_go(options->context);
    const int destroyed = atomic_load(&c->destroyed);
    say(c, "released everything it owned; %d of the %d flat objects it built are destroyed", destroyed, c->built);
    if (expect(c, destroyed == c->built, "every flat object of the client was destroyed")) free(c);
    return report->failures == 0 ? 0 : 1;
}
