// Prints what @huggingface/gguf reads from a GGUF file, as one JSON object on standard output.
// Large integers come out as decimal strings; floats as numbers.
const { gguf } = require("@huggingface/gguf");

const path = process.argv[2];
gguf(path, { allowLocalFile: true, typedMetadata: true })
  .then((parsed) => {
    const keys = [];
    for (const [name, entry] of Object.entries(parsed.typedMetadata)) {
      if (name === "version" || name === "tensor_count" || name === "kv_count") continue;
      keys.push({ name, type: entry.type, subType: entry.subType ?? null, value: entry.value });
    }
    const out = {
      version: parsed.metadata.version,
      tensor_count: parsed.metadata.tensor_count,
      kv_count: parsed.metadata.kv_count,
      keys,
      tensors: parsed.tensorInfos,
      data_offset: parsed.tensorDataOffset,
    };
    process.stdout.write(
      JSON.stringify(out, (_, v) => (typeof v === "bigint" ? v.toString() : v)) + "\n");
  })
  .catch((error) => {
    process.stderr.write(String(error) + "\n");
    process.exit(1);
  });
