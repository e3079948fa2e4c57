/*
 * Checks the catalogue from three sides: the built-in data, the rules of parsing and naming, and
 * the exact texts users see. Tests of lookups and messages go through the shared model_catalog(),
 * which has the pins applied. Tests of sizes parse builtin_catalog_text() afresh and so see the
 * figures before any pin. The last tests compare the data with outside references, namely the
 * desktop catalogue's source file, the size estimate and the published facts. Many expectations
 * are literal texts and numbers, so a change to the catalogue has to be made here too.
 */
#include "speech/store/catalog.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

#include "platform/testing/published_facts.h"
#include "speech/store/deployment.h"
#include "speech/store/estimate.h"
#include "speech/worker/failure.h"
#include "testsupport/published.h"

namespace speech::store {
namespace {

// Returns "" when the lookup succeeds, which then differs from any expected message. Other
// exception types pass through and fail the test.
std::string usage_error(const std::string& text) {
  try {
    lookup_pin(text);
  } catch (const worker::UsageError& e) {
    return e.what();
  }
  return "";
}

// The front file must have the model's default type, since other tests and readers take the first
// entry for the default.
TEST(StoreCatalog, HoldsTwelveModelsAndFiftyTwoFilesWithTheirDefaultFirst) {
  size_t files = 0;
  for (const CatalogModel& m : model_catalog()) {
    files += m.files.size();
    EXPECT_EQ(m.files.front().type, m.type) << m.name;
    // rfind with position 0 is a prefix test: it finds the text at the start or not at all.
    EXPECT_EQ(m.repository.rfind("vosquet/", 0), 0u);
  }
  EXPECT_EQ(model_catalog().size(), 12u);
  EXPECT_EQ(files, 52u);
  // Two calls must give the same address, as pointers into the catalogue are kept by its users.
  EXPECT_EQ(&model_catalog(), &model_catalog());
  const CatalogModel* drama = find_catalog_model("drama-3");
  ASSERT_NE(drama, nullptr);
  EXPECT_EQ(drama->languages.size(), 83u);
  EXPECT_EQ(drama->files[1].size, 71612483232u);
  EXPECT_TRUE(drama->voice_files);
  // Fixes the order as well as the members: tasks in the order of the groups, models in the order
  // of the catalogue.
  EXPECT_EQ(catalog_names_by_task(),
            "qwen3-tts-0.6b, qwen3-tts-1.7b, irodori-tts-mf, irodori-tts, irodori-tts-large, drama-3 (synthesis); "
            "qwen3-asr-0.6b, qwen3-asr-1.7b, reazonspeech-v2, parakeet-tdt_ctc-0.6b-ja, parakeet-tdt-0.6b-v3 "
            "(recognition); silero-vad (detection)");
}

// Each spelling is resolved and then named again, which covers lookup_pin and pin_name as a pair.
TEST(StoreCatalog, PinsByNameTypeAndRepository) {
  struct Case {
    std::string text, file, name;
  };
  // A trailing colon means the default type, a repository works in place of a name, and the
  // default type disappears from the name: "vosquet/Qwen3-ASR-0.6B-GGUF" comes back as
  // "qwen3-asr-0.6b", while ":q5_k" is kept.
  const std::vector<Case> cases = {
      {"qwen3-asr-0.6b", "Qwen3-ASR-0.6B-Q8_0.gguf", "qwen3-asr-0.6b"},
      {"qwen3-asr-0.6b:", "Qwen3-ASR-0.6B-Q8_0.gguf", "qwen3-asr-0.6b"},
      {"qwen3-asr-0.6b:q4_k", "Qwen3-ASR-0.6B-Q4_K.gguf", "qwen3-asr-0.6b:q4_k"},
      {"vosquet/Qwen3-ASR-0.6B-GGUF", "Qwen3-ASR-0.6B-Q8_0.gguf", "qwen3-asr-0.6b"},
      {"vosquet/Qwen3-ASR-0.6B-GGUF:q5_k", "Qwen3-ASR-0.6B-Q5_K.gguf", "qwen3-asr-0.6b:q5_k"},
      {"drama-3", "Drama-35B-A3B-v3-Q4_K.gguf", "drama-3"},
      {"drama-3:f16", "Drama-35B-A3B-v3-F16.gguf", "drama-3:f16"},
  };
  for (const Case& c : cases) {
    const CatalogPin pin = lookup_pin(c.text);
    EXPECT_EQ(pin.file->file, c.file) << c.text;
    EXPECT_EQ(pin_name(pin), c.name) << c.text;
  }
  // Holds with HF_ENDPOINT unset and no pin for this file, because either would change the
  // address.
  EXPECT_EQ(file_url(lookup_pin("silero-vad")),
            "https://huggingface.co/vosquet/silero-vad-GGUF/resolve/" + std::string(40, '0') +
                "/silero-vad-309K-v6.2-F32.gguf");
  EXPECT_FALSE(has_real_digest(*lookup_pin("silero-vad").file));
}

TEST(StoreCatalog, UnknownNamesAndTypesSayWhatTheCatalogHolds) {
  // The part that both forms of the unknown-name message end with.
  const std::string names = catalog_names_by_task() + ". `speech models` lists them with their types and languages";
  // A known model with an unknown type lists that model's types, not the whole catalogue.
  EXPECT_EQ(usage_error("qwen3-tts-0.6b:f16"),
            "qwen3-tts-0.6b has no f16 file in this release's catalog; its files are of the types q8_0, q6_k, q5_k, "
            "q4_k, and qwen3-tts-0.6b alone names its q8_0");
  // The wrong case of letters is not accepted as the name, and this spelling gets no suggestion.
  EXPECT_EQ(usage_error("Qwen3-ASR-0.6B"),
            "\"Qwen3-ASR-0.6B\" is neither a model file, whose path ends in .gguf, nor a model of the catalog: " + names);
  // The message quotes the argument with its type, but the suggestion is found and given without
  // one.
  EXPECT_EQ(usage_error("qwen3-asr-06b:q4_k"),
            "\"qwen3-asr-06b:q4_k\" is neither a model file, whose path ends in .gguf, nor a model of the catalog; did "
            "you mean qwen3-asr-0.6b? The catalog holds " + names);
  // This name is one character away from both qwen3-tts-0.6b and qwen3-tts-1.7b, and no suggestion
  // is expected.
  EXPECT_EQ(usage_error("qwen3-tts-1.6b").find("did you mean"), std::string::npos);
}

TEST(StoreCatalog, GgufPathsLabelsAndNames) {
  for (const char* path : {"model.GGUF", "C:\\models\\x.gguf", "x.Gguf", ".gguf"}) EXPECT_TRUE(is_gguf_path(path)) << path;
  // "gguf" is shorter than the five characters of the suffix, and "x.gguf.part" has it in the
  // wrong place.
  for (const char* text : {"gguf", "x.gguf.part", "silero-vad"}) EXPECT_FALSE(is_gguf_path(text)) << text;
  // The label keeps the case of the file name; only the test for the suffix ignores case.
  EXPECT_EQ(model_label("C:\\models\\Foo.GGUF"), "Foo.GGUF");
  EXPECT_EQ(model_label("/tmp/m/Foo.gguf"), "Foo.gguf");
  EXPECT_EQ(model_label("silero-vad:f32"), "silero-vad:f32");
  // The type is not checked by names_a_model, so the unknown one still counts here.
  EXPECT_TRUE(names_a_model("silero-vad:nosuch"));
  EXPECT_TRUE(names_a_model("a.gguf"));
  EXPECT_FALSE(names_a_model("nosuch"));
  EXPECT_EQ(split_model_name("a:b:c"), std::make_pair(std::string("a:b"), std::string("c")));
}

TEST(StoreCatalog, MissingModelTexts) {
  // Only models with start languages are listed. The longest name shown has 20 characters, so the
  // languages begin 22 characters after the indent.
  EXPECT_EQ(store::missing_model_error("asr MODEL [options] AUDIO.wav...|-|--live", worker::ModelKind::recognition),
            "the model is missing: speech asr MODEL [options] AUDIO.wav...|-|--live\nMODEL is a model file (.gguf) or "
            "the name of one in `speech models`, which is fetched the first time it is used.\nNo model is chosen for "
            "you; the one to start with depends on the language:\n"
            "  qwen3-asr-0.6b        ar cs da de el en es fa fi fil fr hi hu id it ko mk ms nl pl pt ro ru sv th tr vi yue zh\n"
            "  reazonspeech-v2       ja\n"
            "  parakeet-tdt-0.6b-v3  bg et hr lt lv mt sk sl uk\n"
            "For example: speech asr qwen3-asr-0.6b [options] AUDIO.wav...|-|--live");
  // The two blanks after silero-vad are the column padding; the model has no start languages to
  // follow them.
  const std::string vad = store::missing_model_error("vad MODEL AUDIO.wav", worker::ModelKind::detection);
  EXPECT_NE(vad.find("The models that detect speech:\n  silero-vad  \nFor example: speech vad silero-vad AUDIO.wav"),
            std::string::npos)
      << vad;
  // For voice files the rows show all the languages of a model instead of its start languages. The
  // longest name here, irodori-tts-large, has 17 characters, so the others are padded to 19.
  const std::string voice = store::missing_model_error("voice MODEL", worker::ModelKind::voice_files);
  EXPECT_NE(voice.find("The models that take voice files:\n  irodori-tts-mf     ja\n"), std::string::npos) << voice;
  EXPECT_NE(voice.find("  drama-3            af am "), std::string::npos);
  // With any kind, a task column of 13 characters comes first. A row that repeats the task leaves
  // it blank, which gives 2 + 13 blanks before reazonspeech-v2.
  const std::string any = store::missing_model_error("info MODEL", worker::ModelKind::any);
  EXPECT_NE(any.find("  synthesis    qwen3-tts-0.6b        de en"), std::string::npos) << any;
  EXPECT_NE(any.find("  recognition  qwen3-asr-0.6b        ar"), std::string::npos);
  EXPECT_NE(any.find("\n               reazonspeech-v2       ja\n"), std::string::npos);
}

// Each text has one fault that parse_catalog reaches first, so the order in which it reads members
// is part of what these cases rely on.
TEST(StoreCatalog, ParseFaultsOfABuild) {
  struct Case {
    std::string text, message;
  };
  // The members that a model needs before its files, without braces, so that each case can add its
  // own files or source.
  const std::string model = R"("name":"m","repository":"o/r","type":"f32","start":[],"revision":"r","task":"t","languages":[],"voice_files":false)";
  // Some entries are incomplete on purpose: the size is read before type and file, and start
  // before revision, so the expected error comes before the absent members are asked for.
  const std::vector<Case> cases = {
      {R"({"model":[]})", "the catalog built into speech lacks a well-formed \"models\""},
      {R"({"models":[{"name":1}]})", "the catalog built into speech lacks a well-formed \"name\""},
      {R"({"models":[{)" + model + R"(,"files":[{"size":1.5}]}]})", "the catalog gives a file's size as a number with a fraction"},
      {R"({"models":[{)" + model + R"(,"files":[{"size":1e3}]}]})", "the catalog gives a file's size as a number with a fraction"},
      {R"({"models":[{"name":"m","repository":"o/r","type":"f32","start":[1]}]})",
       "the catalog's \"start\" holds a value that is not a string"},
      {R"({"models":[{)" + model + R"(,"files":[{"size":18446744073709551616,"type":"f32","file":"f"}]}]})",
       "the catalog gives a file's size 18446744073709551616, which is no unsigned 64-bit number"},
  };
  // A source's repository, revision, host and file paths: nothing that could leave its folder.
  const std::string rev(40, 'a'), digest(64, 'b');
  // An empty files list is allowed for a model, so only the source can be refused here.
  const auto sourced = [&](const std::string& source) {
    return R"({"models":[{)" + model + R"(,"files":[],"source":)" + source + "}]}";
  };
  // Wraps one or more file entries in a source whose other members are valid.
  const auto one_file = [&](const std::string& file) {
    return sourced(R"({"family":"f","repository":"o/n","revision":")" + rev + R"(","files":[)" + file + "]}");
  };
  const std::string good = R"({"file":"a.json","size":1,"sha256":")" + digest + R"("})";
  const std::vector<Case> source_cases = {
      {sourced(R"({"family":"f","repository":"o","revision":")" + rev + R"(","files":[]})"),
       "the catalog gives a source repository \"o\", which is no OWNER/NAME"},
      {sourced(R"({"family":"f","repository":"o/n/x","revision":")" + rev + R"(","files":[]})"),
       "the catalog gives a source repository \"o/n/x\", which is no OWNER/NAME"},
      {sourced(R"({"family":"f","repository":"o/n","revision":"main","files":[]})"),
       "the catalog gives o/n the revision \"main\", which is no commit"},
      {sourced(R"({"family":"f","repository":"o/n","revision":")" + rev + R"(","host":"ftp","files":[]})"),
       "the catalog gives o/n the host \"ftp\", neither hub nor github"},
      {sourced(R"({"family":"f","repository":"o/n","revision":")" + rev + R"(","files":[]})"),
       "the catalog's source o/n lists no file"},
      {one_file(R"({"file":"../x","size":1,"sha256":")" + digest + R"("})"),
       "the catalog's source o/n lists the file \"../x\" without a plain path, a whole size and a SHA-256"},
      {one_file(R"({"file":"/etc/x","size":1,"sha256":")" + digest + R"("})"),
       "the catalog's source o/n lists the file \"/etc/x\" without a plain path, a whole size and a SHA-256"},
      {one_file(R"({"file":"a\u001b.json","size":1,"sha256":")" + digest + R"("})"),
       "the catalog's source o/n lists the file \"a\\x1b.json\" without a plain path, a whole size and a SHA-256"},
      {one_file(R"({"file":"a.json","size":1,"sha256":"B"})"),
       "the catalog's source o/n lists the file \"a.json\" without a plain path, a whole size and a SHA-256"},
      {one_file(R"({"file":"a.json","path":"x/../../y","size":1,"sha256":")" + digest + R"("})"),
       "the catalog's source o/n gives the path \"x/../../y\", which is no plain path"},
      {one_file(good + "," + good), "the catalog's source o/n lists a.json twice"},
  };
  for (const Case& c : source_cases) {
    try {
      parse_catalog(c.text);
      // Reached only when nothing was thrown; without it an accepted text would pass unnoticed.
      ADD_FAILURE() << c.text;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // The same template with a good file must parse, which shows that the refusals above come from
  // the altered part. It also covers the default host.
  const ModelCatalog with_source = parse_catalog(one_file(good));
  EXPECT_EQ(with_source.at(0).source.host, "hub");
  EXPECT_EQ(with_source.at(0).source.files.at(0).file, "a.json");
  for (const Case& c : cases) {
    try {
      parse_catalog(c.text);
      ADD_FAILURE() << c.text;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // Text that is no JSON fails in the parser with std::invalid_argument. That is not a
  // std::runtime_error, so it cannot stand in the tables above.
  EXPECT_THROW(parse_catalog("{"), std::invalid_argument);
  // The largest unsigned 64-bit number must survive exactly, and the unknown member "x" is
  // ignored.
  const ModelCatalog ok = parse_catalog(R"({"models":[{)" + model +
                                        R"(,"files":[{"size":18446744073709551615,"type":"f32","file":"f","sha256":"d","x":1}]}]})");
  EXPECT_EQ(ok.at(0).files.at(0).size, 18446744073709551615u);
}

// Text from outside reaches a terminal with its control characters escaped and nothing else changed.
TEST(StoreCatalog, OutsideTextIsShownWithItsControlsEscaped) {
  struct Case {
    std::string in, out;
  };
  // The literal "\xc2\x9b" "2J" is split because a hex escape takes in all hex digits that follow,
  // and the 2 would become part of it. In "\xff\xc3" the first byte can start no sequence and the
  // second has nothing after it. The surrogate gives three escapes, as each byte is judged anew.
  const std::vector<Case> cases = {
      {"https://hub/a b", "https://hub/a b"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"line\nnext\rback\ttab\x7f", "line\\x0anext\\x0dback\\x09tab\\x7f"},
      {"\xc2\x9b" "2J", "\\u009b2J"},                       // C1 control sequence introducer
      {"caf\xc3\xa9 \xe4\xbd\xa0 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe4\xbd\xa0 \xf0\x9f\x98\x80"},
      {"bad \xff\xc3", "bad \\xff\\xc3"},                  // not UTF-8, and cut short
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},               // a surrogate's encoding
  };
  for (const Case& c : cases) EXPECT_EQ(outside_text(c.in), c.out) << c.in;
}

// The desktop program's catalogue gives the file made from a publisher's checkpoint the size
// this import makes of it: its free-space check and its card read that figure.
TEST(StoreCatalog, TheDesktopCatalogueSizesAMadeFileAsTheEstimateDoes) {
  // Reads the source tree rather than linking the desktop catalogue, so the tree must be present
  // where the test runs.
  std::ifstream in(std::string(TOVAMI_SOURCE_DIR) + "/models/catalog_data.cpp");
  ASSERT_TRUE(in);
  std::stringstream source;
  source << in.rdbuf();
  const std::string code = source.str();
  // The JSON is the first raw string of that file with the delimiter json. The opening mark is 7
  // characters long, hence the 7 added to the start and taken off the length below.
  const size_t open = code.find("R\"json(");
  const size_t close = code.find(")json\"");
  ASSERT_NE(open, std::string::npos);
  ASSERT_NE(close, std::string::npos);
  const worker::JsonValue desktop = worker::parse_json(std::string_view(code).substr(open + 7, close - open - 7));
  // Parsed directly and not taken from model_catalog(), so that a local pin file cannot change the
  // sizes.
  const ModelCatalog catalog = parse_catalog(builtin_catalog_text());
  int made = 0;
  for (const worker::JsonValue& artifact : desktop.find("artifacts")->elements) {
    const worker::JsonValue* files = artifact.find("files");
    if (files == nullptr) continue;
    for (const worker::JsonMember& member : files->members) {
      // Only files made from a checkpoint carry this member; the others have no estimate to
      // compare.
      const worker::JsonValue* checkpoint = member.second.find("checkpoint");
      if (checkpoint == nullptr) continue;
      SCOPED_TRACE(artifact.find("id")->text + " " + member.second.find("member")->text);
      const CatalogModel* model = nullptr;
      for (const CatalogModel& m : catalog) {
        // Repository and revision must both match, since another revision could have other
        // tensors.
        if (m.source.repository == checkpoint->find("repository")->text &&
            m.source.revision == checkpoint->find("revision")->text) {
          model = &m;
        }
      }
      ASSERT_NE(model, nullptr) << "the engine has no source of that checkpoint";
      ASSERT_EQ(model->source.shape.kind, worker::JsonValue::object);
      const std::string type = checkpoint->find("type")->text;
      const uint64_t estimate =
          estimate_size(model->source.family, model->source.shape, type, source_text_bytes(model->source)).total();
      // stoull reads the number's text, so sizes are compared as exact integers.
      EXPECT_EQ(std::stoull(member.second.find("sizeBytes")->text), estimate) << type;
      ++made;
    }
  }
  // Without this the test would pass having compared nothing, for example after a member was
  // renamed.
  EXPECT_GE(made, 1);
}

// The files made from a source of a known shape are sized by their estimate, and the shape is the
// publisher's tensor set: its weights in 16 bits are the size the publisher's files have.
TEST(StoreCatalog, TheMadeFilesAreSizedFromTheShapeOfThePublishersTensors) {
  // Free of pins, which would replace the estimated sizes compared below.
  const ModelCatalog catalog = parse_catalog(builtin_catalog_text());
  int shaped = 0;
  for (const CatalogModel& m : catalog) {
    if (m.source.shape.kind != worker::JsonValue::object) continue;
    SCOPED_TRACE(m.name);
    ++shaped;
    uint64_t weights = 0;
    for (const SourceFile& f : m.source.files) {
      // Counts only the weight files; configuration and tokenizer files are no tensors.
      if (f.file.find(".safetensors") != std::string::npos) weights += f.size;
    }
    // Every value in F32 (the feature window and filterbank, which the file computes, besides),
    // against the publisher's BF16 (Qwen3-ASR) or F32 (Silero VAD).
    const SizeEstimate f32 = estimate_size(m.source.family, m.source.shape, "f32", source_text_bytes(m.source));
    const double stored = m.source.family == "silero-vad" ? 4 : 2;
    // F32 bytes divided by 4 give the number of values, and times the stored width the bytes the
    // publisher needs. One million values make 4,000,000 bytes here; at 2 bytes each that is
    // 2,000,000, which against weights of 2,000,000 gives 1.0.
    const double ratio = static_cast<double>(f32.tensors) / 4 * stored / static_cast<double>(weights);
    // Within the safetensors header and Silero's two LSTM biases summed into one: a layer or a
    // head more or less is percents.
    EXPECT_NEAR(ratio, 1.0, 0.005) << "the shape is not the publisher's tensor set";
    // Every file of a model with a shape must have the estimated size, so a size written into the
    // catalogue by hand has to agree with it.
    for (const CatalogFile& f : m.files) {
      EXPECT_EQ(f.size, estimate_size(m.source.family, m.source.shape, f.type, source_text_bytes(m.source)).total())
          << f.type;
    }
  }
  // An exact count, so that a model which loses its shape fails here instead of being skipped by
  // the loop.
  EXPECT_EQ(shaped, 3) << "both Qwen3-ASR sizes and Silero VAD";
  // The head stored apart from the embedding is in the file: the 0.6B's Q8_0 is no 842 MB.
  const CatalogModel* small = nullptr;
  // Keeps the earlier match when the name differs, so the pointer survives the rest of the loop.
  for (const CatalogModel& m : catalog) small = m.name == "qwen3-asr-0.6b" ? &m : small;
  ASSERT_NE(small, nullptr);
  // The lower bound is exclusive, and the file may exceed it by less than 8,000,000 bytes.
  EXPECT_GT(small->files.at(0).size, 1004567712u);
  EXPECT_LT(small->files.at(0).size, 1004567712u + 8000000u);
}

// The sources built in are the publishers' files as the design folder's facts give them: the same
// revision and every file of the checkpoint with its size and SHA-256, so a typo cannot ship.
TEST(StoreCatalog, TheSourcesBuiltInAreThePublishedFacts) {
  TOVAMI_NEEDS_PUBLISHED(tovami::testsupport::PublishedFactsMissing());
  namespace facts = tovami::platform::testing;
  // The tables are kept beside the list made from them because the GitHub row is looked up by its
  // column titles.
  const std::vector<facts::FactsTable> tables = facts::ReadPublishedFacts();
  const std::vector<facts::PublishedFile> published = facts::PublishedFiles(tables);
  // The models whose publishers' files are public facts, and the import family of each.
  const std::map<std::string, std::pair<std::string, std::string>> sourced = {
      {"qwen3-asr-0.6b", {"qwen3-asr", "Qwen/Qwen3-ASR-0.6B"}},
      {"qwen3-asr-1.7b", {"qwen3-asr", "Qwen/Qwen3-ASR-1.7B"}},
      {"qwen3-tts-0.6b", {"qwen3-tts", "Qwen/Qwen3-TTS-12Hz-0.6B-CustomVoice"}},
      {"qwen3-tts-1.7b", {"qwen3-tts", "Qwen/Qwen3-TTS-12Hz-1.7B-CustomVoice"}},
  };
  // The shared catalogue serves here because apply_pins changes files of models, never their
  // sources.
  for (const CatalogModel& m : model_catalog()) {
    SCOPED_TRACE(m.name);
    if (m.name == "silero-vad") {
      // Published on GitHub: the row of the file under a "Source @ version" column, whose
      // commits include the one pinned.
      ASSERT_TRUE(m.source.present());
      EXPECT_EQ(m.source.host, "github");
      EXPECT_EQ(m.source.family, "silero-vad");
      // An assertion that stops the test, since the next line takes the first element.
      ASSERT_EQ(m.source.files.size(), 1u);
      const SourceFile& pinned = m.source.files[0];
      bool found = false;
      for (const facts::FactsTable& t : tables) {
        const int source = t.Column("Source @"), file = t.Column("File"), size = t.Column("Size"), sha = t.Column("SHA-256");
        // A negative index means that the table has no such column, so tables of another layout
        // are passed over.
        if (source < 0 || file < 0 || size < 0 || sha < 0) continue;
        for (const auto& row : t.rows) {
          if (row[static_cast<size_t>(file)] != pinned.file) continue;
          found = true;
          EXPECT_NE(row[static_cast<size_t>(source)].find(m.source.repository + " commits"), std::string::npos);
          // The backticks around the revision make sure that the whole value matches and not a
          // piece of a longer one.
          EXPECT_NE(row[static_cast<size_t>(source)].find("`" + m.source.revision + "`"), std::string::npos);
          EXPECT_EQ(row[static_cast<size_t>(size)], std::to_string(pinned.size));
          EXPECT_NE(row[static_cast<size_t>(sha)].find("`" + pinned.sha256 + "`"), std::string::npos);
        }
      }
      // Fails when no table has a row for the file, in which case none of the comparisons above
      // ran.
      EXPECT_TRUE(found);
      continue;
    }
    const auto it = sourced.find(m.name);
    if (it == sourced.end()) {
      // Keeps a source from being added to the catalogue without something to compare it with.
      EXPECT_FALSE(m.source.present()) << "a source without published facts";
      continue;
    }
    ASSERT_TRUE(m.source.present());
    EXPECT_EQ(m.source.host, "hub");
    EXPECT_EQ(m.source.family, it->second.first);
    EXPECT_EQ(m.source.repository, it->second.second);
    // Every listed file with an exact size and digest, less the card and the git attributes,
    // which no import reads.
    std::set<std::tuple<std::string, uint64_t, std::string>> want, have;
    for (const facts::PublishedFile& f : facts::FilesOf(published, m.source.repository)) {
      // Checked for every published file of the repository, also those left out of the set below.
      EXPECT_EQ(f.revision, m.source.revision) << f.file;
      if (f.size && !f.sha256.empty() && f.file != "README.md" && f.file != ".gitattributes")
        want.insert({f.file, *f.size, f.sha256});
    }
    for (const SourceFile& f : m.source.files) have.insert({f.file, f.size, f.sha256});
    // An empty set points to missing facts, which is easier to see here than in the comparison
    // that follows.
    EXPECT_FALSE(want.empty());
    EXPECT_EQ(have, want);
  }
}

}  // namespace
}  // namespace speech::store
