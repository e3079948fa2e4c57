// Edit safety: whether a field may take the service's text (not read-only, not a password or
// PIN field, a transitory field only with an input scope), whether the composition is still the
// one the service left, and the range reads and guarded writes its edits use.
#include "textservice/service/edit_safety.h"

#include "platform/tsf/tsf_system.h"
#include "textservice/service/service.h"

namespace tovami::textservice {

// Decides whether a field may be edited, confirms that the composition is still as it was left,
// and reads or replaces its text. The other functions here read through readRange, which works on
// a clone so the caller's range stays put, and appends to its output, so text already there counts
// towards the limit. It fails once the output reaches kMaxReadUnits, leaving the partial text in
// place. Ranges and interfaces obtained here are released before returning.
bool readRange(TfEditCookie ec, ITfRange* range, std::u16string& out) {
  ITfRange* cursor = nullptr;
  if (!range || FAILED(range->Clone(&cursor)) || !cursor) return false;
  WCHAR chunk[4096];
  bool ok = true;
  for (;;) {
    ULONG got = 0;
    if (FAILED(cursor->GetText(ec, TF_TF_MOVESTART, chunk, 4096, &got))) {
      ok = false;
      break;
    }
    if (got == 0) break;
    out.append(chunk, got);
    if (out.size() >= kMaxReadUnits) {
      ok = false;
      break;
    }
  }
  cursor->Release();
  return ok;
}

bool compositionText(TfEditCookie ec, ITfComposition* composition, std::u16string& out) {
  ITfRange* range = nullptr;
  if (!composition || FAILED(composition->GetRange(&range)) || !range) return false;
  // readRange appends, so old contents would otherwise end up in front of the composition's text.
  out.clear();
  bool ok = readRange(ec, range, out);
  range->Release();
  return ok;
}

bool setRangeText(TfEditCookie ec, ITfComposition* composition, const std::u16string& expected,
                  const std::u16string& replacement) {
  ITfRange* range = nullptr;
  if (FAILED(composition->GetRange(&range)) || !range) return false;
  std::u16string now;
  bool ok = readRange(ec, range, now);
  // Text that cannot be read in full or has changed since is left as it is.
  if (ok && now == expected)
    range->SetText(ec, 0, replacement.data(), static_cast<LONG>(replacement.size()));
  range->Release();
  return true;
}

bool Service::safe(TfEditCookie ec, ITfRange* range) {
  TS_STATUS status{};
  if (!context_ || FAILED(context_->GetStatus(&status)) || (status.dwDynamicFlags & TS_SD_READONLY)) return false;
  if (HWND focus = GetFocus()) {
    WCHAR name[65] = {};
    int n = GetClassNameW(focus, name, 65);
    std::u16string cls(name, n > 0 ? static_cast<std::size_t>(n) : 0);
    // Window class names ignore case, so "Edit" and "RICHEDIT50W" have to match the lowercase
    // names below.
    for (auto& c : cls)
      if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    auto style = static_cast<DWORD>(GetWindowLongPtrW(focus, GWL_STYLE));
    bool locked = style & (ES_PASSWORD | ES_READONLY);
    if (cls == u"edit" && locked) return false;
    // A rich edit is decided by its style alone, while an unlocked plain edit still goes on to the
    // input scope check.
    if (cls == u"richedit50w") return !locked;
  }
  ITfProperty* property = nullptr;
  if (FAILED(context_->GetProperty(GUID_PROP_INPUTSCOPE, &property)) || !property) return false;
  VARIANT value;
  VariantInit(&value);
  HRESULT hr = property->GetValue(ec, range, &value);
  property->Release();
  if (FAILED(hr)) return false;
  bool transitory = status.dwStaticFlags & TS_SS_TRANSITORY;
  // A field without an input scope is accepted unless its context is transitory.
  if (value.vt != VT_UNKNOWN || !value.punkVal) {
    VariantClear(&value);
    return !transitory;
  }
  ITfInputScope* scope = nullptr;
  hr = value.punkVal->QueryInterface(IID_ITfInputScope, reinterpret_cast<void**>(&scope));
  VariantClear(&value);
  if (FAILED(hr) || !scope) return false;
  InputScope* scopes = nullptr;
  UINT count = 0;
  hr = scope->GetInputScopes(&scopes, &count);
  scope->Release();
  if (FAILED(hr)) return false;
  // An empty list counts like no scope at all. Otherwise one secret scope refuses the field,
  // whatever else is listed.
  bool ok = count == 0 ? !transitory : true;
  for (UINT i = 0; i < count; ++i) {
    switch (scopes[i]) {
      case IS_PASSWORD:
      case IS_PRIVATE:
      case IS_NUMERIC_PASSWORD:
      case IS_NUMERIC_PIN:
      case IS_ALPHANUMERIC_PIN:
      case IS_ALPHANUMERIC_PIN_SET:
        ok = false;
        break;
      default:
        break;
    }
  }
  // The caller owns the array that GetInputScopes allocates.
  CoTaskMemFree(scopes);
  return ok;
}

bool Service::text(TfEditCookie ec, ITfRange* range, std::u16string& out) { return readRange(ec, range, out); }

bool Service::sameOwned(TfEditCookie ec) {
  if (!composition_ || !context_) return false;
  TF_SELECTION selection{};
  ULONG fetched = 0;
  if (FAILED(context_->GetSelection(ec, TF_DEFAULT_SELECTION, 1, &selection, &fetched)) || fetched != 1 ||
      !selection.range) {
    if (selection.range) selection.range->Release();
    return false;
  }
  ITfRange* range = nullptr;
  bool same = false;
  if (SUCCEEDED(composition_->GetRange(&range)) && range) {
    // Starting at 1 keeps a comparison that never ran from counting as equal.
    LONG startCmp = 1, endCmp = 1;
    // Both ends of the selection must sit at the composition's end: for a composition from 7 to 8,
    // only a bare caret at 8 passes. The text is read only after that.
    if (SUCCEEDED(selection.range->CompareStart(ec, range, TF_ANCHOR_END, &startCmp)) &&
        SUCCEEDED(selection.range->CompareEnd(ec, range, TF_ANCHOR_END, &endCmp)) && startCmp == 0 && endCmp == 0) {
      std::u16string now;
      same = readRange(ec, range, now) && now == compositionText_;
    }
    range->Release();
  }
  selection.range->Release();
  return same;
}

}  // namespace tovami::textservice
