/* The print job that both clients send to the board, and what each client
 * reports having seen of it. Plain C, shared by the C and the C++ client, so
 * both describe the very same bitmaps: the board can then compare what arrived
 * from C's flat setters with what arrived from C++'s value types.
 */
#ifndef PELTO_EXAMPLE_JOB_H
#define PELTO_EXAMPLE_JOB_H

#ifdef __cplusplus
extern "C" {
#endif

/* ---- the job ------------------------------------------------------------- */

#define JOB_PRIORITY 5                /* openSession's integer: 0 (lowest) to 9 */
#define JOB_PIXELS_PER_SCANLINE 4960  /* an A4 page's width at 600 dpi */
#define JOB_SCANLINES_PER_CHUNK 64    /* every chunk carries this many scanlines */

/* Calibration: colour-management sets and halftones per kind of content. */
#define JOB_TEXT_CMSET "cm-text-v2"
#define JOB_TEXT_HALFTONE "ht-text-212lpi"
#define JOB_NON_TEXT_CMSET "cm-photo-v5"
#define JOB_NON_TEXT_HALFTONE "ht-stochastic"
#define JOB_GRAPHICS_CMSET "cm-graphics-v3"
#define JOB_GRAPHICS_HALFTONE "ht-graphics-150lpi"

/* The job's own tone curves, one per ink, as initialisers of int arrays. */
#define JOB_CURVE_POINTS 5
#define JOB_CURVE_C {0, 60, 128, 196, 255}
#define JOB_CURVE_M {0, 58, 124, 192, 255}
#define JOB_CURVE_Y {0, 64, 130, 198, 255}
#define JOB_CURVE_K {0, 70, 140, 205, 250}

/* Ink limits, in percent of total area coverage. */
#define JOB_INK_LIMIT_NON_TEXT 280
#define JOB_INK_LIMIT_TEXT 240

/* Transfer: clip a margin off the left and right edges, pad every side. */
#define JOB_CLIP_MARGIN 40
#define JOB_PADDING 16

/* How long a client waits for a transfer before it calls it a failure. */
#define JOB_TIMEOUT_SECONDS 10

/* ---- running it ------------------------------------------------------------ */

typedef struct job_options {
    int bitmaps;  /* bitmaps per client */
    int chunks;   /* chunks per bitmap */
    int verbose;  /* non-zero: print every step; zero: report progress only */
    /* Called after each transferred bitmap with the count so far; may be null. */
    void (*progress)(void* context, int bitmaps_done);
    void* progress_context;
} job_options;

/* What a client saw, counted on its own side of the flat interface. */
typedef struct job_report {
    char firmware_version[64];
    char driver_version[64];
    int session_number;      /* openSession's out-parameter; 0 when refused */
    int bitmaps_created;
    int chunks_sent;         /* writeChunk calls made */
    int chunks_out_of_range; /* of those, sent past the bitmap's end on purpose */
    int chunks_handled;      /* writeChunkHandled calls heard by the monitors */
    int chunks_accepted;     /* of those, with the flag set */
    int chunk_notices;       /* chunkWriteCompleted calls heard */
    int bitmaps_prepared;    /* bitmapPrepared calls naming the bitmap just prepared */
    int transfers_completed; /* transferCompleted calls naming the bitmap just prepared */
    int transfers_ok;        /* of those, with TRANSFERRESULT_OK */
    int connected;           /* status client calls */
    int disconnected;
    int failures;            /* steps that went otherwise than expected, each printed */
} job_report;

#ifdef __cplusplus
}
#endif

#endif /* PELTO_EXAMPLE_JOB_H */
