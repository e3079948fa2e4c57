/*
 * Decodes the embedded files into bitmaps and a contributor list, all held in one static `Loaded`.
 * `Load` fills a local set and moves it into `State` only when every step has succeeded, so a
 * failure leaves the earlier state untouched. The accessors hand out references into that state:
 * before a successful `Load` they show default values, and another `Load` would change what they
 * refer to.
 */
#include "desktop/ui/shared/assets/assets.h"

#include <cctype>

#include "core/support/json.h"
#include "core/support/sha256.h"

namespace tovami::ui::assets {
namespace embedded {
extern const std::pair<std::string_view, std::string_view> kFiles[];
extern const std::size_t kFileCount;
}  // namespace embedded

namespace {

struct Loaded {
  ui::Bitmap mark, backdrop, organisation, feishu;
  std::vector<Contributor> contributors;
};

// Created on first use; `Load` is its only writer.
Loaded& State() {
  static Loaded loaded;
  return loaded;
}

// Names match exactly, case included, and the first match wins. The result is a view, valid only
// as long as the bytes behind `files`.
support::Result<std::string_view> Read(const Files& files, const std::string& name) {
  for (const auto& [n, bytes] : files) {
    if (n == name) return bytes;
  }
  return tl::make_unexpected(support::NewError("open " + name + ": file does not exist"));
}

// Both failures get the same prefix, as in "assets: open mark.png: file does not exist".
support::Result<ui::Bitmap> Decode(const Files& files, const std::string& name) {
  auto bytes = Read(files, name);
  if (!bytes) return tl::make_unexpected(support::Wrap("assets", bytes.error()));
  auto image = ui::DecodeImage(*bytes);
  if (!image) return tl::make_unexpected(support::Wrap("assets", image.error()));
  return ui::Bitmap::FromRgba(std::move(*image));
}

// Keys match without regard to case; the last of a repeated key wins.
const support::Json* Field(const support::Json& object, std::string_view key) {
  const support::Json* hit = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string& k = it.key();
    if (k.size() != key.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < k.size() && same; ++i) {
      // The casts matter: `tolower` is undefined for negative values, which a plain char can hold.
      same = std::tolower(static_cast<unsigned char>(k[i])) == std::tolower(static_cast<unsigned char>(key[i]));
    }
    if (same) hit = &it.value();
  }
  return hit;
}

// An absent key and a value of another type both read as empty.
std::string Text(const support::Json& object, std::string_view key) {
  const support::Json* v = Field(object, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace

support::Result<std::vector<Contributor>> LoadContributors(const Files& files) {
  auto text = Read(files, "contributors/contributors.json");
  if (!text) return tl::make_unexpected(support::Wrap("assets", text.error()));
  auto json = support::ParseJson(*text);
  auto fail = [](const std::string& why) {
    return tl::make_unexpected(support::NewError("assets: contributors.json: " + why));
  };
  if (!json) return fail(support::MessageOf(json.error()));
  if (!json->is_object()) return fail("not an object");
  std::vector<Contributor> out;
  const support::Json* list = Field(*json, "contributors");
  // An absent or null list counts as no contributors, not as an error.
  if (!list || list->is_null()) return out;
  if (!list->is_array()) return fail("contributors is not an array");
  for (const auto& entry : *list) {
    if (!entry.is_object()) return fail("a contributor is not an object");
    const std::string login = Text(entry, "login");
    const std::string avatar = Text(entry, "avatar");
    // One bad avatar fails the whole list. The digest covers the encoded bytes and is compared
    // before they reach the decoder; an entry without a digest fails too, since the empty text
    // equals no hex digest.
    auto bytes = Read(files, "contributors/" + avatar);
    if (!bytes) return tl::make_unexpected(support::Wrap("assets", bytes.error()));
    support::Sha256 sha;
    sha.Update(*bytes);
    // Compared byte for byte: an upper-case digest is a mismatch too.
    if (sha.HexDigest() != Text(entry, "avatarSHA256")) {
      return tl::make_unexpected(support::NewError("assets: avatar of " + login + " does not match contributors.json"));
    }
    auto image = ui::DecodeImage(*bytes);
    if (!image) return tl::make_unexpected(support::Wrap("assets", image.error()));
    out.push_back({login, Text(entry, "profile"), ui::Bitmap::FromRgba(std::move(*image))});
  }
  return out;
}

// Copies only the table of views, once; the file contents stay where they are embedded.
const Files& Embedded() {
  static const Files files(embedded::kFiles, embedded::kFiles + embedded::kFileCount);
  return files;
}

support::Err Load() {
  const Files& files = Embedded();
  Loaded loaded;
  // Pairs a file with the field of the local set that receives it.
  struct Item {
    const char* name;
    ui::Bitmap* into;
  };
  for (const Item& item : {Item{"mark.png", &loaded.mark}, Item{"backdrop.jpg", &loaded.backdrop},
                           Item{"organisation.png", &loaded.organisation}, Item{"community.png", &loaded.feishu}}) {
    auto bitmap = Decode(files, item.name);
    if (!bitmap) return bitmap.error();
    *item.into = *bitmap;
  }
  auto contributors = LoadContributors(files);
  if (!contributors) return contributors.error();
  loaded.contributors = std::move(*contributors);
  State() = std::move(loaded);
  return nullptr;
}

const ui::Bitmap& Mark() { return State().mark; }
const ui::Bitmap& Backdrop() { return State().backdrop; }
const ui::Bitmap& OrganisationAvatar() { return State().organisation; }
const ui::Bitmap& FeishuLogo() { return State().feishu; }
// Reads the embedded table directly, so it does not depend on `Load`; empty if the file is absent.
std::string_view MarkPNG() {
  auto bytes = Read(Embedded(), "mark.png");
  return bytes ? *bytes : std::string_view();
}
const std::vector<Contributor>& Contributors() { return State().contributors; }

}  // namespace tovami::ui::assets
