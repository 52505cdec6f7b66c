/* The C client: drives the transfer server through the flat interface
 * pelto.common alone, with flat objects of its own. */
#ifndef PELTO_EXAMPLE_C_CLIENT_H
#define PELTO_EXAMPLE_C_CLIENT_H

#include "job.h"

#ifdef __cplusplus
extern "C" {
#endif

#define C_CLIENT_NAME "c-client"

/* Runs the whole job against the server that pelto_transfer__connect reaches
 * and fills report; returns 0 when every step happened as expected. Every
 * unexpected step is printed and counted in report->failures. */
int c_client_run(const job_options* options, job_report* report);

#ifdef __cplusplus
}
#endif

#endif /* PELTO_EXAMPLE_C_CLIENT_H */
