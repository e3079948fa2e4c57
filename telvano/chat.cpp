#include "telvano/chat.h"

#include "telvano/copilot.h"

#include "core/support/text.h"

namespace tovami::telvano {
namespace {

std::string TypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "nil";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_float:
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "float64";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "[]interface {}";
    case Json::value_t::object: return "map[string]interface {}";
    default: return "unknown";
  }
}

class BodySource : public ByteSource {
 public:
  explicit BodySource(platform::HttpBody& body) : body_(body) {}
  Result<std::size_t> Read(char* buffer, std::size_t size) override { return body_.Read(buffer, size); }

 private:
  platform::HttpBody& body_;
};

const Err& StopSignal() {
  static const Err stop = support::NewError("stream stopped by its consumer");
  return stop;
}

}  // namespace

Result<std::vector<Message>> ToMessages(const Prompt& prompt) {
  std::vector<Message> out;
  if (auto* s = std::get_if<std::string>(&prompt)) {
    out.push_back(UserText(*s));
  } else if (auto* m = std::get_if<Message>(&prompt)) {
    out.push_back(*m);
  } else if (auto* ms = std::get_if<std::vector<Message>>(&prompt)) {
    out = *ms;
  } else if (auto* ss = std::get_if<std::vector<std::string>>(&prompt)) {
    for (const auto& t : *ss) out.push_back(UserText(t));
  } else if (auto* items = std::get_if<std::vector<PromptItem>>(&prompt)) {
    for (const auto& item : *items) {
      if (auto* t = std::get_if<std::string>(&item)) out.push_back(UserText(*t));
      else if (auto* mm = std::get_if<Message>(&item)) out.push_back(*mm);
      else {
        const Json& j = std::get<Json>(item);
        if (j.is_string()) out.push_back(UserText(j.get<std::string>()));
        else return support::Fail(support::NewError("prompt item must be string or Message, got " + TypeName(j)));
      }
    }
  } else if (auto* j = std::get_if<Json>(&prompt)) {
    if (j->is_string()) out.push_back(UserText(j->get<std::string>()));
    else return support::Fail(support::NewError("prompt must be string, Message or a slice of them, got " + TypeName(*j)));
  } else {
    return support::Fail(support::NewError("prompt must be string, Message or a slice of them, got nil"));
  }
  return out;
}

Err WithHeaders(const Err& err, const Headers* headers) {
  if (!err) return nullptr;
  auto e = std::make_shared<Error>();
  if (const Error* found = AsError(err)) {
    *e = *found;
  } else {
    e->Kind = kind::kAPIResponse;
    e->Msg = err->Message();
    e->CauseErr = err;
  }
  if (headers != nullptr) e->HeaderTable = *headers;
  else e->HeaderTable.reset();
  e->RequestID = RequestID(headers);
  return e;
}

Result<ChatModel::Built> ChatModel::Build(const support::Context& ctx, const Prompt& prompt, const Options& options,
                                          bool stream) const {
  auto turn = ToMessages(prompt);
  if (!turn) return support::Fail(turn.error());
  Options copy = options;  // JSON values copy deeply; typed values are shared
  const Json* extra = OptionJson(copy, "extra_body");
  copy["extra_body"] = DeepMerge(provider_->Config().ExtraBody,
                                 extra != nullptr && extra->is_object() ? *extra : Json::object());
  std::vector<Message> all;
  if (Hist) {
    auto earlier = Hist->Read(ctx);
    if (!earlier) return support::Fail(earlier.error());
    all = std::move(*earlier);
  }
  all.insert(all.end(), turn->begin(), turn->end());
  auto normalized = Normalize(all);
  if (!normalized) return support::Fail(normalized.error());
  std::shared_ptr<const OutputSchema> schema;
  if (auto it = options.find("output_schema"); it != options.end()) {
    auto* s = std::get_if<std::shared_ptr<const OutputSchema>>(&it->second);
    if (s == nullptr || *s == nullptr) return support::Fail(support::NewError("output_schema must be *OutputSchema"));
    schema = *s;
  }
  ChatRequest req{Name, std::move(*normalized), std::move(copy), schema};
  auto http = Format->Build(req, stream);
  if (!http) return support::Fail(http.error());
  return Built{std::move(*http), std::move(*turn)};
}

std::pair<Response, Err> ChatModel::Finish(const support::Context& ctx, const std::vector<Message>& turn,
                                           const ResponseBuilder& builder, const Options& options,
                                           const Headers* headers, Observation& ob) const {
  Response r = builder.Build();
  if (headers != nullptr) r.HeaderTable = *headers;
  r.RequestID = RequestID(headers);
  ob.SetResponse(r);
  if (OptionNonEmpty(options, "output_schema") && r.Refusal.empty()) {
    std::string text = r.Text();
    auto decoded = DecodeJson(text);
    if (!decoded) return {r, decoded.error()};
    r.Output = std::move(*decoded);
    auto* schema = std::get_if<std::shared_ptr<const OutputSchema>>(&options.at("output_schema"));
    if (schema == nullptr || *schema == nullptr) return {r, support::NewError("output_schema must be *OutputSchema")};
    if (Err err = ValidateOutput((*schema)->Schema, r.Output)) return {r, err};
    if (OptionNonEmpty(options, "output")) {
      auto* target = std::get_if<std::shared_ptr<OutputTarget>>(&options.at("output"));
      if (target == nullptr || *target == nullptr) return {r, support::NewError("output must be a decoding destination")};
      if (Err err = (*target)->Decode(text)) return {r, err};
      r.OutputDestination = (*target)->Value();
    }
    ob.SetResponse(r);
  }
  if (Hist) {
    std::vector<Message> written = turn;
    written.push_back(r.Msg);
    if (Err err = Hist->Write(ctx, written)) return {r, err};
  }
  return {r, nullptr};
}

std::pair<Response, Err> ChatModel::Chat(const support::Context& ctx, const Prompt& prompt, const Options& options) {
  if (provider_->Name == "codex") {
    auto s = OpenStream(ctx, prompt, options, "chat");
    if (!s) return {Response{}, s.error()};
    Err first;
    (*s)->Events([&](const Event*, const Err& err) {
      if (err && !first) first = err;
      return !err;
    });
    if (first) return {Response{}, first};
    auto r = (*s)->GetResponse();
    if (!r) return {Response{}, r.error()};
    return {*r, nullptr};
  }
  Observation ob = provider_->Observe("chat", Name);
  auto fail = [&](Err err) {
    ob.Finish(err);
    return std::pair<Response, Err>{Response{}, err};
  };
  auto built = Build(ctx, prompt, options, false);
  if (!built) return fail(built.error());
  Headers fh = Format->FormatHeaders();
  auto resp = provider_->Request(ctx, "POST", Format->Name(), &fh, &ob, built->request, false);
  if (!resp) return fail(resp.error());
  auto deltas = Format->Parse(resp->Body);
  if (!deltas) return fail(WithHeaders(deltas.error(), &resp->HeaderTable));
  ResponseBuilder builder;
  for (const auto& d : *deltas) builder.Add(d);
  auto [r, err] = Finish(ctx, built->turn, builder, options, &resp->HeaderTable, ob);
  ob.Finish(err);
  return {r, err};
}

Result<std::unique_ptr<Stream>> ChatModel::StreamTurn(const support::Context& ctx, const Prompt& prompt,
                                                      const Options& options) {
  return OpenStream(ctx, prompt, options, "stream");
}

Result<std::unique_ptr<Stream>> ChatModel::OpenStream(const support::Context& ctx, const Prompt& prompt,
                                                      const Options& options, const std::string& operation) {
  Observation ob = provider_->Observe(operation, Name);
  auto built = Build(ctx, prompt, options, true);
  if (!built) {
    ob.Finish(built.error());
    return support::Fail(built.error());
  }
  Headers fh = Format->FormatHeaders();
  auto resp = provider_->Request(ctx, "POST", Format->Name(), &fh, &ob, built->request, true);
  if (!resp) {
    ob.Finish(resp.error());
    return support::Fail(resp.error());
  }
  return std::make_unique<Stream>(*this, ctx, std::move(built->turn), options, std::move(*resp), std::move(ob));
}

Stream::Stream(ChatModel model, support::Context ctx, std::vector<Message> turn, Options options,
               ProviderResponse response, Observation ob)
    : model_(std::move(model)),
      ctx_(std::move(ctx)),
      turn_(std::move(turn)),
      options_(std::move(options)),
      response_(std::move(response)),
      ob_(std::move(ob)) {
  HeaderTable = response_.HeaderTable;
  RequestID = telvano::RequestID(&HeaderTable);
}

Stream::~Stream() { Close(); }

Err Stream::Close() {
  if (closed_) return nullptr;
  closed_ = true;
  if (response_.Stream) response_.Stream->Close();
  ob_.Finish(nullptr);
  return nullptr;
}

support::Result<Response> Stream::GetResponse() const {
  if (result_) return *result_;
  return support::Fail(Failure(kind::kStreamNotFinished, "stream has not finished"));
}

void Stream::Events(const Consumer& consumer) {
  if (iterated_ || closed_) {
    consumer(nullptr, Failure(kind::kStreamNotFinished, "stream is closed or has already been iterated"));
    return;
  }
  iterated_ = true;
  struct Closer {
    Stream* s;
    ~Closer() { s->Close(); }
  } closer{this};
  auto deliver_failure = [&](const Err& err) {
    ob_.Finish(err);
    consumer(nullptr, err);
  };
  auto parser = model_.Format->NewParser();
  if (!parser) return deliver_failure(Failure(kind::kUnsupportedAPIFormat, "format has no stream parser"));
  ResponseBuilder builder;
  std::string name = model_.Format->Name();
  std::string marker =
      (name == "chat" || name == "responses" || model_.Provider()->Name == "github-copilot") ? "[DONE]" : "";
  Err read_err;
  if (response_.Stream) {
    BodySource source(*response_.Stream);
    bool copilot = model_.Provider()->Name == "github-copilot";
    std::map<int64_t, std::string> copilot_ids;
    read_err = ReadSSE(source, marker, [&](const std::string& event, const std::string& data) -> Err {
      std::pair<std::string, std::string> ev{event, data};
      if (copilot) {
        auto stable = StableCopilotEvent(event, data, name, copilot_ids);
        if (!stable) return WithHeaders(Failure(kind::kAPIResponse, support::MessageOf(stable.error())), &HeaderTable);
        ev = std::move(*stable);
      }
      auto deltas = parser->Feed(ev.first, ev.second);
      if (!deltas) return WithHeaders(deltas.error(), &HeaderTable);
      for (const auto& d : *deltas) {
        for (const auto& e : builder.Add(d)) {
          if (!consumer(&e, nullptr)) return StopSignal();
        }
      }
      return nullptr;
    });
  }
  if (read_err == StopSignal()) return;
  if (read_err) {
    Err report;
    if (const Error* e = AsError(read_err)) report = e->HeaderTable ? read_err : WithHeaders(read_err, &HeaderTable);
    else if (ctx_.Done()) report = ctx_.Error();
    else report = ConnectionError(read_err, &HeaderTable);
    return deliver_failure(report);
  }
  if (Err err = parser->Finish()) return deliver_failure(WithHeaders(err, &HeaderTable));
  for (const auto& e : builder.ReleaseToolCalls()) {
    if (!consumer(&e, nullptr)) return;
  }
  auto [r, err] = model_.Finish(ctx_, turn_, builder, options_, &HeaderTable, ob_);
  if (err) return deliver_failure(err);
  result_ = r;
  ob_.Finish(nullptr);
  Event done;
  done.Type = "completed";
  done.Resp = std::make_shared<Response>(r);
  consumer(&done, nullptr);
}

}  // namespace tovami::telvano
