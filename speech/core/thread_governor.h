// The threads of a model whose caller left the count to the engine. ggml's workers spin at the
// barrier after every node, so a graph on more threads than there are free processors waits,
// node after node, for a thread another program holds; before each graph the count is lowered
// to the processors other programs leave free (at least one thread), and raised again when
// they go.
#pragma once

#include "ggml-backend.h"

namespace speech {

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
