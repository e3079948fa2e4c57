#include "speech/store/deployment.h"

namespace speech::store {

// The owner, the revisions and the digests are placeholders: a digest of zeros matches no file.
const std::string& builtin_catalog_text() {
  static const std::string text = R"CATALOG(
{"models":[
  {"name":"qwen3-tts-0.6b","repository":"vosquet/Qwen3-TTS-12Hz-0.6B-CustomVoice-GGUF","type":"q8_0","start":["de", "en", "es", "fr", "it", "ja", "ko", "pt", "ru", "zh"],"revision":"0000000000000000000000000000000000000000","task":"synthesis","languages":["de", "en", "es", "fr", "it", "ja", "ko", "pt", "ru", "zh"],"voice_files":false,"files":[{"type":"q8_0","file":"Qwen3-TTS-12Hz-0.6B-CustomVoice-Q8_0.gguf","size":1213534464,"sha256":"0000000000000000000000000000000000000000000000000000000000000000"},
   {"type":"q6_k","file":"Qwen3-TTS-12Hz-0.6B-CustomVoice-Q6_K.gguf","size":994183424,"sha256":"0000000000000000000000000000000000000000000000000000000000000000"},
   {"type":"q5_k","file":"Qwen3-TTS-12Hz-0.6B-CustomVoice-Q5_K.gguf","size":873894144,"sha256":"0000000000000000000000000000000000000000000000000000000000000000"},
   {"type":"q4_k","file":"Qwen3-TTS-12Hz-0.6B-CustomVoice-Q4_K.gguf","size":760680704,"sha256":"0000000000000000000000000000000000000000000000000000000000000000"}]},
  {"name":"qwen3-tts-1.7b","repository":"vosquet/Qwen3-TTS-12Hz-1.7B-CustomVoice-GGUF","type":"q8_0","start":[],"revision":"0000000000000000000000000000000000000000","task":"synthesis","languages":["de", "en", "es", "fr", "it", "ja", "ko", "pt", "ru", "zh"],"voice_files":false,"files":[{"type":"q8_0","file":"Qwen3-TTS-12Hz-1.7B-CustomVoice-Q8_0.gguf","size":2287780352,"sha256":"0000000000000000000000000000000000000000000000000000000000000000"},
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
  {"name":"qwen3-asr-0.6b","repository":"vosquet/Qwen3-ASR-0.6B-GGUF","type":"q8_0","start":["ar", "cs", "da", "de", "el", "en", "es", "fa", "fi", "fil", "fr", "hi", "hu", "id", "it", "ko", "mk", "ms", "nl", "pl", "pt", "ro", "ru", "sv", "th", "tr", "vi", "yue", "zh"],"revision":"0000000000000000000000000000000000000000","task":"recognition","languages":["ar", "cs", "da", "de", "el", "en", "es", "fa", "fi", "fil", "fr", "hi", "hu", "id", "it", "ja", "ko", "mk", "ms", "nl", "pl", "pt", "ro", "ru", "sv", "th", "tr", "vi", "yue", "zh"],"voice_files":false,"files":[{"type":"q8_0","file":"Qwen3-ASR-0.6B-Q8_0.gguf","size":841502336,"sha256":"0000000000000000000000000000000000000000000000000000000000000000"},
   {"type":"q6_k","file":"Qwen3-ASR-0.6B-Q6_K.gguf","size":681496704,"sha256":"0000000000000000000000000000000000000000000000000000000000000000"},
   {"type":"q5_k","file":"Qwen3-ASR-0.6B-Q5_K.gguf","size":593751680,"sha256":"0000000000000000000000000000000000000000000000000000000000000000"},
   {"type":"q4_k","file":"Qwen3-ASR-0.6B-Q4_K.gguf","size":511168128,"sha256":"0000000000000000000000000000000000000000000000000000000000000000"}]},
  {"name":"qwen3-asr-1.7b","repository":"vosquet/Qwen3-ASR-1.7B-GGUF","type":"q8_0","start":[],"revision":"0000000000000000000000000000000000000000","task":"recognition","languages":["ar", "cs", "da", "de", "el", "en", "es", "fa", "fi", "fil", "fr", "hi", "hu", "id", "it", "ja", "ko", "mk", "ms", "nl", "pl", "pt", "ro", "ru", "sv", "th", "tr", "vi", "yue", "zh"],"voice_files":false,"files":[{"type":"q8_0","file":"Qwen3-ASR-1.7B-Q8_0.gguf","size":2176109216,"sha256":"0000000000000000000000000000000000000000000000000000000000000000"},
   {"type":"q6_k","file":"Qwen3-ASR-1.7B-Q6_K.gguf","size":1683632800,"sha256":"0000000000000000000000000000000000000000000000000000000000000000"},
   {"type":"q5_k","file":"Qwen3-ASR-1.7B-Q5_K.gguf","size":1413565088,"sha256":"0000000000000000000000000000000000000000000000000000000000000000"},
   {"type":"q4_k","file":"Qwen3-ASR-1.7B-Q4_K.gguf","size":1159383712,"sha256":"0000000000000000000000000000000000000000000000000000000000000000"}]},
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
  {"name":"silero-vad","repository":"vosquet/silero-vad-GGUF","type":"f32","start":[],"revision":"0000000000000000000000000000000000000000","task":"detection","languages":[],"voice_files":false,"files":[{"type":"f32","file":"silero-vad-309K-v6.2-F32.gguf","size":1238624,"sha256":"0000000000000000000000000000000000000000000000000000000000000000"}]}
]}
)CATALOG";
  return text;
}

}  // namespace speech::store
