/*
 * Writes the head of a model file as an ordered run of key/value calls on a KeySink.
 * write_model_head fixes the overall order and hands the middle and the end to the two block
 * writers, which keep no state, so the order of the calls is the order of the keys.
 */
#include "speech/core/model_keys.h"

namespace speech {

void write_general_block(KeySink& sink, const GeneralBlock& block) {
  sink.string(key::name, block.name);
  sink.string(key::organization, block.organization);
  sink.string(key::basename, block.basename);
  sink.string(key::size_label, block.size_label);
  // An unset optional leaves its key out, while a plain string is written even when empty.
  if (block.finetune) sink.string(key::finetune, *block.finetune);
  if (block.version) sink.string(key::version, *block.version);
  sink.string(key::license, block.license);
  sink.string(key::repo_url, block.repo_url);
  sink.string(key::source_url, block.repo_url + "/tree/" + block.revision);
  sink.u32(key::file_type, block.file_type);
}

void write_speech_block(KeySink& sink, const SpeechBlock& block) {
  sink.string(key::task, block.task);
  if (block.language_use) sink.string(key::language_use, *block.language_use);
  sink.u32(key::sample_rate, block.sample_rate);
  if (block.languages) sink.strings(key::languages, *block.languages);
}

void write_model_head(KeySink& sink, const ModelHead& head) {
  const auto layout_and_release = [&] {
    sink.u32(key::layout, head.layout);
    sink.string(key::required_release, head.required_release);
  };
  sink.string(key::architecture, head.architecture);
  // The two opposite tests around the general block make the pair go out exactly once, whichever
  // way the flag is set.
  if (!head.layout_after_general) layout_and_release();
  write_general_block(sink, head.general);
  if (head.layout_after_general) layout_and_release();
  write_speech_block(sink, head.speech);
}

}  // namespace speech
