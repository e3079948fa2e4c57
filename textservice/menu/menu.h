// The candidate menu of a composition: slots fetched from the pinyin engine in batches, each
// with its text, engine index and runtime metadata, reordered once per build, and the paging
// state of one row or an expanded grid of up to six rows.
#pragma once

#include <cstddef>
#include <cstdint>

#include "textservice/pinyin/keyboard_abi.h"

extern "C" {

using TovamiMenuMetadataFn = int (*)(void* context, RimeSessionId session, std::uint64_t index,
                                     TovamiCandidateMetadata* out);
using TovamiMenuRankFn = int (*)(void* context, const char* const* texts, std::uint64_t n, const unsigned char* flags,
                                 std::uint64_t* order);

// The three arrays run in parallel and are owned by the record, which tovami_menu_dispose
// releases. Reordering must move a slot's text, index and metadata together.
struct TovamiMenu {
  char** texts;
  // Needed to address the engine, because after a build a slot's position may differ from its
  // engine index.
  std::uint64_t* engineIndices;
  TovamiCandidateMetadata* metadata;
  std::uint64_t count;
  // Engine index at which the next batch starts; reordering does not affect it.
  std::uint64_t nextIndex;
  std::uint64_t pageSize;
  std::uint64_t page;
  // An absolute slot number, not a column: the first slot of page 1 is 3 when pageSize is 3.
  std::uint64_t selection;
  // Page number shown in the grid's first row.
  std::uint64_t topRow;
  // Set when a batch comes back shorter than asked; after that, load no longer calls the engine.
  std::uint32_t exhausted;
  std::uint32_t grid;
  // Kept for loads after the build, so the function and its context must stay valid as long as the
  // menu may load.
  TovamiMenuMetadataFn metadataCallback;
  void* metadataContext;
};

int tovami_menu_load(TovamiMenu* menu, const RimeApi* api, RimeSessionId session, std::uint64_t wanted);
int tovami_menu_build_typed(TovamiMenu* menu, const RimeApi* api, RimeSessionId session, std::uint64_t pageSize,
                            TovamiMenuRankFn rank, void* rankContext, TovamiMenuMetadataFn metadata,
                            void* metadataContext);
int tovami_menu_build_fused(TovamiMenu* menu, const RimeApi* api, RimeSessionId session, std::uint64_t pageSize,
                            TovamiMenuMetadataFn metadata, void* metadataContext);
int tovami_menu_build(TovamiMenu* menu, const RimeApi* api, RimeSessionId session, std::uint64_t pageSize,
                      TovamiMenuRankFn rank, void* rankContext);
std::uint64_t tovami_menu_visible_count(const TovamiMenu* menu);
std::uint64_t tovami_menu_row_count(const TovamiMenu* menu);
int tovami_menu_prepare(TovamiMenu* menu, const RimeApi* api, RimeSessionId session);
int tovami_menu_turn(TovamiMenu* menu, const RimeApi* api, RimeSessionId session, int direction);
int tovami_menu_move(TovamiMenu* menu, int direction);
int tovami_menu_grid(TovamiMenu* menu, const RimeApi* api, RimeSessionId session, int on);
int tovami_menu_engine_index(const TovamiMenu* menu, std::uint64_t column, std::uint64_t row, int grid,
                             std::uint64_t* out);
// Takes 1 to 27 strictly increasing slots starting with slot 0, all ordinary and with the same
// non-empty span, while the first page is current, the selection is 0 and the grid is closed.
int tovami_menu_order_slots(TovamiMenu* menu, const std::uint64_t* slots, std::uint64_t n, const std::uint64_t* order);
int tovami_menu_promote_slots(TovamiMenu* menu, const std::uint64_t* slots, std::uint64_t n, std::uint64_t k);
void tovami_menu_dispose(TovamiMenu* menu);
}
