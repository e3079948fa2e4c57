// Silero VAD's published 16 kHz weights (silero_vad_16k.safetensors of the authors' repository):
// STFT, four convolutions, an LSTM cell and a 1x1 decoder.
#include <cmath>
#include <filesystem>
#include <map>

#include "speech/import/checkpoint.h"
#include "speech/import/refusal.h"

namespace speech::import {
namespace fs = std::filesystem;
namespace {

const std::string kGithub = "https://github.com/snakers4/silero-vad";
const std::string kSafetensors = "silero_vad_16k.safetensors";

}  // namespace

// Works in a fixed order: find the file, map its names, check the shapes against one another, and
// only then queue tensors and write keys. The later steps index and reshape by those shapes, so a
// new tensor needs its check ahead of its use.
import_plan plan_silero_vad(const std::string& given, const std::string& given_revision) {
  fs::path source(given);
  std::error_code ec;
  // A folder stands for the file of the published name inside it.
  if (fs::is_directory(source, ec)) source /= kSafetensors;
  const std::string path = source.string();
  if (!fs::exists(source, ec)) refuse(path + " is missing");
  if (source.extension() == ".onnx") {
    refuse(path + " is Silero VAD's ONNX graph, which speech import does not read; import " + kSafetensors +
           ", or convert the graph with reference/silero-vad/convert.py");
  }
  std::string named = given_revision;
  // Only what follows the first @ is kept: "name@abc" gives "abc", and text without an @ is used
  // whole.
  if (const size_t at = named.find('@'); at != std::string::npos) named = named.substr(at + 1);
  const std::string revision = revision_of(path, named);

  checkpoint_tensors tensors(read_safetensors(path), path);
  // Keyed by the name the plan writes, with the published name as the value; the refusals below
  // quote the published one, which is what the file's owner can look up.
  std::map<std::string, std::string> names = {
      {"stft.basis", "stft_conv.weight"},        {"lstm.ih.weight", "lstm_cell.weight_ih"},
      {"lstm.hh.weight", "lstm_cell.weight_hh"}, {"lstm.bias_ih", "lstm_cell.bias_ih"},
      {"lstm.bias_hh", "lstm_cell.bias_hh"},     {"decoder.weight", "final_conv.weight"},
      {"decoder.bias", "final_conv.bias"}};
  // The published convolutions count from 1 and the plan's from 0, so encoder.0 is conv1 and
  // encoder.3 is conv4.
  for (int n = 0; n < 4; ++n) {
    names["encoder." + std::to_string(n) + ".weight"] = "conv" + std::to_string(n + 1) + ".weight";
    names["encoder." + std::to_string(n) + ".bias"] = "conv" + std::to_string(n + 1) + ".bias";
  }
  std::map<std::string, const stored_tensor*> w;
  for (const auto& [ours, theirs] : names) {
    if (!tensors.has(theirs)) refuse(path + " has no tensor " + theirs);
    w[ours] = &tensors.take_any(theirs);
  }
  tensors.check_all_taken();

  // The shapes of the mapped tensors agree with one another.
  const auto shape = [&](const std::string& ours) -> const std::vector<int64_t>& { return w.at(ours)->shape; };
  const auto held = [&](const std::string& ours) {
    return path + " holds " + names.at(ours) + " of the shape " + shape_text(shape(ours));
  };
  // back() on an empty shape is undefined, so a scalar is refused before n_fft is taken from the
  // last axis.
  if (shape("stft.basis").empty()) refuse(held("stft.basis") + ", not (n_fft + 2, 1, n_fft)");
  const int64_t n_fft = shape("stft.basis").back();
  if (shape("stft.basis")[0] != n_fft + 2) {
    refuse(path + " holds the STFT basis " + names.at("stft.basis") + " of the shape " +
           shape_text(shape("stft.basis")) + ", not (n_fft + 2, 1, n_fft)");
  }
  // Half of the basis's n_fft + 2 rows: an n_fft of 256 has 258 rows and gives 129 channels to the
  // first convolution.
  int64_t channels = n_fft / 2 + 1;
  for (int n = 0; n < 4; ++n) {
    const std::string weight = "encoder." + std::to_string(n) + ".weight", bias = "encoder." + std::to_string(n) + ".bias";
    const std::vector<int64_t>& ws = shape(weight);
    if (ws.size() != 3 || ws[1] != channels || ws[2] != 3) {
      refuse(held(weight) + ", where the chain needs (out, " + std::to_string(channels) + ", 3)");
    }
    // One convolution's output count is the next one's input count; after the loop channels is the
    // width the LSTM must accept.
    channels = ws[0];
    if (shape(bias) != std::vector<int64_t>{channels}) {
      refuse(held(bias) + ", where the chain needs (" + std::to_string(channels) + ",)");
    }
  }
  const std::vector<int64_t>& ih = shape("lstm.ih.weight");
  const std::vector<int64_t>& hh = shape("lstm.hh.weight");
  // The weights stack four gates, so H = 128 needs 512 rows. If hh is not a matrix, hidden is -1
  // and the shapes asked for are negative, which no parsed shape can be, so the check below
  // refuses it.
  const int64_t hidden = hh.size() == 2 ? hh[1] : -1;
  if (ih != std::vector<int64_t>{4 * hidden, channels} || hh != std::vector<int64_t>{4 * hidden, hidden}) {
    refuse(path + " holds the LSTM cell weights of the shapes " + shape_text(ih) + " and " + shape_text(hh) +
           ", where (4H, " + std::to_string(channels) + ") and (4H, H) are needed");
  }
  for (const char* part : {"lstm.bias_ih", "lstm.bias_hh"}) {
    if (shape(part) != std::vector<int64_t>{4 * hidden}) {
      refuse(held(part) + ", where (" + std::to_string(4 * hidden) + ",) is needed");
    }
  }
  const std::vector<int64_t>& dec = shape("decoder.weight");
  // Asks for a first axis of 1 and H elements in all, so (1, H) passes as well as (1, H, 1). The
  // test for an empty shape has to come before dec[0].
  if (static_cast<int64_t>(element_count(dec)) != hidden || dec.empty() || dec[0] != 1 ||
      element_count(shape("decoder.bias")) != 1) {
    refuse(path + " holds the decoder " + names.at("decoder.weight") + " of the shape " + shape_text(dec) +
           ", where (1, " + std::to_string(hidden) + ", 1) is needed");
  }
  // The ends were checked earlier; this adds the middle axis of 1 and the rank, which is what
  // allows that axis to be dropped when the basis is queued.
  if (shape("stft.basis") != std::vector<int64_t>{n_fft + 2, 1, n_fft}) {
    refuse(path + " holds stft_conv.weight of the shape " + shape_text(shape("stft.basis")) +
           ", not (n_fft + 2, 1, n_fft)");
  }

  import_plan plan;
  plan.architecture = "silero-vad";
  plan.source = path;
  auto& out = plan.tensors;
  // Leaving out an axis of length 1 does not change the order of the values.
  out.push_back(copied("stft.basis", *w.at("stft.basis"), {n_fft + 2, n_fft}));
  for (int n = 0; n < 4; ++n) {
    for (const char* part : {".weight", ".bias"}) {
      const std::string name = "encoder." + std::to_string(n) + part;
      out.push_back(copied(name, *w.at(name), shape(name)));
    }
  }
  // PyTorch's gate order (input, forget, candidate, output) is the layout's.
  out.push_back(copied("lstm.ih.weight", *w.at("lstm.ih.weight"), ih));
  out.push_back(copied("lstm.hh.weight", *w.at("lstm.hh.weight"), hh));
  {
    // The cell adds its two biases together, so the plan stores their sum as one tensor of 4H
    // values.
    planned_tensor bias;
    bias.name = "lstm.bias";
    bias.shape = {4 * hidden};
    // Copies, captured by value, because fill may run after this function has returned; each also
    // keeps the weights file open through its shared handle.
    const stored_tensor first = *w.at("lstm.bias_ih"), second = *w.at("lstm.bias_hh");
    // Counts both stored tensors, as both are read to fill this one.
    bias.source_bytes = (first.end - first.begin) + (second.end - second.begin);
    bias.fill = [first, second](std::span<float> values) {
      // read_f32 throws unless its span is exactly the tensor's size, so fill must be called with
      // 4H values. The second bias needs a buffer of its own, as the first already fills values.
      std::vector<float> other(values.size());
      first.read_f32(values);
      second.read_f32(other);
      for (size_t i = 0; i < values.size(); ++i) values[i] += other[i];
    };
    out.push_back(std::move(bias));
  }
  out.push_back(copied("decoder.weight", *w.at("decoder.weight"), {1, hidden}));
  out.push_back(copied("decoder.bias", *w.at("decoder.bias"), {1}));
  uint64_t parameters = 0;
  // Counted from the planned shapes, so the merged bias adds 4H and not the 8H the file holds.
  for (const planned_tensor& t : out) parameters += element_count(t.shape);
  // Rounded to the nearest thousand, so 309,600 parameters read "310K".
  const std::string size = std::to_string(static_cast<int64_t>(std::nearbyint(static_cast<double>(parameters) / 1000))) + "K";

  gguf_keys& k = plan.keys;
  plan.basename = "silero-vad";
  plan.size_label = size;
  write_model_head(k, {.architecture = "silero-vad",
                       .layout = 1,
                       .required_release = "0.8.0",
                       .general = {.name = "Silero VAD",
                                   .organization = "Silero",
                                   .basename = plan.basename,
                                   .size_label = size,
                                   .license = "mit",
                                   .repo_url = kGithub,
                                   .revision = revision},
                       .speech = {.task = "detection", .sample_rate = 16000},
                       .layout_after_general = true});
  k.u32("silero-vad.chunk_size", 512);
  k.u32("silero-vad.context_size", 64);
  // The one number among these keys that is taken from the weights; the others are fixed here and
  // are not checked against the file.
  k.u32("silero-vad.stft.n_fft", static_cast<uint64_t>(n_fft));
  k.u32("silero-vad.stft.hop_length", 128);
  k.u32("silero-vad.stft.reflect", 64);
  // One entry for each of the four encoder convolutions, in order; strides of 1, 2, 2 and 1
  // shorten the sequence fourfold in all.
  k.i32s("silero-vad.encoder.strides", {1, 2, 2, 1});
  k.i32s("silero-vad.encoder.padding", {1, 1, 1, 1});
  // The authors' detection defaults.
  k.f64("silero-vad.threshold", 0.5);
  k.f64("silero-vad.neg_threshold_offset", 0.15);
  k.f64("silero-vad.neg_threshold_floor", 0.01);
  k.u32("silero-vad.min_speech_duration_ms", 250);
  k.u32("silero-vad.min_silence_duration_ms", 100);
  k.u32("silero-vad.speech_pad_ms", 30);
  k.u32("silero-vad.min_silence_at_max_speech_ms", 98);
  return plan;
}

}  // namespace speech::import
