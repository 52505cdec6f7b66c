/* The job both clients run, every operation they count, and what each reports.
 * Plain C, shared by the C and the C++ client, so both describe the very same
 * bitmaps: the board can then compare what arrived from C's flat setters with
 * what arrived from C++'s value types. The bitmaps themselves come from a job
 * description (job.txt, read by job_file.h).
 */
#ifndef PELTO_EXAMPLE_JOB_H
#define PELTO_EXAMPLE_JOB_H

#include <pelto/common_lists.h>

#ifdef __cplusplus
extern "C" {
#endif
/* NOLINTBEGIN(modernize-use-using): plain C, which has no using */

/* ---- what every bitmap of the job shares ------------------------------------- */

#define JOB_PRIORITY 5 /* openSession's integer: 0 (lowest) to 9 */

/* Calibration: colour-management sets and halftones per kind of content. */
#define JOB_TEXT_CMSET "cm-text-v2"
#define JOB_TEXT_HALFTONE "ht-text-212lpi"
#define JOB_NON_TEXT_CMSET "cm-photo-v5"
#define JOB_NON_TEXT_HALFTONE "ht-stochastic"
#define JOB_GRAPHICS_CMSET "cm-graphics-v3"
#define JOB_GRAPHICS_HALFTONE "ht-graphics-150lpi"

/* The job's own tone curves, one per ink, as initialisers of int arrays. */
#define JOB_CURVE_POINTS 5
#define JOB_CURVE_C \
    { 0, 60, 128, 196, 255 }
#define JOB_CURVE_M \
    { 0, 58, 124, 192, 255 }
#define JOB_CURVE_Y \
    { 0, 64, 130, 198, 255 }
#define JOB_CURVE_K \
    { 0, 70, 140, 205, 250 }

/* Ink limits, in percent of total area coverage. */
#define JOB_INK_LIMIT_NON_TEXT 280
#define JOB_INK_LIMIT_TEXT 240

/* Transfer: a sixteenth of the width clipped off the left and right edges
 * (job_clip_margin), every side padded. */
#define JOB_PADDING 16

/* How long a client waits for one transfer before it calls it a failure. */
#define JOB_TIMEOUT_SECONDS 10

/* What the simulated board answers when asked for its versions. */
#define JOB_FIRMWARE_VERSION "pelto-sim firmware 3.2.0"
#define JOB_DRIVER_VERSION "pelto-sim driver 1.4.2"

/* ---- the bitmaps, from the job description ------------------------------------ */

/* One bitmap of the job: a line of the job description. */
typedef struct job_bitmap {
    int pixels_per_scanline;
    int scanlines;
    int chunks;          /* the scanlines are sent in this many chunks, in order */
    int chunks_past_end; /* then this many more after the last scanline, which the board refuses */
    int abort_after;     /* 0: transfer it; otherwise abort it after this many chunks */
    int expected_result; /* the flat TransferResult the board gives its first transfer */
} job_bitmap;

typedef struct job_description {
    const job_bitmap* bitmaps;
    int count;
} job_description;

/* The first scanline of a chunk: chunk i holds the scanlines from
 * job_chunk_first(b, i) up to job_chunk_first(b, i + 1). A chunk past the end
 * starts at the bitmap's end and is as long as its first chunk. */
int job_chunk_first(const job_bitmap* bitmap, int chunk);
int job_chunk_scanlines(const job_bitmap* bitmap, int chunk);

/* The margin left and right of a bitmap's transfer window. */
int job_clip_margin(const job_bitmap* bitmap);

/* ---- every operation of every interface ---------------------------------------- */

/* One enumerator per service operation of the flat lists, in their order:
 * JOB_CALL_transfer__open_session, ..., JOB_CALL_status_client__disconnected. */
#define JOB_CALL_ENUMERATOR(type, operation, ...) JOB_CALL_##type##__##operation,
#define JOB_CALLS_OF_TYPE(type, ...) PELTO_OPERATIONS_##type(JOB_CALL_ENUMERATOR)
typedef enum job_call { PELTO_OBJECT_TYPES(JOB_CALLS_OF_TYPE) JOB_CALL_COUNT } job_call;

/* ---- running it ------------------------------------------------------------------ */

struct job_report;

typedef struct job_options {
    job_description job;
    const char* line_prefix; /* written before every line of the account: "" or a marker */
    int verbose;             /* non-zero: print every step; zero: report progress only */
    /* Each may be null. All get `context`. */
    void (*progress)(void* context, int bitmaps_done, int bitmaps_total); /* after each line of the job */
    /* Once, when the client has created its second bitmap and written its
     * first chunk, with what it has counted so far: the fault run stops the
     * client there. */
    void (*mid_job)(void* context, const struct job_report* so_far);
    /* After the client has let go of everything: ends whatever may still hold
     * its objects, so that every destroy callback has run when it returns.
     * Across processes that is the connection, whose end gives back all the
     * board held of this process. */
    void (*let_go)(void* context);
    /* Whether the board can still be reached; null where it always can (in one
     * process). A client that finds it gone says so once and stops its job at
     * once: it makes no more calls to the board and gives back what it holds. */
    int (*board_reachable)(void* context);
    /* Where a client goes on after losing its board; null where a lost board
     * ends the job (the C client takes none). Called once the client has let
     * go of everything it held of the lost board: waits for a board at the
     * same address and connects to it. Non-zero once connected: the transfer
     * object Connect gives is then the new board's, and the client opens a new
     * session there and sends the bitmaps it had not finished. */
    int (*reconnect)(void* context);
    void* context;
} job_options;

/* What a client saw, counted on its own side of the flat interface. */
typedef struct job_report {
    int session_number;         /* openSession's out-parameter (the last one); 0 when refused */
    int sessions;               /* sessions opened: one more for each board it went on with */
    long calls[JOB_CALL_COUNT]; /* the board's operations it called, and its own it heard called */
    int bitmaps;                /* bitmaps created */
    int chunks_accepted;        /* chunks whose monitor heard the flag set */
    int chunks_refused;         /* ... and clear */
    int transfers_ok;           /* transferCompleted with TRANSFERRESULT_OK */
    int transfers_failed;       /* ... with TRANSFERRESULT_FAILED_RESET_REQUIRED */
    int repeats;                /* bitmaps sent again after a reset */
    int failures;               /* steps that went otherwise than expected, each printed */
    int lost_board;             /* non-zero when the board went away mid-job and the job stopped */
    int reconnects;             /* boards it went on with after losing one */
    int bitmaps_lost;           /* created for a line of the job that a lost board cut short */
} job_report;

/* NOLINTEND(modernize-use-using) */
#ifdef __cplusplus
}
#endif

#endif /* PELTO_EXAMPLE_JOB_H */
