// The threads of a model on the CPU, whether the caller gave their count or left it to the
// engine: the count is a ceiling. ggml's workers spin at the barrier after every node, so a
// graph on more threads than there are free processors waits, node after node, for a thread
// another program holds; before each graph the count is lowered to the processors other
// programs leave free (at least one thread), and raised again when they go.
#pragma once

#include "ggml-backend.h"
#include "ggml-cpu.h"

namespace speech {

// A pool of `threads` workers set on the CPU backend `backend`, governed from now on with
// `threads` as its ceiling. While a graph runs on all the threads, each with a processor other
// programs leave free (until its first look the governor takes them to be, as for the count),
// the workers poll a few milliseconds for the next graph: a token step's graphs follow each
// other sooner than sleeping workers wake. Otherwise the graphs run on a second pool of as
// many workers, the governor's own, which sleep on a condition as each graph ends: polling
// workers, those beyond a lowered count too, would hold the processors the count gives way to.
// Pausing the returned pool (ggml_threadpool_pause, as each request ends) puts every worker to
// sleep until the next graph. The caller frees the pool after the backend, and stops governing
// the backend before freeing it. Null when the threads cannot start.
ggml_threadpool* start_governed_pool(ggml_backend_t backend, int threads);

// From now on each graph on `backend` (a CPU backend whose pool has `most` threads) runs on
// that count, at least 1 and at most `most`, looked at every 100 ms at most.
void govern_threads(ggml_backend_t backend, int most);
// Between graphs: puts a backend of start_governed_pool back on the pool it returned, and frees
// the governor's own.
void stop_governing(ggml_backend_t backend);
// Called before every graph computed on `backend`; nothing for a backend not governed.
void before_compute(ggml_backend_t backend);
// The count a governed backend runs its next graph on; 0 when it is not governed.
int governed_threads(ggml_backend_t backend);
// While some of a governed backend's threads are lent elsewhere (a codec decoding beside the
// model on a pool of its own), its graphs run on at most `cap` threads, however free the
// processors; 0 lifts the cap. Takes effect at once. False for a backend not governed, whose
// count the caller sets itself.
bool cap_threads(ggml_backend_t backend, int cap);
// The count for `most` threads when other programs keep `busy` of the `usable` processors busy.
int threads_beside(double busy, int usable, int most);

}  // namespace speech
