/*
 * The tests check image requests as a provider would receive them and image replies as a caller
 * gets them back. Most steps script an answer on a loopback FakeProvider, call Generate or Edit on
 * a model built by Images, and then inspect the recorded request or the parsed result. Calls that
 * must be refused locally have no scripted answer, and the count of recorded requests shows that
 * nothing was sent. The form test also encodes a request directly and has Python parse it, so that
 * the encoding is judged by a second reader.
 */
#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "telvano/auxiliary.h"
#include "telvano/fake_provider_test.h"

namespace tovami::telvano {
namespace {

using namespace std::chrono_literals;
using support::Context;
using testing::FakeProvider;

// Builds a model whose base address is the fake, so fake must outlive it. The 1 ms delay keeps any
// retry from slowing the tests, and "img-1" is the name expected later in bodies and paths.
std::shared_ptr<ImageModel> Images(FakeProvider& fake, const std::string& name) {
  ProviderConfig config;
  config.APIBase = fake.Base();
  config.APIKey = "sk-test";
  config.RetryDelay = 1ms;
  auto p = GetProvider(name, config);
  EXPECT_TRUE(p.has_value());
  auto m = (*p)->GetImageModel("img-1");
  EXPECT_TRUE(m.has_value());
  return *m;
}

// The data is raw bytes, not base64; encoding is left to the code under test.
Part Picture(const std::string& type, std::string data) {
  Part p;
  p.Type = "image";
  p.MediaType = type;
  p.Data = std::move(data);
  return p;
}

Part Linked(const std::string& url) {
  Part p;
  p.Type = "image";
  p.MediaType = "image/png";
  p.URL = url;
  return p;
}

// The payload decodes to "hi". Tests that look at the request alone use it as a minimal valid
// answer.
const char* kOneImage = R"({"data":[{"b64_json":"aGk="}]})";

TEST(ImageRequests, GenerationBodiesPerFormat) {
  FakeProvider fake;
  auto openai = Images(fake, "openai");
  auto google = Images(fake, "google");
  fake.Script(200, {}, kOneImage);
  // "style" is not an option the request builder copies, while "quality" arrives through
  // extra_body. Comparing the complete body below shows that the first is dropped and that
  // extra_body is merged in rather than sent under its own name.
  Options opts{{"n", Json(2)}, {"size", Json("1024x1024")}, {"style", Json("ignored")},
               {"extra_body", Json{{"quality", "high"}, {"user", {{"id", 1}}}}}};
  ASSERT_TRUE(openai->Generate(Context::Background(), "a cat", opts).has_value());
  auto seen = fake.Seen();
  EXPECT_EQ(seen[0].path, "/v1/images/generations");
  EXPECT_EQ(Json::parse(seen[0].body), (Json{{"model", "img-1"}, {"prompt", "a cat"}, {"n", 2}, {"size", "1024x1024"},
                                             {"quality", "high"}, {"user", {{"id", 1}}}}));

  // Refused while the request is being built, so no reply is scripted for it.
  auto refused = openai->Generate(Context::Background(), "x", {{"aspect_ratio", Json("16:9")}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(AsError(refused.error())->Kind, kind::kUnsupportedFeature);
  EXPECT_EQ(refused.error()->Message(), R"(the "images" API format does not support aspect_ratio)");

  fake.Script(200, {}, R"({"candidates":[{"content":{"parts":[{"inlineData":{"mimeType":"image/png","data":"aGk="}}]}}]})");
  Options g{{"aspect_ratio", Json("16:9")}, {"n", Json(1)}};
  // One inline image and one linked image, because Gemini takes them in different shapes: the
  // bytes "JJ" become inlineData holding "Sko=", and the address becomes a fileData entry.
  ASSERT_TRUE(google->Edit(Context::Background(), "paint", {Picture("image/jpeg", "JJ"), Linked("gs://b/x.png")},
                           std::nullopt, g)
                  .has_value());
  seen = fake.Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].path, "/v1/models/img-1:generateContent");
  Json want = {{"contents",
                {{{"role", "user"},
                  {"parts",
                   {{{"text", "paint"}},
                    {{"inlineData", {{"mimeType", "image/jpeg"}, {"data", "Sko="}}}},
                    {{"fileData", {{"mimeType", "image/png"}, {"fileUri", "gs://b/x.png"}}}}}}}}},
               {"generationConfig",
                {{"responseModalities", {"IMAGE"}}, {"imageConfig", {{"aspectRatio", "16:9"}}}, {"candidateCount", 1}}}};
  EXPECT_EQ(Json::parse(seen[1].body), want);
  // The model segment of the Gemini path is percent-encoded.
  EXPECT_EQ(ImageRequest("gemini_image", "google", "a/b?c", "p", {}, std::nullopt, {}, false)->Path,
            "/models/a%2Fb%3Fc:generateContent");

  // These are the first and last names on the refused list, so the check has to run through all of
  // it.
  for (const auto& [option, message] : std::vector<std::pair<std::string, std::string>>{
           {"quality", R"(the "gemini_image" API format does not support quality)"},
           {"moderation", R"(the "gemini_image" API format does not support moderation)"}}) {
    auto r = google->Generate(Context::Background(), "x", {{option, Json("v")}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error()->Message(), message);
  }
  auto masked = google->Edit(Context::Background(), "x", {Picture("image/png", "p")}, Picture("image/png", "m"));
  ASSERT_FALSE(masked.has_value());
  EXPECT_EQ(masked.error()->Message(), "the gemini_image API format does not support masks");
  auto empty = openai->Edit(Context::Background(), "x", {});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error()->Message(), "pass at least one image to edit");
  // Still the two successful calls: the refused options, the mask and the empty image list sent
  // nothing.
  EXPECT_EQ(fake.Seen().size(), 2u);
}

TEST(ImageRequests, OpenAIEditSendsDataURLsAndAddresses) {
  FakeProvider fake;
  auto openai = Images(fake, "openai");
  fake.Script(200, {}, kOneImage);
  ASSERT_TRUE(openai->Edit(Context::Background(), "fix", {Picture("image/png", "hi"), Linked("https://x/y.png")},
                           Picture("image/png", "m"))
                  .has_value());
  auto seen = fake.Seen();
  EXPECT_EQ(seen[0].path, "/v1/images/edits");
  Json body = Json::parse(seen[0].body);
  // The inline image is wrapped in a data URL and the linked one is passed on as it stands, in the
  // order given.
  EXPECT_EQ(body["images"], (Json::array({{{"image_url", "data:image/png;base64,aGk="}}, {{"image_url", "https://x/y.png"}}})));
  EXPECT_EQ(body["mask"], (Json{{"image_url", "data:image/png;base64,bQ=="}}));
}

// The form as a MIME reader sees it: Python's email package parses the body back.
Json ParsedForm(const std::string& content_type, const std::string& body) {
  platform::testing::TempDir dir;
  std::string path = dir.Path() + "/form";
  // The parser learns the boundary from the Content-Type header, so the header and a blank line
  // are put before the body. The temporary stream closes at the end of the statement, which
  // flushes the file before Python opens it.
  std::ofstream(path, std::ios::binary) << "Content-Type: " << content_type << "\r\n\r\n" << body;
  // Latin-1 maps each byte to one character, so binary payloads survive the trip through JSON.
  std::string script =
      "import email, json, sys\n"
      "from email import policy\n"
      "m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=policy.HTTP)\n"
      "out = []\n"
      "for p in m.iter_parts():\n"
      "    out.append({'name': p.get_param('name', header='content-disposition'),\n"
      "                'filename': p.get_filename(), 'type': p.get_content_type(),\n"
      "                'data': p.get_payload(decode=True).decode('latin-1')})\n"
      "print(json.dumps({'multipart': m.is_multipart(), 'parts': out}))\n";
  std::string script_path = dir.Path() + "/read.py";
  std::ofstream(script_path) << script;
  std::string command = "/usr/bin/python3 " + script_path + " " + path;
  FILE* pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  std::string out;
  char buf[4096];
  // Reads until the script closes its output, because closing the pipe earlier could make its
  // final print fail.
  for (std::size_t n; pipe != nullptr && (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  if (pipe != nullptr) {
    // A failed script shows up here as a nonzero status, with whatever it printed.
    EXPECT_EQ(pclose(pipe), 0) << out;
  }
  return Json::parse(out);
}

TEST(ImageRequests, AzureEditIsAMultipartForm) {
  FakeProvider fake;
  auto azure = Images(fake, "azure-openai");
  fake.Script(200, {}, kOneImage);
  // A number and a nested object, since form fields must carry both as text.
  Options opts{{"n", Json(2)}, {"extra_body", Json{{"meta", {{"k", true}}}}}};
  // The control byte checks that file contents pass through as binary, and image/heic is a type
  // without a known file suffix.
  ASSERT_TRUE(azure->Edit(Context::Background(), "fix", {Picture("image/png", "PNG\x01"), Picture("image/heic", "HEIC")},
                          Picture("image/webp", "MASK"), opts)
                  .has_value());
  auto seen = fake.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/images/edits");
  EXPECT_EQ(seen[0].headers.find("Api-Key")->second, "sk-test");
  // The boundary is chosen when the request is sent, so just the prefix is compared.
  EXPECT_EQ(seen[0].headers.find("Content-Type")->second.rfind("multipart/form-data; boundary=", 0), 0u);
  const auto& received = seen[0].form;
  EXPECT_EQ(received.get_field("n"), "2");
  EXPECT_EQ(received.get_field("meta"), R"({"k":true})");
  ASSERT_EQ(received.get_file_count("image[]"), 2u);
  EXPECT_EQ(received.get_file("image[]", 0).filename, "image-0.png");
  EXPECT_EQ(received.get_file("image[]", 1).filename, "image-1");
  EXPECT_EQ(received.get_file("mask").filename, "mask.webp");

  // The same request, encoded as the transport encodes it, read back by a MIME reader.
  std::vector<Part> pictures{Picture("image/png", "PNG\x01"), Picture("image/heic", "HEIC")};
  // Builds the request without sending it, so that it can be encoded with a fixed boundary that
  // the parser is also told.
  auto request = ImageRequest("images", "azure-openai", "img-1", "fix", pictures, Picture("image/webp", "MASK"), opts, true);
  ASSERT_TRUE(request.has_value());
  auto body = EncodeMultipart(request->Body, request->Files, "b0undary");
  Json form = ParsedForm("multipart/form-data; boundary=b0undary", *body);
  ASSERT_TRUE(form["multipart"].get<bool>());
  std::map<std::string, Json> by_name;
  for (const auto& p : form["parts"]) {
    // Both images are named "image[]", so the file name is added to keep one from overwriting the
    // other in the map. Plain fields have no file name and keep their bare name.
    std::string key = p["name"].get<std::string>() + (p["filename"].is_string() ? "|" + p["filename"].get<std::string>() : "");
    by_name[key] = p;
  }
  EXPECT_EQ(by_name["model"]["data"], "img-1");
  EXPECT_EQ(by_name["prompt"]["data"], "fix");
  EXPECT_EQ(by_name["n"]["data"], "2");
  EXPECT_EQ(by_name["meta"]["data"], R"({"k":true})");
  EXPECT_EQ(by_name["image[]|image-0.png"]["type"], "image/png");
  EXPECT_EQ(by_name["image[]|image-0.png"]["data"], "PNG\x01");
  EXPECT_EQ(by_name["image[]|image-1"]["type"], "image/heic");
  EXPECT_EQ(by_name["image[]|image-1"]["data"], "HEIC");
  EXPECT_EQ(by_name["mask|mask.webp"]["data"], "MASK");
  // Four fields (model, prompt, n, meta), two images and one mask. The map would hide a duplicate
  // part, but this count would not.
  EXPECT_EQ(form["parts"].size(), 7u);

  auto linked = azure->Edit(Context::Background(), "fix", {Linked("https://x/y.png")});
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(AsError(linked.error())->Kind, kind::kUnsupportedFeature);
  EXPECT_EQ(linked.error()->Message(), "multipart image edits need inline image data, not a URL: https://x/y.png");
  EXPECT_EQ(fake.Seen().size(), 1u);
}

TEST(ImageReplies, BothFormats) {
  struct Case {
    const char* format;
    const char* reply;
    std::vector<std::string> parts;  // media type, then data or address
    // Null means the reply must parse. "*" accepts any message, for the case whose wording comes
    // from the base64 decoder.
    const char* error;
  };
  // The cases cover the fallbacks: an empty b64_json gives way to the URL, an empty output_format
  // leaves PNG in place, and a Gemini image marked as a thought is skipped in favour of the later
  // one.
  std::vector<Case> cases = {
      {"images", R"({"output_format":"webp","data":[{"b64_json":"aGk=","revised_prompt":"r"},{"b64_json":"","url":"https://u"}]})",
       {"image/webp hi", "image/webp @https://u"}, nullptr},
      {"images", R"({"data":[{"url":"https://v"}],"output_format":""})", {"image/png @https://v"}, nullptr},
      {"images", R"({"data":[{"b64_json":"aGk="}],"output_format":5})", {"image/ hi"}, nullptr},
      {"images", R"({"data":[{}]})", {}, "image has no data or URL"},
      {"images", R"({"data":{}})", {}, "image response has no data array"},
      {"images", R"({"data":[{"b64_json":"!!"}]})", {}, "*"},
      {"gemini_image",
       R"({"candidates":[{"content":{"parts":[{"thought":true,"inlineData":{"mimeType":"image/png","data":"eA=="}},)"
       R"({"text":"here"},{"inlineData":{"mimeType":"image/jpeg","data":"aGk="}}]}}]})",
       {"image/jpeg hi"}, nullptr},
      {"gemini_image", R"({"candidates":[{"finishReason":"SAFETY","content":{"parts":[]}}]})", {},
       R"({"finish_reasons":["SAFETY"],"text":""})"},
      {"gemini_image", R"({"candidates":[{"content":{"parts":[{"text":"no "},{"text":"picture"}]}}]})", {},
       R"({"finish_reasons":[],"text":"no picture"})"},
      {"gemini_image", R"({"promptFeedback":{"blockReason":"OTHER"}})", {}, "Prompt blocked: OTHER"},
  };
  FakeProvider fake;
  auto openai = Images(fake, "openai");
  auto google = Images(fake, "google");
  for (const auto& c : cases) {
    // Each case has exactly one reply, so a request sent twice would meet the fake's 500 answer
    // and fail the comparison.
    fake.Script(200, {{"x-request-id", "i1"}}, c.reply);
    auto r = (std::string(c.format) == "images" ? openai : google)->Generate(Context::Background(), "p");
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.reply;
      if (std::string(c.error) != "*") {
        EXPECT_EQ(r.error()->Message(), c.error);
      }
      // This holds for the base64 failure too, although ParseImages hands back the decoder's error
      // unchanged: the kind and request id are expected on whatever the caller receives.
      EXPECT_EQ(AsError(r.error())->Kind, kind::kAPIResponse);
      EXPECT_EQ(AsError(r.error())->RequestID, "i1");
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.reply << ": " << support::MessageOf(r.error());
    std::vector<std::string> got;
    // The "@" marks an address, so a link cannot be mistaken for inline data.
    for (const auto& p : r->ImageParts) got.push_back(p.MediaType + " " + (p.Data ? *p.Data : "@" + p.URL));
    EXPECT_EQ(got, c.parts) << c.reply;
    EXPECT_EQ(r->RequestID, "i1");
  }
  fake.Script(200, {}, R"({"data":[{"b64_json":"aGk=","revised_prompt":"better"},{"url":"https://u"}],)"
                       R"("usage":{"input_tokens":4,"output_tokens":7}})");
  auto r = openai->Generate(Context::Background(), "p");
  ASSERT_TRUE(r.has_value());
  // The second image has no revised prompt but keeps its place in the list.
  EXPECT_EQ(r->RevisedPrompts, (std::vector<std::optional<std::string>>{"better", std::nullopt}));
  EXPECT_EQ(r->Usage, (TokenUsage{4, 7, 0, 0, 0}));
  fake.Script(200, {}, R"({"candidates":[{"content":{"parts":[{"inlineData":{"mimeType":"image/png","data":"aGk="}}]}}],)"
                       R"("usageMetadata":{"promptTokenCount":3,"candidatesTokenCount":5,"thoughtsTokenCount":2,"cachedContentTokenCount":1}})");
  auto g = google->Generate(Context::Background(), "p");
  ASSERT_TRUE(g.has_value());
  // The output count is 5 + 2 = 7, as thoughts are reported apart from the candidates.
  EXPECT_EQ(g->Usage, (TokenUsage{3, 7, 2, 1, 0}));
  EXPECT_TRUE(g->RevisedPrompts.empty());
}

}  // namespace
}  // namespace tovami::telvano
