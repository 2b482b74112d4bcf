// A map run as a launcher worker holds it while it runs: the request in the
// thread's general slot, its run record with cards, card states and I/O
// slots, and the watch table that names the watch's component.
#pragma once

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lnchglob.h"
#include "quorcard.h"

namespace crashtest {

struct Card {
  bool input;
  uint16_t kind;
  const char* source;
  const char* masked;  // display form, or null
  bool open;           // the card's I/O slot is open
};

// One run record with its cards.
struct MapRun {
  MAPSTORUN* record = static_cast<MAPSTORUN*>(std::calloc(1, sizeof(MAPSTORUN)));
  std::vector<CARDINFO> cards;
  std::vector<CARDSTATE> states;
  std::vector<IOSLOT> slots;
  std::vector<CARDALIAS> aliases;
  IOSTATE io{};

  MapRun(const char* map, const std::vector<Card>& list, uint16_t exitKind = 0, uint16_t cleanup = 0)
      : cards(list.size()), states(list.size()), slots(list.size() + 1), aliases(list.size()) {
    std::snprintf(record->szMapPath, sizeof record->szMapPath, "%s", map);
    int inputs = 0;
    for (size_t c = 0; c < list.size(); ++c) {
      CARDINFO& ci = cards[c];
      std::memset(&ci, 0, sizeof ci);
      ci.wAdapter = list[c].kind;
      std::snprintf(ci.szSource, sizeof ci.szSource, "%s", list[c].source);
      if (list[c].masked) {
        aliases[c].pszMasked = const_cast<char*>(list[c].masked);
        ci.pResourceInfo = &aliases[c];
      }
      if (list[c].input) ++inputs;
      // Every card has been opened once; only the open ones still are.
      states[c].nSlot = static_cast<int32_t>(c + 1);
      slots[c + 1].bClosed = list[c].open ? 0 : 1;
    }
    io.pSlots = slots.data();
    io.wSlots = static_cast<uint16_t>(slots.size());
    record->loadOptions.pCards = cards.data();
    record->loadOptions.nCards = static_cast<int32_t>(cards.size());
    record->nInputCards = inputs;
    record->pCardStates = states.data();
    record->pIOState = &io;
    record->wExitKind = exitKind;
    record->wCleanup = cleanup;
  }
  ~MapRun() { std::free(record); }
  MapRun(const MapRun&) = delete;
  MapRun& operator=(const MapRun&) = delete;
};

// Two watches whose components the report names.
inline void loadWatches() {
  static EVENT_TRIGGER watches[2];
  static EVENT_TRIGGER* cell = watches;
  std::snprintf(watches[0].szComponent, sizeof watches[0].szComponent, "%s", "intake");
  std::snprintf(watches[1].szComponent, sizeof watches[1].szComponent, "%s", "orders");
  se.pWatches = &cell;
  se.dwWatchCount = 2;
}

// The request of watch 1 run by the calling thread, linked to its run.
inline void claim(THREADPARAM& request, MapRun& run) {
  request.nWatch = 1;
  request.tidWorker = static_cast<uint64_t>(pthread_self());
  request.pMapRun = run.record;
  run.record->pThreadParam = &request;
}

}  // namespace crashtest
