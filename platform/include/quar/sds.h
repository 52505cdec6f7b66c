/* Diagnostics: failure reports. */
#ifndef QUAR_SDS_H
#define QUAR_SDS_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct quar_sds_report* quar_sds_report_t;

/* Builds a report from a severity, a message code and a printf-style format with
 * its arguments. The report is consumed by quar_sds_log. */
quar_sds_report_t quar_sds_fatal(int severity, int code, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

/* Writes the report, with where it was made, as one line, and frees it.
 * Neither function ends the process. */
void quar_sds_log(const char* file, int line, const char* function, const char* tag,
                  quar_sds_report_t report);

#ifdef __cplusplus
}
#endif

#endif /* QUAR_SDS_H */
