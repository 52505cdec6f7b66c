/* pelto.common: the flat C interface of the board-transfer service.
 *
 * Every value and object is an opaque, reference-counted handle.
 *
 * Ownership, kept by every caller and every callback:
 *  1. A handle or string passed as an argument is borrowed; a callee that keeps
 *     it takes its own reference (a value setter keeps its own copy).
 *  2. A handle returned, or written to an out-parameter, carries one reference
 *     for the receiver; a string returned or written belongs to the receiver,
 *     who frees it with pelto_string__destruct.
 *  3. A callback's result passes to the flat layer under rule 2.
 *  4. __remove_ref and pelto_string__destruct accept null and do nothing then.
 *
 * Object handles are built from a callback table, a data pointer, a tag and a
 * destroy function. The destroy function runs exactly once, after the last
 * reference is gone; __data still answers inside it. A service operation on a
 * null handle, or on an object whose table has no entry for it, does nothing
 * and returns null (a new empty string where a string is due).
 */
#ifndef PELTO_COMMON_H
#define PELTO_COMMON_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- primitives ---------------------------------------------------------- */

typedef char pelto__boolean_t; /* 0 is false, any other byte is true */
typedef int32_t pelto__int_t;
typedef double pelto__double_t;
typedef char* pelto__string_h; /* NUL-terminated, made and freed by this library */
typedef int pelto_transfer_result_t;
typedef int pelto_color_channel_value_t;
typedef int64_t pelto__instance_id_t; /* unique, never reused within the process */

pelto__string_h pelto_string__construct(const char* text); /* an owned copy of text */
void pelto_string__destruct(pelto__string_h string);

/* ---- curves: a fixed-length array of colour channel values --------------- */

typedef struct pelto_curve pelto_curve_t;

pelto_curve_t* pelto_curve__construct(pelto__int_t length); /* entries 0; negative is 0 */
void pelto_curve__add_ref(pelto_curve_t* curve);
void pelto_curve__remove_ref(pelto_curve_t* curve);
pelto__int_t pelto_curve__get_length(pelto_curve_t* curve);
/* An index out of range is ignored by set and reads 0. */
void pelto_curve_set(pelto_curve_t* curve, pelto__int_t index, pelto_color_channel_value_t value);
pelto_color_channel_value_t pelto_curve_get(pelto_curve_t* curve, pelto__int_t index);

/* ---- value types ---------------------------------------------------------- */
/* New values hold defaults: integers and booleans 0, empty strings, empty
 * curves, default nested values, optional fields absent. Setting an optional
 * field makes it present; the getter of an absent one yields a default value.
 * Getters of strings, curves and nested values never write null. __equals
 * compares every field and presence; __less_than is the strict weak order of
 * the fields in declared order, an absent field before a present one. */

typedef struct pelto_coordinates pelto_coordinates_t;
typedef struct pelto_ink_limit_info pelto_ink_limit_info_t;
typedef struct pelto_cmyk_curves pelto_cmyk_curves_t;
typedef struct pelto_calibration_info pelto_calibration_info_t;
typedef struct pelto_bitmap_info pelto_bitmap_info_t;
typedef struct pelto_transfer_info pelto_transfer_info_t;

/* coordinates: left, top, right, bottom */
pelto_coordinates_t* pelto_coordinates__construct(void);
pelto_coordinates_t* pelto_coordinates__copy(pelto_coordinates_t* value);
void pelto_coordinates__add_ref(pelto_coordinates_t* value);
void pelto_coordinates__remove_ref(pelto_coordinates_t* value);
pelto__boolean_t pelto_coordinates__equals(pelto_coordinates_t* a, pelto_coordinates_t* b);
pelto__boolean_t pelto_coordinates__less_than(pelto_coordinates_t* a, pelto_coordinates_t* b);
void pelto_coordinates_get_left(pelto_coordinates_t* value, pelto__int_t* out);
void pelto_coordinates_set_left(pelto_coordinates_t* value, pelto__int_t left);
void pelto_coordinates_get_top(pelto_coordinates_t* value, pelto__int_t* out);
void pelto_coordinates_set_top(pelto_coordinates_t* value, pelto__int_t top);
void pelto_coordinates_get_right(pelto_coordinates_t* value, pelto__int_t* out);
void pelto_coordinates_set_right(pelto_coordinates_t* value, pelto__int_t right);
void pelto_coordinates_get_bottom(pelto_coordinates_t* value, pelto__int_t* out);
void pelto_coordinates_set_bottom(pelto_coordinates_t* value, pelto__int_t bottom);

/* ink_limit_info: ink_limit_non_text, ink_limit_text */
pelto_ink_limit_info_t* pelto_ink_limit_info__construct(void);
pelto_ink_limit_info_t* pelto_ink_limit_info__copy(pelto_ink_limit_info_t* value);
void pelto_ink_limit_info__add_ref(pelto_ink_limit_info_t* value);
void pelto_ink_limit_info__remove_ref(pelto_ink_limit_info_t* value);
pelto__boolean_t pelto_ink_limit_info__equals(pelto_ink_limit_info_t* a, pelto_ink_limit_info_t* b);
pelto__boolean_t pelto_ink_limit_info__less_than(pelto_ink_limit_info_t* a,
                                                 pelto_ink_limit_info_t* b);
void pelto_ink_limit_info_get_ink_limit_non_text(pelto_ink_limit_info_t* value, pelto__int_t* out);
void pelto_ink_limit_info_set_ink_limit_non_text(pelto_ink_limit_info_t* value, pelto__int_t limit);
void pelto_ink_limit_info_get_ink_limit_text(pelto_ink_limit_info_t* value, pelto__int_t* out);
void pelto_ink_limit_info_set_ink_limit_text(pelto_ink_limit_info_t* value, pelto__int_t limit);

/* cmyk_curves: c, m, y, k */
pelto_cmyk_curves_t* pelto_cmyk_curves__construct(void);
pelto_cmyk_curves_t* pelto_cmyk_curves__copy(pelto_cmyk_curves_t* value);
void pelto_cmyk_curves__add_ref(pelto_cmyk_curves_t* value);
void pelto_cmyk_curves__remove_ref(pelto_cmyk_curves_t* value);
pelto__boolean_t pelto_cmyk_curves__equals(pelto_cmyk_curves_t* a, pelto_cmyk_curves_t* b);
pelto__boolean_t pelto_cmyk_curves__less_than(pelto_cmyk_curves_t* a, pelto_cmyk_curves_t* b);
void pelto_cmyk_curves_get_c(pelto_cmyk_curves_t* value, pelto_curve_t** out);
void pelto_cmyk_curves_set_c(pelto_cmyk_curves_t* value, pelto_curve_t* curve);
void pelto_cmyk_curves_get_m(pelto_cmyk_curves_t* value, pelto_curve_t** out);
void pelto_cmyk_curves_set_m(pelto_cmyk_curves_t* value, pelto_curve_t* curve);
void pelto_cmyk_curves_get_y(pelto_cmyk_curves_t* value, pelto_curve_t** out);
void pelto_cmyk_curves_set_y(pelto_cmyk_curves_t* value, pelto_curve_t* curve);
void pelto_cmyk_curves_get_k(pelto_cmyk_curves_t* value, pelto_curve_t** out);
void pelto_cmyk_curves_set_k(pelto_cmyk_curves_t* value, pelto_curve_t* curve);

/* calibration_info: text_cmset, text_halftone, non_text_cmset, non_text_halftone,
 * graphics_cmset, graphics_halftone, job_curves (optional),
 * reapply_previous_job_curves */
pelto_calibration_info_t* pelto_calibration_info__construct(void);
pelto_calibration_info_t* pelto_calibration_info__copy(pelto_calibration_info_t* value);
void pelto_calibration_info__add_ref(pelto_calibration_info_t* value);
void pelto_calibration_info__remove_ref(pelto_calibration_info_t* value);
pelto__boolean_t pelto_calibration_info__equals(pelto_calibration_info_t* a,
                                                pelto_calibration_info_t* b);
pelto__boolean_t pelto_calibration_info__less_than(pelto_calibration_info_t* a,
                                                   pelto_calibration_info_t* b);
void pelto_calibration_info_get_text_cmset(pelto_calibration_info_t* value, pelto__string_h* out);
void pelto_calibration_info_set_text_cmset(pelto_calibration_info_t* value, pelto__string_h text);
void pelto_calibration_info_get_text_halftone(pelto_calibration_info_t* value,
                                              pelto__string_h* out);
void pelto_calibration_info_set_text_halftone(pelto_calibration_info_t* value,
                                              pelto__string_h text);
void pelto_calibration_info_get_non_text_cmset(pelto_calibration_info_t* value,
                                               pelto__string_h* out);
void pelto_calibration_info_set_non_text_cmset(pelto_calibration_info_t* value,
                                               pelto__string_h text);
void pelto_calibration_info_get_non_text_halftone(pelto_calibration_info_t* value,
                                                  pelto__string_h* out);
void pelto_calibration_info_set_non_text_halftone(pelto_calibration_info_t* value,
                                                  pelto__string_h text);
void pelto_calibration_info_get_graphics_cmset(pelto_calibration_info_t* value,
                                               pelto__string_h* out);
void pelto_calibration_info_set_graphics_cmset(pelto_calibration_info_t* value,
                                               pelto__string_h text);
void pelto_calibration_info_get_graphics_halftone(pelto_calibration_info_t* value,
                                                  pelto__string_h* out);
void pelto_calibration_info_set_graphics_halftone(pelto_calibration_info_t* value,
                                                  pelto__string_h text);
void pelto_calibration_info_get_job_curves(pelto_calibration_info_t* value,
                                           pelto_cmyk_curves_t** out);
void pelto_calibration_info_set_job_curves(pelto_calibration_info_t* value,
                                           pelto_cmyk_curves_t* curves);
pelto__boolean_t pelto_calibration_info_has_job_curves(pelto_calibration_info_t* value);
void pelto_calibration_info_clear_job_curves(pelto_calibration_info_t* value);
void pelto_calibration_info_get_reapply_previous_job_curves(pelto_calibration_info_t* value,
                                                            pelto__boolean_t* out);
void pelto_calibration_info_set_reapply_previous_job_curves(pelto_calibration_info_t* value,
                                                            pelto__boolean_t reapply);

/* bitmap_info: cnt_pixels_per_scanline, cnt_scanlines, calibration_info
 * (optional), ink_limit_info */
pelto_bitmap_info_t* pelto_bitmap_info__construct(void);
pelto_bitmap_info_t* pelto_bitmap_info__copy(pelto_bitmap_info_t* value);
void pelto_bitmap_info__add_ref(pelto_bitmap_info_t* value);
void pelto_bitmap_info__remove_ref(pelto_bitmap_info_t* value);
pelto__boolean_t pelto_bitmap_info__equals(pelto_bitmap_info_t* a, pelto_bitmap_info_t* b);
pelto__boolean_t pelto_bitmap_info__less_than(pelto_bitmap_info_t* a, pelto_bitmap_info_t* b);
void pelto_bitmap_info_get_cnt_pixels_per_scanline(pelto_bitmap_info_t* value, pelto__int_t* out);
void pelto_bitmap_info_set_cnt_pixels_per_scanline(pelto_bitmap_info_t* value, pelto__int_t count);
void pelto_bitmap_info_get_cnt_scanlines(pelto_bitmap_info_t* value, pelto__int_t* out);
void pelto_bitmap_info_set_cnt_scanlines(pelto_bitmap_info_t* value, pelto__int_t count);
void pelto_bitmap_info_get_calibration_info(pelto_bitmap_info_t* value,
                                            pelto_calibration_info_t** out);
void pelto_bitmap_info_set_calibration_info(pelto_bitmap_info_t* value,
                                            pelto_calibration_info_t* info);
pelto__boolean_t pelto_bitmap_info_has_calibration_info(pelto_bitmap_info_t* value);
void pelto_bitmap_info_clear_calibration_info(pelto_bitmap_info_t* value);
void pelto_bitmap_info_get_ink_limit_info(pelto_bitmap_info_t* value, pelto_ink_limit_info_t** out);
void pelto_bitmap_info_set_ink_limit_info(pelto_bitmap_info_t* value, pelto_ink_limit_info_t* info);

/* transfer_info: clipping_window (optional), rotate_180, is_1200_dpi, padding,
 * is_color */
pelto_transfer_info_t* pelto_transfer_info__construct(void);
pelto_transfer_info_t* pelto_transfer_info__copy(pelto_transfer_info_t* value);
void pelto_transfer_info__add_ref(pelto_transfer_info_t* value);
void pelto_transfer_info__remove_ref(pelto_transfer_info_t* value);
pelto__boolean_t pelto_transfer_info__equals(pelto_transfer_info_t* a, pelto_transfer_info_t* b);
pelto__boolean_t pelto_transfer_info__less_than(pelto_transfer_info_t* a, pelto_transfer_info_t* b);
void pelto_transfer_info_get_clipping_window(pelto_transfer_info_t* value,
                                             pelto_coordinates_t** out);
void pelto_transfer_info_set_clipping_window(pelto_transfer_info_t* value,
                                             pelto_coordinates_t* window);
pelto__boolean_t pelto_transfer_info_has_clipping_window(pelto_transfer_info_t* value);
void pelto_transfer_info_clear_clipping_window(pelto_transfer_info_t* value);
void pelto_transfer_info_get_rotate_180(pelto_transfer_info_t* value, pelto__boolean_t* out);
void pelto_transfer_info_set_rotate_180(pelto_transfer_info_t* value, pelto__boolean_t rotate);
void pelto_transfer_info_get_is_1200_dpi(pelto_transfer_info_t* value, pelto__boolean_t* out);
void pelto_transfer_info_set_is_1200_dpi(pelto_transfer_info_t* value, pelto__boolean_t is1200Dpi);
void pelto_transfer_info_get_padding(pelto_transfer_info_t* value, pelto_coordinates_t** out);
void pelto_transfer_info_set_padding(pelto_transfer_info_t* value, pelto_coordinates_t* padding);
void pelto_transfer_info_get_is_color(pelto_transfer_info_t* value, pelto__boolean_t* out);
void pelto_transfer_info_set_is_color(pelto_transfer_info_t* value, pelto__boolean_t isColor);

/* ---- object types --------------------------------------------------------- */
/* Each object type has a callback table, one entry per method in slot order,
 * each taking the object's own handle first, and these framework operations:
 *   __construct(callbacks, data, tag, destroy)  new object, one reference
 *   __add_ref, __remove_ref                     one reference more or less
 *   __try_add_ref                               non-zero and one more reference
 *                                               while alive; 0 once the last
 *                                               reference is gone (never revives)
 *   __data                                      the data given to __construct
 *   __is_local(h, tag)                          non-zero when h was built in this
 *                                               process with that tag
 *   __get_instance_id                           names the object */

typedef struct pelto_transfer pelto_transfer_t;
typedef struct pelto_session pelto_session_t;
typedef struct pelto_bitmap pelto_bitmap_t;
typedef struct pelto_write_chunk_monitor pelto_write_chunk_monitor_t;
typedef struct pelto_transfer_client pelto_transfer_client_t;
typedef struct pelto_status_client pelto_status_client_t;

/* transfer */
typedef struct pelto_transfer_callbacks {
    pelto_session_t* (*open_session)(pelto_transfer_t* self, pelto__string_h first,
                                     pelto__string_h second, pelto__int_t value, pelto__int_t* out);
    void (*add_status_listener)(pelto_transfer_t* self, pelto__string_h name,
                                pelto_status_client_t* client);
    void (*remove_status_listener)(pelto_transfer_t* self, pelto_status_client_t* client);
    void (*initialize_after_low_power)(pelto_transfer_t* self);
    pelto__string_h (*get_firmware_version)(pelto_transfer_t* self);
    pelto__string_h (*get_driver_version)(pelto_transfer_t* self);
    void (*reset_board)(pelto_transfer_t* self);
} pelto_transfer_callbacks_t;
typedef void (*pelto_transfer_destroy_t)(pelto_transfer_t* self);

pelto_transfer_t* pelto_transfer__construct(pelto_transfer_callbacks_t callbacks, void* data,
                                            pelto__int_t tag, pelto_transfer_destroy_t destroy);
void pelto_transfer__add_ref(pelto_transfer_t* self);
void pelto_transfer__remove_ref(pelto_transfer_t* self);
pelto__boolean_t pelto_transfer__try_add_ref(pelto_transfer_t* self);
void* pelto_transfer__data(pelto_transfer_t* self);
pelto__boolean_t pelto_transfer__is_local(pelto_transfer_t* self, pelto__int_t tag);
pelto__instance_id_t pelto_transfer__get_instance_id(pelto_transfer_t* self);
/* A new reference to the most recently constructed transfer object that is
 * still alive; when there is none, a new transfer object of this library whose
 * operations do nothing. */
pelto_transfer_t* pelto_transfer__connect(void);
pelto_session_t* pelto_transfer_open_session(pelto_transfer_t* self, pelto__string_h first,
                                             pelto__string_h second, pelto__int_t value,
                                             pelto__int_t* out);
void pelto_transfer_add_status_listener(pelto_transfer_t* self, pelto__string_h name,
                                        pelto_status_client_t* client);
void pelto_transfer_remove_status_listener(pelto_transfer_t* self, pelto_status_client_t* client);
void pelto_transfer_initialize_after_low_power(pelto_transfer_t* self);
pelto__string_h pelto_transfer_get_firmware_version(pelto_transfer_t* self);
pelto__string_h pelto_transfer_get_driver_version(pelto_transfer_t* self);
void pelto_transfer_reset_board(pelto_transfer_t* self);

/* session */
typedef struct pelto_session_callbacks {
    pelto_bitmap_t* (*create_bitmap)(pelto_session_t* self, pelto_bitmap_info_t* info);
    void (*subscribe)(pelto_session_t* self, pelto_transfer_client_t* client);
    void (*unsubscribe)(pelto_session_t* self);
    void (*close)(pelto_session_t* self);
} pelto_session_callbacks_t;
typedef void (*pelto_session_destroy_t)(pelto_session_t* self);

pelto_session_t* pelto_session__construct(pelto_session_callbacks_t callbacks, void* data,
                                          pelto__int_t tag, pelto_session_destroy_t destroy);
void pelto_session__add_ref(pelto_session_t* self);
void pelto_session__remove_ref(pelto_session_t* self);
pelto__boolean_t pelto_session__try_add_ref(pelto_session_t* self);
void* pelto_session__data(pelto_session_t* self);
pelto__boolean_t pelto_session__is_local(pelto_session_t* self, pelto__int_t tag);
pelto__instance_id_t pelto_session__get_instance_id(pelto_session_t* self);
pelto_bitmap_t* pelto_session_create_bitmap(pelto_session_t* self, pelto_bitmap_info_t* info);
void pelto_session_subscribe(pelto_session_t* self, pelto_transfer_client_t* client);
void pelto_session_unsubscribe(pelto_session_t* self);
void pelto_session_close(pelto_session_t* self);

/* bitmap */
typedef struct pelto_bitmap_callbacks {
    void (*write_chunk)(pelto_bitmap_t* self, pelto__int_t first, pelto__int_t second,
                        pelto__int_t third, pelto_write_chunk_monitor_t* monitor);
    void (*close)(pelto_bitmap_t* self);
    void (*prepare_for_transfer)(pelto_bitmap_t* self, pelto_transfer_info_t* info);
    void (*abort)(pelto_bitmap_t* self);
} pelto_bitmap_callbacks_t;
typedef void (*pelto_bitmap_destroy_t)(pelto_bitmap_t* self);

pelto_bitmap_t* pelto_bitmap__construct(pelto_bitmap_callbacks_t callbacks, void* data,
                                        pelto__int_t tag, pelto_bitmap_destroy_t destroy);
void pelto_bitmap__add_ref(pelto_bitmap_t* self);
void pelto_bitmap__remove_ref(pelto_bitmap_t* self);
pelto__boolean_t pelto_bitmap__try_add_ref(pelto_bitmap_t* self);
void* pelto_bitmap__data(pelto_bitmap_t* self);
pelto__boolean_t pelto_bitmap__is_local(pelto_bitmap_t* self, pelto__int_t tag);
pelto__instance_id_t pelto_bitmap__get_instance_id(pelto_bitmap_t* self);
void pelto_bitmap_write_chunk(pelto_bitmap_t* self, pelto__int_t first, pelto__int_t second,
                              pelto__int_t third, pelto_write_chunk_monitor_t* monitor);
void pelto_bitmap_close(pelto_bitmap_t* self);
void pelto_bitmap_prepare_for_transfer(pelto_bitmap_t* self, pelto_transfer_info_t* info);
void pelto_bitmap_abort(pelto_bitmap_t* self);

/* write_chunk_monitor */
typedef struct pelto_write_chunk_monitor_callbacks {
    void (*write_chunk_handled)(pelto_write_chunk_monitor_t* self, pelto__boolean_t flag,
                                pelto__int_t value);
} pelto_write_chunk_monitor_callbacks_t;
typedef void (*pelto_write_chunk_monitor_destroy_t)(pelto_write_chunk_monitor_t* self);

pelto_write_chunk_monitor_t* pelto_write_chunk_monitor__construct(
    pelto_write_chunk_monitor_callbacks_t callbacks, void* data, pelto__int_t tag,
    pelto_write_chunk_monitor_destroy_t destroy);
void pelto_write_chunk_monitor__add_ref(pelto_write_chunk_monitor_t* self);
void pelto_write_chunk_monitor__remove_ref(pelto_write_chunk_monitor_t* self);
pelto__boolean_t pelto_write_chunk_monitor__try_add_ref(pelto_write_chunk_monitor_t* self);
void* pelto_write_chunk_monitor__data(pelto_write_chunk_monitor_t* self);
pelto__boolean_t pelto_write_chunk_monitor__is_local(pelto_write_chunk_monitor_t* self,
                                                     pelto__int_t tag);
pelto__instance_id_t pelto_write_chunk_monitor__get_instance_id(pelto_write_chunk_monitor_t* self);
void pelto_write_chunk_monitor_write_chunk_handled(pelto_write_chunk_monitor_t* self,
                                                   pelto__boolean_t flag, pelto__int_t value);

/* transfer_client */
typedef struct pelto_transfer_client_callbacks {
    void (*chunk_write_completed)(pelto_transfer_client_t* self, pelto__int_t value);
    void (*bitmap_prepared)(pelto_transfer_client_t* self, pelto_bitmap_t* bitmap);
    void (*transfer_completed)(pelto_transfer_client_t* self, pelto_bitmap_t* bitmap,
                               pelto_transfer_result_t result);
} pelto_transfer_client_callbacks_t;
typedef void (*pelto_transfer_client_destroy_t)(pelto_transfer_client_t* self);

pelto_transfer_client_t* pelto_transfer_client__construct(
    pelto_transfer_client_callbacks_t callbacks, void* data, pelto__int_t tag,
    pelto_transfer_client_destroy_t destroy);
void pelto_transfer_client__add_ref(pelto_transfer_client_t* self);
void pelto_transfer_client__remove_ref(pelto_transfer_client_t* self);
pelto__boolean_t pelto_transfer_client__try_add_ref(pelto_transfer_client_t* self);
void* pelto_transfer_client__data(pelto_transfer_client_t* self);
pelto__boolean_t pelto_transfer_client__is_local(pelto_transfer_client_t* self, pelto__int_t tag);
pelto__instance_id_t pelto_transfer_client__get_instance_id(pelto_transfer_client_t* self);
void pelto_transfer_client_chunk_write_completed(pelto_transfer_client_t* self, pelto__int_t value);
void pelto_transfer_client_bitmap_prepared(pelto_transfer_client_t* self, pelto_bitmap_t* bitmap);
void pelto_transfer_client_transfer_completed(pelto_transfer_client_t* self, pelto_bitmap_t* bitmap,
                                              pelto_transfer_result_t result);

/* status_client */
typedef struct pelto_status_client_callbacks {
    void (*connected)(pelto_status_client_t* self);
    void (*disconnected)(pelto_status_client_t* self);
} pelto_status_client_callbacks_t;
typedef void (*pelto_status_client_destroy_t)(pelto_status_client_t* self);

pelto_status_client_t* pelto_status_client__construct(pelto_status_client_callbacks_t callbacks,
                                                      void* data, pelto__int_t tag,
                                                      pelto_status_client_destroy_t destroy);
void pelto_status_client__add_ref(pelto_status_client_t* self);
void pelto_status_client__remove_ref(pelto_status_client_t* self);
pelto__boolean_t pelto_status_client__try_add_ref(pelto_status_client_t* self);
void* pelto_status_client__data(pelto_status_client_t* self);
pelto__boolean_t pelto_status_client__is_local(pelto_status_client_t* self, pelto__int_t tag);
pelto__instance_id_t pelto_status_client__get_instance_id(pelto_status_client_t* self);
void pelto_status_client_connected(pelto_status_client_t* self);
void pelto_status_client_disconnected(pelto_status_client_t* self);

#ifdef __cplusplus
}
#endif

#endif /* PELTO_COMMON_H */
