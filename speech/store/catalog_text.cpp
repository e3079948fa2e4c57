/*
 * Holds the built-in model catalog as one JSON text compiled into the program and hands it out by
 * reference. Nothing is parsed or checked here: the text is plain data until a caller reads it as
 * JSON, so a slip in it still compiles. Each entry under "models" describes one synthesis,
 * recognition or detection model, with its languages and the GGUF files it comes in, one per
 * quantization type. Entries with a "source" also list the publisher's files from which the GGUF
 * files are made. The one function has no order of calls to keep, since the text is built on its
 * first call.
 */
#include "speech/store/deployment.h"

namespace speech::store {

// The owner, the revisions and the digests of the model files are placeholders: a digest of
// zeros matches no file. A model with a source is made on the user's machine from its
// publisher's files, whose revision, sizes and digests are the publisher's own; where the source
// gives its checkpoint's shape (the dimensions of its config), the made files' sizes are
// estimated from it (speech/store/estimate.h) rather than written here. The Qwen3-TTS sources give none: their
// configs are not among the published facts, so their sizes are the ones written here.
const std::string& builtin_catalog_text() {
  // A local static is built once, on the first call, even when threads race for it, and does not
  // depend on the initialization order of other files. The raw literal takes quotes as they stand
  // and ends only at the closing delimiter, but JSON has no comments, so notes belong outside it.
  // Keep these rules when editing: "type" names one of the entry's own "files", "start" is a
  // subset of "languages", and within one task no language starts two models. For recognition,
  // "ja" is in reazonspeech-v2's "start" and so is left out of qwen3-asr-0.6b's, though that model
  // lists it in "languages". Sizes are bytes and need 64 bits: drama-3's f16 file is 71612483232,
  // far above 4294967295.
  static const std::string text = R"CATALOG(
{"models":[
  {"name":"qwen3-tts-0.6b","repository":"vosquet/Qwen3-TTS-12Hz-0.6B-CustomVoice-GGUF","type":"q8_0","start":["de", "en", "es", "fr", "it", "ja", "ko", "pt", "ru", "zh"],"revision":"0000000000000000000000000000000000000000","task":"synthesis","languages":["de", "en", "es", "fr", "it", "ja", "ko", "pt", "ru", "zh"],"voice_files":false,"source":{"family":"qwen3-tts","repository":"Qwen/Qwen3-TTS-12Hz-0.6B-CustomVoice","revision":"85e237c12c027371202489a0ec509ded67b5e4b5","files":[
     {"file":"config.json","size":4908,"sha256":"81aca2b6fac304944d8acf345272d8a9a727d5fc2e2e66b222ab4729340c7455"},
     {"file":"generation_config.json","size":245,"sha256":"f1b90b4513f3b34c62851049e2492d7b4c5940daf1276f89c82b8ef04127f3aa"},
     {"file":"merges.txt","size":1671839,"sha256":"599bab54075088774b1733fde865d5bd747cbcc7a547c5bc12610e874e26f5e3"},
     {"file":"model.safetensors","size":1811626576,"sha256":"bc3c7e785eb961179c25450d1acff03f839e0002f2f3a5aeb67b5735c0fa2adb"},
     {"file":"tokenizer_config.json","size":7344,"sha256":"dc3c31c3bdaedd5016382bb3cbe07323026775ad51f5a4fb564505992ae4a670"},
     {"file":"vocab.json","size":2776833,"sha256":"ca10d7e9fb3ed18575dd1e277a2579c16d108e32f27439684afa0e10b1440910"},
     {"file":"speech_tokenizer/config.json","size":2336,"sha256":"ee65bb901c876664ab8707c487157aa1a6ee57c65969b28fb5ec9dc211e68167"},
     {"file":"speech_tokenizer/model.safetensors","size":682293092,"sha256":"836b7b357f5ea43e889936a3709af68dfe3751881acefe4ecf0dbd30ba571258"}]},
   "files":[{"type":"q8_0","file":"Qwen3-TTS-12Hz-0.6B-CustomVoice-Q8_0.gguf","size":1213534464,"sha256":"0000000000000000000000000000000000000000000000000000000000000000"},
   {"type":"q6_k","file":"Qwen3-TTS-12Hz-0.6B-CustomVoice-Q6_K.gguf","size":994183424,"sha256":"0000000000000000000000000000000000000000000000000000000000000000"},
   {"type":"q5_k","file":"Qwen3-TTS-12Hz-0.6B-CustomVoice-Q5_K.gguf","size":873894144,"sha256":"0000000000000000000000000000000000000000000000000000000000000000"},
   {"type":"q4_k","file":"Qwen3-TTS-12Hz-0.6B-CustomVoice-Q4_K.gguf","size":760680704,"sha256":"0000000000000000000000000000000000000000000000000000000000000000"}]},
  {"name":"qwen3-tts-1.7b","repository":"vosquet/Qwen3-TTS-12Hz-1.7B-CustomVoice-GGUF","type":"q8_0","start":[],"revision":"0000000000000000000000000000000000000000","task":"synthesis","languages":["de", "en", "es", "fr", "it", "ja", "ko", "pt", "ru", "zh"],"voice_files":false,"source":{"family":"qwen3-tts","repository":"Qwen/Qwen3-TTS-12Hz-1.7B-CustomVoice","revision":"0c0e3051f131929182e2c023b9537f8b1c68adfe","files":[
     {"file":"config.json","size":4908,"sha256":"17a07f527a1c25ea30b4e023a184482a23d3e279d697b1dc81b1bde498d29cf9"},
     {"file":"generation_config.json","size":245,"sha256":"f1b90b4513f3b34c62851049e2492d7b4c5940daf1276f89c82b8ef04127f3aa"},
     {"file":"merges.txt","size":1671839,"sha256":"599bab54075088774b1733fde865d5bd747cbcc7a547c5bc12610e874e26f5e3"},
     {"file":"model.safetensors","size":3833402552,"sha256":"38b1d5971bdbd982b561cccec982669a53b0537c3cf5e9bd4778ed07bb2f5137"},
     {"file":"preprocessor_config.json","size":127,"sha256":"efdde1022ea9d76928bf7a9cd53139138f5ba2e466e837f08f6105ab1af1c119"},
     {"file":"speech_tokenizer/config.json","size":2336,"sha256":"ee65bb901c876664ab8707c487157aa1a6ee57c65969b28fb5ec9dc211e68167"},
     {"file":"speech_tokenizer/configuration.json","size":76,"sha256":"6bc26d64eb5024b4d1dab5a52371958b429256d6c9d59787f1f5294a54e0cebd"},
     {"file":"speech_tokenizer/model.safetensors","size":682293092,"sha256":"836b7b357f5ea43e889936a3709af68dfe3751881acefe4ecf0dbd30ba571258"},
     {"file":"speech_tokenizer/preprocessor_config.json","size":234,"sha256":"fcb3805e597e786d4067706e602f6688524640f8d3396790e2e09b5942fcbdfb"},
     {"file":"tokenizer_config.json","size":7344,"sha256":"dc3c31c3bdaedd5016382bb3cbe07323026775ad51f5a4fb564505992ae4a670"},
     {"file":"vocab.json","size":2776833,"sha256":"ca10d7e9fb3ed18575dd1e277a2579c16d108e32f27439684afa0e10b1440910"}]},
   "files":[{"type":"q8_0","file":"Qwen3-TTS-12Hz-1.7B-CustomVoice-Q8_0.gguf","size":2287780352,"sha256":"0000000000000000000000000000000000000000000000000000000000000000"},
   {"type":"q6_k","file":"Qwen3-TTS-12Hz-1.7B-CustomVoice-Q6_K.gguf","size":1823619584,"sha256":"0000000000000000000000000000000000000000000000000000000000000000"},
   {"type":"q5_k","file":"Qwen3-TTS-12Hz-1.7B-CustomVoice-Q5_K.gguf","size":1569079808,"sha256":"0000000000000000000000000000000000000000000000000000000000000000"},
   {"type":"q4_k","file":"Qwen3-TTS-12Hz-1.7B-CustomVoice-Q4_K.gguf","size":1329512960,"sha256":"0000000000000000000000000000000000000000000000000000000000000000"}]},
  {"name":"irodori-tts-mf","repository":"vosquet/Irodori-TTS-v4.1-Small-MF-GGUF","type":"f16","start":[],"revision":"0000000000000000000000000000000000000000","task":"synthesis","languages":["ja"],"voice_files":true,"files":[{"type":"f16","file":"Irodori-TTS-866M-MF-v4.1-F16.gguf","size":1920321792,"sha256":"0000000000000000000000000000000000000000000000000000000000000000"},
   {"type":"q8_0","file":"Irodori-TTS-866M-MF-v4.1-Q8_0.gguf","size":1207133984,"sha256":"0000000000000000000000000000000000000000000000000000000000000000"},
   {"type":"q6_k","file":"Irodori-TTS-866M-MF-v4.1-Q6_K.gguf","size":1040893024,"sha256":"0000000000000000000000000000000000000000000000000000000000000000"},
   {"type":"q5_k","file":"Irodori-TTS-866M-MF-v4.1-Q5_K.gguf","size":949728032,"sha256":"0000000000000000000000000000000000000000000000000000000000000000"},
   {"type":"q4_k","file":"Irodori-TTS-866M-MF-v4.1-Q4_K.gguf","size":863926048,"sha256":"0000000000000000000000000000000000000000000000000000000000000000"}]},
  {"name":"irodori-tts","repository":"vosquet/Irodori-TTS-v4.1-Small-GGUF","type":"f16","start":[],"revision":"0000000000000000000000000000000000000000","task":"synthesis","languages":["ja"],"voice_files":true,"files":[{"type":"f16","file":"Irodori-TTS-859M-v4.1-F16.gguf","size":1905903936,"sha256":"0000000000000000000000000000000000000000000000000000000000000000"},
   {"type":"q8_0","file":"Irodori-TTS-859M-v4.1-Q8_0.gguf","size":1199474528,"sha256":"0000000000000000000000000000000000000000000000000000000000000000"},
   {"type":"q6_k","file":"Irodori-TTS-859M-v4.1-Q6_K.gguf","size":1034979488,"sha256":"0000000000000000000000000000000000000000000000000000000000000000"},
   {"type":"q5_k","file":"Irodori-TTS-859M-v4.1-Q5_K.gguf","size":944771936,"sha256":"0000000000000000000000000000000000000000000000000000000000000000"},
   {"type":"q4_k","file":"Irodori-TTS-859M-v4.1-Q4_K.gguf","size":859871072,"sha256":"0000000000000000000000000000000000000000000000000000000000000000"}]},
  {"name":"irodori-tts-large","repository":"vosquet/Irodori-TTS-v4-Large-GGUF","type":"q8_0","start":[],"revision":"0000000000000000000000000000000000000000","task":"synthesis","languages":["ja"],"voice_files":true,"files":[{"type":"q8_0","file":"Irodori-TTS-3.4B-v4-Q8_0.gguf","size":3875154272,"sha256":"0000000000000000000000000000000000000000000000000000000000000000"},
   {"type":"f16","file":"Irodori-TTS-3.4B-v4-F16.gguf","size":6957138240,"sha256":"0000000000000000000000000000000000000000000000000000000000000000"},
   {"type":"q6_k","file":"Irodori-TTS-3.4B-v4-Q6_K.gguf","size":3265717088,"sha256":"0000000000000000000000000000000000000000000000000000000000000000"},
   {"type":"q5_k","file":"Irodori-TTS-3.4B-v4-Q5_K.gguf","size":2931509600,"sha256":"0000000000000000000000000000000000000000000000000000000000000000"},
   {"type":"q4_k","file":"Irodori-TTS-3.4B-v4-Q4_K.gguf","size":2616961376,"sha256":"0000000000000000000000000000000000000000000000000000000000000000"}]},
  {"name":"drama-3","repository":"vosquet/drama-3-GGUF","type":"q4_k","start":[],"revision":"0000000000000000000000000000000000000000","task":"synthesis","languages":["af", "am", "ar", "as", "az", "be", "bg", "bn", "bo", "br", "bs", "ca", "cs", "cy", "da", "de", "el", "en", "es", "et", "eu", "fa", "fi", "fo", "fr", "gl", "gu", "he", "hi", "hr", "ht", "hu", "hy", "id", "is", "it", "ja", "jv", "ka", "kk", "km", "kn", "ko", "la", "lt", "lv", "mi", "ml", "mn", "mr", "ms", "my", "ne", "nl", "nn", "no", "pa", "pl", "ps", "pt", "ro", "ru", "sa", "sd", "si", "sk", "sl", "sn", "sq", "sr", "sv", "sw", "ta", "te", "th", "tl", "tr", "uk", "ur", "vi", "yi", "yo", "zh"],"voice_files":true,"files":[{"type":"q4_k","file":"Drama-35B-A3B-v3-Q4_K.gguf","size":20787264352,"sha256":"0000000000000000000000000000000000000000000000000000000000000000"},
   {"type":"f16","file":"Drama-35B-A3B-v3-F16.gguf","size":71612483232,"sha256":"0000000000000000000000000000000000000000000000000000000000000000"},
   {"type":"q8_0","file":"Drama-35B-A3B-v3-Q8_0.gguf","size":38465601376,"sha256":"0000000000000000000000000000000000000000000000000000000000000000"},
   {"type":"q6_k","file":"Drama-35B-A3B-v3-Q6_K.gguf","size":29902656896,"sha256":"0000000000000000000000000000000000000000000000000000000000000000"},
   {"type":"q5_k","file":"Drama-35B-A3B-v3-Q5_K.gguf","size":25206848608,"sha256":"0000000000000000000000000000000000000000000000000000000000000000"}]},
  {"name":"qwen3-asr-0.6b","repository":"vosquet/Qwen3-ASR-0.6B-GGUF","type":"q8_0","start":["ar", "cs", "da", "de", "el", "en", "es", "fa", "fi", "fil", "fr", "hi", "hu", "id", "it", "ko", "mk", "ms", "nl", "pl", "pt", "ro", "ru", "sv", "th", "tr", "vi", "yue", "zh"],"revision":"0000000000000000000000000000000000000000","task":"recognition","languages":["ar", "cs", "da", "de", "el", "en", "es", "fa", "fi", "fil", "fr", "hi", "hu", "id", "it", "ja", "ko", "mk", "ms", "nl", "pl", "pt", "ro", "ru", "sv", "th", "tr", "vi", "yue", "zh"],"voice_files":false,"source":{"family":"qwen3-asr","repository":"Qwen/Qwen3-ASR-0.6B","revision":"5eb144179a02acc5e5ba31e748d22b0cf3e303b0","shape":{"n_fft":400,"audio_config":{"num_mel_bins":128,"d_model":896,"encoder_layers":18,"encoder_ffn_dim":3584,"downsample_hidden_size":480},"text_config":{"vocab_size":151936,"hidden_size":1024,"intermediate_size":3072,"num_hidden_layers":28,"num_attention_heads":16,"num_key_value_heads":8,"head_dim":128,"tie_word_embeddings":false}},"files":[
     {"file":"chat_template.json","size":1161,"sha256":"75a8cfca24f00de72d796fbfed6858fc9614ef3dabd8696684cc3bc03a9c58ff"},
     {"file":"config.json","size":6193,"sha256":"76d3ae4601ce939830b2517f4a6cadb86cc51316c3900af6b020b051c21a478c"},
     {"file":"generation_config.json","size":142,"sha256":"1da527824d81e07118facff437e03f2e24a23311e3bdeb2368973fe77e5f275c"},
     {"file":"merges.txt","size":1671853,"sha256":"8831e4f1a044471340f7c0a83d7bd71306a5b867e95fd870f74d0c5308a904d5"},
     {"file":"model.safetensors","size":1876091704,"sha256":"79d6cbd4c98c7bbffe9db2edac07f56cd6637d0d5944b27f6c2b8353840323ea"},
     {"file":"preprocessor_config.json","size":330,"sha256":"45e120a4eda2c20c5d7f2ea9354e63536bf35e27aa573fb7cdf78017b378770d"},
     {"file":"tokenizer_config.json","size":12487,"sha256":"4942d005604266809309cabc9f4e9cb89ce855d59b14681fdc0e1cc62ea26c4c"},
     {"file":"vocab.json","size":2776833,"sha256":"ca10d7e9fb3ed18575dd1e277a2579c16d108e32f27439684afa0e10b1440910"}]},
   "files":[{"type":"q8_0","file":"Qwen3-ASR-0.6B-Q8_0.gguf","sha256":"0000000000000000000000000000000000000000000000000000000000000000"},
   {"type":"q6_k","file":"Qwen3-ASR-0.6B-Q6_K.gguf","sha256":"0000000000000000000000000000000000000000000000000000000000000000"},
   {"type":"q5_k","file":"Qwen3-ASR-0.6B-Q5_K.gguf","sha256":"0000000000000000000000000000000000000000000000000000000000000000"},
   {"type":"q4_k","file":"Qwen3-ASR-0.6B-Q4_K.gguf","sha256":"0000000000000000000000000000000000000000000000000000000000000000"}]},
  {"name":"qwen3-asr-1.7b","repository":"vosquet/Qwen3-ASR-1.7B-GGUF","type":"q8_0","start":[],"revision":"0000000000000000000000000000000000000000","task":"recognition","languages":["ar", "cs", "da", "de", "el", "en", "es", "fa", "fi", "fil", "fr", "hi", "hu", "id", "it", "ja", "ko", "mk", "ms", "nl", "pl", "pt", "ro", "ru", "sv", "th", "tr", "vi", "yue", "zh"],"voice_files":false,"source":{"family":"qwen3-asr","repository":"Qwen/Qwen3-ASR-1.7B","revision":"7278e1e70fe206f11671096ffdd38061171dd6e5","shape":{"n_fft":400,"audio_config":{"num_mel_bins":128,"d_model":1024,"encoder_layers":24,"encoder_ffn_dim":4096,"downsample_hidden_size":480},"text_config":{"vocab_size":151936,"hidden_size":2048,"intermediate_size":6144,"num_hidden_layers":28,"num_attention_heads":16,"num_key_value_heads":8,"head_dim":128,"tie_word_embeddings":false}},"files":[
     {"file":"chat_template.json","size":1161,"sha256":"75a8cfca24f00de72d796fbfed6858fc9614ef3dabd8696684cc3bc03a9c58ff"},
     {"file":"config.json","size":6194,"sha256":"2e74a751548b8ad7d7526d29365ad8144c345d8b412b1152d25dc6698452712f"},
     {"file":"generation_config.json","size":142,"sha256":"1da527824d81e07118facff437e03f2e24a23311e3bdeb2368973fe77e5f275c"},
     {"file":"merges.txt","size":1671853,"sha256":"8831e4f1a044471340f7c0a83d7bd71306a5b867e95fd870f74d0c5308a904d5"},
     {"file":"model-00001-of-00002.safetensors","size":4220320824,"sha256":"a4cd1f1a04d90b757dc7f7dd26254e69a013b19e80efe590a83c6a3bde8608d6"},
     {"file":"model-00002-of-00002.safetensors","size":478200688,"sha256":"6e0b9d9e09e2e0238e7ef3cc8a484ab387e91b90f1900bedf88bc92d7929ccfc"},
     {"file":"model.safetensors.index.json","size":64821,"sha256":"f994739fe38e5210b9e3e8ce6c6307315e2ceac3cb630e7b7414d69dce520f60"},
     {"file":"preprocessor_config.json","size":330,"sha256":"45e120a4eda2c20c5d7f2ea9354e63536bf35e27aa573fb7cdf78017b378770d"},
     {"file":"tokenizer_config.json","size":12487,"sha256":"4942d005604266809309cabc9f4e9cb89ce855d59b14681fdc0e1cc62ea26c4c"},
     {"file":"vocab.json","size":2776833,"sha256":"ca10d7e9fb3ed18575dd1e277a2579c16d108e32f27439684afa0e10b1440910"}]},
   "files":[{"type":"q8_0","file":"Qwen3-ASR-1.7B-Q8_0.gguf","sha256":"0000000000000000000000000000000000000000000000000000000000000000"},
   {"type":"q6_k","file":"Qwen3-ASR-1.7B-Q6_K.gguf","sha256":"0000000000000000000000000000000000000000000000000000000000000000"},
   {"type":"q5_k","file":"Qwen3-ASR-1.7B-Q5_K.gguf","sha256":"0000000000000000000000000000000000000000000000000000000000000000"},
   {"type":"q4_k","file":"Qwen3-ASR-1.7B-Q4_K.gguf","sha256":"0000000000000000000000000000000000000000000000000000000000000000"}]},
  {"name":"reazonspeech-v2","repository":"vosquet/reazonspeech-nemo-v2-GGUF","type":"q8_0","start":["ja"],"revision":"0000000000000000000000000000000000000000","task":"recognition","languages":["ja"],"voice_files":false,"files":[{"type":"q8_0","file":"reazonspeech-nemo-619M-v2-Q8_0.gguf","size":660910656,"sha256":"0000000000000000000000000000000000000000000000000000000000000000"},
   {"type":"f16","file":"reazonspeech-nemo-619M-v2-F16.gguf","size":1240465696,"sha256":"0000000000000000000000000000000000000000000000000000000000000000"},
   {"type":"q6_k","file":"reazonspeech-nemo-619M-v2-Q6_K.gguf","size":513808960,"sha256":"0000000000000000000000000000000000000000000000000000000000000000"},
   {"type":"q5_k","file":"reazonspeech-nemo-619M-v2-Q5_K.gguf","size":433140288,"sha256":"0000000000000000000000000000000000000000000000000000000000000000"},
   {"type":"q4_k","file":"reazonspeech-nemo-619M-v2-Q4_K.gguf","size":357216832,"sha256":"0000000000000000000000000000000000000000000000000000000000000000"}]},
  {"name":"parakeet-tdt_ctc-0.6b-ja","repository":"vosquet/parakeet-tdt_ctc-0.6b-ja-GGUF","type":"q8_0","start":[],"revision":"0000000000000000000000000000000000000000","task":"recognition","languages":["ja"],"voice_files":false,"files":[{"type":"q8_0","file":"parakeet-tdt_ctc-0.6B-ja-Q8_0.gguf","size":661012416,"sha256":"0000000000000000000000000000000000000000000000000000000000000000"},
   {"type":"f16","file":"parakeet-tdt_ctc-0.6B-ja-F16.gguf","size":1240656832,"sha256":"0000000000000000000000000000000000000000000000000000000000000000"},
   {"type":"q6_k","file":"parakeet-tdt_ctc-0.6B-ja-Q6_K.gguf","size":513910720,"sha256":"0000000000000000000000000000000000000000000000000000000000000000"},
   {"type":"q5_k","file":"parakeet-tdt_ctc-0.6B-ja-Q5_K.gguf","size":433242048,"sha256":"0000000000000000000000000000000000000000000000000000000000000000"},
   {"type":"q4_k","file":"parakeet-tdt_ctc-0.6B-ja-Q4_K.gguf","size":357318592,"sha256":"0000000000000000000000000000000000000000000000000000000000000000"}]},
  {"name":"parakeet-tdt-0.6b-v3","repository":"vosquet/parakeet-tdt-0.6b-v3-GGUF","type":"f16","start":["bg", "et", "hr", "lt", "lv", "mt", "sk", "sl", "uk"],"revision":"0000000000000000000000000000000000000000","task":"recognition","languages":["bg", "cs", "da", "de", "el", "en", "es", "et", "fi", "fr", "hr", "hu", "it", "lt", "lv", "mt", "nl", "pl", "pt", "ro", "ru", "sk", "sl", "sv", "uk"],"voice_files":false,"files":[{"type":"f16","file":"parakeet-tdt-0.6B-v3-F16.gguf","size":1255370688,"sha256":"0000000000000000000000000000000000000000000000000000000000000000"},
   {"type":"q8_0","file":"parakeet-tdt-0.6B-v3-Q8_0.gguf","size":668107680,"sha256":"0000000000000000000000000000000000000000000000000000000000000000"},
   {"type":"q6_k","file":"parakeet-tdt-0.6B-v3-Q6_K.gguf","size":520625056,"sha256":"0000000000000000000000000000000000000000000000000000000000000000"},
   {"type":"q5_k","file":"parakeet-tdt-0.6B-v3-Q5_K.gguf","size":439747488,"sha256":"0000000000000000000000000000000000000000000000000000000000000000"},
   {"type":"q4_k","file":"parakeet-tdt-0.6B-v3-Q4_K.gguf","size":363627424,"sha256":"0000000000000000000000000000000000000000000000000000000000000000"}]},
  {"name":"silero-vad","repository":"vosquet/silero-vad-GGUF","type":"f32","start":[],"revision":"0000000000000000000000000000000000000000","task":"detection","languages":[],"voice_files":false,"source":{"family":"silero-vad","host":"github","repository":"snakers4/silero-vad","revision":"fb7d7c7f5df63235f0afd037d8397593829aeb41","shape":{"n_fft":256,"channels":[128,64,64,128],"hidden":128},"files":[
     {"file":"silero_vad_16k.safetensors","path":"src/silero_vad/data/silero_vad_16k.safetensors","size":1239748,"sha256":"c59271c284ae9c8335d795d60e0bfdb71aaaceec578d9bd9ffc1b8153c319ea1"}]},
   "files":[{"type":"f32","file":"silero-vad-309K-v6.2-F32.gguf","sha256":"0000000000000000000000000000000000000000000000000000000000000000"}]}
]}
)CATALOG";
  // The reference stays valid until static objects are destroyed at exit, and every call yields
  // the same string, so a caller can keep it without copying the text. Returning a reference is
  // sound only because the string is static; with an ordinary local it would dangle. The text
  // begins and ends with a line break from the raw literal, which JSON allows as whitespace, but a
  // comparison or digest of the text would include both.
  return text;
}

}  // namespace speech::store
