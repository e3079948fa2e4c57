/*
 * Holds the model catalogue as one JSON text compiled into the program and hands it out as a view.
 * Four lists make it up: artifacts are the speech models, bundles point at an artifact by id and
 * add pipeline settings, and rewriters and keyboardRankers describe models made of plain files.
 * The lists lean on one another through ids, so renaming an artifact means changing the bundle
 * whose "streaming" value names it. The rules the text must meet are enforced when it is parsed,
 * not when it is compiled, so a slip made here shows up at run time or in the Embedded test.
 */
#include "models/catalog.h"

namespace tovami::models {

// Entries this build cannot pin carry the all-zero digest and addresses on the reserved
// ".invalid" host: they parse, but nothing downloads or verifies against them.
std::string_view EmbeddedCatalog() {
  // An artifact's "source" block sums up its "files" and must be edited with them. Its sizeBytes
  // is the sum of the member sizes: for the MLX entry, 7188 + 142 + 1671853 + 2463307541 + 78968 +
  // 330 + 12487 + 2776833 = 2467855342. Its sha256 is taken over the inventory text, which holds
  // the members' urls, names, digests and sizes, so a change to one member calls for a new value
  // there too, or parsing stops with an inventory mismatch. The GGUF entry has one member, so both
  // sizes read 2508432760.
  static constexpr std::string_view kText = R"json({
  "version": 1,
  "artifacts": [
    {
      "id": "qwen3-asr-1.7b-mlx-8bit",
      "purpose": "chunked-asr",
      "kind": "qwen3-asr-mlx",
      "runtime": {
        "engine": "mlx-audio",
        "version": "unpinned"
      },
      "source": {
        "format": "files",
        "url": "https://models.invalid/qwen3-asr-1.7b-mlx-8bit",
        "release": "unpinned",
        "published": "",
        "sha256": "1f2176822f631fb4008c99323d8cfc91c1737d79cacb0ef2a2cbdcc0c4233030",
        "sizeBytes": 2467855342,
        "modelCard": "https://models.invalid/qwen3-asr-1.7b-mlx-8bit/README.md",
        "repository": "unpinned/qwen3-asr-1.7b-mlx-8bit"
      },
      "license": {
        "model": "Apache-2.0",
        "runtime": "MIT",
        "reference": "https://www.apache.org/licenses/LICENSE-2.0",
        "status": "reviewed"
      },
      "languages": [
        "zh",
        "en",
        "mixed"
      ],
      "platforms": [
        "darwin-arm64-mlx"
      ],
      "audio": {
        "sampleRate": 16000,
        "channels": 1
      },
      "files": {
        "config.json": {
          "url": "https://models.invalid/qwen3-asr-1.7b-mlx-8bit/config.json",
          "member": "config.json",
          "sha256": "0000000000000000000000000000000000000000000000000000000000000000",
          "sizeBytes": 7188
        },
        "generation_config.json": {
          "url": "https://models.invalid/qwen3-asr-1.7b-mlx-8bit/generation_config.json",
          "member": "generation_config.json",
          "sha256": "0000000000000000000000000000000000000000000000000000000000000000",
          "sizeBytes": 142
        },
        "merges.txt": {
          "url": "https://models.invalid/qwen3-asr-1.7b-mlx-8bit/merges.txt",
          "member": "merges.txt",
          "sha256": "0000000000000000000000000000000000000000000000000000000000000000",
          "sizeBytes": 1671853
        },
        "model.safetensors": {
          "url": "https://models.invalid/qwen3-asr-1.7b-mlx-8bit/model.safetensors",
          "member": "model.safetensors",
          "sha256": "0000000000000000000000000000000000000000000000000000000000000000",
          "sizeBytes": 2463307541
        },
        "model.safetensors.index.json": {
          "url": "https://models.invalid/qwen3-asr-1.7b-mlx-8bit/model.safetensors.index.json",
          "member": "model.safetensors.index.json",
          "sha256": "0000000000000000000000000000000000000000000000000000000000000000",
          "sizeBytes": 78968
        },
        "preprocessor_config.json": {
          "url": "https://models.invalid/qwen3-asr-1.7b-mlx-8bit/preprocessor_config.json",
          "member": "preprocessor_config.json",
          "sha256": "0000000000000000000000000000000000000000000000000000000000000000",
          "sizeBytes": 330
        },
        "tokenizer_config.json": {
          "url": "https://models.invalid/qwen3-asr-1.7b-mlx-8bit/tokenizer_config.json",
          "member": "tokenizer_config.json",
          "sha256": "0000000000000000000000000000000000000000000000000000000000000000",
          "sizeBytes": 12487
        },
        "vocab.json": {
          "url": "https://models.invalid/qwen3-asr-1.7b-mlx-8bit/vocab.json",
          "member": "vocab.json",
          "sha256": "0000000000000000000000000000000000000000000000000000000000000000",
          "sizeBytes": 2776833
        }
      },
      "modelingUnit": "",
      "latinCase": "natural",
      "punctuation": true,
      "quantization": "MLX affine 8-bit group 64; audio tower retained in source precision",
      "conversion": "Upstream conversion at an immutable revision; results of the native backend need a separate evaluation.",
      "notes": {
        "provenance": "Digests, download addresses, model-card addresses and pinned revisions are not recorded in this build; the all-zero digest stands for an unknown one, so a download of this entry fails verification until the catalogue pins it."
      }
    },
    {
      "id": "qwen3-asr-1.7b-gguf-q8",
      "purpose": "chunked-asr",
      "kind": "qwen3-asr-gguf",
      "runtime": {
        "engine": "Vosquet",
        "version": "0.8.11"
      },
      "source": {
        "format": "files",
        "url": "https://huggingface.co/Qwen/Qwen3-ASR-1.7B",
        "release": "7278e1e70fe206f11671096ffdd38061171dd6e5",
        "published": "",
        "sha256": "5727b16ef432542caf47ff5cad464ba7c5619f4e236bcb281ce388a386e3e0e0",
        "sizeBytes": 2508432760,
        "modelCard": "https://huggingface.co/Qwen/Qwen3-ASR-1.7B/blob/7278e1e70fe206f11671096ffdd38061171dd6e5/README.md",
        "repository": "Qwen/Qwen3-ASR-1.7B"
      },
      "license": {
        "model": "Apache-2.0",
        "runtime": "MIT",
        "reference": "https://www.apache.org/licenses/LICENSE-2.0",
        "status": "reviewed"
      },
      "languages": [
        "zh",
        "en",
        "mixed"
      ],
      "platforms": [
        "darwin-arm64",
        "darwin-amd64",
        "windows-amd64",
        "linux-amd64"
      ],
      "audio": {
        "sampleRate": 16000,
        "channels": 1
      },
      "files": {
        "model": {
          "member": "Qwen3-ASR-1.7B-Q8_0.gguf",
          "sha256": "0000000000000000000000000000000000000000000000000000000000000000",
          "sizeBytes": 2508432760,
          "checkpoint": {
            "repository": "Qwen/Qwen3-ASR-1.7B",
            "revision": "7278e1e70fe206f11671096ffdd38061171dd6e5",
            "type": "q8_0",
            "files": {
              "chat_template.json": {
                "sha256": "75a8cfca24f00de72d796fbfed6858fc9614ef3dabd8696684cc3bc03a9c58ff",
                "sizeBytes": 1161
              },
              "config.json": {
                "sha256": "2e74a751548b8ad7d7526d29365ad8144c345d8b412b1152d25dc6698452712f",
                "sizeBytes": 6194
              },
              "generation_config.json": {
                "sha256": "1da527824d81e07118facff437e03f2e24a23311e3bdeb2368973fe77e5f275c",
                "sizeBytes": 142
              },
              "merges.txt": {
                "sha256": "8831e4f1a044471340f7c0a83d7bd71306a5b867e95fd870f74d0c5308a904d5",
                "sizeBytes": 1671853
              },
              "model-00001-of-00002.safetensors": {
                "sha256": "a4cd1f1a04d90b757dc7f7dd26254e69a013b19e80efe590a83c6a3bde8608d6",
                "sizeBytes": 4220320824
              },
              "model-00002-of-00002.safetensors": {
                "sha256": "6e0b9d9e09e2e0238e7ef3cc8a484ab387e91b90f1900bedf88bc92d7929ccfc",
                "sizeBytes": 478200688
              },
              "model.safetensors.index.json": {
                "sha256": "f994739fe38e5210b9e3e8ce6c6307315e2ceac3cb630e7b7414d69dce520f60",
                "sizeBytes": 64821
              },
              "preprocessor_config.json": {
                "sha256": "45e120a4eda2c20c5d7f2ea9354e63536bf35e27aa573fb7cdf78017b378770d",
                "sizeBytes": 330
              },
              "tokenizer_config.json": {
                "sha256": "4942d005604266809309cabc9f4e9cb89ce855d59b14681fdc0e1cc62ea26c4c",
                "sizeBytes": 12487
              },
              "vocab.json": {
                "sha256": "ca10d7e9fb3ed18575dd1e277a2579c16d108e32f27439684afa0e10b1440910",
                "sizeBytes": 2776833
              }
            }
          }
        }
      },
      "modelingUnit": "",
      "latinCase": "natural",
      "punctuation": true,
      "quantization": "GGUF Q8_0 frontend, encoder, projector and decoder; distinct from MLX affine 8-bit",
      "conversion": "Upstream conversion at an immutable revision; results of the native backend need a separate evaluation.",
      "notes": {
        "provenance": "Made on the user's machine from the publisher's checkpoint Qwen/Qwen3-ASR-1.7B at the pinned revision: every file of it is fetched, checked against its pinned size and SHA-256, and imported as GGUF Q8_0; the made file is sealed with the digest computed at import."
      }
    }
  ],
  "bundles": [
    {
      "id": "qwen3-asr-1.7b-mlx-8bit",
      "name": "Qwen3-ASR 1.7B MLX 8-bit",
      "streaming": "qwen3-asr-1.7b-mlx-8bit",
      "chunkMs": 20,
      "endpointSilenceMs": 800,
      "evaluations": [
        {
          "runId": "native-asr-v1-pipeline",
          "report": "models/evaluations/native-asr-v1-pipeline.json",
          "hardware": "darwin-arm64",
          "split": "dev",
          "errorRates": {
            "en": 0.016129032258064516,
            "mixed": 0.22010869565217392,
            "zh": 0.05354330708661417
          },
          "stopToReviewP95Ms": 1387.1722499999998,
          "firstPartialP95Ms": 1440.3428000000001,
          "realTimeFactor": 0.5711564639300598,
          "observations": 118
        }
      ],
      "adopted": true
    },
    {
      "id": "qwen3-asr-1.7b-gguf-q8",
      "name": "Qwen3-ASR 1.7B GGUF Q8_0",
      "streaming": "qwen3-asr-1.7b-gguf-q8",
      "chunkMs": 20,
      "endpointSilenceMs": 800,
      "evaluations": [],
      "adopted": true
    }
  ],
  "rewriters": [
    {
      "id": "qwen3.5-2b-q4-k-m-metal",
      "name": "Qwen3.5 2B (Q4_K_M)",
      "runtime": {
        "engine": "llama.cpp",
        "version": "b11734"
      },
      "repository": "unsloth/Qwen3.5-2B-GGUF",
      "revision": "f6d5376be1edb4d416d56da11e5397a961aca8ae",
      "sourceRepository": "Qwen/Qwen3.5-2B",
      "modelCard": "https://huggingface.co/unsloth/Qwen3.5-2B-GGUF/blob/f6d5376be1edb4d416d56da11e5397a961aca8ae/README.md",
      "license": {
        "model": "Apache-2.0 (Qwen3.5-2B)",
        "runtime": "MIT (llama.cpp)",
        "reference": "https://www.apache.org/licenses/LICENSE-2.0",
        "status": "Adopted as the local rewriter by product decision."
      },
      "platforms": [
        "darwin-arm64",
        "windows-amd64",
        "linux-amd64"
      ],
      "languages": [
        "zh",
        "en",
        "mixed"
      ],
      "files": {
        "Qwen3.5-2B-Q4_K_M.gguf": {
          "url": "https://huggingface.co/unsloth/Qwen3.5-2B-GGUF/resolve/f6d5376be1edb4d416d56da11e5397a961aca8ae/Qwen3.5-2B-Q4_K_M.gguf",
          "sha256": "aaf42c8b7c3cab2bf3d69c355048d4a0ee9973d48f16c731c0520ee914699223",
          "sizeBytes": 1280835840
        }
      },
      "prompt": "selector-contextual-v5+cleanup-rules-v2",
      "quantization": "Q4_K_M",
      "conversion": "",
      "evaluations": []
    }
  ],
  "keyboardRankers": [
    {
      "id": "zindrel-4m-int8",
      "name": "Zindrel 4M (int8)",
      "runtime": {
        "engine": "zindrel",
        "version": "0.2.0"
      },
      "repository": "unpinned/zindrel-4m",
      "revision": "unpinned",
      "sourceRepository": "unpinned/zindrel-4m@unpinned",
      "modelCard": "https://models.invalid/zindrel-4m-int8/README.md",
      "license": {
        "model": "Apache-2.0",
        "runtime": "Apache-2.0",
        "reference": "https://www.apache.org/licenses/LICENSE-2.0",
        "status": "reviewed"
      },
      "platforms": [
        "darwin-arm64",
        "windows-amd64",
        "linux-amd64"
      ],
      "languages": [
        "zh"
      ],
      "files": {
        "sentence-model-desktop.safetensors": {
          "url": "https://models.invalid/zindrel-4m-int8/sentence-model-desktop.safetensors",
          "sha256": "0000000000000000000000000000000000000000000000000000000000000000",
          "sizeBytes": 25480184
        },
        "sentence-model.safetensors": {
          "url": "https://models.invalid/zindrel-4m-int8/sentence-model.safetensors",
          "sha256": "0000000000000000000000000000000000000000000000000000000000000000",
          "sizeBytes": 4486280
        }
      },
      "prompt": "candidate-best-where-v1+comparative-scores-v1",
      "quantization": "upstream int8",
      "conversion": "",
      "evaluations": []
    }
  ]
})json";
  // The view points into a string literal, which lives as long as the program, so a caller may
  // keep it or slices of it without copying. The text begins at the brace right after the opening
  // delimiter and ends at the last brace, with no newline at either end. Being a raw string, it
  // needs no escapes for quotes or backslashes, but it would end early at a closing parenthesis
  // followed by the delimiter word and a quote. Nothing can be annotated inside it, since JSON has
  // no comments and a note would become part of the data.
  return kText;
}

}  // namespace tovami::models
