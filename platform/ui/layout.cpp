// Flex layout of the element tree, text measured with pango, and hit testing.
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/ui/node.h"

namespace tovami::platform::ui {
namespace {

// Turns an element tree into boxes on a surface and answers questions about the result. Layout
// first resolves inherited text styles down the tree and builds a Pango layout for each text node,
// then arranges boxes from the root, measuring children as it goes, and finally places the
// overlays. The boxes, the id-to-node map and the Pango layouts it leaves behind are what HitTest,
// IndexAt, CharacterBounds and TextLines read, so these answer for the latest Layout run. Sizes
// are floats in surface units, and Pango's integer units are converted at each call.
constexpr float kInf = std::numeric_limits<float>::infinity();

float Hor(const Edges& e) { return e.left + e.right; }
float Ver(const Edges& e) { return e.top + e.bottom; }

// Joins the features with commas, the list form that Pango's font features attribute takes; an
// empty list gives an empty string.
std::string FeatureString(const std::vector<std::string>& features) {
  std::string out;
  for (const auto& f : features) {
    if (!out.empty()) out += ",";
    out += f;
  }
  return out;
}

PangoFontDescription* Describe(const std::string& family, float size, int weight) {
  PangoFontDescription* d = pango_font_description_new();
  pango_font_description_set_family(d, family.c_str());
  // An absolute size is in device units rather than points, so the font size shares the scale of
  // the boxes and no DPI factor enters.
  pango_font_description_set_absolute_size(d, static_cast<double>(size) * PANGO_SCALE);
  pango_font_description_set_weight(d, static_cast<PangoWeight>(weight));
  return d;
}

// A layout of plain text with attributes only: never markup, whatever the text holds.
PangoLayout* MakeLayout(std::string_view text, const ResolvedText& st, const std::vector<Frame::Span>* spans) {
  // The caller owns the returned layout and must unref it: nodes do so through FreeLayout,
  // MeasureTextRaw directly.
  PangoLayout* layout = pango_layout_new(static_cast<PangoContext*>(SharedPangoContext()));
  pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
  PangoFontDescription* d = Describe(st.family, st.size, st.weight);
  pango_layout_set_font_description(layout, d);
  pango_font_description_free(d);
  PangoAttrList* attrs = pango_attr_list_new();
  if (!st.features.empty()) {
    pango_attr_list_insert(attrs, pango_attr_font_features_new(FeatureString(st.features).c_str()));
  }
  if (st.line_height > 0) {
    pango_attr_list_insert(attrs, pango_attr_line_height_new_absolute(static_cast<int>(st.line_height * PANGO_SCALE)));
  }
  if (spans) {
    // Attribute ranges are byte offsets that run on from span to span, so they fit only while the
    // span texts, joined in order, are the text itself. Spans of 2 and 3 bytes cover 0 to 2 and 2
    // to 5. A span without a colour still moves the offset on.
    unsigned at = 0;
    for (const auto& sp : *spans) {
      const unsigned end = at + static_cast<unsigned>(sp.text.size());
      if (sp.color) {
        // Multiplying by 257 spreads 8 bits over Pango's 16: 255 becomes 65535 and 0 stays 0.
        PangoAttribute* fg = pango_attr_foreground_new(sp.color->r * 257, sp.color->g * 257, sp.color->b * 257);
        fg->start_index = at;
        fg->end_index = end;
        pango_attr_list_insert(attrs, fg);
        // Pango's alpha values start at 1, so a fully transparent colour is raised from 0 to 1.
        PangoAttribute* alpha = pango_attr_foreground_alpha_new(static_cast<guint16>(std::max(1, sp.color->a * 257)));
        alpha->start_index = at;
        alpha->end_index = end;
        pango_attr_list_insert(attrs, alpha);
      }
      at = end;
    }
  }
  pango_layout_set_attributes(layout, attrs);
  // The layout holds its own reference to the list, so only ours is dropped here.
  pango_attr_list_unref(attrs);
  if (st.single_line) {
    pango_layout_set_single_paragraph_mode(layout, TRUE);
  }
  // Breaks between words, and inside a word only when it is too wide for a line by itself.
  pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  switch (st.align) {
    case TextAlign::Start: pango_layout_set_alignment(layout, PANGO_ALIGN_LEFT); break;
    case TextAlign::Center: pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER); break;
    case TextAlign::End: pango_layout_set_alignment(layout, PANGO_ALIGN_RIGHT); break;
  }
  return layout;
}

// Sets the layout's wrap width as a side effect, so the width left behind is that of the latest
// measurement; Arrange sets the final one. Sizes are rounded up, so a box made from them is not
// narrower than the text: 41.2 becomes 42.
Size LayoutSize(PangoLayout* layout, float width, bool single_line) {
  if (single_line || !std::isfinite(width)) {
    pango_layout_set_width(layout, -1);
  } else {
    // At least 1, because Pango reads a negative width as no wrapping at all, and padding or
    // margins can use up the room.
    pango_layout_set_width(layout, static_cast<int>(std::max(1.0f, width) * PANGO_SCALE));
  }
  PangoRectangle logical;
  pango_layout_get_extents(layout, nullptr, &logical);
  return {std::ceil(static_cast<float>(logical.width) / PANGO_SCALE),
          std::ceil(static_cast<float>(logical.height) / PANGO_SCALE)};
}

// Does one layout run over a surface. Resolve has to visit a tree before anything measures it,
// since it builds the text layouts and empties the size caches. Measure and Content then call each
// other to find sizes from the leaves up, while Arrange hands out final boxes from the top down.
struct Layouter {
  Surface::Impl& s;

  void Resolve(Node& n, const ResolvedText& inherited) {
    ResolvedText st = inherited;
    const TextProps& p = n.text_props;
    if (p.color) st.color = *p.color;
    if (p.size) st.size = *p.size;
    if (p.weight) st.weight = *p.weight;
    if (p.family) st.family = *p.family;
    if (p.features) st.features = *p.features;
    if (p.single_line) st.single_line = *p.single_line;
    if (p.line_height) st.line_height = *p.line_height;
    if (p.align) st.align = *p.align;
    n.style = st;
    // Cached sizes are keyed by available width alone, so they have to go whenever style or
    // content may have changed.
    n.measured.clear();
    if (n.kind == kText) {
      FreeLayout(n);
      // An empty text with a placeholder is laid out as the placeholder, so it also takes the
      // placeholder's size.
      const std::string shown = n.text.empty() && !n.placeholder.empty() ? n.placeholder : n.text;
      n.layout = MakeLayout(shown, st, n.spans.empty() ? nullptr : &n.spans);
    }
    ResolvedText down = st;
    down.single_line = st.single_line;
    for (auto& c : n.children) Resolve(*c, down);
  }

  // Size of what lies inside the padding, for the given inner width, which may be infinite.
  // Absolute children are left out and so never enlarge their parent.
  Size Content(Node& n, float inner) {
    switch (n.kind) {
      case kText:
        return LayoutSize(static_cast<PangoLayout*>(n.layout), inner, n.style.single_line);
      case kIcon:
        return {n.icon_size, n.icon_size};
      case kImage: {
        const float bw = n.bitmap.empty() ? 0.0f : static_cast<float>(n.bitmap.Width());
        const float bh = n.bitmap.empty() ? 0.0f : static_cast<float>(n.bitmap.Height());
        return {bw, bh};
      }
      default:
        break;
    }
    float w = 0, h = 0;
    std::vector<Node*> flow;
    for (auto& c : n.children) {
      if (!c->absolute) flow.push_back(c.get());
    }
    if (n.grid_columns > 0) {
      const int cols = n.grid_columns;
      std::vector<float> cw(static_cast<std::size_t>(cols), 0);
      float rows_h = 0, row_h = 0;
      for (std::size_t i = 0; i < flow.size(); ++i) {
        Size cs = Measure(*flow[i], kInf);
        auto& col = cw[i % static_cast<std::size_t>(cols)];
        col = std::max(col, cs.w + Hor(flow[i]->margin));
        row_h = std::max(row_h, cs.h + Ver(flow[i]->margin));
        // A row closes at its last column or at the last item. Five items in two columns close
        // rows after items 1, 3 and 4, counted from 0.
        if (i % static_cast<std::size_t>(cols) == static_cast<std::size_t>(cols - 1) || i + 1 == flow.size()) {
          rows_h += row_h + (rows_h > 0 ? n.grid_row_gap : 0);
          row_h = 0;
        }
      }
      for (float c : cw) w += c;
      w += n.grid_col_gap * static_cast<float>(cols - 1);
      return {w, rows_h};
    }
    // The empty check matters: size() is unsigned, so 0 - 1 would wrap round to a huge gap.
    const float gaps = flow.empty() ? 0 : n.gap * static_cast<float>(flow.size() - 1);
    if (n.direction == kColumn) {
      for (Node* c : flow) {
        // Children of a column are measured at the width they can really have, so wrapped text
        // reports the height of all its lines.
        Size cs = Measure(*c, inner - Hor(c->margin));
        w = std::max(w, cs.w + Hor(c->margin));
        h += cs.h + Ver(c->margin);
      }
      return {w, h + gaps};
    }
    if (n.wrap && std::isfinite(inner)) {
      float line_w = 0, line_h = 0, total_h = 0, max_w = 0;
      for (Node* c : flow) {
        Size cs = Measure(*c, kInf);
        const float cw = cs.w + Hor(c->margin);
        // The line_w test keeps an item wider than the room on a line of its own instead of
        // opening an empty line before it. With room 130, gap 8 and three items of 60, two fit
        // (128) and the third would reach 196, so it wraps. ArrangeWrap breaks by the same rule;
        // change both together, or the measured height no longer fits the lines.
        if (line_w > 0 && line_w + n.gap + cw > inner) {
          total_h += line_h + n.gap;
          max_w = std::max(max_w, line_w);
          line_w = 0;
          line_h = 0;
        }
        line_w += (line_w > 0 ? n.gap : 0) + cw;
        line_h = std::max(line_h, cs.h + Ver(c->margin));
      }
      max_w = std::max(max_w, line_w);
      return {max_w, total_h + line_h};
    }
    std::vector<Item> items;
    // Two sums are kept: `w` adds up natural widths and is what the row asks for, while `used`
    // starts from each item's basis, as Arrange does, to tell whether the row must shrink.
    float used = gaps;
    for (Node* c : flow) {
      Size cs = Measure(*c, kInf);
      w += cs.w + Hor(c->margin);
      h = std::max(h, cs.h + Ver(c->margin));
      items.push_back({c, c->basis >= 0 ? c->basis : cs.w, 0});
      used += items.back().main + Hor(c->margin);
    }
    // Too wide for its room: the items shrink as they will when arranged, and the row takes the
    // height they have then (a text that wraps takes all its lines).
    if (std::isfinite(inner) && used > inner + 0.5f) {
      Flex(items, inner - used, false);
      h = 0;
      for (const Item& it : items) h = std::max(h, Measure(*it.n, it.main).h + Ver(it.n->margin));
    }
    return {w + gaps, h};
  }

  // Border-box size for an available border-box width.
  Size Measure(Node& n, float avail) {
    // Parents measure the same child several times in one run, so results are kept per available
    // width. Anything that changes a node's size limits must happen before it is first measured,
    // or the old size comes back from here.
    for (const auto& [a, size] : n.measured) {
      if (a == avail || (std::isinf(a) && std::isinf(avail))) return size;
    }
    const float pw = Hor(n.padding), ph = Ver(n.padding);
    // A negative width or height means unset. A set width wins over the available one, and
    // otherwise max_w caps it.
    float outer = n.width >= 0 ? n.width : std::min(avail, n.max_w);
    const float inner = outer - pw;
    Size c = Content(n, inner);
    // With only one side set, the other follows the bitmap's proportions: 200 x 100 at width 50
    // without padding becomes 50 x 25. Empty bitmaps are skipped, which also avoids dividing by
    // zero.
    if (n.kind == kImage && c.w > 0 && c.h > 0) {
      if (n.width >= 0 && n.height < 0) c = {n.width - pw, (n.width - pw) * c.h / c.w};
      if (n.height >= 0 && n.width < 0) c = {(n.height - ph) * c.w / c.h, n.height - ph};
    }
    float w = n.width >= 0 ? n.width : c.w + pw;
    float h = n.height >= 0 ? n.height : c.h + ph;
    // std::clamp needs its low bound not above the high one; raising the maximum to the minimum
    // ensures that and lets the minimum win when they conflict.
    w = std::clamp(w, n.min_w, std::max(n.min_w, n.max_w));
    h = std::clamp(h, n.min_h, std::max(n.min_h, n.max_h));
    Size out{w, h};
    n.measured.emplace_back(avail, out);
    return out;
  }

  // A child on its way through Flex. `main` is its size along the parent's direction without
  // margins; `cross` is filled in only for columns.
  struct Item {
    Node* n;
    float main, cross;
  };

  // Shares out free space along the main axis.
  static void Flex(std::vector<Item>& items, float free, bool column) {
    // Growth is shared by `grow` alone: 90 free over grow 1 and 2 adds 30 and 60. If no item
    // grows, the space is left over for justification.
    if (free > 0) {
      float total = 0;
      for (auto& it : items) total += it.n->grow;
      if (total > 0) {
        for (auto& it : items) it.main += free * it.n->grow / total;
      }
    } else if (free < 0) {
      float total = 0;
      // Shrinking is weighted by size as well, so large items give up more. Items of 100 and 300
      // with shrink 1 that are 40 over lose 10 and 30.
      for (auto& it : items) total += it.n->shrink * it.main;
      if (total > 0) {
        for (auto& it : items) it.main = std::max(0.0f, it.main + free * it.n->shrink * it.main / total);
      }
    }
    // Limits apply after sharing, and what a limit holds back is not shared out again, so the
    // sizes need not add up to the room.
    for (auto& it : items) {
      const float lo = column ? it.n->min_h : it.n->min_w;
      const float hi = column ? it.n->max_h : it.n->max_w;
      it.main = std::clamp(it.main, lo, std::max(lo, hi));
    }
  }

  void Arrange(Node& n, Rect box) {
    // The box has to be stored before the children are handled, because Offset reads its height.
    // Entering the node in the map here is what lets overlays and the later queries find it.
    n.box = box;
    s.node_map[n.id] = &n;
    auto st = s.states.find(n.id);
    if (st != s.states.end()) st->second.bounds = box;
    const Rect inner{box.x + n.padding.left, box.y + n.padding.top,
                     std::max(0.0f, box.w - Hor(n.padding)), std::max(0.0f, box.h - Ver(n.padding))};
    if (n.kind == kText) {
      auto* layout = static_cast<PangoLayout*>(n.layout);
      if (n.style.single_line) {
        // Measured without a width first, to learn whether the text fits; it is ellipsized only
        // when over by more than half a unit, so rounding alone does not cut it.
        pango_layout_set_width(layout, -1);
        Size natural = LayoutSize(layout, kInf, true);
        if (natural.w > inner.w + 0.5f) {
          pango_layout_set_width(layout, static_cast<int>(inner.w * PANGO_SCALE));
          pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
        } else if (n.style.align != TextAlign::Start) {
          // Pango aligns within the layout's width, so centred or end-aligned text needs one even
          // when it fits.
          pango_layout_set_width(layout, static_cast<int>(inner.w * PANGO_SCALE));
        }
      } else {
        // Measuring may have left another wrap width on the layout, so the final one is set here.
        pango_layout_set_width(layout, static_cast<int>(std::max(1.0f, inner.w) * PANGO_SCALE));
      }
    }
    std::vector<Node*> flow, placed;
    for (auto& c : n.children) (c->absolute ? placed : flow).push_back(c.get());
    // Absolute children move with the content; they are placed once the offset is known.
    float scroll = 0;
    const auto place = [&] {
      for (Node* c : placed) {
        Size cs = Measure(*c, inner.w);
        // Positions count from the border box, not from inside the padding, and the scroll offset
        // is taken off.
        Arrange(*c, {box.x + c->abs_at.x, box.y + c->abs_at.y - scroll, cs.w, cs.h});
      }
    };
    if (flow.empty()) {
      scroll = Offset(n, Ver(n.padding));
      place();
      return;
    }
    if (n.grid_columns > 0) {
      scroll = Offset(n, GridExtent(n, inner, flow) + Ver(n.padding));
      place();
      ArrangeGrid(n, inner, flow, scroll);
      return;
    }
    const bool column = n.direction == kColumn;
    const float gaps = n.gap * static_cast<float>(flow.size() - 1);
    if (!column && n.wrap) {
      place();
      ArrangeWrap(n, inner, flow);
      return;
    }
    std::vector<Item> items;
    float used = gaps;
    for (Node* c : flow) {
      const Align a = c->align_self.value_or(n.align_items);
      Item it{c, 0, 0};
      if (column) {
        const float room = inner.w - Hor(c->margin);
        // A stretched child without a set width fills the room within its limits. Any other keeps
        // its measured width, cut to the room but not below its minimum.
        const float cw = (a == Align::Stretch && c->width < 0)
                             ? std::clamp(room, c->min_w, std::max(c->min_w, c->max_w))
                             : std::min(Measure(*c, room).w, std::max(room, c->min_w));
        it.cross = cw;
        // Height is measured at the width just chosen, since wrapped text grows taller as it
        // narrows.
        it.main = c->basis >= 0 ? c->basis : Measure(*c, cw).h;
        used += it.main + Ver(c->margin);
      } else {
        it.main = c->basis >= 0 ? c->basis : Measure(*c, kInf).w;
        used += it.main + Hor(c->margin);
      }
      items.push_back(it);
    }
    const float space = column ? inner.h : inner.w;
    // Children of a scroll area keep their sizes instead of flexing; what does not fit is reached
    // by scrolling.
    if (n.scrolls) {
      scroll = Offset(n, used + Ver(n.padding));
    } else {
      Flex(items, space - used, column);
    }
    place();
    // Added up afresh, because Flex and its limits have changed the sizes.
    float total = gaps;
    for (auto& it : items) total += it.main + (column ? Ver(it.n->margin) : Hor(it.n->margin));
    float cursor = 0, between = n.gap;
    const float left = space - total;
    if (left > 0 && !n.scrolls) {
      switch (n.justify) {
        case Justify::Start: break;
        case Justify::Center: cursor = left / 2; break;
        case Justify::End: cursor = left; break;
        case Justify::SpaceBetween:
          // The remainder goes into the gaps: 60 left over among three items with gap 10 makes
          // each gap 40. A single item stays at the start.
          if (items.size() > 1) between += left / static_cast<float>(items.size() - 1);
          break;
      }
    }
    for (auto& it : items) {
      Node* c = it.n;
      const Align a = c->align_self.value_or(n.align_items);
      if (column) {
        const float room = inner.w - Hor(c->margin);
        float x = inner.x + c->margin.left;
        if (a == Align::Center) x += (room - it.cross) / 2;
        if (a == Align::End) x += room - it.cross;
        const float y = inner.y + cursor + c->margin.top - scroll;
        Arrange(*c, {x, y, it.cross, it.main});
        cursor += it.main + Ver(c->margin) + between;
      } else {
        const float room = inner.h - Ver(c->margin);
        // The row's final item width decides the height here, so text that was shrunk gets room
        // for its extra lines.
        float h = (a == Align::Stretch && c->height < 0)
                      ? std::clamp(room, c->min_h, std::max(c->min_h, c->max_h))
                      : Measure(*c, it.main).h;
        float y = inner.y + c->margin.top;
        if (a == Align::Center) y += (room - h) / 2;
        if (a == Align::End) y += room - h;
        Arrange(*c, {inner.x + cursor + c->margin.left, y - scroll, it.main, h});
        cursor += it.main + Hor(c->margin) + between;
      }
    }
  }

  // A scroll area's offset, kept within what its content can scroll whatever moved it: the
  // wheel, a resize, content that shrank or a section that was left scrolled.
  float Offset(Node& n, float extent) {
    if (!n.scrolls) return 0;
    n.content_extent = extent;
    auto& st = s.State(n.id);
    // With content 900 high in a box of 600 the offset stays within 0 to 300, so a stored 450
    // becomes 300; content shorter than the box gives 0. The clamped value is written back to the
    // state.
    st.scroll = std::clamp(st.scroll, 0.0f, std::max(0.0f, extent - n.box.h));
    return st.scroll;
  }

  float GridExtent(Node& n, Rect inner, const std::vector<Node*>& flow) {
    const std::size_t cols = static_cast<std::size_t>(n.grid_columns);
    // Gaps come off before the width is divided: 320 with three columns and gap 10 gives (320 -
    // 20) / 3 = 100. ArrangeGrid uses the same formula and row heights, and they must agree for
    // the extent to match what is placed.
    const float cw = (inner.w - n.grid_col_gap * static_cast<float>(cols - 1)) / static_cast<float>(cols);
    float y = 0;
    for (std::size_t row = 0; row * cols < flow.size(); ++row) {
      float row_h = 0;
      for (std::size_t c = 0; c < cols && row * cols + c < flow.size(); ++c) {
        Node* k = flow[row * cols + c];
        row_h = std::max(row_h, Measure(*k, cw - Hor(k->margin)).h + Ver(k->margin));
      }
      y += row_h + (row > 0 ? n.grid_row_gap : 0);
    }
    return y;
  }

  void ArrangeWrap(Node& n, Rect inner, const std::vector<Node*>& flow) {
    float x = 0, y = 0, line_h = 0;
    for (Node* c : flow) {
      // Items keep their natural size here; nothing grows, shrinks or is justified.
      Size cs = Measure(*c, kInf);
      const float cw = cs.w + Hor(c->margin);
      if (x > 0 && x + n.gap + cw > inner.w) {
        x = 0;
        y += line_h + n.gap;
        line_h = 0;
      }
      if (x > 0) x += n.gap;
      Arrange(*c, {inner.x + x + c->margin.left, inner.y + y + c->margin.top, cs.w, cs.h});
      x += cw;
      line_h = std::max(line_h, cs.h + Ver(c->margin));
    }
  }

  void ArrangeGrid(Node& n, Rect inner, const std::vector<Node*>& flow, float scroll) {
    const std::size_t cols = static_cast<std::size_t>(n.grid_columns);
    // Columns share the width equally, as a settings grid does.
    const float cw = (inner.w - n.grid_col_gap * static_cast<float>(cols - 1)) / static_cast<float>(cols);
    float y = 0;
    for (std::size_t row = 0; row * cols < flow.size(); ++row) {
      float row_h = 0;
      for (std::size_t c = 0; c < cols && row * cols + c < flow.size(); ++c) {
        Node* k = flow[row * cols + c];
        row_h = std::max(row_h, Measure(*k, cw - Hor(k->margin)).h + Ver(k->margin));
      }
      // A second pass over the row, because each cell is stretched to the height of the tallest,
      // which is known only now.
      for (std::size_t c = 0; c < cols && row * cols + c < flow.size(); ++c) {
        Node* k = flow[row * cols + c];
        const float x = inner.x + static_cast<float>(c) * (cw + n.grid_col_gap);
        Arrange(*k, {x + k->margin.left, inner.y + y + k->margin.top - scroll, cw - Hor(k->margin),
                     row_h - Ver(k->margin)});
      }
      y += row_h + n.grid_row_gap;
    }
  }

  void PlaceOverlay(Node& o) {
    // Without a target in the map, the overlay is placed against the whole surface.
    Rect t{0, 0, s.size.w, s.size.h};
    auto target = s.node_map.find(o.overlay_target);
    if (target != s.node_map.end()) t = target->second->box;
    // Must come before Measure, which would otherwise cache a size without the target's width.
    if (o.min_target_width) o.min_w = std::max(o.min_w, t.w);
    Size size = Measure(o, s.size.w);
    // Anchors number a 3 x 3 grid by rows, the remainder giving left, middle or right and the
    // quotient top, middle or bottom. Anchor 7 is bottom middle: a target at x 100, 80 wide, gives
    // ax 140. An overlay 60 wide whose own anchor is 1, top middle, then starts at 110 before
    // margins.
    const float ax = t.x + t.w * static_cast<float>(o.overlay_at % 3) / 2;
    const float ay = t.y + t.h * static_cast<float>(o.overlay_at / 3) / 2;
    float x = ax - size.w * static_cast<float>(o.overlay_own % 3) / 2 + o.margin.left - o.margin.right;
    float y = ay - size.h * static_cast<float>(o.overlay_own / 3) / 2 + o.margin.top - o.margin.bottom;
    x = std::clamp(x, 0.0f, std::max(0.0f, s.size.w - size.w));
    // Hung under its target but too tall for the room below: above the target when it fits there.
    if (o.overlay_at / 3 == 2 && o.overlay_own / 3 == 0 && y + size.h > s.size.h && t.y - size.h - o.margin.top >= 0) {
      y = t.y - size.h - o.margin.top;
    }
    Arrange(o, {x, y, size.w, size.h});
  }
};

// Finds the deepest node under the point, trying later siblings first so that the last one wins
// where they overlap. An exiting or pass-through node takes its whole subtree out of the search.
bool Hit(const Node& n, Point p, std::uint64_t* out) {
  if (n.exiting || n.pass_through) return false;
  const bool inside = n.box.Contains(p);
  if ((n.clip_x || n.clip_y || n.scrolls) && !inside) return false;
  // Children are tried before the node's own box counts, since without clipping they may lie
  // outside it.
  for (auto it = n.children.rbegin(); it != n.children.rend(); ++it) {
    if (Hit(**it, p, out)) return true;
  }
  if (inside) {
    *out = n.id;
    return true;
  }
  return false;
}

}  // namespace

// One context for all layouts, made on first use and kept for the life of the process. Hinting is
// off, so glyph advances are not rounded to whole pixels.
void* SharedPangoContext() {
  static PangoContext* context = [] {
    PangoFontMap* map = pango_cairo_font_map_get_default();
    PangoContext* c = pango_font_map_create_context(map);
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    pango_cairo_context_set_font_options(c, options);
    cairo_font_options_destroy(options);
    return c;
  }();
  return context;
}

// Clears the pointer as well, so a second call does nothing and the queries see that there is no
// layout.
void FreeLayout(Node& n) {
  if (n.layout) {
    g_object_unref(static_cast<PangoLayout*>(n.layout));
    n.layout = nullptr;
  }
}

// Measures as a single line without rounding up, unlike LayoutSize, and leaves line height at the
// default of ResolvedText.
Size MeasureTextRaw(std::string_view text, const TextStyle& style) {
  ResolvedText st;
  st.family = style.family;
  st.size = style.size;
  st.weight = style.weight;
  st.features = style.features;
  st.single_line = true;
  PangoLayout* layout = MakeLayout(text, st, nullptr);
  PangoRectangle logical;
  pango_layout_get_extents(layout, nullptr, &logical);
  g_object_unref(layout);
  return {static_cast<float>(logical.width) / PANGO_SCALE, static_cast<float>(logical.height) / PANGO_SCALE};
}

void Layout(Surface::Impl& s) {
  Layouter l{s};
  // The map holds plain pointers to nodes, so entries from an earlier tree must go before new ones
  // are added.
  s.node_map.clear();
  ResolvedText base;
  base.color = s.theme.text;
  base.size = s.theme.font_size;
  base.family = s.theme.font_family;
  base.features = s.theme.font_features;
  l.Resolve(*s.tree, base);
  for (auto& o : s.overlays) l.Resolve(*o, base);
  l.Arrange(*s.tree, {0, 0, s.size.w, s.size.h});
  // Overlays come after the tree because they look up their target's box in the map. They are
  // placed in order, so one can also hang on a node of an earlier overlay.
  for (auto& o : s.overlays) l.PlaceOverlay(*o);
}

// Overlays are tried from the last to the first and before the tree; 0 means that nothing was hit.
std::uint64_t HitTest(const Surface::Impl& s, Point p, bool) {
  std::uint64_t out = 0;
  for (auto it = s.overlays.rbegin(); it != s.overlays.rend(); ++it) {
    if (Hit(**it, p, &out)) return out;
  }
  if (s.tree && Hit(*s.tree, p, &out)) return out;
  return 0;
}

// Turns a surface point into a byte offset in the text shown, or nothing when the id is unknown or
// its node has no text layout.
std::optional<std::size_t> IndexAt(const Surface::Impl& s, std::uint64_t id, Point p) {
  auto it = s.node_map.find(id);
  if (it == s.node_map.end() || !it->second->layout) return std::nullopt;
  const Node& n = *it->second;
  int index = 0, trailing = 0;
  pango_layout_xy_to_index(static_cast<PangoLayout*>(n.layout),
                           static_cast<int>((p.x - n.box.x - n.padding.left) * PANGO_SCALE),
                           static_cast<int>((p.y - n.box.y - n.padding.top) * PANGO_SCALE), &index, &trailing);
  const char* text = pango_layout_get_text(static_cast<PangoLayout*>(n.layout));
  const char* at = text + index;
  // Pango names the character under the point and how many characters to step over to reach its
  // far edge. Stepping by whole characters keeps the offset off the middle of a sequence: the
  // right half of a leading two-byte letter gives 2.
  for (int i = 0; i < trailing && *at; ++i) at = g_utf8_next_char(at);
  return static_cast<std::size_t>(at - text);
}

// Here `offset` counts characters, not the bytes IndexAt returns. An offset equal to the length is
// accepted and gives the position after the last character; a negative or larger one gives
// nothing.
std::optional<Rect> Surface::CharacterBounds(std::uint64_t id, int offset) const {
  auto it = impl_->node_map.find(id);
  if (it == impl_->node_map.end() || !it->second->layout || offset < 0) return std::nullopt;
  const Node& n = *it->second;
  auto* layout = static_cast<PangoLayout*>(n.layout);
  const char* text = pango_layout_get_text(layout);
  const glong count = g_utf8_strlen(text, -1);
  if (offset > count) return std::nullopt;
  const int index = static_cast<int>(g_utf8_offset_to_pointer(text, offset) - text);
  PangoRectangle pos;
  pango_layout_index_to_pos(layout, index, &pos);
  const float x = n.box.x + n.padding.left + static_cast<float>(pos.x) / PANGO_SCALE;
  const float y = n.box.y + n.padding.top + static_cast<float>(pos.y) / PANGO_SCALE;
  return Rect{x, y, std::abs(static_cast<float>(pos.width)) / PANGO_SCALE, static_cast<float>(pos.height) / PANGO_SCALE};
}

// Each pair is a line's start and end in characters, end exclusive, after wrapping at the arranged
// width. Pango counts bytes, hence the conversion. Line breaks belong to no line: "aé", a newline
// and "b" give 0 to 2 and 3 to 4.
std::vector<std::pair<int, int>> Surface::TextLines(std::uint64_t id) const {
  std::vector<std::pair<int, int>> out;
  auto it = impl_->node_map.find(id);
  if (it == impl_->node_map.end() || !it->second->layout) return out;
  auto* layout = static_cast<PangoLayout*>(it->second->layout);
  const char* text = pango_layout_get_text(layout);
  for (GSList* l = pango_layout_get_lines_readonly(layout); l; l = l->next) {
    const auto* line = static_cast<PangoLayoutLine*>(l->data);
    const int from = static_cast<int>(g_utf8_pointer_to_offset(text, text + line->start_index));
    const int to = static_cast<int>(g_utf8_pointer_to_offset(text, text + line->start_index + line->length));
    out.emplace_back(from, to);
  }
  return out;
}

}  // namespace tovami::platform::ui
