/*
 * Makes a provider's calls for embeddings, images, decisions and model lists. A handle from one of
 * the Get methods keeps its provider alive and names the wire format. Its calls open an
 * observation, then go through Call, which builds the request, posts it, parses the reply and
 * stamps the headers on the result, and Finished closes the observation. Where the provider
 * supplies its own format object, that object builds and parses in place of the built-in
 * functions. ListModels sends GET requests page by page and closes its observation itself.
 */
#include "telvano/auxiliary.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "core/support/text.h"
#include "telvano/chat.h"

namespace tovami::telvano {
namespace {

using support::Fail;
using support::NewError;

Err ResponseFailure(const std::string& message, const Headers* headers) {
  return WithHeaders(Failure(kind::kAPIResponse, message), headers);
}

// An "index" or a count as an integer: numbers truncated, decimal texts parsed, else 0.
int64_t IntegerOf(const Json* v) {
  if (v == nullptr) return 0;
  if (v->is_number()) return Num(*v);
  if (v->is_string()) {
    const std::string& s = v->get_ref<const std::string&>();
    int64_t out = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    // The whole text must be a number that fits: "12" gives 12, while "12x", an empty text or an
    // overflowing one gives 0.
    if (r.ec == std::errc() && r.ptr == s.data() + s.size()) return out;
  }
  return 0;
}

struct Whole {
  std::string Body;
  Headers HeaderTable;
};

// Sends one request and reads its reply whole; a failed read is a connection failure that
// keeps the reply's headers.
Result<Whole> FetchWhole(Provider& p, const support::Context& ctx, const std::string& method,
                         const std::string& format, const Headers& headers, Observation* ob,
                         const HTTPRequest& request) {
  auto resp = p.Request(ctx, method, format, &headers, ob, request, true);
  if (!resp) return Fail(resp.error());
  Whole out{std::move(resp->Body), std::move(resp->HeaderTable)};
  // A reply arrives either whole in Body or as a stream; after this block the caller sees no
  // difference.
  if (resp->Stream) {
    auto all = platform::ReadAll(*resp->Stream, kMaxBodyBytes);
    // Closed before the result is looked at, so a failed read closes the stream as well.
    resp->Stream->Close();
    if (!all) {
      // A read that failed with neither a finished context nor a network error behind it is
      // reported as an oversized body. The other failures become connection errors.
      if (!ctx.Done() && support::FindIn<platform::NetworkError>(all.error()) == nullptr) {
        return Fail(ResponseFailure("provider response body exceeds the limit of 64 MiB", &out.HeaderTable));
      }
      return Fail(ConnectionError(all.error(), &out.HeaderTable));
    }
    out.Body = std::move(*all);
  }
  return out;
}

// Finishes an observation once, whichever way the call ends.
template <typename T>
Result<T> Finished(Observation& ob, Result<T> result) {
  if (result) {
    ob.SetResponse(*result);
    ob.Finish(nullptr);
  } else {
    ob.Finish(result.error());
  }
  return result;
}

// Works for any response type that has HeaderTable and RequestID members.
template <typename T>
void Stamp(T& response, const Headers& headers) {
  response.HeaderTable = headers;
  response.RequestID = RequestID(&headers);
}

Result<std::vector<double>> VectorOf(const Json& item, const char* member) {
  const Json* v = Member(AsObj(item), member);
  if (v == nullptr || !v->is_array()) return Fail(Failure(kind::kAPIResponse, "embedding vector is not an array"));
  std::vector<double> out;
  out.reserve(v->size());
  for (const auto& x : *v) {
    // One bad coordinate fails the reply; skipping it would shorten the vector and shift the ones
    // after it.
    if (!x.is_number()) return Fail(Failure(kind::kAPIResponse, "embedding coordinate is not a number"));
    out.push_back(x.get<double>());
  }
  return out;
}

// Reads two reply shapes: "data" items holding "embedding" for the format "embeddings", and
// "embeddings" items holding "values" otherwise.
Result<EmbeddingResponse> ParseEmbeddings(const std::string& format, const Json& reply) {
  EmbeddingResponse out;
  bool openai = format == "embeddings";
  const Json* list = Member(reply, openai ? "data" : "embeddings");
  if (list == nullptr || !list->is_array()) {
    return Fail(Failure(kind::kAPIResponse, "embedding response has no vector list"));
  }
  // Pointers are sorted so that the vectors in the reply need not be moved or copied for it.
  std::vector<const Json*> items;
  for (const auto& item : *list) items.push_back(&item);
  if (openai) {
    // Puts the vectors back in input order, so items with index 2, 0, 1 come out as 0, 1, 2. Items
    // without an index count as 0, and the stable sort keeps them in the reply's order.
    std::stable_sort(items.begin(), items.end(), [](const Json* a, const Json* b) {
      return IntegerOf(Member(*a, "index")) < IntegerOf(Member(*b, "index"));
    });
    if (const Json* m = Member(reply, "model"); m != nullptr && m->is_string()) out.Model = m->get<std::string>();
    out.Usage.InputTokens = IntegerOf(Member(Obj(reply, "usage"), "prompt_tokens"));
  }
  for (const Json* item : items) {
    auto v = VectorOf(*item, openai ? "embedding" : "values");
    if (!v) return Fail(v.error());
    out.Vectors.push_back(std::move(*v));
  }
  return out;
}

Result<HTTPRequest> EmbeddingRequest(const std::string& format, const std::string& provider, const std::string& model,
                                     const std::vector<std::string>& inputs, std::optional<int64_t> dimensions) {
  HTTPRequest r;
  if (format == "embed_content") {
    r.Path = "/models/" + EscapePathSegment(model) + ":batchEmbedContents";
    Json requests = Json::array();
    // This format takes one entry per input, each repeating the model and the dimensions: two
    // inputs with 256 dimensions give two entries that both carry 256. The model name is escaped
    // in the path but stands as given in the body.
    for (const auto& text : inputs) {
      Json one = {{"model", "models/" + model}, {"content", {{"parts", Json::array({{{"text", text}}})}}}};
      if (dimensions) one["outputDimensionality"] = *dimensions;
      requests.push_back(std::move(one));
    }
    r.Body = {{"requests", std::move(requests)}};
    return r;
  }
  if (format != "embeddings") {
    return Fail(Failure(kind::kUnsupportedAPIFormat, "unsupported embedding API format " + support::Quote(format)));
  }
  r.Path = "/embeddings";
  r.Body = {{"model", model}, {"input", inputs}, {"encoding_format", "float"}};
  // The member's name depends on the provider, though the rest of the body is the same.
  if (dimensions) r.Body[provider == "mistral" ? "output_dimension" : "dimensions"] = *dimensions;
  return r;
}

// Absent and null both come back as a null Json, which tells the caller to keep its default. A
// value of the wrong type is an error.
Result<Json> ReadAnswerMember(const Json& obj, const char* key, Json::value_t type, const char* what) {
  const Json* v = Member(obj, key);
  if (v == nullptr || v->is_null()) return Json();
  // number_float stands for numbers of any kind here, so an integer such as 1 is accepted where an
  // exact type comparison would refuse it.
  bool ok = type == Json::value_t::number_float ? v->is_number() : v->type() == type;
  if (!ok) return Fail(NewError(std::string("answer member \"") + key + "\" must be " + what));
  return *v;
}

}  // namespace

bool Truthy(const Json* v) { return NonEmpty(v); }

Result<PostedJSON> Provider::PostJSON(const support::Context& ctx, const std::string& format, Observation* ob,
                                      const HTTPRequest& request) {
  return PostJSONHeaders(ctx, format, WireFormat::HeadersFor(format), ob, request);
}

// Posts a request and returns the reply's object with its headers. A reply of JSON null is a
// success with no object, while other values that are not objects are refused.
Result<PostedJSON> Provider::PostJSONHeaders(const support::Context& ctx, const std::string& format,
                                             const Headers& headers, Observation* ob, const HTTPRequest& request) {
  auto whole = FetchWhole(*this, ctx, "POST", format, headers, ob, request);
  if (!whole) return Fail(whole.error());
  PostedJSON out;
  // Moved out before the body is decoded, so that the failures below can carry the reply's
  // headers.
  out.HeaderTable = std::move(whole->HeaderTable);
  auto value = DecodeJson(whole->Body);
  if (!value) return Fail(WithHeaders(value.error(), &out.HeaderTable));
  if (value->is_null()) return out;
  if (!value->is_object()) {
    return Fail(WithHeaders(NewError("provider reply is not a JSON object"), &out.HeaderTable));
  }
  // A reply can report an error in its body although the request itself went through, so a
  // non-empty "error" fails the call with that member's JSON as the message.
  if (const Json* e = Member(*value, "error"); Truthy(e)) return Fail(ResponseFailure(JsonText(*e), &out.HeaderTable));
  out.Object = std::move(*value);
  return out;
}

namespace {

// Shared by the three Get methods. Handle is the type to create, and Selected is the format
// interface that its APIFormat points to.
template <typename Handle, typename Selected, typename Select>
Result<std::shared_ptr<Handle>> MakeHandle(Provider& p, const std::string& kind, const std::string& model,
                                           const Select& select) {
  auto f = p.Format(kind);
  if (!f) return Fail(f.error());
  auto h = std::make_shared<Handle>();
  // The handle shares ownership, so it may outlive the caller's pointer to the provider. The
  // provider must itself be held by a shared_ptr, or shared_from_this throws.
  h->Owner = p.shared_from_this();
  h->Name = model;
  h->Format = *f;
  // Without a selector, or when the selector returns null, APIFormat stays empty and the handle's
  // calls use the built-in functions for Format.
  if (select) h->APIFormat = std::shared_ptr<Selected>(select(model, *f));
  return h;
}

// One call of a handle: build, post, parse, stamp the reply's headers.
template <typename T, typename Format, typename BuildFn, typename ParseFn>
Result<T> Call(Provider& p, const support::Context& ctx, Observation& ob, const std::string& format,
               const std::shared_ptr<Format>& api, const BuildFn& build, const ParseFn& parse) {
  // A request that cannot be built ends the call here, before anything is sent.
  auto request = build();
  if (!request) return Fail(request.error());
  // A format object brings its own name and headers; otherwise the headers are looked up from the
  // handle's format name.
  auto posted = api ? p.PostJSONHeaders(ctx, api->Name(), api->FormatHeaders(), &ob, *request)
                    : p.PostJSON(ctx, format, &ob, *request);
  if (!posted) return Fail(posted.error());
  // A missing object is parsed as an empty one, so the parser reports the absent members in its
  // usual way.
  Json reply = posted->Object ? std::move(*posted->Object) : Json::object();
  auto parsed = parse(reply);
  // The parsers know nothing of headers, so their errors receive them here.
  if (!parsed) return Fail(WithHeaders(parsed.error(), &posted->HeaderTable));
  Stamp(*parsed, posted->HeaderTable);
  return parsed;
}

}  // namespace

Result<std::shared_ptr<EmbeddingModel>> Provider::GetEmbeddingModel(const std::string& model) {
  return MakeHandle<EmbeddingModel, EmbeddingAPIFormat>(*this, "embedding", model, spec_.SelectEmbeddingFormat);
}
Result<std::shared_ptr<ImageModel>> Provider::GetImageModel(const std::string& model) {
  return MakeHandle<ImageModel, ImageAPIFormat>(*this, "image", model, spec_.SelectImageFormat);
}
Result<std::shared_ptr<DecisionModel>> Provider::GetDecisionModel(const std::string& model) {
  return MakeHandle<DecisionModel, DecisionAPIFormat>(*this, "decision", model, spec_.SelectDecisionFormat);
}

// Returns a copy of the first vector, which is the whole answer when one input was embedded.
Result<std::vector<double>> EmbeddingResponse::Vector() const {
  if (Vectors.empty()) return Fail(NewError("embedding response has no vectors"));
  return Vectors.front();
}

Result<EmbeddingResponse> EmbeddingModel::Embed(const support::Context& ctx, const std::string& input,
                                                std::optional<int64_t> dimensions) {
  return EmbedMany(ctx, {input}, dimensions);
}

// Vectors come back in the order in which the parser leaves them, which for the built-in
// "embeddings" format is the order of the inputs.
Result<EmbeddingResponse> EmbeddingModel::EmbedMany(const support::Context& ctx, const std::vector<std::string>& inputs,
                                                    std::optional<int64_t> dimensions) {
  Observation ob = Owner->Observe("embed", Name);
  // Here and in the image and decision calls, build and parse test the same APIFormat, so the side
  // that wrote the request also reads its reply. They capture by reference, which is sound because
  // Call runs them before it returns.
  auto build = [&]() -> Result<HTTPRequest> {
    if (APIFormat) return APIFormat->Build(Name, inputs, dimensions);
    return EmbeddingRequest(Format, Owner->Name, Name, inputs, dimensions);
  };
  auto parse = [&](const Json& reply) {
    return APIFormat ? APIFormat->Parse(reply) : ParseEmbeddings(Format, reply);
  };
  return Finished(ob, Call<EmbeddingResponse>(*Owner, ctx, ob, Format, APIFormat, build, parse));
}

Result<ImageResponse> ImageModel::Generate(const support::Context& ctx, const std::string& prompt,
                                           const Options& options) {
  return Images(ctx, "generate", prompt, {}, std::nullopt, options);
}

Result<ImageResponse> ImageModel::Edit(const support::Context& ctx, const std::string& prompt,
                                       const std::vector<Part>& images, const std::optional<Part>& mask,
                                       const Options& options) {
  return Images(ctx, "edit", prompt, images, mask, options);
}

// Generate and Edit both end up here. The operation's name labels the observation and also decides
// whether the request is an edit.
Result<ImageResponse> ImageModel::Images(const support::Context& ctx, const std::string& operation,
                                         const std::string& prompt, const std::vector<Part>& images,
                                         const std::optional<Part>& mask, const Options& options) {
  Observation ob = Owner->Observe(operation, Name);
  bool edit = operation == "edit";
  // Refused before any request is built, but still passed through Finished so that the observation
  // opened above is closed.
  if (edit && images.empty()) return Finished<ImageResponse>(ob, Fail(NewError("pass at least one image to edit")));
  auto build = [&]() -> Result<HTTPRequest> {
    if (APIFormat) return edit ? APIFormat->Edit(Name, prompt, images, mask, options)
                               : APIFormat->Generate(Name, prompt, options);
    return ImageRequest(Format, Owner->Name, Name, prompt, images, mask, options, edit);
  };
  auto parse = [&](const Json& reply) { return APIFormat ? APIFormat->Parse(reply) : ParseImages(Format, reply); };
  return Finished(ob, Call<ImageResponse>(*Owner, ctx, ob, Format, APIFormat, build, parse));
}

// Sends all the questions in one request; the answers come back under the same names.
Result<DecisionResponse> DecisionModel::Decide(const support::Context& ctx, const Json& state,
                                               const std::map<std::string, Question>& questions) {
  Observation ob = Owner->Observe("decide", Name);
  auto build = [&]() -> Result<HTTPRequest> {
    if (APIFormat) return APIFormat->Build(Name, state, questions);
    return DecisionRequest(Name, state, questions);
  };
  auto parse = [&](const Json& reply) { return APIFormat ? APIFormat->Parse(reply) : ParseDecisions(reply); };
  return Finished(ob, Call<DecisionResponse>(*Owner, ctx, ob, Format, APIFormat, build, parse));
}

Result<HTTPRequest> DecisionRequest(const std::string& model, const Json& state,
                                    const std::map<std::string, Question>& questions) {
  Json asked = Json::object();
  for (const auto& [name, q] : questions) {
    // An unknown kind fails the whole request, so no question is sent without the others.
    if (q.Kind != "noul" && q.Kind != "choice" && q.Kind != "score") {
      return Fail(NewError("unknown question kind " + support::Quote(q.Kind)));
    }
    Json one = {{"type", q.Kind}, {"instructions", q.Instructions}};
    bool none = !q.Criteria || q.Criteria->is_null();
    Json criteria = none ? Json() : *q.Criteria;
    // A plain list of choices becomes an object with null values: ["red", "blue"] is sent as
    // {"red": null, "blue": null}. Repeated choices fold into one, an empty list becomes an empty
    // object, and a list with anything but texts is sent unchanged.
    if (q.Kind == "choice" && criteria.is_array() &&
        std::all_of(criteria.begin(), criteria.end(), [](const Json& c) { return c.is_string(); })) {
      Json options = Json::object();
      for (const auto& c : criteria) options[c.get<std::string>()] = nullptr;
      criteria = std::move(options);
    }
    // Only a "noul" question may leave the member out. The other kinds send "criteria" as null
    // when none were given.
    if (!(q.Kind == "noul" && none)) one["criteria"] = std::move(criteria);
    asked[name] = std::move(one);
  }
  HTTPRequest r;
  r.Path = "/velmora";
  r.Body = {{"model", model}, {"state", state}, {"questions", std::move(asked)}};
  return r;
}

// Leaves out members that are zero or empty, so a score of 0 and a score that was not set look the
// same in the result.
Json Answer::ToJson() const {
  Json out = Json::object();
  if (!Type.empty()) out["type"] = Type;
  if (Noul != 0) out["noul"] = Noul;
  if (!Choice.empty()) out["choice"] = Choice;
  if (Score != 0) out["score"] = Score;
  if (!Probabilities.empty()) out["probabilities"] = Probabilities;
  if (Confidence != 0) out["confidence"] = Confidence;
  if (!Legend.empty()) out["legend"] = Legend;
  return out;
}

// Reads whatever members are present, whatever the answer's type. It checks their types but not
// which ones the answer needs; ParseDecisions does that before calling it.
Result<Answer> Answer::FromJson(const Json& value) {
  Answer a;
  const Json& obj = AsObj(value);
  // Both helpers return null on success and leave `out` untouched when the member is absent or
  // null.
  auto number = [&](const char* key, double& out) -> Err {
    auto v = ReadAnswerMember(obj, key, Json::value_t::number_float, "a number");
    if (!v) return v.error();
    if (!v->is_null()) out = v->get<double>();
    return nullptr;
  };
  auto text = [&](const char* key, std::string& out) -> Err {
    auto v = ReadAnswerMember(obj, key, Json::value_t::string, "a text");
    if (!v) return v.error();
    if (!v->is_null()) out = v->get<std::string>();
    return nullptr;
  };
  if (Err e = text("type", a.Type)) return Fail(e);
  if (Err e = number("noul", a.Noul)) return Fail(e);
  if (Err e = text("choice", a.Choice)) return Fail(e);
  if (Err e = number("score", a.Score)) return Fail(e);
  if (Err e = number("confidence", a.Confidence)) return Fail(e);
  auto probs = ReadAnswerMember(obj, "probabilities", Json::value_t::object, "an object of numbers");
  if (!probs) return Fail(probs.error());
  Json prob_map = probs->is_null() ? Json::object() : *probs;
  for (const auto& [k, v] : prob_map.items()) {
    // A null entry is skipped, while any other value that is not a number fails the answer. The
    // legend below follows the same rule with texts.
    if (v.is_null()) continue;
    if (!v.is_number()) return Fail(NewError("answer member \"probabilities\" must be an object of numbers"));
    a.Probabilities[k] = v.template get<double>();
  }
  auto legend = ReadAnswerMember(obj, "legend", Json::value_t::object, "an object of texts");
  if (!legend) return Fail(legend.error());
  Json legend_map = legend->is_null() ? Json::object() : *legend;
  for (const auto& [k, v] : legend_map.items()) {
    if (v.is_null()) continue;
    if (!v.is_string()) return Fail(NewError("answer member \"legend\" must be an object of texts"));
    a.Legend[k] = v.template get<std::string>();
  }
  return a;
}

// Accepts a reply only as a whole: one answer of unknown type, or one lacking a required member,
// fails them all.
Result<DecisionResponse> ParseDecisions(const Json& reply) {
  const Json* answers = Member(reply, "answers");
  if (answers == nullptr || !answers->is_object()) {
    return Fail(Failure(kind::kAPIResponse, "decision response has no answers object"));
  }
  DecisionResponse out;
  for (const auto& [name, raw] : answers->items()) {
    const Json& answer = AsObj(raw);
    std::string type = Str(answer, "type");
    // Depends on the type: "noul" needs its own value alone, while "score" and "choice" also need
    // probabilities and confidence.
    std::vector<const char*> required;
    if (type == "noul") required = {"noul"};
    else if (type == "score") required = {"score", "probabilities", "confidence"};
    else if (type == "choice") required = {"choice", "probabilities", "confidence"};
    else return Fail(Failure(kind::kAPIResponse, "unknown answer type " + support::Quote(type)));
    for (const char* member : required) {
      if (Member(answer, member) == nullptr) {
        return Fail(Failure(kind::kAPIResponse, "answer " + support::Quote(name) + " is missing " + member));
      }
    }
    auto a = Answer::FromJson(answer);
    if (!a) return Fail(a.error());
    out.Answers[name] = std::move(*a);
  }
  const Json& usage = Obj(reply, "usage");
  out.Usage.InputTokens = IntegerOf(Member(usage, "input_tokens"));
  out.Usage.OutputTokens = IntegerOf(Member(usage, "output_tokens"));
  if (const Json* m = Member(reply, "model"); m != nullptr && m->is_string()) out.Model = m->get<std::string>();
  return out;
}

// Gathers the models of all pages into one list. An error on a later page discards what the
// earlier pages gave.
Result<std::vector<ModelInfo>> Provider::ListModels(const support::Context& ctx) {
  Observation ob = Observe("list_models", "");
  // Error returns below go through this helper so that the observation is finished; a plain return
  // Fail would leave it open.
  auto fail = [&](Err err) -> Result<std::vector<ModelInfo>> {
    ob.Finish(err);
    return Fail(err);
  };
  // A path of "-" marks a provider that has no listing, and an empty path means "/models".
  if (spec_.ModelsPath == "-") {
    return fail(Failure(kind::kUnsupportedFeature, "provider " + support::Quote(Name) + " cannot list models"));
  }
  // The listing has no format of its own, so the configured one, or else the provider's first,
  // picks the headers. Formats must not be empty when none is configured.
  std::string format = !config_.APIFormat.empty() ? config_.APIFormat : spec_.Formats.front();
  Headers headers = WireFormat::HeadersFor(format);
  HTTPRequest request;
  request.Path = spec_.ModelsPath.empty() ? "/models" : spec_.ModelsPath;
  request.Body = nullptr;
  bool google = Name == "google", anthropic = Name == "anthropic";
  // An empty optional ends the paging loop, while an empty map still fetches a page without
  // parameters.
  std::optional<QueryParams> params = QueryParams{};
  if (google) (*params)["pageSize"] = "1000";
  if (anthropic) (*params)["limit"] = "1000";
  if (spec_.ModelsParams) {
    // A null argument asks for the first page's parameters, which replace the ones set above. If
    // none come back, the loop does not run and the list is empty.
    auto first = spec_.ModelsParams(nullptr);
    if (!first) return fail(first.error());
    params = std::move(*first);
  }
  std::vector<ModelInfo> out;
  std::set<std::string> cursors, returned;
  for (int page = 0; params; ++page) {
    // Distinct cursors without end would page for ever.
    if (page >= kMaxModelPages) {
      return fail(Failure(kind::kAPIResponse, "model pagination exceeded " + std::to_string(kMaxModelPages) + " pages"));
    }
    request.Params = *params;
    auto whole = FetchWhole(*this, ctx, "GET", format, headers, &ob, request);
    if (!whole) return fail(whole.error());
    const Headers* h = &whole->HeaderTable;
    auto value = DecodeJson(whole->Body);
    if (!value) return fail(WithHeaders(value.error(), h));
    if (spec_.ParseModels) {
      auto items = spec_.ParseModels(*value);
      if (!items) return fail(WithHeaders(items.error(), h));
      out.insert(out.end(), items->begin(), items->end());
    } else {
      // The list may be the reply itself or sit under "data" or "models". The first of these keys
      // with a non-empty value decides: an empty "data" lets "models" be tried, but a non-empty
      // one that is no array yields no models.
      const Json* items = nullptr;
      if (value->is_array()) {
        items = &*value;
      } else {
        for (const char* key : {"data", "models"}) {
          const Json* m = Member(*value, key);
          if (Truthy(m)) {
            if (m->is_array()) items = m;
            break;
          }
        }
      }
      for (const Json& raw : items ? *items : Json::array()) {
        const Json& item = AsObj(raw);
        // Takes the first non-empty member. If that member is not a text the result is empty, and
        // the remaining keys are not tried.
        auto first_text = [&](std::initializer_list<const char*> keys) {
          for (const char* k : keys) {
            const Json* m = Member(item, k);
            if (Truthy(m)) return m->is_string() ? m->get<std::string>() : std::string();
          }
          return std::string();
        };
        ModelInfo info;
        if (google) {
          info.ID = Str(item, "name");
          // Removes the seven characters of the prefix, so "models/abc" becomes "abc".
          if (info.ID.rfind("models/", 0) == 0) info.ID.erase(0, 7);
          info.DisplayName = Str(item, "displayName");
        } else {
          info.ID = first_text({"id", "name"});
          info.DisplayName = first_text({"display_name", "displayName", "name"});
          // With "name" as the only member, both fields get the same text; the display name is
          // then cleared as it adds nothing.
          if (info.DisplayName == info.ID) info.DisplayName.clear();
        }
        info.Raw = item;
        out.push_back(std::move(info));
      }
    }
    if (spec_.ModelsParams) {
      auto next = spec_.ModelsParams(&*value);
      if (!next) return fail(WithHeaders(next.error(), h));
      // Parameters are compared by their JSON text. Getting the same ones twice would fetch the
      // same pages again, so this stops with an error.
      if (*next && !returned.insert(JsonText(Json(**next))).second) {
        return fail(ResponseFailure("model pagination repeated parameters", h));
      }
      params = std::move(*next);
      continue;
    }
    // Stays empty for providers other than the two handled below, so their listing ends after one
    // page.
    std::string cursor, key;
    const Json& obj = AsObj(*value);
    if (google) {
      cursor = Str(obj, "nextPageToken");
      key = "pageToken";
    } else if (anthropic) {
      const Json* more = Member(obj, "has_more");
      // The last id is used as a cursor only while the reply says that more follows; otherwise the
      // cursor stays empty and paging ends.
      if (more != nullptr && more->is_boolean() && more->get<bool>()) cursor = Str(obj, "last_id");
      key = "after_id";
    }
    if (cursor.empty()) break;
    // A cursor seen before would lead round in a circle. A new one is put into the same
    // parameters, so the page size is sent again with each page.
    if (!cursors.insert(cursor).second) {
      return fail(ResponseFailure("model pagination repeated cursor " + support::Quote(cursor), h));
    }
    (*params)[key] = cursor;
  }
  ob.SetResponse(out);
  ob.Finish(nullptr);
  return out;
}

}  // namespace tovami::telvano
