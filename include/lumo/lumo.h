/*
 * liblumo: a client library for the CDDB protocol.
 *
 * Include this header to get the whole public API. Link with
 * `pkg-config --cflags --libs lumo`.
 */
#ifndef LUMO_H
#define LUMO_H

#include "lumo_conn.h"
#include "lumo_disc.h"
#include "lumo_error.h"
#include "lumo_export.h"
#include "lumo_lib.h"
#include "lumo_regex.h"
#include "lumo_site.h"
#include "lumo_track.h"
#include "lumo_types.h"
#include <lumo/lumo_version.h>
#include "ll.h"

#endif /* LUMO_H */
