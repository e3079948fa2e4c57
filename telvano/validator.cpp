// JSON Schema validation of structured output: draft 2020-12 by default (core, applicator,
// validation and unevaluated vocabularies), older drafts when "$schema" names them. Only
// references inside the schema resolve; "format" and content keywords are not asserted.
#include <cmath>
#include <map>
#include <regex>
#include <set>
#include <vector>

#include "core/support/text.h"
#include "telvano/schema.h"

namespace tovami::telvano {
namespace {

// Base URI for a root schema that declares no id. With it, "#/$defs/a" resolves to
// "urn:telvano:output#/$defs/a", and the root is found in resources_ like any other named
// resource.
constexpr const char* kResource = "urn:telvano:output";

// The order carries meaning: Modern() and the test for "if" compare with >=, so a new draft has to
// be placed by age.
enum class Draft { K4, K6, K7, K2019, K2020 };

// Lookup ends here for a document that Scan did not register. Nothing is fetched; the URI only
// goes into the message.
Err LoaderRefusal(const std::string& url) {
  return support::NewError("external schema reference is not registered: " + url);
}

// Turns "a%20b" into "a b". A percent sign without two hex digits after it is copied unchanged, so
// "50%" stays "50%", and std::stoi sees nothing but checked digits.
std::string PercentDecode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string StripFragment(const std::string& uri) { return uri.substr(0, uri.find('#')); }

std::string Resolve(const std::string& base, const std::string& ref) {
  if (ref.empty()) return base;
  if (ref[0] == '#') return StripFragment(base) + ref;
  auto colon = ref.find(':');
  auto slash = ref.find('/');
  // A colon before the first slash marks a scheme. In "a/b:c" the slash comes first, so that
  // reference stays relative.
  if (colon != std::string::npos && (slash == std::string::npos || colon < slash)) return ref;  // absolute
  std::string b = StripFragment(base);
  auto scheme = b.find("://");
  if (ref[0] == '/' && scheme != std::string::npos) {
    auto host_end = b.find('/', scheme + 3);
    return b.substr(0, host_end) + ref;
  }
  auto last = b.rfind('/');
  if (last == std::string::npos || (scheme != std::string::npos && last < scheme + 3)) {
    return scheme != std::string::npos ? b + "/" + ref : ref;
  }
  return b.substr(0, last + 1) + ref;
}

// Verdict of one schema on one value, plus the member names and array indices that were evaluated.
// The marks refer to that one value, so outcomes may be merged only when they belong to the same
// value; for a member or element, callers take nothing but ok.
struct Outcome {
  bool ok = true;
  std::set<std::string> props;
  std::set<std::size_t> items;
  bool all_items = false;
  // Leaves ok alone, because the caller decides what a failed part means: one failing anyOf branch
  // need not fail the whole.
  void Merge(const Outcome& o) {
    props.insert(o.props.begin(), o.props.end());
    items.insert(o.items.begin(), o.items.end());
    all_items = all_items || o.all_items;
  }
};

// Compile has to run before Check, since it picks the draft and fills the tables that Lookup
// reads. Those tables hold addresses of nodes inside the schema given to the constructor, so that
// Json must outlive the validator and stay unmodified. scope_, errors_ and depth_ are the running
// state of a check, so one instance serves one check at a time.
class Validator {
 public:
  Validator(const Json& schema) : root_(schema) {}

  Err Compile() {
    draft_ = DraftOf(root_);
    Scan(root_, kResource, true);
    return compile_err_;
  }

  // Evaluation goes on after the first failure, so errors_ can hold several messages; the first
  // five are joined. Clearing both lists lets a second call start fresh, while regex_ is kept
  // because compiled patterns stay valid.
  Err Check(const Json& value) {
    errors_.clear();
    scope_.clear();
    Outcome o = Eval(root_, value, "");
    if (o.ok) return nullptr;
    std::string msg = "output does not match the schema";
    for (std::size_t i = 0; i < errors_.size() && i < 5; ++i) msg += (i ? "; " : ": ") + errors_[i];
    return support::NewError(msg);
  }

 private:
  // Searches for a substring, so the scheme and a trailing "#" make no difference. A missing,
  // non-string or unrecognised "$schema" counts as 2020-12.
  static Draft DraftOf(const Json& s) {
    if (!s.is_object()) return Draft::K2020;
    std::string uri = Str(s, "$schema");
    if (uri.find("draft-04") != std::string::npos) return Draft::K4;
    if (uri.find("draft-06") != std::string::npos) return Draft::K6;
    if (uri.find("draft-07") != std::string::npos) return Draft::K7;
    if (uri.find("2019-09") != std::string::npos) return Draft::K2019;
    return Draft::K2020;
  }
  bool Modern() const { return draft_ >= Draft::K2019; }
  const char* IdKey() const { return draft_ == Draft::K4 ? "id" : "$id"; }

  // Registers ids and anchors from the parent down. base is passed by value, so an id found here
  // changes the base of this node and its descendants but not of its siblings.
  void Scan(const Json& s, std::string base, bool is_root) {
    if (!s.is_object()) return;
    std::string id = Str(s, IdKey());
    // Before 2019-09, an id of the form "#name" names an anchor in the current resource and leaves
    // the base as it is. Those ids go to the else branch; other ids start a new resource.
    if (!id.empty() && !(Modern() == false && id[0] == '#')) {
      base = Resolve(base, id);
      resources_[StripFragment(base)] = &s;
      if (base.find('#') != std::string::npos && base.find('#') + 1 < base.size()) {
        anchors_[StripFragment(base)][base.substr(base.find('#') + 1)] = &s;
      }
    } else if (!id.empty()) {
      anchors_[StripFragment(base)][id.substr(1)] = &s;
    }
    // Needed when the root has no id: without this entry, "#" and "#/..." references would find no
    // resource.
    if (is_root) resources_[StripFragment(base)] = &s;
    base_[&s] = StripFragment(base);
    if (Modern()) {
      if (std::string a = Str(s, "$anchor"); !a.empty()) anchors_[StripFragment(base)][a] = &s;
      if (std::string a = Str(s, "$dynamicAnchor"); !a.empty()) {
        // Goes into both tables: a plain "$ref" treats the name as an ordinary anchor, while the
        // "$dynamicRef" search reads dynamic_.
        anchors_[StripFragment(base)][a] = &s;
        dynamic_[StripFragment(base)][a] = &s;
      }
    }
    // The walk visits only keywords that hold schemas, because an "$id" or "$ref" inside enum or
    // const is data and must not be registered. "items" is listed here for its object form and
    // again below for its array form. Boolean schemas are passed over, as they carry no ids.
    for (const char* k : {"additionalProperties", "additionalItems", "items", "not", "if", "then", "else", "contains",
                          "propertyNames", "unevaluatedItems", "unevaluatedProperties", "contentSchema"}) {
      if (const Json* c = Member(s, k); c != nullptr && c->is_object()) Scan(*c, base, false);
    }
    // These keywords map names to schemas, so the members are scanned and not the map itself. A
    // property that happens to be called "$ref" is therefore not taken for a reference. Name lists
    // under "dependencies" drop out at Scan's first test.
    for (const char* k : {"properties", "patternProperties", "$defs", "definitions", "dependentSchemas", "dependencies"}) {
      if (const Json* c = Member(s, k); c != nullptr && c->is_object()) {
        for (const auto& [_, v] : c->items()) Scan(v, base, false);
      }
    }
    for (const char* k : {"allOf", "anyOf", "oneOf", "prefixItems", "items"}) {
      if (const Json* c = Member(s, k); c != nullptr && c->is_array()) {
        for (const auto& v : *c) Scan(v, base, false);
      }
    }
    // References are only collected here, since one may point at an id or anchor that is
    // registered later. The root call checks them all once its children have returned, and the
    // first that does not resolve becomes the compile error.
    pending_refs_.emplace_back(&s, base);
    if (is_root) {
      for (const auto& [node, b] : pending_refs_) {
        for (const char* k : {"$ref", "$dynamicRef"}) {
          if (const Json* r = Member(*node, k); r != nullptr && r->is_string()) {
            auto target = Lookup(Resolve(b, r->get<std::string>()));
            if (!target && !compile_err_) compile_err_ = support::Wrap("cannot compile the output schema", target.error());
          }
        }
      }
    }
  }

  // The part before "#" selects the resource. The fragment is then empty (the resource itself), an
  // anchor name, or a JSON Pointer starting with "/". For example, "#/$defs/a~1b" steps into
  // "$defs" and then into the member "a/b".
  Result<const Json*> Lookup(const std::string& uri) const {
    std::string doc = StripFragment(uri);
    std::string frag = uri.size() > doc.size() ? PercentDecode(uri.substr(doc.size() + 1)) : "";
    auto it = resources_.find(doc);
    if (it == resources_.end()) return support::Fail(LoaderRefusal(doc));
    const Json* at = it->second;
    if (frag.empty()) return at;
    if (frag[0] != '/') {
      auto a = anchors_.find(doc);
      if (a == anchors_.end() || !a->second.count(frag)) {
        return support::Fail(support::NewError("schema anchor " + support::Quote(frag) + " is not defined"));
      }
      return a->second.at(frag);
    }
    std::size_t start = 1;
    while (true) {
      auto slash = frag.find('/', start);
      std::string seg = frag.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      std::string dec;
      for (std::size_t i = 0; i < seg.size(); ++i) {
        // Both escapes are undone in a single pass, so "~01" gives "~1". Replacing "~0" first and
        // "~1" afterwards would wrongly give "/".
        if (seg[i] == '~' && i + 1 < seg.size() && (seg[i + 1] == '0' || seg[i + 1] == '1')) {
          dec.push_back(seg[i + 1] == '0' ? '~' : '/');
          ++i;
        } else {
          dec.push_back(seg[i]);
        }
      }
      // The contains test has to come first, because operator[] on a const object requires the key
      // to exist. Arrays accept digits only, with an index below their size.
      if (at->is_object() && at->contains(dec)) {
        at = &(*at)[dec];
      } else if (at->is_array() && !dec.empty() && dec.find_first_not_of("0123456789") == std::string::npos &&
                 std::stoul(dec) < at->size()) {
        at = &(*at)[std::stoul(dec)];
      } else {
        return support::Fail(support::NewError("schema reference " + support::Quote(uri) + " does not resolve"));
      }
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    return at;
  }

  // A pointer can lead to a node that Scan never visited, for instance one below an unknown
  // keyword. Such nodes use kResource as their base.
  std::string BaseOf(const Json& s) const {
    auto it = base_.find(&s);
    return it == base_.end() ? kResource : it->second;
  }

  // An empty where stands for the whole value, otherwise it is a path such as "/list/0". Besides
  // marking o, this writes to the shared errors_, which is why Quiet has to cut the list back.
  bool Fail(Outcome& o, const std::string& where, const std::string& what) {
    o.ok = false;
    errors_.push_back((where.empty() ? std::string("at the top") : "at " + where) + ": " + what);
    return false;
  }

  // 3.0 counts as an integer and 3.5 does not. Infinity needs the explicit test, because it equals
  // its own floor.
  static bool IsInteger(const Json& v) {
    if (v.is_number_integer()) return true;
    if (!v.is_number_float()) return false;
    double d = v.get<double>();
    return std::isfinite(d) && std::floor(d) == d;
  }

  static bool TypeMatches(const std::string& t, const Json& v) {
    if (t == "null") return v.is_null();
    if (t == "boolean") return v.is_boolean();
    if (t == "object") return v.is_object();
    if (t == "array") return v.is_array();
    if (t == "string") return v.is_string();
    if (t == "number") return v.is_number();
    if (t == "integer") return IsInteger(v);
    return false;
  }

  // Numbers are compared before types, since the schema went through DecodeJson and holds doubles
  // while the value may hold integers; 1 has to equal 1.0. For objects, equal sizes plus finding
  // each key of a in b prove that the key sets are the same.
  static bool Equal(const Json& a, const Json& b) {
    if (a.is_number() && b.is_number()) return a.get<double>() == b.get<double>();
    if (a.type() != b.type()) return false;
    if (a.is_array()) {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!Equal(a[i], b[i])) return false;
      }
      return true;
    }
    if (a.is_object()) {
      if (a.size() != b.size()) return false;
      for (const auto& [k, v] : a.items()) {
        if (!b.contains(k) || !Equal(v, b[k])) return false;
      }
      return true;
    }
    return a == b;
  }

  // Compiled patterns are cached by their text, as building a std::regex is costly and one pattern
  // may be tried on many members. It searches instead of matching the full text: "b" accepts
  // "abc", because JSON Schema patterns are not anchored.
  bool Matches(const std::string& pattern, const std::string& text) {
    auto it = regex_.find(pattern);
    if (it == regex_.end()) {
      try {
        it = regex_.emplace(pattern, std::regex(pattern, std::regex::ECMAScript)).first;
      } catch (const std::regex_error&) {
        return true;  // a pattern this engine cannot read asserts nothing
      }
    }
    return std::regex_search(text, it->second);
  }

  // Messages from the subschema stay in errors_ with their own path. Callers that get ok == false
  // therefore just clear their own ok and add no second message.
  Outcome Sub(const Json& schema, const Json& value, const std::string& where) {
    std::size_t mark = errors_.size();
    Outcome o = Eval(schema, value, where);
    (void)mark;
    return o;
  }

  // Evaluates without keeping the messages (for anyOf, oneOf, not, if, contains).
  Outcome Quiet(const Json& schema, const Json& value, const std::string& where) {
    std::size_t mark = errors_.size();
    Outcome o = Eval(schema, value, where);
    // Cuts back to the mark instead of clearing, so that messages recorded before this evaluation
    // survive.
    errors_.resize(mark);
    return o;
  }

  Outcome Eval(const Json& s, const Json& v, const std::string& where) {
    Outcome o;
    if (s.is_boolean()) {
      if (!s.get<bool>()) Fail(o, where, "no value is allowed here");
      return o;
    }
    if (!s.is_object()) return o;
    // Ends schemas such as {"$ref": "#"}, which would otherwise evaluate themselves on the same
    // value forever. 200 nested object schemas are allowed and the next one fails. The decrement
    // before the early return keeps the counter balanced.
    if (++depth_ > 200) {
      --depth_;
      Fail(o, where, "schema references nest too deeply");
      return o;
    }
    std::string base = BaseOf(s);
    // scope_ lists the resources entered, outermost first, for "$dynamicRef". Nested schemas of
    // the same resource share one entry, and pushed records whether this call added one, so that
    // pushes and pops stay paired.
    bool pushed = scope_.empty() || scope_.back() != base;
    if (pushed) scope_.push_back(base);
    EvalKeywords(s, v, where, o);
    if (pushed) scope_.pop_back();
    --depth_;
    // A failed schema evaluates nothing as far as its callers are concerned, so its marks must not
    // exempt members or items from the unevaluated keywords.
    if (!o.ok) {
      o.props.clear();
      o.items.clear();
      o.all_items = false;
    }
    return o;
  }

  // The target is evaluated on the same value at the same place, so its marks may be merged. The
  // reference resolves against the base of the schema that contains it, not against that of the
  // schema where evaluation began.
  void Ref(const Json& s, const Json& v, const std::string& where, Outcome& o, const std::string& base) {
    if (const Json* r = Member(s, "$ref"); r != nullptr && r->is_string()) {
      auto target = Lookup(Resolve(base, r->get<std::string>()));
      if (!target) {
        Fail(o, where, support::MessageOf(target.error()));
        return;
      }
      Outcome sub = Eval(**target, v, where);
      if (!sub.ok) o.ok = false;
      else o.Merge(sub);
    }
    if (const Json* r = Member(s, "$dynamicRef"); draft_ == Draft::K2020 && r != nullptr && r->is_string()) {
      std::string uri = Resolve(base, r->get<std::string>());
      auto target = Lookup(uri);
      if (!target) {
        Fail(o, where, support::MessageOf(target.error()));
        return;
      }
      const Json* chosen = *target;
      auto hash = uri.find('#');
      std::string name = hash == std::string::npos ? "" : uri.substr(hash + 1);
      // The search applies only if the target found so far declares this very name as its
      // "$dynamicAnchor". Then the outermost resource in scope_ wins: with scope_ = [A, B] and
      // "node" declared in both, "#node" used inside B evaluates A's schema. That is how A can
      // extend a recursive schema B.
      if (!name.empty() && Str(**target, "$dynamicAnchor") == name) {
        for (const auto& res : scope_) {
          auto d = dynamic_.find(res);
          if (d != dynamic_.end() && d->second.count(name)) {
            chosen = d->second.at(name);
            break;
          }
        }
      }
      Outcome sub = Eval(*chosen, v, where);
      if (!sub.ok) o.ok = false;
      else o.Merge(sub);
    }
  }

  // The unevaluated keywords have to stay last, because they read the marks that references,
  // Arrays, Objects, the combinators and if/then/else leave in o. A new keyword that applies
  // subschemas to the same value belongs above them.
  void EvalKeywords(const Json& s, const Json& v, const std::string& where, Outcome& o) {
    std::string base = BaseOf(s);
    if (Member(s, "$ref") != nullptr && !Modern()) {
      Ref(s, v, where, o, base);  // older drafts ignore the siblings of a reference
      return;
    }
    Ref(s, v, where, o, base);

    if (const Json* t = Member(s, "type")) {
      bool ok = false;
      if (t->is_string()) ok = TypeMatches(t->get<std::string>(), v);
      else if (t->is_array()) {
        for (const auto& e : *t) ok = ok || (e.is_string() && TypeMatches(e.get<std::string>(), v));
      }
      if (!ok) Fail(o, where, "value is not of type " + JsonText(*t));
    }
    if (const Json* e = Member(s, "enum"); e != nullptr && e->is_array()) {
      bool ok = false;
      for (const auto& x : *e) ok = ok || Equal(x, v);
      if (!ok) Fail(o, where, "value is not one of " + JsonText(*e));
    }
    // Member returns a pointer even when the member holds null, so "const": null is enforced and
    // not taken for absent.
    if (const Json* c = Member(s, "const"); c != nullptr && draft_ != Draft::K4) {
      if (!Equal(*c, v)) Fail(o, where, "value is not " + JsonText(*c));
    }
    // Keywords for one type say nothing about values of another: "maxLength" does not reject a
    // number.
    if (v.is_number()) Numbers(s, v.get<double>(), where, o);
    if (v.is_string()) {
      std::size_t len = support::CodePointCount(v.get_ref<const std::string&>());
      if (const Json* m = Member(s, "maxLength"); m != nullptr && m->is_number() && len > m->get<double>()) {
        Fail(o, where, "string is longer than " + JsonText(*m));
      }
      if (const Json* m = Member(s, "minLength"); m != nullptr && m->is_number() && len < m->get<double>()) {
        Fail(o, where, "string is shorter than " + JsonText(*m));
      }
      if (const Json* p = Member(s, "pattern"); p != nullptr && p->is_string()) {
        if (!Matches(p->get<std::string>(), v.get<std::string>())) Fail(o, where, "string does not match " + JsonText(*p));
      }
    }
    if (v.is_array()) Arrays(s, v, where, o);
    if (v.is_object()) Objects(s, v, where, o);

    // allOf keeps the messages of a failed part, while a failed branch of anyOf or oneOf is normal
    // and stays quiet. No loop stops early: oneOf needs the exact count, and each passing branch
    // may add marks.
    for (const char* k : {"allOf", "anyOf", "oneOf"}) {
      const Json* list = Member(s, k);
      if (list == nullptr || !list->is_array()) continue;
      std::string key = k;
      int passed = 0;
      std::size_t mark = errors_.size();
      Outcome merged;
      for (const auto& sub : *list) {
        Outcome r = key == "allOf" ? Sub(sub, v, where) : Quiet(sub, v, where);
        if (r.ok) {
          ++passed;
          merged.Merge(r);
        }
      }
      if (key == "allOf" && passed != static_cast<int>(list->size())) o.ok = false;
      if (key == "anyOf" && passed == 0) Fail(o, where, "value matches none of anyOf");
      if (key == "oneOf" && passed != 1) {
        Fail(o, where, "value matches " + std::to_string(passed) + " of oneOf, not exactly one");
      }
      if (key != "allOf") (void)mark;
      o.Merge(merged);
    }
    if (const Json* n = Member(s, "not")) {
      if (Quiet(*n, v, where).ok) Fail(o, where, "value matches the schema under not");
    }
    // A condition that does not hold is no error, hence Quiet. If it holds, its marks count even
    // when there is no "then". Without "if", both "then" and "else" are ignored.
    if (const Json* i = Member(s, "if"); i != nullptr && draft_ >= Draft::K7) {
      Outcome cond = Quiet(*i, v, where);
      if (cond.ok) {
        o.Merge(cond);
        if (const Json* t = Member(s, "then")) {
          Outcome r = Sub(*t, v, where);
          if (!r.ok) o.ok = false;
          else o.Merge(r);
        }
      } else if (const Json* e = Member(s, "else")) {
        Outcome r = Sub(*e, v, where);
        if (!r.ok) o.ok = false;
        else o.Merge(r);
      }
    }
    if (Modern()) {
      if (v.is_array()) {
        if (const Json* u = Member(s, "unevaluatedItems"); u != nullptr && !o.all_items) {
          for (std::size_t i = 0; i < v.size(); ++i) {
            if (o.items.count(i)) continue;
            if (!Sub(*u, v[i], where + "/" + std::to_string(i)).ok) o.ok = false;
          }
          // Tells an enclosing schema that the whole array has been covered, so that its own
          // "unevaluatedItems" does not check the elements again.
          o.all_items = true;
        }
      }
      if (v.is_object()) {
        // Take allOf: [{"properties": {"a": true}}] with "unevaluatedProperties": false and the
        // value {"a": 1, "b": 2}. allOf has already merged "a" into o.props, so only "b" is
        // refused.
        if (const Json* u = Member(s, "unevaluatedProperties")) {
          for (const auto& [k, x] : v.items()) {
            if (o.props.count(k)) continue;
            if (!Sub(*u, x, where + "/" + k).ok) o.ok = false;
            o.props.insert(k);
          }
        }
      }
    }
  }

  void Numbers(const Json& s, double x, const std::string& where, Outcome& o) {
    auto num = [&](const char* k) -> const Json* {
      const Json* m = Member(s, k);
      return m != nullptr && m->is_number() ? m : nullptr;
    };
    if (const Json* m = num("multipleOf"); m != nullptr && m->get<double>() > 0) {
      // Decimal fractions are inexact in binary: 0.3 / 0.1 gives 2.9999999999999996, which the
      // tolerance accepts as 3, while 0.35 / 0.1 is about 0.5 away from a whole number and fails.
      // The tolerance grows with the quotient, and a quotient that overflows counts as no
      // multiple.
      double q = x / m->get<double>();
      if (!std::isfinite(q) || std::fabs(q - std::round(q)) > 1e-9 * std::max(1.0, std::fabs(q))) {
        Fail(o, where, "value is not a multiple of " + JsonText(*m));
      }
    }
    bool ex_max = false, ex_min = false;
    // In draft 4 the exclusive keywords are booleans that sharpen "maximum" and "minimum":
    // "maximum": 10 with "exclusiveMaximum": true refuses 10. Later drafts make them limits of
    // their own, checked independently.
    if (draft_ == Draft::K4) {
      const Json* a = Member(s, "exclusiveMaximum");
      const Json* b = Member(s, "exclusiveMinimum");
      ex_max = a != nullptr && a->is_boolean() && a->get<bool>();
      ex_min = b != nullptr && b->is_boolean() && b->get<bool>();
    } else {
      if (const Json* m = num("exclusiveMaximum"); m != nullptr && x >= m->get<double>()) {
        Fail(o, where, "value is not below " + JsonText(*m));
      }
      if (const Json* m = num("exclusiveMinimum"); m != nullptr && x <= m->get<double>()) {
        Fail(o, where, "value is not above " + JsonText(*m));
      }
    }
    if (const Json* m = num("maximum"); m != nullptr && (ex_max ? x >= m->get<double>() : x > m->get<double>())) {
      Fail(o, where, "value is above the maximum " + JsonText(*m));
    }
    if (const Json* m = num("minimum"); m != nullptr && (ex_min ? x <= m->get<double>() : x < m->get<double>())) {
      Fail(o, where, "value is below the minimum " + JsonText(*m));
    }
  }

  void Arrays(const Json& s, const Json& v, const std::string& where, Outcome& o) {
    double n = static_cast<double>(v.size());
    if (const Json* m = Member(s, "maxItems"); m != nullptr && m->is_number() && n > m->get<double>()) {
      Fail(o, where, "array has more than " + JsonText(*m) + " items");
    }
    if (const Json* m = Member(s, "minItems"); m != nullptr && m->is_number() && n < m->get<double>()) {
      Fail(o, where, "array has fewer than " + JsonText(*m) + " items");
    }
    if (const Json* u = Member(s, "uniqueItems"); u != nullptr && u->is_boolean() && u->get<bool>()) {
      for (std::size_t i = 0; i < v.size(); ++i) {
        for (std::size_t j = i + 1; j < v.size(); ++j) {
          if (Equal(v[i], v[j])) {
            Fail(o, where, "array items " + std::to_string(i) + " and " + std::to_string(j) + " are equal");
            // Leaves both loops, so an array with many duplicates yields one message.
            i = j = v.size();
          }
        }
      }
    }
    std::size_t prefix = 0;
    const Json* tuple = Modern() ? Member(s, "prefixItems") : Member(s, "items");
    if (tuple != nullptr && tuple->is_array()) {
      for (std::size_t i = 0; i < v.size() && i < tuple->size(); ++i) {
        if (!Sub((*tuple)[i], v[i], where + "/" + std::to_string(i)).ok) o.ok = false;
        o.items.insert(i);
      }
      // May exceed the length of the array, in which case the loop over the remaining items does
      // not run.
      prefix = tuple->size();
    }
    const Json* rest = nullptr;
    if (Modern()) rest = Member(s, "items");
    else if (tuple != nullptr && tuple->is_array()) rest = Member(s, "additionalItems");
    else rest = Member(s, "items");
    if (rest != nullptr && (rest->is_object() || rest->is_boolean())) {
      for (std::size_t i = prefix; i < v.size(); ++i) {
        if (!Sub(*rest, v[i], where + "/" + std::to_string(i)).ok) o.ok = false;
      }
      o.all_items = true;
    }
    if (const Json* c = Member(s, "contains"); c != nullptr && draft_ != Draft::K4) {
      std::size_t hits = 0;
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (Quiet(*c, v[i], where + "/" + std::to_string(i)).ok) {
          ++hits;
          o.items.insert(i);
        }
      }
      // At least one match is required by default, so an empty array fails "contains" unless
      // "minContains" lowers the limit to 0.
      double lo = 1, hi = INFINITY;
      if (Modern()) {
        if (const Json* m = Member(s, "minContains"); m != nullptr && m->is_number()) lo = m->get<double>();
        if (const Json* m = Member(s, "maxContains"); m != nullptr && m->is_number()) hi = m->get<double>();
      }
      if (hits < lo) Fail(o, where, "array holds too few matching items");
      if (hits > hi) Fail(o, where, "array holds too many matching items");
    }
  }

  void Objects(const Json& s, const Json& v, const std::string& where, Outcome& o) {
    double n = static_cast<double>(v.size());
    if (const Json* m = Member(s, "maxProperties"); m != nullptr && m->is_number() && n > m->get<double>()) {
      Fail(o, where, "object has more than " + JsonText(*m) + " members");
    }
    if (const Json* m = Member(s, "minProperties"); m != nullptr && m->is_number() && n < m->get<double>()) {
      Fail(o, where, "object has fewer than " + JsonText(*m) + " members");
    }
    if (const Json* r = Member(s, "required"); r != nullptr && r->is_array()) {
      for (const auto& k : *r) {
        if (k.is_string() && !v.contains(k.get<std::string>())) Fail(o, where, "missing member " + JsonText(k));
      }
    }
    auto requires_all = [&](const std::string& k, const Json& list) {
      for (const auto& d : list) {
        if (d.is_string() && !v.contains(d.get<std::string>())) {
          Fail(o, where, "member " + support::Quote(k) + " needs member " + JsonText(d));
        }
      }
    };
    if (const Json* dr = Member(s, "dependentRequired"); Modern() && dr != nullptr && dr->is_object()) {
      for (const auto& [k, list] : dr->items()) {
        if (v.contains(k) && list.is_array()) requires_all(k, list);
      }
    }
    if (const Json* ds = Member(s, "dependentSchemas"); Modern() && ds != nullptr && ds->is_object()) {
      for (const auto& [k, sub] : ds->items()) {
        if (!v.contains(k)) continue;
        Outcome r = Sub(sub, v, where);
        if (!r.ok) o.ok = false;
        else o.Merge(r);
      }
    }
    // The older keyword mixes both forms: a list names required members, anything else is a schema
    // for the whole object. Marks are not merged, because these drafts do not evaluate the
    // unevaluated keywords.
    if (const Json* dep = Member(s, "dependencies"); !Modern() && dep != nullptr && dep->is_object()) {
      for (const auto& [k, d] : dep->items()) {
        if (!v.contains(k)) continue;
        if (d.is_array()) requires_all(k, d);
        else if (!Sub(d, v, where).ok) o.ok = false;
      }
    }
    const Json* props = Member(s, "properties");
    const Json* patterns = Member(s, "patternProperties");
    const Json* extra = Member(s, "additionalProperties");
    // A member has to satisfy its "properties" entry and each pattern that matches its name.
    // "additionalProperties" sees only names matched by neither: with {"a": ...} under
    // "properties" and false here, {"a": 1, "b": 2} fails at "/b".
    for (const auto& [k, x] : v.items()) {
      bool matched = false;
      std::string at = where + "/" + k;
      if (props != nullptr && props->is_object() && props->contains(k)) {
        matched = true;
        if (!Sub((*props)[k], x, at).ok) o.ok = false;
      }
      if (patterns != nullptr && patterns->is_object()) {
        for (const auto& [p, sub] : patterns->items()) {
          if (!Matches(p, k)) continue;
          matched = true;
          if (!Sub(sub, x, at).ok) o.ok = false;
        }
      }
      if (!matched && extra != nullptr) {
        if (!Sub(*extra, x, at).ok) o.ok = false;
        matched = true;
      }
      if (matched) o.props.insert(k);
    }
    if (const Json* names = Member(s, "propertyNames"); names != nullptr && draft_ != Draft::K4) {
      for (const auto& [k, _] : v.items()) {
        // The name is wrapped as a JSON string, so string keywords such as "pattern" and
        // "maxLength" apply to it.
        if (!Sub(*names, Json(k), where + "/" + k).ok) o.ok = false;
      }
    }
  }

  const Json& root_;
  Draft draft_ = Draft::K2020;
  std::map<std::string, const Json*> resources_;
  // Keyed by the resource URI without its fragment and then by anchor name, so two resources may
  // use the same name.
  std::map<std::string, std::map<std::string, const Json*>> anchors_;
  std::map<std::string, std::map<std::string, const Json*>> dynamic_;
  // Keyed by node address, so looking up a copy of a schema node would miss its entry.
  std::map<const Json*, std::string> base_;
  std::vector<std::pair<const Json*, std::string>> pending_refs_;
  std::vector<std::string> scope_;
  std::vector<std::string> errors_;
  std::map<std::string, std::regex> regex_;
  Err compile_err_;
  int depth_ = 0;
};

}  // namespace

// Writing the schema out and decoding it again gives the validator a private copy with a checked
// depth and numbers held as doubles. copy is declared before v and so outlives the pointers v
// keeps into it. Compile errors are returned before the value is looked at.
Err ValidateOutput(const Json& schema, const Json& value) {
  std::string text = JsonText(schema);
  if (text.empty()) return support::NewError("the output schema cannot be written as JSON");
  auto copy = DecodeJson(text);
  if (!copy) return copy.error();
  if (!copy->is_object() && !copy->is_boolean()) return support::NewError("the output schema is not a JSON Schema");
  Validator v(*copy);
  if (Err err = v.Compile()) return err;
  return v.Check(value);
}

}  // namespace tovami::telvano
