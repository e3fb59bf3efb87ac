// The module table: native service modules loaded by name from the "cpath"
// search pattern. Loaded libraries and their entries stay until exit.
#ifndef ORVANE_MODULE_H
#define ORVANE_MODULE_H

#include "orvane.h"

extern "C" {

// One loaded module. Entries of the table never change once published.
struct orvane_module {
  const char *name;  // the table's own copy of the module name
  void *module;      // dynamic-loader handle
  orvane_dl_create create;
  orvane_dl_init init;  // never null for a published entry
  orvane_dl_release release;
  orvane_dl_signal signal;
};

// Most modules a process loads.
constexpr int MAX_MODULE_TYPE = 32;

// Creates the table with a private copy of the search pattern. Once, at start-up.
void orvane_module_init(const char *path);
// The module called name, loaded on first use; null when it cannot be
// found, lacks its init entry point, or the table is full.
struct orvane_module *orvane_module_query(const char *name);
// Adds a record the caller filled itself. Refused (standard-error line,
// table unchanged) when the name is already loaded or the table is full.
void orvane_module_insert(struct orvane_module *mod);

// The module's create entry point, or the all-ones pointer without one.
void *orvane_module_instance_create(struct orvane_module *m);
// The module's init entry point; 0 means success.
int orvane_module_instance_init(struct orvane_module *m, void *inst, orvane_context *ctx,
                                const char *parm);
// The module's release entry point, when it has one.
void orvane_module_instance_release(struct orvane_module *m, void *inst);
// The module's signal entry point, when it has one.
void orvane_module_instance_signal(struct orvane_module *m, void *inst, int signal);
}

#endif
