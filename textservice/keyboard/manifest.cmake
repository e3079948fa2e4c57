# Lists every file of the runtime folder ROOT (but runtime.json) with its SHA-256 and size, and
# writes the digest of the manifest into DIGEST_SOURCE for the text service.
file(GLOB_RECURSE files RELATIVE ${ROOT} LIST_DIRECTORIES false ${ROOT}/*)
list(REMOVE_ITEM files runtime.json)
list(SORT files)
set(body "")
set(first TRUE)
foreach(f ${files})
  file(SHA256 ${ROOT}/${f} sum)
  file(SIZE ${ROOT}/${f} size)
  if(NOT first)
    string(APPEND body ",")
  endif()
  set(first FALSE)
  string(APPEND body "\n    \"${f}\": {\"sha256\": \"${sum}\", \"sizeBytes\": ${size}}")
endforeach()
# The schema it serves and its librime copy, which the desktop program's check of an installed
# runtime requires beside the file list.
file(WRITE ${ROOT}/runtime.json
  "{\n  \"schema\": \"tovami_pinyin\",\n  \"library\": \"lib/TovamiRime.so\",\n  \"files\": {${body}\n  }\n}\n")
file(SHA256 ${ROOT}/runtime.json digest)
file(WRITE ${DIGEST_SOURCE}.tmp "// Written by the build: the SHA-256 of the keyboard runtime's runtime.json.\nnamespace tovami::textservice {\nextern const char16_t kKeyboardRuntimeDigest[] = u\"${digest}\";\n}\n")
file(COPY_FILE ${DIGEST_SOURCE}.tmp ${DIGEST_SOURCE} ONLY_IF_DIFFERENT)
