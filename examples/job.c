/* The geometry of a job's bitmaps, shared by both clients. */
#include "job.h"

/* Splits scanlines over chunks by rounding down: 10 scanlines in 3 chunks start at 0, 3 and 6. */
int job_chunk_first(const job_bitmap* bitmap, int chunk) {
    if (chunk >= bitmap->chunks) return bitmap->scanlines;
    /* Widened first, since chunk times scanlines can exceed an int. */
    return (int)((long long)chunk * bitmap->scanlines / bitmap->chunks);
}

int job_chunk_scanlines(const job_bitmap* bitmap, int chunk) {
    if (chunk >= bitmap->chunks) return job_chunk_first(bitmap, 1);
    return job_chunk_first(bitmap, chunk + 1) - job_chunk_first(bitmap, chunk);
}

int job_clip_margin(const job_bitmap* bitmap) { return bitmap->pixels_per_scanline / 16; }
