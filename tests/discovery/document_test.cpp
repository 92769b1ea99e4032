/*
 * Pins the JSON form of DiscoverResponse in both directions: the exact text write_discover_json
 * produces, and the exact record or error message read_discover_json gives for each input. The
 * fixtures go in pairs, kRequired with minimal() and kOptional with full(), so a change to one
 * text needs the same change in its record. The last two tests cut a document at each possible
 * length and send records through the writer and back through the reader.
 */
#include "discovery/document.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvane::discovery {
namespace {

// The ten members every document has, as the writer lays them out.
const std::string kRequired =
    R"("brokerId":"b","domainId":7,"advertiseHost":"h","apiUrl":"http://h:15570",)"
    R"("messageXsub":"tcp://h:1","messageXpub":"tcp://h:2","serviceFrontend":"tcp://h:3",)"
    R"("serviceBackend":"tcp://h:4","actionFrontend":"tcp://h:5","actionBackend":"tcp://h:6")";
// Holds no leading comma: whoever joins it to kRequired puts one between them.
const std::string kOptional =
    R"("ipcDir":"/tmp/korvane/b","inprocPrefix":"korvane","consoleUrl":"http://h:15571")";
// A document may also be an array, so these are the values of kRequired without their keys.
// Position alone tells the fields apart there, so the order must stay that of minimal().
const std::string kRequiredValues =
    R"("b",7,"h","http://h:15570","tcp://h:1","tcp://h:2","tcp://h:3","tcp://h:4","tcp://h:5","tcp://h:6")";

// kRequired with one piece of it replaced.
std::string required_with(std::string_view from, std::string_view to) {
  // Replaces the first match only. `from` must occur in kRequired: otherwise find returns npos and
  // replace throws std::out_of_range.
  std::string text = kRequired;
  return text.replace(text.find(from), from.size(), to);
}

DiscoverResponse minimal(std::uint32_t domain_id = 7) {
  // The values are matched to fields by position, so reordering the fields of DiscoverResponse
  // would silently swap texts here.
  return {"b", domain_id, "h", "http://h:15570", "tcp://h:1", "tcp://h:2", "tcp://h:3", "tcp://h:4",
          "tcp://h:5", "tcp://h:6", std::nullopt, std::nullopt, std::nullopt};
}

DiscoverResponse full() {
  DiscoverResponse doc = minimal();
  doc.ipc_dir = "/tmp/korvane/b";
  doc.inproc_prefix = "korvane";
  doc.console_url = "http://h:15571";
  return doc;
}

TEST(DiscoverDocument, WriterPutsEveryMemberInFieldOrderWithoutWhiteSpace) {
  EXPECT_EQ(write_discover_json(full()), "{" + kRequired + "," + kOptional + "}");
}

TEST(DiscoverDocument, WriterLeavesUnsetOptionalFieldsOut) {
  EXPECT_EQ(write_discover_json(minimal()), "{" + kRequired + "}");
  DiscoverResponse console_only = minimal();
  // Sets the last optional field alone: it must follow kRequired after a single comma, with no
  // trace of the two unset fields before it.
  console_only.console_url = "";
  EXPECT_EQ(write_discover_json(console_only), "{" + kRequired + R"(,"consoleUrl":""})");
}

TEST(DiscoverDocument, WriterEscapesOnlyWhatJsonRequires) {
  // The largest 32-bit value must come out unsigned; passing through a signed int would turn it
  // into -1.
  DiscoverResponse doc = minimal(4294967295u);
  doc.broker_id = "a\"b\\c/d\n\x01\xc3\xa9";
  const std::string escaped = R"("brokerId":"a\"b\\c/d\n\u0001é","domainId":4294967295)";
  EXPECT_EQ(write_discover_json(doc), "{" + required_with(R"("brokerId":"b","domainId":7)", escaped) + "}");
}

struct ReadCase {
  const char* name;
  std::string json;
  // Holds the whole record or the whole error text, position included, so rewording a message
  // breaks its case.
  std::expected<DiscoverResponse, std::string> expected;
};

std::unexpected<std::string> fails(std::string message) { return std::unexpected(std::move(message)); }

TEST(DiscoverDocument, ReaderAcceptsOrRefusesEachDocument) {
  // Bracket k stands at column 5 + k, behind the five characters {"x": and is nesting level k + 1,
  // as the object is level 1. The error at column 132 is therefore bracket 127 at level 128: 127
  // levels are accepted and the next is refused.
  const std::string too_deep = R"({"x":)" + std::string(200, '[');
  // Columns count from 1 and usually name the last character read: in {"domainId":-1} the value
  // ends at column 14. A duplicate is found at the closing quote of the second key, before its
  // value, and a missing field only at the closing brace. An array or object in place of a text is
  // reported one column before its bracket.
  const ReadCase cases[] = {
      {"object", "{" + kRequired + "," + kOptional + "}", full()},
      {"members_in_any_order", "{" + kOptional + "," + kRequired + "}", full()},
      {"white_space_around", " \n{ " + kRequired + " }\r\n\t", minimal()},
      {"duplicate_key_with_equal_values", R"({"brokerId":"b","brokerId":"b"})",
       fails("duplicate field `brokerId` at line 1 column 26")},
      {"duplicate_after_null", R"({"consoleUrl":null,"consoleUrl":null})",
       fails("duplicate field `consoleUrl` at line 1 column 31")},
      {"missing_names_first_in_order",
       R"({"brokerId":"b","advertiseHost":"h","messageXsub":"x","serviceFrontend":"x"})",
       fails("missing field `apiUrl` at line 1 column 76")},
      {"empty_object", "{}", fails("missing field `brokerId` at line 1 column 2")},
      {"null_required_text", R"({"brokerId":null})", fails("invalid type: null, expected a string at line 1 column 16")},
      {"null_optional_reads_unset", "{" + kRequired + R"(,"consoleUrl":null,"ipcDir":null})", minimal()},
      {"missing_domain_id_reads_zero", "{" + required_with(R"("domainId":7,)", "") + "}", minimal(0)},
      {"domain_id_max", "{" + required_with(":7,", ":4294967295,") + "}", minimal(4294967295u)},
      {"domain_id_negative", R"({"domainId":-1})", fails("invalid value: integer `-1`, expected u32 at line 1 column 14")},
      {"domain_id_above_u32", R"({"domainId":4294967296})",
       fails("invalid value: integer `4294967296`, expected u32 at line 1 column 22")},
      {"domain_id_string", R"({"domainId":"x"})", fails(R"(invalid type: string "x", expected u32 at line 1 column 15)")},
      {"domain_id_float", R"({"domainId":1.5})",
       fails("invalid type: floating point `1.5`, expected u32 at line 1 column 15")},
      {"optional_text_number", R"({"ipcDir":5})", fails("invalid type: integer `5`, expected a string at line 1 column 11")},
      {"text_boolean", R"({"apiUrl":true})", fails("invalid type: boolean `true`, expected a string at line 1 column 14")},
      {"text_sequence", R"({"apiUrl":[1]})", fails("invalid type: sequence, expected a string at line 1 column 10")},
      {"text_map", R"({"apiUrl":{}})", fails("invalid type: map, expected a string at line 1 column 10")},
      {"unknown_members_skipped",
       R"({"extra":{"a":[1,{"b":null}],"c":"\ud800 \u00e9"},"BrokerId":5,)" + kRequired +
           R"(,"list":[[],{},-1.5e400,true,false,"x"]})",
       minimal()},
      {"array_of_ten", "[" + kRequiredValues + "]", minimal()},
      {"array_of_thirteen", "[" + kRequiredValues + R"(,"/tmp/korvane/b","korvane","http://h:15571"])", full()},
      {"array_of_twelve_with_null", "[" + kRequiredValues + R"(,null,"korvane"])",
       [] {
         // In the array form null holds the place of an unset field: it stands for ipcDir here so
         // that "korvane" lands on inprocPrefix. The thirteenth value may simply be left off.
         DiscoverResponse doc = minimal();
         doc.inproc_prefix = "korvane";
         return doc;
       }()},
      {"array_too_short", R"(["b",7,"h"])",
       fails("invalid length 3, expected struct DiscoverResponse with 13 elements at line 1 column 11")},
      {"array_ending_before_domain_id", R"(["b"])",
       fails("invalid length 2, expected struct DiscoverResponse with 13 elements at line 1 column 5")},
      {"array_of_fourteen", "[" + kRequiredValues + R"(,null,null,null,1])",
       fails("trailing characters at line 1 column 116")},
      {"top_level_string", R"("x")", fails(R"(invalid type: string "x", expected struct DiscoverResponse at line 1 column 3)")},
      {"top_level_number", "5", fails("invalid type: integer `5`, expected struct DiscoverResponse at line 1 column 1")},
      {"trailing_characters", "{" + kRequired + "} x", fails("trailing characters at line 1 column 245")},
      {"position_counts_lines", "{\n  \"brokerId\": 5\n}",
       fails("invalid type: integer `5`, expected a string at line 2 column 15")},
      {"empty_text", "", fails("EOF while parsing a value at line 1 column 0")},
      {"unterminated_object", R"({"brokerId":"b")", fails("EOF while parsing an object at line 1 column 15")},
      {"invalid_utf8", "{\"brokerId\":\"\xff\"}", fails("invalid unicode code point at line 1 column 15")},
      {"nesting_too_deep", too_deep, fails("recursion limit exceeded at line 1 column 132")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_discover_json(c.json), c.expected) << c.name;
  }
}

TEST(DiscoverDocument, EveryTruncatedDocumentFailsCleanly) {
  // The unknown member x makes cuts fall inside an escape, nested containers, a number and
  // literals too, so skipped values are checked as strictly as known ones.
  const std::string json = R"({"x":[{"y":"\u00e9\n"},-1.5e3,true,null],)" + kRequired + "}";
  // The longest cut lacks only the closing brace.
  for (std::size_t n = 0; n < json.size(); ++n) {
    EXPECT_FALSE(read_discover_json(json.substr(0, n)).has_value()) << n;
  }
  // Without this, a reader that refused the document for some other reason would pass the loop.
  EXPECT_EQ(read_discover_json(json), minimal());
}

TEST(DiscoverDocument, WrittenRecordReadsBackEqual) {
  DiscoverResponse odd = full();
  // Covers escaped characters, raw control bytes, and UTF-8 sequences of three and four bytes.
  odd.broker_id = "a\"b\\c\x01\x1f\t/\xe2\x82\xac\xf0\x9f\xa4\x96";
  odd.domain_id = 4294967295u;
  odd.advertise_host = "";
  // Leaves a gap between two set optional fields, which must not shift the later one.
  odd.inproc_prefix.reset();
  for (const DiscoverResponse& doc : {minimal(0), full(), odd}) {
    EXPECT_EQ(read_discover_json(write_discover_json(doc)), doc) << write_discover_json(doc);
  }
}

}  // namespace
}  // namespace korvane::discovery
