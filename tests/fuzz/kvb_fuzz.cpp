// The compiled-map loader of the map engine: the input is a compiled map
// (*.kvb) as the engine reads it through a run's I/O table.  The first byte
// chooses whether the rest is the whole image, or its body under a header
// made here (magic, version, length and checksum right), so that mutations
// reach the records behind the checksum; a first byte of 3 modulo 4 gives
// the body the version with validation settings.  A map that loads is run once over
// a few records on each input card.
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "fake_io.h"
#include "vorncore.h"
#include "vornmap.h"

namespace {

std::string imageOf(const uint8_t* data, size_t size) {
  if (size == 0 || data[0] % 2 == 0) return std::string(reinterpret_cast<const char*>(data), size);
  const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string image(vorn::kImageMagic, sizeof vorn::kImageMagic);
  auto u16 = [&](uint16_t v) {
    image.push_back(static_cast<char>(v >> 8));
    image.push_back(static_cast<char>(v));
  };
  auto u32 = [&](uint32_t v) {
    u16(static_cast<uint16_t>(v >> 16));
    u16(static_cast<uint16_t>(v));
  };
  u16(data[0] % 4 == 3 ? vorn::kImageVersionValidation : vorn::kImageVersion);
  u16(0);
  u32(static_cast<uint32_t>(body.size()));
  u32(static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
  return image + body;
}

// Map functions answer with their kind's name, as a library would.
int32_t exitProc(IOSTATE*, uint16_t kind, char*, char*, EXIT_CALL_BLOCK* b) {
  if (kind == vorn::FK_RUN) return 0;
  const std::string result = "v" + std::to_string(kind);
  b->pResult = static_cast<char*>(malloc(result.size()));
  memcpy(b->pResult, result.data(), result.size());
  b->dwResultLen = static_cast<uint32_t>(result.size());
  return 1;
}

int32_t goOn(void*, const char*, void*) { return 1; }

bool writesItsInput(const vorn::MapDef& def) {
  for (const vorn::CardDef& out : def.cards)
    for (const vorn::CardDef& in : def.cards)
      if (!out.bInput && in.bInput && out.source == in.source) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string image = imageOf(data, size);
  FakeIO fio;
  fio.files["map.kvb"] = image;
  uint16_t count = 0, rc = 0;
  CARDINFO* cards = GetCardInfo("map.kvb", &count, fio.io(), nullptr, &rc);
  vorn::MapDef def;
  const uint16_t decoded = vorn::DecodeImage(image, def);
  if ((rc == 0) != (decoded == 0) || (rc == 0) != (cards != nullptr)) abort();
  uint16_t loadRc = 0;
  const int64_t h = LoadQuorMap("map.kvb", goOn, nullptr, fio.io(), exitProc, &loadRc);
  if ((h != 0) != (decoded == 0)) abort();
  // A map that waits before it runs is not run: its wait is its setting.
  // Nor is one whose output is one of its inputs: this I/O table writes
  // outputs straight into the names it reads (the launcher writes a shadow
  // and adds it at commit), so the map would read what it writes for ever.
  if (h != 0 && def.dwDelayMs == 0 && !writesItsInput(def)) {
    FakeIO io;
    for (const vorn::CardDef& c : def.cards)
      if (c.bInput) io.files[c.source] = "a|1|x\nb|2|y\nc|3";
    RunQuorMap(h, cards, count, nullptr, -1, io.io(), nullptr, nullptr);
  }
  free(cards);
  UnLoadQuorMap(h, fio.io());
  return 0;
}
