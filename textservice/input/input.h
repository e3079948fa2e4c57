// The key rules of the text service: a Windows key turned into a key symbol with modifiers,
// the Shift tap detector, the Caps Lock language and how a key is classified and fed to the
// pinyin engine. Plain functions; the only state is the record passed in.
#pragma once

#include <cstdint>

extern "C" {

struct TovamiShiftState {
  std::int32_t down;
  std::int32_t armed;
  std::int32_t side;
  double time;
};

int tovami_shift_transition(TovamiShiftState* state, int isShift, int down, int side, int chorded, int repeat,
                            double now);
void tovami_shift_interrupt(TovamiShiftState* state);
void tovami_shift_reset(TovamiShiftState* state);
int tovami_caps_lock_language(int capsLockToggled);
int tovami_key_action(std::int32_t keysym, std::uint32_t modifiers, int englishMode);
std::int32_t tovami_key_normalize(std::int32_t keysym, std::uint32_t modifiers, int englishMode);
}

namespace tovami::textservice {

inline constexpr std::uint32_t kShiftMask = 0x1, kControlMask = 0x4, kAltMask = 0x8, kSuperMask = 0x4000000;

struct NativeKey {
  std::int32_t keysym = -1;
  std::uint32_t modifiers = 0;
  std::uint32_t shiftSide = 0;
  bool shiftKey = false;
  bool capsLockKey = false;
  bool repeat = false;
};

struct TypingCommand {
  std::uint32_t kind = 0;
  NativeKey key;
  std::uint64_t candidate = 0;
  std::uint64_t revision = 0;
};

// What the layout offers windowsKey: the side of a Shift key from its scan code, and the
// character a key types (exactly one UTF-16 unit written gives 1).
struct KeyLayout {
  std::uint32_t (*shiftFromScan)(std::uint32_t scan, void* layout) = nullptr;
  int (*toUnicode)(std::uint32_t vk, std::uint32_t scan, const unsigned char* state, char16_t* buffer, int units,
                   void* layout) = nullptr;
  void* layout = nullptr;
};

NativeKey windowsKey(std::uint32_t vk, std::intptr_t lParam, const unsigned char state[256], const KeyLayout& layout);

}  // namespace tovami::textservice
