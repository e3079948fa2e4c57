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
// `threads` as its ceiling. Its workers sleep on a condition as soon as a graph ends: one that
// spun on for the next graph would hold a processor the count gives way to, and beside other
// programs spinners compete for the processors the next graph needs. The caller frees the pool
// after the backend, and stops governing the backend before freeing it. Null when the threads
// cannot start.
ggml_threadpool* start_governed_pool(ggml_backend_t backend, int threads);

// From now on each graph on `backend` (a CPU backend whose pool has `most` threads) runs on
// that count, at least 1 and at most `most`, looked at every 100 ms at most.
void govern_threads(ggml_backend_t backend, int most);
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
