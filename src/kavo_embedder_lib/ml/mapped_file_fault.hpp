#pragma once
// What the daemon says when a file it maps is cut short under it.
//
// The runtime maps the data files of saved graphs and reads the weights in
// place. Those pages belong to the file: when someone truncates the file
// (an in-place copy or restore over the cache), the next read of a page past
// the new end raises SIGBUS, and no code can make up the bytes that are gone.
// The cache keeps that from happening on its own (its files are read-only and
// replaced only by deletion), so this is the last word when someone writes
// over one anyway: one line on standard error naming the mapping, then the
// signal's default action ends the process (a supervisor restarts it, and the
// next start finds the entry damaged, discards it and loads the model file).
// Going on instead would answer with vectors computed from bytes that no
// longer exist.
namespace kavo::ml {

// Installs the handler once per process; later calls do nothing.
void report_faults_on_mapped_files();

}  // namespace kavo::ml
