/*
 * Runs recorded provider replies through Parser in the responses, messages and gemini formats and
 * checks the Delta values that come out. Whole parses one complete body, while Stream feeds a list
 * of events to a single parser and then asks it whether the stream ended properly. Both pass their
 * results to Show, which flattens each delta to one short text, so a test is a comparison of two
 * string lists in which order, empty fields and duplicates all count. Parsers are created per
 * call, so no state passes from one case to the next.
 */
#include <regex>

#include <gtest/gtest.h>

#include "telvano/parser.h"

namespace tovami::telvano {
namespace {

using V = std::vector<std::string>;

// Deltas as short texts: "text_delta:Hi", "builtin:name/id/input/output", "data:format/payload",
// "call:key/id/name/args/done", "usage:{...}", "id:ID/model/finish".
V Show(const std::vector<Delta>& ds) {
  V out;
  for (const auto& d : ds) {
    // The branches are tried in a fixed order and the first match wins, so a delta gives exactly
    // one text. Built-in calls must come before plain events because both travel in Ev; swapped,
    // they would print as an event type and chunk.
    if (d.Ev && d.Ev->BuiltinCall) {
      const auto& b = *d.Ev->BuiltinCall;
      // JsonText is expected to print keys in sorted order, so the expected texts below list keys
      // alphabetically whatever their order in the input.
      out.push_back("builtin:" + b.Name + "/" + b.ID + "/" + JsonText(b.Input) + "/" + JsonText(b.Output));
    } else if (d.Ev) {
      std::string s = d.Ev->Type + ":" + d.Ev->Chunk;
      // The image data is printed as decoded bytes, not as base64: an input of "aGk=" shows up as
      // "hi", which proves that the parser decoded it.
      if (d.Ev->Image) s += d.Ev->Image->MediaType + "/" + d.Ev->Image->Data.value_or("");
      // Absent citation fields are empty strings but keep their separators, so a citation with
      // just a URL prints as "citation_added:u||".
      if (d.Ev->Cite) s += d.Ev->Cite->URL + "|" + d.Ev->Cite->Title + "|" + d.Ev->Cite->CitedText;
      out.push_back(s);
    } else if (d.ProviderData) {
      out.push_back("data:" + d.ProviderData->APIFormat + "/" + JsonText(d.ProviderData->Payload.value_or(Json())));
    } else if (d.Fragment) {
      const auto& f = *d.Fragment;
      std::string s = "call:";
      // All fields are written even when empty, so the count of slashes matters: "call:4////done"
      // is key 4 with no id, no name and no arguments.
      s.append(f.Key).append("/").append(f.ID).append("/").append(f.Name).append("/").append(f.Arguments).append("/");
      s.append(f.Done ? "done" : "open");
      // Metadata is added only when there is some, which lets most expected calls end in "done" or
      // "open".
      if (!f.Metadata.empty()) s.append("/").append(JsonText(f.Metadata));
      out.push_back(s);
    } else if (d.Usage) {
      // Starting from an object rather than a default Json makes an empty usage map print as
      // "usage:{}", which differs from a reply that yields no usage delta at all.
      Json j = Json::object();
      for (const auto& [k, v] : *d.Usage) j[k] = v;
      out.push_back("usage:" + JsonText(j));
    } else {
      out.push_back("id:" + d.ID + "/" + d.Model + "/" + d.FinishReason);
    }
  }
  return out;
}

// Parses one complete reply and never calls Finish, so the end-of-stream check plays no part here.
// The format must be one that Parser::New accepts, because its result is dereferenced directly.
V Whole(const std::string& format, const std::string& body) {
  auto p = Parser::New(format, "");
  auto r = (*p)->Parse(body);
  // An error replaces the whole transcript with one entry; deltas from earlier parts of the same
  // body are not visible to the test.
  if (!r) return {"error:" + r.error()->Message()};
  return Show(*r);
}

// Feeds every event to one parser; a failure ends the transcript, and "finish" is appended
// when `Finish` fails.
V Stream(const std::string& format, const V& events) {
  // One parser serves all events because later events depend on earlier ones: argument pieces
  // refer to a call opened before, and content blocks are addressed by index.
  auto p = Parser::New(format, "");
  V out;
  for (const auto& e : events) {
    // The first argument is always empty here, so the parser has to tell the events apart from
    // their JSON text alone.
    auto r = (*p)->Feed("", e);
    if (!r) {
      out.push_back("error:" + r.error()->Message());
      // Leaving here skips Finish, so a stream that fails midway has no additional "finish:" entry
      // in its expected list.
      return out;
    }
    for (auto& s : Show(*r)) out.push_back(s);
  }
  if (Err err = (*p)->Finish()) out.push_back("finish:" + err->Message());
  return out;
}

// One complete reply and its expected transcript in the notation of Show. The name appears only in
// failure messages, to tell which row of a table broke.
struct Case {
  std::string name, body;
  V want;
};

// Pins the order for a whole body: output items first, then the id delta, then usage if the body
// has any. The finish reason comes from status, and for an incomplete reply from its details:
// "max_output_tokens" gives length, a missing reason gives other, and a reason that is not text
// gives an empty one. A failed status without an error object is not reported as an error.
TEST(ResponsesReplies, WholeBodies) {
  // Summary parts are joined by a blank line, and only annotations of type url_citation become
  // citations. Reasoning, built-in tool and unknown items are also passed on as provider data, but
  // messages and function calls are not. An item that is no object, or whose type is no string, is
  // dropped. A function call is keyed by its item id "fc_1" and keeps "call_1" as its id. For a
  // generated image, the image event precedes the built-in call, whose input leaves out the bulky
  // result.
  std::vector<Case> cases = {
      {"reasoning, message, citation",
       R"({"id":"r1","model":"m","status":"completed","usage":{"input_tokens":3,"output_tokens":4,"output_tokens_details":{"reasoning_tokens":2}},"output":[)"
       R"({"type":"reasoning","summary":[{"type":"summary_text","text":"a"},{"type":"summary_text","text":"b"}]},)"
       R"({"type":"message","content":[{"type":"output_text","text":"Hi","annotations":[{"type":"url_citation","url":"u","title":"t"},{"type":"file_citation"}]},{"type":"refusal","refusal":"no"}]}]})",
       {"reasoning_delta:a\n\nb",
        R"(data:responses/{"summary":[{"text":"a","type":"summary_text"},{"text":"b","type":"summary_text"}],"type":"reasoning"})",
        "text_delta:Hi", "citation_added:u|t|", "refusal_delta:no", "id:r1/m/stop",
        R"(usage:{"input_tokens":3,"output_tokens":4,"reasoning_tokens":2})"}},
      {"incomplete length", R"({"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"}})", {"id://length"}},
      {"incomplete filter", R"({"status":"incomplete","incomplete_details":{"reason":"content_filter"}})", {"id://content_filter"}},
      {"incomplete without reason", R"({"status":"incomplete"})", {"id://other"}},
      {"incomplete, reason not text", R"({"status":"incomplete","incomplete_details":{"reason":5}})", {"id://"}},
      {"failed without error", R"({"status":"failed"})", {"id://"}},
      {"function call and unknown item",
       R"({"output":[{"type":"function_call","id":"fc_1","call_id":"call_1","name":"f","arguments":"{\"a\":1}"},{"type":"compaction","x":1},{"type":5},"junk"]})",
       {R"(call:fc_1/call_1/f/{"a":1}/done)", R"(data:responses/{"type":"compaction","x":1})", "id://"}},
      {"code interpreter",
       R"({"output":[{"type":"code_interpreter_call","id":"ci","status":"completed","code":"p1","outputs":[{"type":"logs","logs":"1"}]}]})",
       {R"(builtin:code_execution/ci/{"code":"p1"}/[{"logs":"1","type":"logs"}])",
        R"(data:responses/{"code":"p1","id":"ci","outputs":[{"logs":"1","type":"logs"}],"status":"completed","type":"code_interpreter_call"})",
        "id://"}},
      {"web search with null output", R"({"output":[{"type":"web_search_call","id":"ws","action":{"q":"x"},"results":null}]})",
       {R"(builtin:web_search/ws/{"action":{"q":"x"}}/null)",
        R"(data:responses/{"action":{"q":"x"},"id":"ws","results":null,"type":"web_search_call"})", "id://"}},
      {"image generation", R"({"output":[{"type":"image_generation_call","id":"ig","result":"aGk=","output_format":"webp"}]})",
       {"image_ready:image/webp/hi", "builtin:image_generation/ig/{\"output_format\":\"webp\"}/null",
        R"(data:responses/{"id":"ig","output_format":"webp","result":"aGk=","type":"image_generation_call"})", "id://"}},
      {"bad image", R"({"output":[{"type":"image_generation_call","result":"***"}]})", {"error:"}},
      {"error body", R"({"error":{"message":"m","code":"c"}})", {R"(error:{"code":"c","message":"m"})"}},
  };
  for (const auto& c : cases) {
    V got = Whole("responses", c.body);
    // A lone "error:" in the table means that any error will do, since the wording of the image
    // decoding failure is not fixed by this test.
    if (c.want.size() == 1 && c.want[0] == "error:") {
      // This has to be an ASSERT: with an empty list, reading got[0] on the next line would be out
      // of range.
      ASSERT_EQ(got.size(), 1u) << c.name;
      // Calling rfind with position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(got[0].rfind("error:", 0), 0u) << c.name;
      continue;
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// Checks that finished items do not repeat what was already streamed. The closing events for text
// and message add nothing, and the closing event for reasoning adds only provider data. Call fc_1
// was opened and filled by deltas, so its final fragment has empty arguments; repeating them would
// double the joined text. Call fc_2 was never opened, so its single closing event must carry id,
// name and arguments together.
TEST(ResponsesReplies, Streams) {
  // The separator between summary parts comes from the part event: index 0 yields nothing and
  // index 1 yields a "\n\n" delta. The id is reported twice, first with an empty finish reason and
  // then with "stop" on completion.
  EXPECT_EQ(Stream("responses",
                   {R"({"type":"response.created","response":{"id":"r","model":"m"}})",
                    R"({"type":"response.in_progress"})",
                    R"({"type":"response.reasoning_summary_part.added","summary_index":0})",
                    R"({"type":"response.reasoning_summary_text.delta","delta":"a"})",
                    R"({"type":"response.reasoning_summary_part.added","summary_index":1})",
                    R"({"type":"response.reasoning_text.delta","delta":"b"})",
                    R"({"type":"response.output_item.done","item":{"type":"reasoning","summary":[{"type":"summary_text","text":"ab"}]}})",
                    R"({"type":"response.output_text.delta","delta":"Hi"})",
                    R"({"type":"response.output_text.annotation.added","annotation":{"type":"url_citation","url":"u"}})",
                    R"({"type":"response.output_text.done","text":"Hi"})",
                    R"({"type":"response.refusal.delta"})",
                    R"({"type":"response.output_item.done","item":{"type":"message","content":[{"type":"output_text","text":"Hi"}]}})",
                    R"({"type":"response.output_item.added","item":{"type":"function_call","id":"fc_1","call_id":"call_1","name":"f"}})",
                    R"({"type":"response.function_call_arguments.delta","item_id":"fc_1","delta":"{\"a\""})",
                    R"({"type":"response.function_call_arguments.delta","item_id":"fc_1","delta":":1}"})",
                    R"({"type":"response.output_item.done","item":{"type":"function_call","id":"fc_1","call_id":"call_1","arguments":"{\"a\":1}"}})",
                    R"({"type":"response.output_item.done","item":{"type":"function_call","id":"fc_2","call_id":"call_2","name":"g","arguments":"{}"}})",
                    R"({"type":"response.completed","response":{"id":"r","model":"m","status":"completed","usage":{"input_tokens":1}}})"}),
            (V{"id:r/m/", "reasoning_delta:a", "reasoning_delta:\n\n", "reasoning_delta:b",
               R"(data:responses/{"summary":[{"text":"ab","type":"summary_text"}],"type":"reasoning"})", "text_delta:Hi",
               "citation_added:u||", "refusal_delta:", "call:fc_1/call_1/f//open", "call:fc_1///{\"a\"/open",
               "call:fc_1///:1}/open", "call:fc_1////done", "call:fc_2/call_2/g/{}/done", "id:r/m/stop",
               R"(usage:{"input_tokens":1})"}));

  struct StreamCase {
    std::string name;
    V events, want;
  };
  // An incomplete response and the "[DONE]" marker both count as a proper end. A failed response
  // without an error object does neither, so the problem surfaces only in Finish. An error event
  // shows its message alone if that is text, the message as JSON if it is another type, and the
  // entire event if there is no message.
  std::vector<StreamCase> cases = {
      {"incomplete completes", {R"({"type":"response.incomplete","response":{"status":"incomplete"}})"}, {"id://other"}},
      {"done marker completes", {R"({"type":"response.output_text.delta","delta":"x"})", "[DONE]"}, {"text_delta:x"}},
      {"no completion", {R"({"type":"response.output_text.delta","delta":"x"})"},
       {"text_delta:x", "finish:stream ended without a completion signal"}},
      {"failed without error", {R"({"type":"response.failed","response":{}})"},
       {"finish:stream ended without a completion signal"}},
      {"failed with error", {R"({"type":"response.failed","response":{"error":{"code":"x"}}})"}, {R"(error:{"code":"x"})"}},
      {"error event", {R"({"type":"error","message":"rate limited"})"}, {"error:rate limited"}},
      {"error event without message", {R"({"type":"error","code":"c"})"}, {R"(error:{"code":"c","type":"error"})"}},
      {"error event, message not text", {R"({"type":"error","message":{"a":1}})"}, {R"(error:{"a":1})"}},
      {"malformed", {R"({"type":)"}, {"error:invalid responses stream JSON: "}},
  };
  for (const auto& c : cases) {
    V got = Stream("responses", c.events);
    // Only the fixed start of this message is compared, because the rest describes the JSON syntax
    // error.
    if (c.name == "malformed") {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].rfind(c.want[0], 0), 0u) << got[0];
      continue;
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// Here the finish reason comes in its own delta ahead of the id delta, and is left out when
// stop_reason is null or absent. Usage is emitted even if the body has none, hence the many
// "usage:{}" entries.
TEST(MessagesReplies, WholeBodies) {
  // A server tool yields its built-in call only once the result block arrives, matched by
  // tool_use_id to the earlier input. Nonempty text before such a tool is repeated as provider
  // data without its citations, while the text "B" after it is not. Input that is no object, such
  // as 5, becomes {} in the built-in call but stays as sent in the provider data. Cached tokens
  // are added to the input count: 5 + 100 + 20 = 125.
  std::vector<Case> cases = {
      {"text and tool use",
       R"({"id":"m1","model":"c","stop_reason":"tool_use","content":[{"type":"text","text":"Hi"},{"type":"tool_use","id":"t1","name":"f","input":{"a":1}}],"usage":{"input_tokens":2,"output_tokens":3}})",
       {"text_delta:Hi", R"(call:t1/t1/f/{"a":1}/done)", "id://tool_calls", "id:m1/c/",
        R"(usage:{"input_tokens":2,"output_tokens":3})"}},
      {"thinking first",
       R"({"content":[{"type":"thinking","thinking":"plan","signature":"sig"},{"type":"text","text":"Hi"}]})",
       {"reasoning_delta:plan", R"(data:messages/{"signature":"sig","thinking":"plan","type":"thinking"})", "text_delta:Hi",
        "id://", "usage:{}"}},
      {"server tool pairing",
       R"({"content":[{"type":"text","text":"A","citations":[{"url":"u","title":"t","cited_text":"c"},{"title":"no url"}]},{"type":"text","text":""},)"
       R"({"type":"server_tool_use","id":"s1","name":"web_search","input":{"q":"x"}},)"
       R"({"type":"web_search_tool_result","tool_use_id":"s1","content":[{"url":"u"}]},{"type":"text","text":"B"}]})",
       {"text_delta:A", "citation_added:u|t|c", "text_delta:", R"(data:messages/{"text":"A","type":"text"})",
        R"(data:messages/{"id":"s1","input":{"q":"x"},"name":"web_search","type":"server_tool_use"})",
        R"(builtin:web_search/s1/{"q":"x"}/[{"url":"u"}])",
        R"(data:messages/{"content":[{"url":"u"}],"tool_use_id":"s1","type":"web_search_tool_result"})", "text_delta:B",
        "id://", "usage:{}"}},
      {"code execution name",
       R"({"content":[{"type":"server_tool_use","id":"s","name":"bash_code_execution","input":5},{"type":"bash_code_execution_tool_result","tool_use_id":"s"}]})",
       {R"(data:messages/{"id":"s","input":5,"name":"bash_code_execution","type":"server_tool_use"})",
        "builtin:code_execution/s/{}/null",
        R"(data:messages/{"tool_use_id":"s","type":"bash_code_execution_tool_result"})", "id://", "usage:{}"}},
      {"tool use without input", R"({"content":[{"type":"tool_use","id":"t","name":"f"}]})",
       {"call:t/t/f/null/done", "id://", "usage:{}"}},
      {"refusal", R"({"content":[],"stop_reason":"refusal","stop_details":{"explanation":"x"}})",
       {"refusal_delta:x", "id://refusal", "id://", "usage:{}"}},
      {"pause", R"({"content":[],"stop_reason":"pause_turn"})", {"id://pause", "id://", "usage:{}"}},
      {"unknown stop", R"({"content":[],"stop_reason":"weird"})", {"id://other", "id://", "usage:{}"}},
      {"null stop", R"({"content":[],"stop_reason":null})", {"id://", "usage:{}"}},
      {"cache counts", R"({"content":[],"usage":{"input_tokens":5,"cache_read_input_tokens":100,"cache_creation_input_tokens":20}})",
       {"id://", R"(usage:{"cache_write_tokens":20,"cached_tokens":100,"input_tokens":125})"}},
      {"no content", R"({"content":{}})", {"error:Messages response has no content array"}},
  };
  // The one error in this table has a fixed message, so full equality works for all rows and no
  // prefix branch is needed.
  for (const auto& c : cases) EXPECT_EQ(Whole("messages", c.body), c.want) << c.name;
}

// Pieces are gathered per block index and completed at content_block_stop: "pl" and "an" become
// one thinking payload "plan" with signature "S", and two input fragments become {"q":"x"}. Client
// tool calls are passed on piece by piece instead, keyed by the block index 4, whereas a whole
// body uses the tool id as key. The id and name appear only in the opening fragment.
TEST(MessagesReplies, Streams) {
  // A block that starts with empty text emits no delta, but one that starts with "B" does. Usage
  // comes twice, 10 + 90 = 100 input tokens at the start and then just the new output count, so a
  // consumer has to merge the two.
  EXPECT_EQ(Stream("messages",
                   {R"({"type":"message_start","message":{"id":"m","model":"c","usage":{"input_tokens":10,"cache_read_input_tokens":90,"output_tokens":1}}})",
                    R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})",
                    R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"pl"}})",
                    R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"an"}})",
                    R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"S"}})",
                    R"({"type":"content_block_stop","index":0})",
                    R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}})",
                    R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"A"}})",
                    R"({"type":"content_block_delta","index":1,"delta":{"type":"citations_delta","citation":{"url":"u"}}})",
                    R"({"type":"content_block_stop","index":1})",
                    R"({"type":"content_block_start","index":2,"content_block":{"type":"server_tool_use","id":"s1","name":"web_search","input":{}}})",
                    R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"q\":"}})",
                    R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"\"x\"}"}})",
                    R"({"type":"content_block_stop","index":2})",
                    R"({"type":"content_block_start","index":3,"content_block":{"type":"web_search_tool_result","tool_use_id":"s1","content":[]}})",
                    R"({"type":"content_block_stop","index":3})",
                    R"({"type":"content_block_start","index":4,"content_block":{"type":"tool_use","id":"t","name":"f"}})",
                    R"({"type":"content_block_delta","index":4,"delta":{"type":"input_json_delta","partial_json":"{\"a\""}})",
                    R"({"type":"content_block_delta","index":4,"delta":{"type":"input_json_delta","partial_json":":1}"}})",
                    R"({"type":"content_block_stop","index":4})",
                    R"({"type":"content_block_start","index":5,"content_block":{"type":"text","text":"B"}})",
                    R"({"type":"ping"})",
                    R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":42}})",
                    R"({"type":"message_stop"})"}),
            (V{"id:m/c/", R"(usage:{"cached_tokens":90,"input_tokens":100,"output_tokens":1})", "reasoning_delta:pl",
               "reasoning_delta:an", R"(data:messages/{"signature":"S","thinking":"plan","type":"thinking"})", "text_delta:A",
               "citation_added:u||", R"(data:messages/{"text":"A","type":"text"})",
               R"(data:messages/{"id":"s1","input":{"q":"x"},"name":"web_search","type":"server_tool_use"})",
               R"(builtin:web_search/s1/{"q":"x"}/[])",
               R"(data:messages/{"content":[],"tool_use_id":"s1","type":"web_search_tool_result"})", "call:4/t/f//open",
               R"(call:4///{"a"/open)", "call:4///:1}/open", "call:4////done", "text_delta:B", "id://stop",
               R"(usage:{"output_tokens":42})"}));

  struct StreamCase {
    std::string name;
    V events, want;
  };
  // A delta must fit the type of its block: a thinking delta for a text block is reported as a
  // missing block. A stop reason alone does not complete the stream; that takes message_stop.
  // Unlike the responses format, "[DONE]" is an error here. Cut-off tool input fails only at the
  // block's stop, since single pieces need not be valid JSON.
  std::vector<StreamCase> cases = {
      {"thinking on a text block",
       {R"({"type":"content_block_start","index":2,"content_block":{"type":"text"}})",
        R"({"type":"content_block_delta","index":2,"delta":{"type":"thinking_delta","thinking":"x"}})"},
       {"error:delta for missing content block 2"}},
      {"no message_stop", {R"({"type":"message_delta","delta":{"stop_reason":"max_tokens"}})"},
       {"id://length", "usage:{}", "finish:stream ended without a completion signal"}},
      {"error event", {R"({"type":"error","error":{"type":"overloaded_error"}})"}, {R"(error:{"type":"overloaded_error"})"}},
      {"done marker is not JSON here", {"[DONE]"}, {"error:invalid messages stream JSON: "}},
      {"bad server input",
       {R"({"type":"content_block_start","index":0,"content_block":{"type":"server_tool_use","id":"s"}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"q\""}})",
        R"({"type":"content_block_stop","index":0})"},
       {"error:"}},
  };
  for (const auto& c : cases) {
    V got = Stream("messages", c.events);
    // A last entry that ends in a space or is just "error:" marks a row compared by prefix. The
    // check reads the last character, so neither the list nor its last text may be empty.
    if (c.want.back().back() == ' ' || c.want.back() == "error:") {
      ASSERT_EQ(got.size(), c.want.size()) << c.name;
      EXPECT_EQ(got.back().rfind(c.want.back(), 0), 0u) << c.name << ": " << got.back();
      continue;
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// Covers state that lasts across chunks: calls are numbered through the stream, so the call in the
// second chunk has key 1. A code result takes the preceding code as its input, and a second result
// with no code left gets {}. Empty thoughts, parts holding just a signature and audio data produce
// nothing. Output tokens include thoughts, 5 + 7 = 12; in the last chunk no prompt count was sent,
// so input_tokens is absent rather than zero.
TEST(GeminiReplies, Chunks) {
  V got = Stream("gemini",
                 {R"({"responseId":"g","modelVersion":"v","candidates":[{"content":{"parts":[{"thought":true,"text":"plan"},{"thought":true,"text":""},)"
                  R"({"text":"Hi","thoughtSignature":"ts"},{"functionCall":{"name":"f","args":{"q":"x"}}}]}}]})",
                  R"({"candidates":[{"content":{"parts":[{"functionCall":{"id":"abc","name":"g"},"thoughtSignature":"sig"},{"thoughtSignature":"only"},)"
                  R"({"executableCode":{"code":"1"}},{"codeExecutionResult":{"output":"1"}},{"codeExecutionResult":{"output":"2"}},)"
                  R"({"inlineData":{"mimeType":"image/png","data":"aGk="}},{"inlineData":{"mimeType":"audio/wav","data":"x"}}]},)"
                  R"("groundingMetadata":{"webSearchQueries":["q"],"groundingChunks":[{"web":{"uri":"u","title":"t"}},{"retrievedContext":{}}]},)"
                  R"("urlContextMetadata":{"urlMetadata":[{"retrievedUrl":"a"},{}]},"finishReason":"SAFETY"}],)"
                  R"("usageMetadata":{"promptTokenCount":10,"candidatesTokenCount":5,"thoughtsTokenCount":7}})",
                  R"({"candidates":[{"finishReason":"NEW_REASON"}],"usageMetadata":{"candidatesTokenCount":5}})"});
  // Guards the fixed indexes and the begin() + 4 below, which need at least four entries.
  ASSERT_EQ(got.size(), 18u);
  EXPECT_EQ(got[0], "reasoning_delta:plan");
  EXPECT_EQ(got[1], "text_delta:Hi");
  std::smatch m;
  // This call came without an id, so the parser makes one up. Its 32 hex digits cannot be known
  // beforehand, and only their form is checked. That is why this entry is matched apart from the
  // others.
  ASSERT_TRUE(std::regex_match(got[2], m, std::regex(R"(call:0/call_[0-9a-f]{32}/f/\{"q":"x"\}/done)"))) << got[2];
  EXPECT_EQ(got[3], "id:g/v/");
  // From here on the texts are fixed. The call that brought its own id keeps "abc", and both that
  // id and the signature are repeated in the metadata.
  EXPECT_EQ((V(got.begin() + 4, got.end())),
            (V{R"(call:1/abc/g/{}/done/{"gemini_call_id":"abc","gemini_thought_signature":"sig"})",
               R"(data:gemini/{"executableCode":{"code":"1"}})", R"(builtin:code_execution//{"code":"1"}/{"output":"1"})",
               R"(data:gemini/{"codeExecutionResult":{"output":"1"}})", R"(builtin:code_execution//{}/{"output":"2"})",
               R"(data:gemini/{"codeExecutionResult":{"output":"2"}})", "image_ready:image/png/hi",
               R"(builtin:web_search//{"queries":["q"]}/null)", "citation_added:u|t|",
               R"(builtin:web_fetch//{"urls":["a",null]}/[{"retrievedUrl":"a"},{}])", "id://content_filter",
               R"(usage:{"input_tokens":10,"output_tokens":12,"reasoning_tokens":7})", "id://other",
               R"(usage:{"output_tokens":5,"reasoning_tokens":0})"}));
}

// The sum 9000000000000000000 + 9000000000000000000 exceeds the signed 64-bit maximum, so the
// output count must stop at 9223372036854775807 and not wrap to a negative number. The reasoning
// count fits and stays as sent.
TEST(GeminiReplies, TokenCountsSaturate) {
  V got = Stream("gemini", {R"({"candidates":[{"finishReason":"STOP"}],)"
                            R"("usageMetadata":{"candidatesTokenCount":9000000000000000000,"thoughtsTokenCount":9000000000000000000}})"});
  ASSERT_FALSE(got.empty());
  // Usage is the last delta of a chunk, so back() finds it without depending on what comes before.
  EXPECT_EQ(got.back(), R"(usage:{"output_tokens":9223372036854775807,"reasoning_tokens":9000000000000000000})");
}

TEST(GeminiReplies, WholeBodiesAndFailures) {
  // A blocked prompt is an error, but an empty candidate list is not. Only the first candidate is
  // read, so "2nd" never shows up. Empty ordinary text still gives a "text_delta:" entry, and a
  // body without usage data gives no usage delta, unlike in the messages format.
  std::vector<Case> cases = {
      {"blocked", R"({"promptFeedback":{"blockReason":"SAFETY"}})", {"error:Prompt blocked: SAFETY"}},
      {"no candidates", R"({"candidates":[],"usageMetadata":{"promptTokenCount":1}})",
       {"id://", R"(usage:{"input_tokens":1,"output_tokens":0,"reasoning_tokens":0})"}},
      {"stop", R"({"candidates":[{"content":{"parts":[{"text":""}]},"finishReason":"STOP"},{"content":{"parts":[{"text":"2nd"}]}}]})",
       {"text_delta:", "id://stop"}},
      {"max tokens", R"({"candidates":[{"finishReason":"MAX_TOKENS"}]})", {"id://length"}},
      {"error", R"({"error":{"code":400}})", {R"(error:{"code":400})"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Whole("gemini", c.body), c.want) << c.name;
  // Text alone does not end a stream in this format. Without a finish reason in any chunk, Finish
  // reports a missing completion.
  EXPECT_EQ(Stream("gemini", {R"({"candidates":[{"content":{"parts":[{"text":"x"}]}}]})"}),
            (V{"text_delta:x", "id://", "finish:stream ended without a completion signal"}));
  // An image whose data cannot be decoded fails the entire body, so the error is the sole entry.
  // Only its prefix is checked.
  V bad = Whole("gemini", R"({"candidates":[{"content":{"parts":[{"inlineData":{"mimeType":"image/png","data":"*"}}]}}]})");
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0].rfind("error:", 0), 0u);
}

}  // namespace
}  // namespace tovami::telvano
