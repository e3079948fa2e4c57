// Image generation and editing: the OpenAI-style "images" endpoints and Gemini image output.
#include "telvano/auxiliary.h"

#include "core/support/base64.h"
#include "core/support/text.h"

namespace tovami::telvano {
namespace {

using support::Fail;
using support::NewError;

// A missing counter reads as 0, so a reply without usage figures still parses.
int64_t Count(const Json& object, const char* key) {
  const Json* v = Member(object, key);
  return v == nullptr ? 0 : Num(*v);
}

Err Unsupported(const std::string& message) { return Failure(kind::kUnsupportedFeature, message); }

// Tests for presence alone, so an option that is set to null is refused too. The first listed name
// that is present decides the message, and null means nothing was refused. Options outside the
// list pass without a word.
Err Refuse(const std::string& format, const Options& options, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (options.count(name)) {
      return Unsupported("the " + support::Quote(format) + " API format does not support " + name);
    }
  }
  return nullptr;
}

// A type outside this list gives no suffix: the second image of an edit, if it is image/heic, is
// named just "image-1". The media type still travels with the file, so the suffix is not the sole
// hint to its format.
std::string Extension(const std::string& media_type) {
  if (media_type == "image/png") return ".png";
  if (media_type == "image/jpeg") return ".jpg";
  if (media_type == "image/webp") return ".webp";
  if (media_type == "image/gif") return ".gif";
  return "";
}

// A form uploads bytes, so a part that has just an address is refused here rather than fetched.
Result<FilePart> FileOf(const Part& part, const std::string& field, const std::string& stem) {
  if (!part.Data) return Fail(Unsupported("multipart image edits need inline image data, not a URL: " + part.URL));
  return FilePart{field, stem + Extension(part.MediaType), part.MediaType, *part.Data};
}

Json OptionValueJson(const Options& options, const char* name) {
  const Json* v = OptionJson(options, name);
  return v == nullptr ? Json() : *v;
}

// Builds one user turn with the prompt first and the images after it in the caller's order. Masks
// and options without a Gemini counterpart are refused before anything is built, so the caller
// learns of them instead of having them dropped.
Result<HTTPRequest> GeminiImageRequest(const std::string& model, const std::string& prompt,
                                       const std::vector<Part>& images, const std::optional<Part>& mask,
                                       const Options& options) {
  if (mask) return Fail(Unsupported("the gemini_image API format does not support masks"));
  if (Err e = Refuse("gemini_image", options, {"quality", "background", "output_format", "output_compression",
                                               "moderation"})) {
    return Fail(e);
  }
  WireFormat gemini("gemini", "google");
  Json parts = Json::array({{{"text", prompt}}});
  for (const auto& image : images) {
    // Inline images and addresses are encoded by the chat format's own code, so both kinds of
    // request write image parts alike.
    auto p = gemini.UserPart(image);
    if (!p) return Fail(p.error());
    parts.push_back(std::move(*p));
  }
  Json settings = {{"responseModalities", Json::array({"IMAGE"})}};
  Json config = Json::object();
  if (options.count("aspect_ratio")) config["aspectRatio"] = OptionValueJson(options, "aspect_ratio");
  if (options.count("size")) config["imageSize"] = OptionValueJson(options, "size");
  // Added just when an aspect ratio or size was given, so an empty imageConfig is not sent.
  if (!config.empty()) settings["imageConfig"] = std::move(config);
  if (options.count("n")) settings["candidateCount"] = OptionValueJson(options, "n");
  HTTPRequest r;
  r.Body = {{"contents", Json::array({{{"role", "user"}, {"parts", std::move(parts)}}})},
            {"generationConfig", std::move(settings)}};
  r.Path = "/models/" + EscapePathSegment(model) + ":generateContent";
  return r;
}

}  // namespace

// Turns one image call into a path, a JSON body and, for Azure edits, a list of files. Any format
// other than "gemini_image" takes the OpenAI-style branch, where provider matters for edits alone.
// The Gemini branch does not look at edit, since its path and body are the same with or without
// input images.
Result<HTTPRequest> ImageRequest(const std::string& format, const std::string& provider, const std::string& model,
                                 const std::string& prompt, const std::vector<Part>& images,
                                 const std::optional<Part>& mask, const Options& options, bool edit) {
  HTTPRequest r;
  if (format == "gemini_image") {
    auto g = GeminiImageRequest(model, prompt, images, mask, options);
    if (!g) return g;
    r = std::move(*g);
  } else {
    if (Err e = Refuse(format, options, {"aspect_ratio"})) return Fail(e);
    r.Body = {{"model", model}, {"prompt", prompt}};
    for (const char* name : {"n", "size", "quality", "background", "output_format", "output_compression", "moderation"}) {
      if (options.count(name)) r.Body[name] = OptionValueJson(options, name);
    }
    r.Path = edit ? "/images/edits" : "/images/generations";
    // Azure edits go out as a form: all images share the field name "image[]" and are told apart
    // by file names numbered from 0. Other providers get the images inside the JSON body.
    if (edit && provider == "azure-openai") {
      for (std::size_t i = 0; i < images.size(); ++i) {
        auto f = FileOf(images[i], "image[]", "image-" + std::to_string(i));
        if (!f) return Fail(f.error());
        r.Files.push_back(std::move(*f));
      }
      if (mask) {
        auto f = FileOf(*mask, "mask", "mask");
        if (!f) return Fail(f.error());
        r.Files.push_back(std::move(*f));
      }
    } else if (edit) {
      Json list = Json::array();
      for (const auto& image : images) {
        // A part that has an address yields it unchanged, so links and inline bytes fit the same
        // field.
        auto url = image.DataURL();
        if (!url) return Fail(url.error());
        list.push_back({{"image_url", *url}});
      }
      r.Body["images"] = std::move(list);
      if (mask) {
        auto url = mask->DataURL();
        if (!url) return Fail(url.error());
        r.Body["mask"] = {{"image_url", *url}};
      }
    }
  }
  // Merged after the named options, so extra_body can override them. It must also come before the
  // form conversion below, or nested extras would stay JSON values in a form.
  if (const Json* extra = OptionJson(options, "extra_body"); extra != nullptr && extra->is_object()) {
    r.Body = DeepMerge(r.Body, *extra);
  }
  if (!r.Files.empty()) {
    // A form field carries text only.
    for (auto& [k, v] : r.Body.items()) {
      // The number 2 becomes the text "2" and an object becomes its JSON text. Strings are left
      // alone, as encoding them would add quotes.
      if (!v.is_string()) v = JsonText(v);
    }
  }
  return r;
}

Result<ImageResponse> ParseImages(const std::string& format, const Json& reply) {
  ImageResponse out;
  if (format == "gemini_image") {
    const Json* candidates = Member(reply, "candidates");
    Json reasons = Json::array();
    std::string text;
    // A block reason is looked for just when there are no candidates. Without one, control goes on
    // to the check for missing images, which reports the failure.
    if (candidates == nullptr || !candidates->is_array() || candidates->empty()) {
      const Json* reason = Member(Obj(reply, "promptFeedback"), "blockReason");
      if (Truthy(reason)) {
        return Fail(Failure(kind::kAPIResponse,
                            "Prompt blocked: " + (reason->is_string() ? reason->get<std::string>() : JsonText(*reason))));
      }
    }
    for (const Json& raw : candidates != nullptr && candidates->is_array() ? *candidates : Json::array()) {
      const Json& c = AsObj(raw);
      if (const Json* r = Member(c, "finishReason"); Truthy(r)) reasons.push_back(*r);
      for (const Json& rawp : Arr(Obj(c, "content"), "parts")) {
        const Json& p = AsObj(rawp);
        // Images and text marked as thoughts are intermediate output and must not reach the caller
        // as results.
        if (const Json* t = Member(p, "thought"); t != nullptr && t->is_boolean() && t->get<bool>()) continue;
        const Json& inline_data = Obj(p, "inlineData");
        std::string type = Str(inline_data, "mimeType");
        if (type.rfind("image/", 0) == 0) {
          auto data = support::Base64Decode(Str(inline_data, "data"));
          if (!data) return Fail(data.error());
          Part image;
          image.Type = "image";
          image.MediaType = type;
          image.Data = std::move(*data);
          out.ImageParts.push_back(std::move(image));
        } else {
          // The text is collected for the error below and is dropped when there is an image.
          text += Str(p, "text");
        }
      }
    }
    if (out.ImageParts.empty()) {
      return Fail(Failure(kind::kAPIResponse, JsonText(Json{{"finish_reasons", reasons}, {"text", text}})));
    }
    const Json& usage = Obj(reply, "usageMetadata");
    int64_t thoughts = Count(usage, "thoughtsTokenCount");
    out.Usage.InputTokens = Count(usage, "promptTokenCount");
    // The reply counts thoughts apart from the candidates, while OutputTokens includes them: 5
    // candidate tokens and 2 thought tokens give 7 output tokens, 2 of them reasoning.
    out.Usage.OutputTokens = Count(usage, "candidatesTokenCount") + thoughts;
    out.Usage.ReasoningTokens = thoughts;
    out.Usage.CachedTokens = Count(usage, "cachedContentTokenCount");
    return out;
  }
  const Json* data = Member(reply, "data");
  if (data == nullptr || !data->is_array()) return Fail(Failure(kind::kAPIResponse, "image response has no data array"));
  std::string media = "image/png";
  // An empty or missing format keeps the PNG default, while "webp" gives "image/webp". The type
  // holds for the whole reply, linked images included.
  if (const Json* f = Member(reply, "output_format"); Truthy(f)) {
    media = "image/" + (f->is_string() ? f->get<std::string>() : std::string());
  }
  for (const Json& raw : *data) {
    const Json& item = AsObj(raw);
    Part image;
    image.Type = "image";
    image.MediaType = media;
    // An empty b64_json counts as absent, so the item can still supply a URL.
    if (Truthy(Member(item, "b64_json"))) {
      auto bytes = support::Base64Decode(Str(item, "b64_json"));
      if (!bytes) return Fail(bytes.error());
      image.Data = std::move(*bytes);
    } else {
      std::string url = Str(item, "url");
      if (url.empty()) return Fail(Failure(kind::kAPIResponse, "image has no data or URL"));
      image.URL = std::move(url);
    }
    out.ImageParts.push_back(std::move(image));
    const Json* revised = Member(item, "revised_prompt");
    // One entry is pushed per image, empty when there is no revised prompt, so index i in both
    // lists refers to the same image.
    out.RevisedPrompts.push_back(revised != nullptr && revised->is_string() ? std::optional(revised->get<std::string>())
                                                                            : std::nullopt);
  }
  const Json& usage = Obj(reply, "usage");
  out.Usage.InputTokens = Count(usage, "input_tokens");
  out.Usage.OutputTokens = Count(usage, "output_tokens");
  return out;
}

}  // namespace tovami::telvano
