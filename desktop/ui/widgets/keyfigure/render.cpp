#include "desktop/ui/widgets/keyfigure/render.h"

#include <string>
#include <vector>

#include "desktop/ui/widgets/keyfigure/keys.h"
#include "desktop/ui/widgets/keyfigure/motion.h"

namespace tovami::ui::keyfigure {

namespace tk = platform::ui;

namespace {

// Hands the renderer's premultiplied RGBA to the toolkit converted once to its own layout.
class ToolkitSink final : public iso::BitmapSink {
 public:
  void Create(const iso::Image& img) override { bitmap_ = tk::Bitmap::FromPremultiplied(img.width, img.height, Bytes(img)); }
  void Update(const iso::Image& img) override { bitmap_.UpdatePremultiplied(img.width, img.height, Bytes(img)); }
  const tk::Bitmap& Bitmap() const { return bitmap_; }

 private:
  static std::vector<std::uint8_t> Bytes(const iso::Image& img) {
    std::vector<std::uint8_t> out(std::size_t(img.width) * std::size_t(img.height) * 4);
    iso::ToCairoARGB32(img, out.data(), img.width * 4);
    return out;
  }
  tk::Bitmap bitmap_;
};

ToolkitSink& Sink() {
  static ToolkitSink sink;
  return sink;
}

}  // namespace

Colors ColorsOf(const theme::Tokens& t) {
  iso::Tokens k;
  k.Dark = t.Dark;
  k.Card = t.Card;
  k.CardBorder = t.CardBorder;
  k.Text = t.Text;
  k.Faint = t.Faint;
  k.Accent = t.Accent;
  k.AccentInk = t.AccentInk;
  k.Shade = t.Shade;
  k.PillSurface = t.PillSurface;
  return ColorsOf(k);
}

Picture& ProgramPicture() {
  static Picture p(Sink());
  // Bands over the processors this process may run on (the canvas caps them at 8).
  static const bool banded = (p.Canvas().SetProcessors(tk::UsableProcessors()), true);
  (void)banded;
  return p;
}

const tk::Bitmap& ProgramBitmap() { return Sink().Bitmap(); }

tk::Element Render(tk::Frame& f, const copy::Catalog& catalog, std::string_view labelKey, std::string_view keyId,
                   std::int64_t dipMoment, const theme::Tokens& tokens, std::int64_t pressMoment) {
  std::string platform = KeyboardOf(keyId);
  const Key* chosen = Shows(keyId) ? KeyOf(platform, keyId) : nullptr;
  if (platform.empty()) platform = "darwin";
  const iso::Pt target = chosen ? chosen->Center() : iso::Pt{kDeckCenter.x, kDeckCenter.y};
  tk::Element e = f.Box();
  e.Fill().Clip().Background(tokens.Card).AccessibleRole(tk::Role::Image).AccessibleName(catalog.Text(labelKey));
  Frame fr;
  fr.ink = ColorsOf(tokens);
  fr.platform = platform;
  fr.chosen = chosen ? std::string(keyId) : std::string();
  fr.at = PoseOf(e, target, dipMoment, pressMoment);
  e.Paint([fr](tk::Painter& painter, tk::Size size) {
    ProgramPicture().Show(size.w, size.h, painter.Scale(), fr);
    painter.DrawBitmap(ProgramBitmap(), {0, 0, size.w, size.h});
  });
  return e;
}

}  // namespace tovami::ui::keyfigure
